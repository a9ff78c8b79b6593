// SPDX-License-Identifier: MIT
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
            const int32_t index = int32_t(pageNumberAt(w, e.pageStart));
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
