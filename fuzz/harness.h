// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: the option trailer, kernel balance checks, a model of the CAT
// member walk and of where a saved page goes, saves and loads through the support host, and the replay main
// used without libFuzzer.
//
// Input layout: the file bytes, then an 8-byte option trailer. An input shorter than 8 bytes is all
// file, with every option 0.
//
//   trailer[0]  control bits
//     0x03  both set: keep the outer size (file bytes 4..7) as it is; otherwise it is rewritten to
//           the file length - 8 (when the file has at least 8 bytes), so mutations pass the size test
//     0x04  save: FormatIlbmCatRaw instead of FormatIlbmCat;  load: the row callback stops the load
//     0x08  save: request flag 0x4 (keep the new page at the end)
//     0x10  save: page flag 0x400 (replace page N)
//     0x20  save: page flag 0x800 (insert as page N)
//     0x40  page number is the whole 32-bit trailer[1..4]; otherwise the signed byte trailer[4]
//     0x80  save: the bitmap's rows are stored bottom row first (row order 0)
//   trailer[1..4]  page number, big-endian (info, load, delete; N of a save)
//   trailer[5]  save: depth, index modulo 9 into 1, 2, 3, 4, 5, 6, 7, 8, 24
//   trailer[6]  save: width modulo 41 (0 to 40);  load: the row at which the callback stops, modulo 8
//   trailer[7]  save: bits 0-2 height (0 to 7), bits 3-7 seed of the pixel values
#ifndef ILBM_FUZZ_HARNESS_H
#define ILBM_FUZZ_HARNESS_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "support/bytes.h"
#include "support/host.h"
#include "support/picture.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// A violated relation is a finding: say which and stop, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            ::fuzz::fail(#cond, __FILE__, __LINE__);                                                         \
    } while (0)

constexpr size_t TrailerBytes = 8;

struct Options {
    uint8_t control = 0;
    int32_t page = 0;
    uint8_t depthIndex = 0;
    uint8_t widthByte = 0;
    uint8_t heightByte = 0;

    bool keepOuterSize() const { return (control & 0x03) == 0x03; }
    bool flagA() const { return (control & 0x04) != 0; }
    bool keepAtEnd() const { return (control & 0x08) != 0; }
    uint32_t pageFlags() const {
        return ((control & 0x10) ? uint32_t(PageFlagReplace) : 0u) |
               ((control & 0x20) ? uint32_t(PageFlagInsert) : 0u);
    }
    bool bottomFirst() const { return (control & 0x80) != 0; }
    uint32_t depth() const {
        static constexpr uint32_t depths[9] = {1, 2, 3, 4, 5, 6, 7, 8, 24};
        return depths[depthIndex % 9];
    }
    uint32_t width() const { return widthByte % 41u; }
    uint32_t height() const { return heightByte & 7u; }
    uint32_t seed() const { return heightByte >> 3; }
    uint32_t stopRow() const { return widthByte % 8u; }
};

using ilbmtest::putBe32;
using ilbmtest::readBe32;
inline bool isId(const Bytes &f, size_t at, const char *id) {
    return at + 4 <= f.size() && std::memcmp(f.data() + at, id, 4) == 0;
}

// Splits an input into the file and its options, rewriting the outer size unless asked not to.
inline Bytes splitInput(const uint8_t *data, size_t size, Options &options) {
    options = Options{};
    if (size < TrailerBytes)
        return Bytes(data, data + size);
    const uint8_t *t = data + size - TrailerBytes;
    options.control = t[0];
    options.page = (t[0] & 0x40) ? int32_t(readBe32(t + 1)) : int32_t(int8_t(t[4]));
    options.depthIndex = t[5];
    options.widthByte = t[6];
    options.heightByte = t[7];
    Bytes file(data, t);
    if (!options.keepOuterSize() && file.size() >= 8)
        putBe32(file.data() + 4, uint32_t(file.size() - 8));
    return file;
}

using ilbmtest::MemoryFile;
inline Bytes contentsOf(const MemoryFile &file) {
    Bytes bytes;
    FUZZ_CHECK(file.contents(bytes) == StatusOk);
    return bytes;
}

// Every input must leave as many kernel blocks and handles live as there were before it.
class KernelBalance {
  public:
    KernelBalance() : blocks_(kernelLiveBlocks()), handles_(kernelOpenHandles()) {}
    void check() const {
        if (kernelLiveBlocks() != blocks_) {
            std::string report(kernelLedgerReport(nullptr, 0) + 1, '\0');
            kernelLedgerReport(report.data(), report.size());
            std::fputs("live blocks left behind:\n", stderr);
            std::fputs(report.c_str(), stderr);
            fail("kernelLiveBlocks() back to its start value", __FILE__, __LINE__);
        }
        FUZZ_CHECK(kernelOpenHandles() == handles_);
    }

