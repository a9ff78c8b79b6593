// SPDX-License-Identifier: MIT
// Calls on different files from many threads at once give the single-threaded results, and the
// module's shared library holds no writable data of its own that such calls could share.
#include <elf.h>

#include <array>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "hosthelp.h"

namespace {

using namespace testutil;

constexpr int Threads = 16;
constexpr int Rounds = 3;

// Everything one thread's workload produces, compared whole.
struct Outcome {
    Bytes single; // a single-picture file
    Bytes book;   // a CAT file after three page saves, an insertion and a deletion
    std::vector<int32_t> statuses;
    std::vector<std::vector<uint8_t>> rows; // page 2 of the book, loaded
    std::vector<uint32_t> flags;
    std::array<uint32_t, 6> info{};   // format, width, height, bits, page, page count of the book's page 2
    std::array<uint32_t, 3> memory{}; // width, height, page count of the single file read as a memory file
    bool operator==(const Outcome &) const = default;
};

hosthelp::Picture pictureFor(int t, int page) {
    static constexpr uint32_t depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 24};
    return hosthelp::randomPicture(uint32_t(7 + 5 * t + page), uint32_t(3 + t % 4 + page),
                                   depths[(t + page) % 9], uint32_t(100 * t + page));
}

// Saves, edits, describes and loads files of its own in dir.
Outcome workload(int t, const std::string &dir) {
    Outcome out;
    const std::string single = dir + "/single.iff", book = dir + "/book.iff";
    hosthelp::SaveArgs args;
    args.format = t % 2 ? FormatIlbm : FormatIlbmRaw;
    out.statuses.push_back(hosthelp::save(single, pictureFor(t, 0), args));
    out.single = readFile(single);

    args.format = t % 2 ? FormatIlbmCatRaw : FormatIlbmCat;
    for (int page = 1; page <= 3; ++page) {
        args.pageNumber = page == 1 ? 1 : 0;
        out.statuses.push_back(hosthelp::save(book, pictureFor(t, page), args));
    }
    args.pageFlags = PageFlagInsert;
    args.pageNumber = 2;
    out.statuses.push_back(hosthelp::save(book, pictureFor(t, 4), args));
    DeletePageRequest remove{book.c_str(), 3};
    out.statuses.push_back(fltDeletePage(&remove));
    out.book = readFile(book);

    FileInfoRecord info{};
    out.statuses.push_back(hosthelp::info(book, info, 2));
    out.info = {uint32_t(info.format), info.width, info.height, info.bitsPerPixel, info.page, info.pageCount};
    hosthelp::Loaded loaded = hosthelp::load(book, 2);
    out.statuses.push_back(loaded.status);
    out.rows = std::move(loaded.rows);
    out.flags = std::move(loaded.flags);

    // The same single file once more, as a memory file registered by this thread.
    const char *name = kernelRegisterMemory(out.single.data(), out.single.size());
    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
    FileInfoRecord memoryInfo{};
    LoadOptions options{1};
    InfoRequest request{h, &memoryInfo, &options};
    out.statuses.push_back(fltInfo(&request));
    kernelClose(h);
    kernelUnregister(name);
    out.memory = {memoryInfo.width, memoryInfo.height, memoryInfo.pageCount};
    return out;
}

class ConcurrencyCalls : public KernelTest {};

TEST_F(ConcurrencyCalls, SixteenThreadsGiveTheSingleThreadedResults) {
    TempDir root;
    std::vector<Outcome> expected;
    for (int t = 0; t < Threads; ++t) {
        std::string dir = root.file("alone" + std::to_string(t));
        std::filesystem::create_directory(dir);
        expected.push_back(workload(t, dir));
        for (int32_t st : expected.back().statuses)
            ASSERT_EQ(st, StatusOk) << "thread " << t << " alone";
        ASSERT_EQ(expected.back().info[5], 3u) << "three pages after inserting one and deleting one";
        ASSERT_FALSE(expected.back().rows.empty());
    }
    for (int round = 0; round < Rounds; ++round) {
        std::vector<Outcome> got(Threads);
        std::latch start(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            std::string dir = root.file("r" + std::to_string(round) + "t" + std::to_string(t));
            std::filesystem::create_directory(dir);
            threads.emplace_back([&, t, dir] {
                start.arrive_and_wait(); // all threads call into the module at the same moment
                got[size_t(t)] = workload(t, dir);
            });
        }
        for (auto &th : threads)
            th.join();
        for (int t = 0; t < Threads; ++t)
            EXPECT_TRUE(got[size_t(t)] == expected[size_t(t)]) << "round " << round << ", thread " << t;
    }
}

