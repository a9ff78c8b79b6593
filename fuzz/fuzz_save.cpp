// Fuzz target: a multi-page save of a small generated picture into a memory file. A refusal leaves
// the bytes identical; a success gives exactly the file the placing rules describe, with the page as a
// single-picture save writes it; a well-formed CAT is never refused; the page reads back as saved.
#include "harness.h"

namespace {

using namespace fuzz;

bool saveStatusDocumented(int32_t st) {
    switch (st) {
    case StatusOk:
    case StatusBadFormat:
    case StatusReadFailed:
    case StatusSeekFailed:
    case StatusWriteFailed:
    case StatusOutOfRange:
    case StatusNoPages:
        return true;
    default:
        return false;
    }
}

struct Expectation {
    bool accepted = false;
    Bytes bytes;
    int64_t pageStart = -1; // where the new page ends up
};

// Moves the page just appended at newStart to its place: replacing page N, or inserting before it.
bool place(Bytes &f, const SaveOptions &so, int64_t &newStart) {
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
bool membersEndAtEnd(const Bytes &f) {
    uint64_t at = 12;
    while (at < f.size()) {
        if (f.size() - at < 8)
            return false;
        at += 8 + ((uint64_t(readBe32(f.data() + at + 4)) + 1) & ~uint64_t(1));
    }
    return at == f.size();
}

Expectation expectSave(const Bytes &input, const Bytes &page, const SaveOptions &so, bool keepAtEnd) {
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

// Loads a single-picture file and compares every row with the picture.
struct RoundTrip {
    const Picture *picture;
    bool bottomFirst; // the bitmap's first row is its bottom row; the file still starts at the top
    uint32_t rows = 0;
    bool same = true;
};
int32_t onRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t index, uint32_t, int32_t) {
    auto *trip = static_cast<RoundTrip *>(bitmap->hostContext);
    FUZZ_CHECK(index == trip->rows && index < trip->picture->height);
    const Bytes &want = trip->picture->rows[trip->bottomFirst ? trip->picture->height - 1 - index : index];
    if (!want.empty() && std::memcmp(row, want.data(), want.size()) != 0)
        trip->same = false;
    ++trip->rows;
    return StatusOk;
}

void checkAlone(const MemoryFile &alone, const Picture &picture, bool bottomFirst) {
    FileInfoRecord info;
    FUZZ_CHECK(infoOf(alone.name(), 1, info) == StatusOk);
    FUZZ_CHECK(info.format == FormatIlbm && info.pageCount == 1);
    FUZZ_CHECK(info.width == picture.width && info.height == picture.height &&
               info.bitsPerPixel == picture.bits);
    FUZZ_CHECK(info.colourOrder == (picture.bits == 24 ? ColourOrderBgr : ColourOrderRgb));
    // Width 0 included: rows of 0 bytes need no read, so such a picture loads back too.
    RoundTrip trip{&picture, bottomFirst};
    BitmapDesc bitmap{};
    bitmap.hostContext = &trip;
    FUZZ_CHECK(loadPage(alone.name(), bitmap, onRow) == StatusOk);
    FUZZ_CHECK(trip.rows == picture.height && trip.same);
    if (picture.bits <= 8) {
        // The palette went out as CMAP and comes back whole.
        FUZZ_CHECK(bitmap.paletteCount == (1u << picture.bits));
        for (uint32_t i = 0; i < bitmap.paletteCount; ++i)
            FUZZ_CHECK(std::memcmp(bitmap.palette[i], picture.palette.entries[i], 3) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Options options;
    const Bytes file = splitInput(data, size, options);
    const Picture picture = seededPicture(options.width(), options.height(), options.depth(), options.seed());
    const bool raw = options.flagA();
    const int32_t format = raw ? FormatIlbmCatRaw : FormatIlbmCat;
    const SaveOptions saveOptions{options.pageFlags(), options.page};
    const uint32_t requestFlags = options.keepAtEnd() ? uint32_t(SaveFlagKeepAtEnd) : 0u;
    KernelBalance balance;
    {
        // The page as a single-picture save writes it.
        MemoryFile alone(Bytes{});
        SaveRun aloneRun;
        FUZZ_CHECK(savePicture(alone.name(), picture, raw ? FormatIlbmRaw : FormatIlbm, SaveOptions{0, 0}, 0,
                               options.bottomFirst(), aloneRun) == StatusOk);
        FUZZ_CHECK(rowsAskedInOrder(aloneRun, options.bottomFirst()));
        const Bytes page = contentsOf(alone);
        checkAlone(alone, picture, options.bottomFirst());

        MemoryFile memory(file);
        SaveRun run;
        const int32_t st = savePicture(memory.name(), picture, format, saveOptions, requestFlags,
                                       options.bottomFirst(), run);
        const Bytes after = contentsOf(memory);
        FUZZ_CHECK(saveStatusDocumented(st));
        const Expectation e = expectSave(file, page, saveOptions, options.keepAtEnd());
        const bool fresh =
            (saveOptions.pageFlags & (PageFlagReplace | PageFlagInsert)) == 0 && options.page == 1;
        const bool clean = fresh || (isId(file, 0, "CAT ") && walkCat(file).clean);
        if (st != StatusOk) {
            // Nothing is injected, so every failure comes before an existing byte moved.
            FUZZ_CHECK(after == file);
            FUZZ_CHECK(!clean);
        } else {
            FUZZ_CHECK(rowsAskedInOrder(run, options.bottomFirst()));
            FUZZ_CHECK(e.accepted);
            FUZZ_CHECK(after == e.bytes);
        }
        if (st == StatusOk && clean) {
            // The reader finds the new page where it was put, as it was saved.
            const CatWalk w = walkCat(after);
            FUZZ_CHECK(w.clean);
            int32_t index = 0;
            for (size_t i = 0; i < w.pages.size(); ++i)
                if (w.pages[i].start == e.pageStart)
                    index = int32_t(i + 1);
            FUZZ_CHECK(index >= 1);
            FileInfoRecord info;
            FUZZ_CHECK(infoOf(memory.name(), index, info) == StatusOk);
            FUZZ_CHECK(info.format == FormatIlbmCat && info.page == uint32_t(index));
            FUZZ_CHECK(info.pageCount == w.pages.size());
            FUZZ_CHECK(info.width == picture.width && info.height == picture.height &&
                       info.bitsPerPixel == picture.bits);
            const size_t before = fresh ? 0 : walkCat(file).pages.size();
            const bool replaced =
                (saveOptions.pageFlags & PageFlagReplace) && !options.keepAtEnd() && before > 0;
            FUZZ_CHECK(w.pages.size() == (replaced ? before : before + 1));
        }
    }
    balance.check();
    return 0;
}