  private:
    size_t blocks_, handles_;
};

// fltInfo on a file opened by name; the record starts filled with a sentinel.
constexpr uint8_t RecordSentinel = 0xA7;
inline int32_t infoOf(const char *name, int32_t page, FileInfoRecord &record) {
    std::memset(&record, RecordSentinel, sizeof record);
    int32_t st = ilbmtest::info(name, record, uint32_t(page));
    FUZZ_CHECK(st != StatusOpenReadFailed);
    return st;
}
inline bool recordUntouched(const FileInfoRecord &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::all_of(p, p + sizeof record, [](uint8_t b) { return b == RecordSentinel; });
}

// The statuses fltInfo may give: the header step's own (no fault is injected, so no StatusNoMemory).
inline bool infoStatusDocumented(int32_t st) {
    switch (st) {
    case StatusOk:
    case StatusReadFailed:
    case StatusSeekFailed:
    case StatusBadFormat:
    case StatusUnsupported:
    case StatusOutOfRange:
    case StatusNoPages:
        return true;
    default:
        return false;
    }
}

// The walk over the members of a CAT file that page location does: from offset 12 to the end of the
// file, a header of fewer than 12 bytes ending it; a page is a FORM member of type ILBM.
struct ModelPage {
    int64_t start;  // offset of its FORM tag
    int64_t behind; // first byte behind it (its size made even), possibly beyond the file
};
struct CatWalk {
    std::vector<ModelPage> pages;
    bool clean = false; // every member header whole, every FORM holding its type, every member (pad byte
                        // included) inside the file, which ends exactly behind the last member
};

// The page (from 1) that starts at start; 0 when none does.
inline uint32_t pageNumberAt(const CatWalk &w, int64_t start) {
    for (size_t i = 0; i < w.pages.size(); ++i)
        if (w.pages[i].start == start)
            return uint32_t(i + 1);
    return 0;
}

inline CatWalk walkCat(const Bytes &f) {
    CatWalk w;
    uint64_t at = 12;
    bool clean = f.size() >= 12 && isId(f, 0, "CAT ");
    while (at < f.size()) {
        if (f.size() - at < 12) {
            clean = false;
            break;
        }
        const uint8_t *h = f.data() + at;
        uint64_t even = (uint64_t(readBe32(h + 4)) + 1) & ~uint64_t(1);
        uint64_t next = at + 8 + even;
        // A FORM too small to hold its type takes the next member's tag as its type.
        if (next > f.size() || (std::memcmp(h, "FORM", 4) == 0 && readBe32(h + 4) < 4))
            clean = false;
        if (std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "ILBM", 4) == 0)
            w.pages.push_back({int64_t(at), int64_t(next)});
        at = next;
    }
    w.clean = clean;
    return w;
}

// Page location as the multi-page tools do it: n from 1 (0 means 1), a negative n or one beyond the
// count naming the last page. Returns the count reached; start and end (last byte) of that page.
constexpr int64_t MaxOffset = 0x7FFFFFFF;
inline int32_t locate(const CatWalk &w, int32_t n, int64_t &start, int64_t &end) {
    int32_t target = n == 0 ? 1 : n;
    start = 0;
    end = 0;
    if (w.pages.empty())
        return 0;
    size_t index = (target < 0 || size_t(target) > w.pages.size()) ? w.pages.size() - 1 : size_t(target - 1);
    start = w.pages[index].start;
    int64_t behind = w.pages[index].behind;
    end = behind < 1 || behind > MaxOffset ? MaxOffset : behind - 1;
    return int32_t(index + 1);
}

inline bool pageInside(int64_t start, int64_t end, size_t length) {
    return start >= 12 && end >= start && end < int64_t(length);
}

// The container size as the multi-page tools patch it: a zero pad byte for an odd length, then
// length - 8 at offset 4.
inline void patchSize(Bytes &f) {
    if ((f.size() - 8) & 1)
        f.push_back(0);
    putBe32(f.data() + 4, uint32_t(f.size() - 8));
}

// The bytes a multi-page save of page into input must give, as the placing rules describe them: where
// the new page ends up, or that the save cannot succeed.
struct Expectation {
    bool accepted = false;
    Bytes bytes;
    int64_t pageStart = -1; // where the new page ends up
};