// The kernel's task service: every index run exactly once, on as many workers as allowed (the calling
// thread among them), also while other threads run tasks of their own at the same time.
class ConcurrencyTasks : public KernelTest {
  protected:
    void TearDown() override {
        kernelSetTaskWorkers(0);
        KernelTest::TearDown();
    }
    struct Run {
        std::vector<std::atomic<uint32_t>> runs;
        std::mutex lock;
        std::set<std::thread::id> threads;
        explicit Run(uint32_t count) : runs(count) {}
    };
    static void task(void *context, uint32_t index) {
        auto &run = *static_cast<Run *>(context);
        run.runs.at(index).fetch_add(1);
        const std::lock_guard<std::mutex> hold(run.lock);
        run.threads.insert(std::this_thread::get_id());
    }
};

TEST_F(ConcurrencyTasks, EveryIndexRunsOnceOnTheWorkersAllowed) {
    struct Case {
        uint32_t workers, count;
    };
    for (const Case c : {Case{1, 50}, Case{2, 1}, Case{3, 200}, Case{16, 7}, Case{0, 0}, Case{0, 1000}}) {
        kernelSetTaskWorkers(c.workers);
        Run run(c.count);
        kernelRunTasks(c.count, task, &run);
        for (uint32_t i = 0; i < c.count; ++i)
            ASSERT_EQ(run.runs[i].load(), 1u) << "index " << i << " of " << c.count;
        const uint32_t most = std::min(c.count, kernelTaskWorkers());
        EXPECT_LE(run.threads.size(), size_t(most)) << c.workers << " workers, " << c.count << " tasks";
        if (c.workers == 1) {
            EXPECT_TRUE(run.threads.size() == 1 && run.threads.count(std::this_thread::get_id()));
        }
    }
    kernelSetTaskWorkers(0);
    EXPECT_GE(kernelTaskWorkers(), 1u);
    EXPECT_LE(kernelTaskWorkers(), 16u);
}

TEST_F(ConcurrencyTasks, RunsFromManyThreadsAtOnce) {
    kernelSetTaskWorkers(4);
    constexpr int Callers = 8;
    std::vector<std::unique_ptr<Run>> runs;
    for (int t = 0; t < Callers; ++t)
        runs.push_back(std::make_unique<Run>(300 + t));
    std::latch start(Callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < Callers; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            kernelRunTasks(uint32_t(runs[size_t(t)]->runs.size()), task, runs[size_t(t)].get());
        });
    for (auto &th : threads)
        th.join();
    for (const auto &run : runs)
        for (const auto &n : run->runs)
            ASSERT_EQ(n.load(), 1u);
}

// The colour services count a picture's parts on the workers: the palettes are those of one worker.
TEST_F(ConcurrencyTasks, ColourServicesChooseAsOnOneWorker) {
    std::vector<uint8_t> rgb(3 * 400 * 300);
    uint32_t state = 7;
    for (size_t i = 0; i < rgb.size(); ++i) {
        state = state * 1103515245u + 12345u;
        rgb[i] = uint8_t((i / 3 % 400) / 2 + (state >> 28));
    }
    auto choose = [&](uint32_t workers) {
        kernelSetTaskWorkers(workers);
        std::vector<uint8_t> out(3 * 64 + 3 * 256);
        uint32_t count = 0;
        EXPECT_EQ(ilbmChooseHamPalette(rgb.data(), 400 * 300, 400, 8, out.data()), StatusOk);
        EXPECT_EQ(ilbmChoosePalette(rgb.data(), 400 * 300, 256, out.data() + 3 * 64, &count), StatusOk);
        return out;
    };
    const std::vector<uint8_t> one = choose(1);
    EXPECT_TRUE(choose(4) == one);
    EXPECT_TRUE(choose(16) == one);
}

