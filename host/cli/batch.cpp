// SPDX-License-Identifier: MIT
// The batch worker pool: names every output, refuses a batch whose outputs clash with its inputs or with
// each other, then converts the files on a few workers.
#include "batch.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "module.h"
#include "report.h"

namespace cli {

namespace fs = std::filesystem;

int runBatchPool(const std::vector<std::string> &inputs, const std::string &to, const std::string *dir,
                 unsigned jobs, const BatchConvert &convert, bool quiet) {
#ifdef M_TOP_PAD
    // Every conversion frees all it took. Without slack kept at the top of the heap, each file would
    // hand its memory back to the system and fault it in again (a third of the time of small files).
    mallopt(M_TOP_PAD, 4 << 20);
#endif

    // A file's key is its folder made canonical (once a folder for each worker, so that thousands of
    // files cost a few system calls each) and its name; inputs are also known by device and inode, so
    // that an output reached through a link or another name of an input's folder still counts as that
    // input.
    using Folders = std::unordered_map<std::string, std::string>;
    auto keyOf = [](const std::string &file, Folders &folders) {
        size_t slash = file.rfind('/');
        std::string parent =
            slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
        auto [at, fresh] = folders.try_emplace(parent);
        if (fresh) {
            std::error_code ec;
            at->second = fs::weakly_canonical(parent.empty() ? fs::path(".") : fs::path(parent), ec).string();
        }
        return at->second + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    };
    using Identity = std::optional<std::pair<dev_t, ino_t>>;
    auto identity = [](const std::string &file) -> Identity {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0)
            return std::nullopt;
        return std::make_pair(st.st_dev, st.st_ino);
    };
    struct IdentityHash {
        size_t operator()(const std::pair<dev_t, ino_t> &id) const {
            return std::hash<uint64_t>()(uint64_t(id.first) * 0x9E3779B97F4A7C15ull ^ uint64_t(id.second));
        }
    };
    struct Names {
        std::string output, inputKey, outputKey;
        Identity input, outputId;
    };
    // The workers first name and look up every input and output (a few microseconds a file, so worth
    // sharing); then the last of them to finish checks the batch, and the conversions start only if it
    // passes.
    std::vector<Names> names(inputs.size());
    auto name = [&](size_t k, Folders &folders) {
        Names &n = names[k];
        fs::path in(inputs[k]);
        fs::path out = (dir ? fs::path(*dir) : in.parent_path()) / in.filename();
        out.replace_extension("." + to);
        n.output = out.string();
        n.inputKey = keyOf(inputs[k], folders);
        n.outputKey = keyOf(n.output, folders);
        n.input = identity(inputs[k]);
        n.outputId = identity(n.output);
    };
    int stopped = -1; // the exit status when the batch stops before any conversion
    auto check = [&]() -> int {
        std::unordered_map<std::string_view, size_t> inputAt, outputAt;
        std::unordered_map<std::pair<dev_t, ino_t>, size_t, IdentityHash> inputFiles;
        inputAt.reserve(inputs.size());
        outputAt.reserve(inputs.size());
        inputFiles.reserve(inputs.size());
        for (size_t k = 0; k < inputs.size(); ++k) {
            inputAt.emplace(names[k].inputKey, k);
            if (names[k].input)
                inputFiles.emplace(*names[k].input, k);
        }
        // Clashes are found through maps, so many files cost n log n, not n^2.
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Names &n = names[i];
            auto hit = inputAt.find(n.outputKey);
            size_t over = hit != inputAt.end() ? hit->second : inputs.size();
            if (over == inputs.size() && n.outputId) {
                if (auto same = inputFiles.find(*n.outputId); same != inputFiles.end())
                    over = same->second;
            }
            if (over != inputs.size())
                return usageError("convert",
                                  "'" + inputs[i] + "' would be written over input '" + inputs[over] + "'");
            if (auto [hit, fresh] = outputAt.emplace(n.outputKey, i); !fresh)
                return usageError("convert", "'" + inputs[hit->second] + "' and '" + inputs[i] +
                                                 "' would both be written to '" + n.output + "'");
        }
        if (dir) {
            std::error_code ec;
            fs::create_directories(*dir, ec);
            if (!fs::is_directory(*dir)) {
                reportError(*dir,
                            "cannot create the output folder" + (ec ? ": " + ec.message() : std::string()));
                return ExitFailure;
            }
        }
        if (!filterModule())
            return ExitFailure;
        if (!quiet)
            progressStart(inputs.size());
        return -1;
    };
    auto checkOnce = [&]() noexcept { stopped = check(); };

    std::atomic<size_t> nextLookUp{0}, next{0};
    std::atomic<size_t> failed{0};
    size_t count = std::min<size_t>(jobs, inputs.size());
    // Workers start once all exist: a new thread that starts working at once can keep the thread that
    // makes the others from running for milliseconds.
    std::latch made{std::ptrdiff_t(count)};
    std::barrier checked(std::ptrdiff_t(count), checkOnce);
    auto work = [&] {
        made.arrive_and_wait();
        {
            Folders folders;
            for (size_t k; (k = nextLookUp.fetch_add(1)) < inputs.size();)
                name(k, folders);
        }
        checked.arrive_and_wait();
        if (stopped >= 0)
            return;
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
            if (convert(inputs[i], names[i].output) != ExitOk)
                ++failed;
            if (!quiet)
                progressStep();
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < count; ++t)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    if (stopped >= 0)
        return stopped;
    if (!quiet) {
        progressFinish();
        reportLine(std::to_string(inputs.size() - failed) + " converted, " + std::to_string(failed) +
                   " failed");
    }
    return failed ? ExitFailure : ExitOk;
}

} // namespace cli