// Moves the page just appended at newStart to its place: replacing page N, or inserting before it.
inline bool place(Bytes &f, const SaveOptions &so, int64_t &newStart) {
    const int32_t n = so.pageNumber;
    int64_t lastStart = 0, lastEnd = 0;
    if (so.pageFlags & PageFlagReplace) {
        const CatWalk w = walkCat(f);
        const int32_t count = locate(w, -1, lastStart, lastEnd);
        if (count < 1 || lastStart != newStart)
            return false;
        if (count == 1)
            return true;
        // N, or the last page that existed before the save; the comparison is unsigned.
        const int32_t victim = uint32_t(n) < uint32_t(count) ? n : count - 1;
        int64_t start = 0, end = 0;
        locate(w, victim, start, end);
        if (!pageInside(start, end, f.size()) || end >= newStart)
            return false;
        f.erase(f.begin() + start, f.begin() + end + 1);
        if (end + 1 == newStart) {
            newStart = start;
            return true;
        }
        newStart -= end + 1 - start;
    }
    const CatWalk w = walkCat(f);
    int64_t target = 0, targetEnd = 0;
    if (locate(w, n, target, targetEnd) < 1)
        return false;
    locate(w, -1, lastStart, lastEnd);
    if (lastStart != newStart || lastEnd + 1 != int64_t(f.size()) || !pageInside(target, targetEnd, f.size()))
        return false;
    if (target == lastStart)
        return true;
    Bytes page(f.begin() + lastStart, f.end());
    f.resize(size_t(lastStart));
    f.insert(f.begin() + target, page.begin(), page.end());
    newStart = target;
    return true;
}

// The page is appended only where a reader sees it: the members, walked by their 8-byte headers from
// offset 12, end exactly at the end of the file.
inline bool membersEndAtEnd(const Bytes &f) {
    uint64_t at = 12;
    while (at < f.size()) {
        if (f.size() - at < 8)
            return false;
        at += 8 + ((uint64_t(readBe32(f.data() + at + 4)) + 1) & ~uint64_t(1));
    }
    return at == f.size();
}

inline Expectation expectSave(const Bytes &input, const Bytes &page, const SaveOptions &so, bool keepAtEnd) {
    Expectation e;
    const uint32_t flags = so.pageFlags & (PageFlagReplace | PageFlagInsert);
    Bytes f;
    if (flags == 0 && so.pageNumber == 1) {
        // A fresh CAT file holding only the new page.
        f = {'C', 'A', 'T', ' ', 0, 0, 0, 0, 'I', 'L', 'B', 'M'};
    } else {
        if (!isId(input, 0, "CAT ") || input.size() < 12 || !membersEndAtEnd(input))
            return e;
        f = input;
    }
    int64_t newStart = int64_t(f.size());
    f.insert(f.end(), page.begin(), page.end());
    if (!keepAtEnd && flags && !place(f, so, newStart))
        return e;
    patchSize(f);
    e.accepted = true;
    e.bytes = std::move(f);
    e.pageStart = newStart;
    return e;
}

using ilbmtest::loadPage;
using ilbmtest::Picture;
using ilbmtest::SaveRun;
using ilbmtest::seededPicture;

// A save through the support host with a row buffer of exactly rowBytes, so a write past it is caught.
inline int32_t savePicture(const char *name, const Picture &picture, int32_t format, SaveOptions options,
                           uint32_t requestFlags, bool bottomFirst, SaveRun &run) {
    run.rowSlack = 0;
    run.rowFill = 0;
    ilbmtest::SaveArgs args;
    args.format = format;
    args.pageFlags = options.pageFlags;
    args.pageNumber = options.pageNumber;
    args.requestFlags = requestFlags;
    args.bitmapRowOrder = bottomFirst ? 0 : 1;
    int32_t st = ilbmtest::save(name, picture, run, args);
    FUZZ_CHECK(run.begins == 1 && run.ends == 1);
    FUZZ_CHECK(run.strayCalls == 0);
    return st;
}