// ---------------------------------------------------------------------------------------------
// Writable data in the module's shared library.
//
// Counted: every allocated writable section but those the toolchain fills and the module cannot
// reach as data of its own: the GOT and PLT GOT, .dynamic, the init/fini arrays (checked apart
// below), .data.rel.ro (read-only once relocated) and the empty .tm_clone_table. That leaves .data,
// .bss and any thread-local section. Of those the C runtime's start files contribute __dso_handle
// (8 bytes of .data) and completed.0 (1 byte of .bss), and nothing else may be defined there.

struct Elf {
    Bytes image;
    const Elf64_Ehdr *header() const { return reinterpret_cast<const Elf64_Ehdr *>(image.data()); }
    const Elf64_Shdr *section(size_t i) const {
        return reinterpret_cast<const Elf64_Shdr *>(image.data() + header()->e_shoff +
                                                    i * header()->e_shentsize);
    }
    std::string sectionName(const Elf64_Shdr *s) const {
        return image.c_str() + section(header()->e_shstrndx)->sh_offset + s->sh_name;
    }
};

bool builtWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                                   \
    __has_feature(undefined_behavior_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

class ConcurrencyModuleImage : public KernelTest {};

TEST_F(ConcurrencyModuleImage, HasNoWritableDataOfItsOwn) {
    if (builtWithSanitizers())
        GTEST_SKIP() << "sanitizer instrumentation adds writable data and constructors of its own";
    Elf elf{readFile(ILBM_MODULE_PATH)};
    ASSERT_GE(elf.image.size(), sizeof(Elf64_Ehdr)) << ILBM_MODULE_PATH;
    ASSERT_EQ(elf.image.compare(0, 4, ELFMAG), 0);
    ASSERT_EQ(elf.image[EI_CLASS], ELFCLASS64);
    ASSERT_LE(elf.header()->e_shoff + uint64_t(elf.header()->e_shnum) * elf.header()->e_shentsize,
              elf.image.size());

    const std::set<std::string> toolchain = {".got",        ".got.plt",     ".dynamic",       ".init_array",
                                             ".fini_array", ".data.rel.ro", ".tm_clone_table"};
    const std::set<std::string> startFileSymbols = {"__dso_handle", "completed.0",  "__TMC_END__",
                                                    "__TMC_LIST__", "__bss_start",  "_edata",
                                                    "_end",         "__data_start", "data_start"};
    std::set<size_t> counted;
    uint64_t countedBytes = 0;
    const Elf64_Shdr *symtab = nullptr;
    for (size_t i = 0; i < elf.header()->e_shnum; ++i) {
        const Elf64_Shdr *s = elf.section(i);
        const std::string name = elf.sectionName(s);
        if (s->sh_type == SHT_SYMTAB)
            symtab = s;
        if (name == ".init_array" || name == ".fini_array") {
            EXPECT_LE(s->sh_size, 8u) << name << ": the module has static constructors or destructors";
        }
        if ((s->sh_flags & SHF_ALLOC) && (s->sh_flags & SHF_WRITE) && !toolchain.count(name)) {
            counted.insert(i);
            countedBytes += s->sh_size;
            EXPECT_TRUE(name == ".data" || name == ".bss") << "writable section " << name;
        }
    }
    EXPECT_LE(countedBytes, 16u) << "bytes of .data and .bss";
    if (!symtab)
        GTEST_SKIP() << "the module is stripped: only the section sizes were checked";
    const char *strings = elf.image.c_str() + elf.section(symtab->sh_link)->sh_offset;
    const auto *symbols = reinterpret_cast<const Elf64_Sym *>(elf.image.data() + symtab->sh_offset);
    size_t seen = 0;
    for (size_t i = 0; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
        if (!counted.count(symbols[i].st_shndx))
            continue;
        ++seen;
        EXPECT_TRUE(startFileSymbols.count(strings + symbols[i].st_name))
            << "writable data of the module: " << strings + symbols[i].st_name;
    }
    EXPECT_GE(seen, 1u) << "the start files' own symbols are found, so the scan sees the sections";
}

} // namespace
