// SPDX-License-Identifier: MIT
// Inputs by name: standard input ("-", /dev/stdin) and other pipes, read whole into a memory file.
#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "byte_size.h"
#include "report.h"

namespace cli {

namespace {

// Gives each input a path that can be opened more than once, even when its bytes come from a
// stream that can be read only once. applyInputLimit sets the cap, stageInput drains a stream into
// a memory file and records it, and inputPath and shownName then translate between the given name
// and the opened path. They share one registry behind a mutex, so the limit has to be set before
// staging, and staging has to come before inputPath. A name with no entry comes back unchanged.
struct Staged {
    std::string path; // where it is opened
    int fd = -1;      // the memory file, held open for the run
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Staged> byName; // by the name given
    // The reverse map, from opened path to given name. emplace keeps the first entry, so if "-" is
    // staged before /dev/stdin, messages go on saying "-".
    std::map<std::string, std::string> shown;
    uint64_t limit = kDefaultInputLimit;
};

Registry &registry() {
    static Registry r;
    return r;
}

// Copies fd to its end into a new memory file, at most limit bytes; the memory file's descriptor, or -1
// with error set.
int readWhole(int fd, uint64_t limit, std::string &error) {
    int memory = memfd_create("ilbm-input", MFD_CLOEXEC);
    if (memory < 0) {
        error = systemText("cannot make a memory file for the input", errno);
        return -1;
    }
    std::vector<uint8_t> buffer(size_t(1) << 16);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = systemText("cannot read the input", errno);
            break;
        }
        // Zero means the end of the stream, so an empty input succeeds with an empty memory file.
        if (n == 0)
            return memory;
        total += uint64_t(n);
        // Checked before the chunk is written: exactly limit bytes pass, one more fails, and the
        // memory file never grows past limit.
        if (total > limit) {
            error = "the input holds more than " + bytesize::text(limit) +
                    ", the most read from a pipe; give a larger --max-input-size";
            break;
        }
        // write may take only part of a chunk: if 40000 of 65536 bytes go out, the next round
        // starts at 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(memory, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                error = systemText("cannot hold the input in memory", errno);
                ::close(memory);
                return -1;
            }
            done += w;
        }
    }
    ::close(memory);
    return -1;
}

} // namespace

bool namesStandardInput(const std::string &name) {
    return name == "-" || name == "/dev/stdin";
}

bool namesStandardOutput(const std::string &name) {
    return name == "-" || name == "/dev/stdout";
}

std::optional<int> applyInputLimit(const ParsedArgs &parsed, const std::string &command) {
    // Parsed into a local, so an error return leaves the registry's limit as it was.
    uint64_t limit = kDefaultInputLimit;
    if (auto code = sizeOption(parsed, "max-input-size", command, limit))
        return code;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.limit = limit;
    return std::nullopt;
}

bool stageInput(const std::string &name) {
    Registry &r = registry();
    const bool standard = namesStandardInput(name);
    // Both names of standard input are one stream, read once. Staging runs before any worker starts.
    const std::string key = standard ? std::string("-") : name;
    // Copied out under the lock, because the read below can block for long and runs without it.
    uint64_t limit;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (auto it = r.byName.find(key); it != r.byName.end()) {
            r.shown.emplace(it->second.path, name);
            return true;
        }
        limit = r.limit;
    }
    struct stat st;
    if (standard ? ::fstat(STDIN_FILENO, &st) != 0 : ::stat(name.c_str(), &st) != 0) {
        if (standard) {
            reportError(name, systemText("cannot read standard input", errno));
            return false;
        }
        return true; // a missing file is reported where it is opened
    }
    Staged staged;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        // No entry is made, so inputPath falls back to the name.
        if (!standard)
            return true;
        staged.path = "/dev/stdin"; // a regular file: opened again from its start, no copy needed
    } else {
        int fd = standard ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            reportError(name, systemText("cannot open the file", errno));
            return false;
        }
        std::string error;
        staged.fd = readWhole(fd, limit, error);
        if (!standard)
            ::close(fd);
        if (staged.fd < 0) {
            reportError(name, error);
            return false;
        }
        // The number stays valid only while staged.fd is open. Opening this path starts at offset
        // 0, although the writes left the descriptor at its end.
        staged.path = "/proc/self/fd/" + std::to_string(staged.fd);
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    // Must precede the next line, which moves staged and its path away.
    r.shown.emplace(staged.path, name);
    r.byName.emplace(key, std::move(staged));
    return true;
}

std::string inputPath(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byName.find(namesStandardInput(name) ? std::string("-") : name);
    return it == r.byName.end() ? name : it->second.path;
}

// Device and inode together identify a file after links are followed. If either stat fails, as for
// an output that does not exist yet, the answer is false.
bool sameFile(const std::string &inputPath, const std::string &output) {
    struct stat in, out;
    return ::stat(inputPath.c_str(), &in) == 0 &&
           ::stat(namesStandardOutput(output) ? "/dev/stdout" : output.c_str(), &out) == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

std::string shownName(const std::string &path) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.shown.find(path);
    return it == r.shown.end() ? path : it->second;
}

} // namespace cli