// The rows a save asked for, in order: every row once, top row of the picture first.
inline bool rowsAskedInOrder(const SaveRun &run, bool bottomFirst) {
    if (run.asked.size() != run.picture->height)
        return false;
    for (size_t r = 0; r < run.asked.size(); ++r) {
        size_t want = bottomFirst ? run.picture->height - 1 - r : r;
        if (size_t(run.asked[r]) != want)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shared by the information and load targets of both modules.

// The information target: fltInfo on the input's file; on success the record passes check, on failure it
// is untouched; the file is unchanged, asked again for the page it described the answer is the same, and
// nothing is left behind.
// A target's frame: the input split into its file and options, the file in a memory file for run, and
// the kernel's blocks and handles back where they were afterwards.
template <class Run> int withMemoryFile(const uint8_t *data, size_t size, Run run) {
    Options options;
    const Bytes file = splitInput(data, size, options);
    KernelBalance balance;
    {
        MemoryFile memory(file);
        run(options, file, memory);
    }
    balance.check();
    return 0;
}

using RecordCheck = void (*)(const FileInfoRecord &record, const Bytes &file, int32_t page);
inline int infoTarget(const uint8_t *data, size_t size, RecordCheck check) {
    return withMemoryFile(data, size, [check](const Options &options, const Bytes &file, MemoryFile &memory) {
        FileInfoRecord record;
        const int32_t st = infoOf(memory.name(), options.page, record);
        FUZZ_CHECK(infoStatusDocumented(st));
        if (st == StatusOk)
            check(record, file, options.page);
        else
            FUZZ_CHECK(recordUntouched(record));
        FUZZ_CHECK(contentsOf(memory) == file);

        // Asked again, for the page it described, the answer is the same.
        FileInfoRecord again;
        const int32_t st2 =
            infoOf(memory.name(), st == StatusOk ? int32_t(record.page) : options.page, again);
        FUZZ_CHECK(st2 == st);
        if (st == StatusOk)
            FUZZ_CHECK(std::memcmp(&record, &again, sizeof record) == 0);
    });
}

// The folder a seed program writes into, named by its one argument, and the seeds written there: each
// a file followed by its option trailer.
struct SeedFolder {
    std::string path;
    size_t written = 0;
    // false, with a usage line, unless the program was given exactly one argument.
    bool open(int argc, char **argv) {
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s <folder>\n", argc > 0 ? argv[0] : "seeds");
            return false;
        }
        path = argv[1];
        return true;
    }
    void put(const char *name, const std::string &file, const std::string &options) {
        const std::string all = file + options;
        if (FILE *out = std::fopen((path + "/" + name).c_str(), "wb")) {
            const bool whole = std::fwrite(all.data(), 1, all.size(), out) == all.size();
            written += std::fclose(out) == 0 && whole ? 1 : 0;
        }
    }
};

// Answers no status of a module has, so that they can only come from a load's row callback.
constexpr int32_t StopAnswer = 0x5107;
constexpr int32_t BudgetAnswer = 0x5108;
// Rows of 0 bytes a plane (no planes at all) decode from nothing, and a body packed as one stream that
// ends early gives zero rows to the last: a few bytes may describe gigabytes of rows. The callback ends
// such a load once this much has been delivered.
constexpr uint64_t RowBudget = uint64_t(16) << 20;

// Bytes of a host row of the described picture.
inline uint64_t recordRowBytes(const FileInfoRecord &r) {
    return ((uint64_t(r.width) * r.bitsPerPixel + 31) >> 3) & ~uint64_t(3);
}

// What a load's row callback counts, and how it ends the load.
struct RowCount {
    uint64_t rowBytes = 0;
    bool stop = false;
    uint32_t stopRow = 0;
    uint32_t rows = 0;
    uint32_t checksum = 0;
    uint64_t delivered = 0;
    bool overBudget = false;

    // Touches every byte of the row the information promises, so a short buffer shows; the callback's
    // answer for row index.
    int32_t take(const uint8_t *row, uint32_t index) {
        for (uint64_t i = 0; i < rowBytes; ++i)
            checksum = checksum * 31 + row[i];
        ++rows;
        if (stop && index == stopRow)
            return StopAnswer;
        delivered += rowBytes;
        if (delivered > RowBudget) {
            overBudget = true;
            return BudgetAnswer;
        }
        return StatusOk;
    }
};

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#if defined(ILBM_FUZZ_REPLAY)
// Replay without libFuzzer: every file named on the command line, or found below a named folder.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fuzz {
inline bool replayable(const std::filesystem::path &p) {
    const std::string name = p.filename().string();
    return !name.empty() && name[0] != '.' && name != "README.md" && p.extension() != ".py";
}
inline void replayFile(const std::filesystem::path &p, size_t &count) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s\n", p.string().c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++count;
}
} // namespace fuzz

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto &entry : fs::recursive_directory_iterator(arg, ec))
                if (entry.is_regular_file() && fuzz::replayable(entry.path()))
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto &f : files)
                fuzz::replayFile(f, count);
        } else if (fs::is_regular_file(arg, ec)) {
            fuzz::replayFile(arg, count);
        } else {
            std::fprintf(stderr, "replay: %s not found, nothing to run there\n", argv[i]);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
#endif

#endif
