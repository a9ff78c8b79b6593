// SPDX-License-Identifier: MIT
// Entry points of the family module and its module-load export.
#include <cstring>

#include "family_internal.h"
#include "save.h"

using namespace family;

namespace {

// Answers the host's calls to describe, load and save a picture, with the parsing and pixel work
// done by the family helpers. Info and load both start with readPage, whose Page then steers the
// later steps. A load reads the palette, the line palettes and the body, prepares work buffers,
// then makes one host row at a time and passes it to the callback. The decoders keep their place
// in the body between rows, so rows must be made in order from 0. Failures travel as a Status and
// become a plain code at the exported functions.
uint32_t pageOf(const LoadOptions *options) {
    return options ? options->page : 0;
}

// What a load holds, released in one place.
struct LoadWork {
    uint8_t *body = nullptr;
    uint8_t *hostRow = nullptr;
    RowWork rows;
    VerticalPlanes vertical;
    LinePalettes lines;
    uint8_t *frames[2] = {nullptr, nullptr}; // an animation's two frame buffers
    // Runs on every return from deliverRows, also before prepareRows or prepareVertical was
    // called, so the release functions must accept members still in their default state.
    ~LoadWork() {
        for (uint8_t *frame : frames)
            if (frame)
                ILBM_FREE(frame);
        releaseLinePalettes(lines);
        releaseRows(rows);
        releaseVertical(vertical);
        if (body)
            ILBM_FREE(body);
        if (hostRow)
            ILBM_FREE(hostRow);
    }
};

// Hands every row of the page to the host.
Status deliverRows(int32_t file, const Page &page, const LoadRequest &request) {
    Palette palette;
    if (const Status st = readPalette(file, page, palette); st != StatusOk)
        return st;
    BitmapDesc *bitmap = request.bitmap;
    if (bitmap) {
        if (page.layout == Layout::Indexed)
            (void)kernelSetBitmapPalette(bitmap, palette.entries, palette.count);
        bitmap->colourOrder = page.order;
        bitmap->rowOrder = 1;
    }
    LoadWork work;
    if (const Status st = readLinePalettes(file, page, work.lines); st != StatusOk)
        return st;
    uint32_t bodySize = 0;
    if (const Status st = readBody(file, page, &work.body, &bodySize); st != StatusOk)
        return st;
    work.hostRow = static_cast<uint8_t *>(ILBM_ALLOC(page.rowBytes, 1));
    if (!work.hostRow)
        return StatusNoMemory;
    // The buffer is cleared once and reused for every row, so a byte that no row maker writes
    // reaches the host as 0 and not as old heap content.
    std::memset(work.hostRow, 0, page.rowBytes);
    if (const Status st = prepareRows(page, work.rows); st != StatusOk)
        return st;
    const bool packed = page.header.compression() == 1;
    const bool vertical = page.header.compression() == 2;
    if (vertical) {
        if (const Status st = prepareVertical(page, work.body, bodySize, work.vertical); st != StatusOk)
            return st;
    }
    RunRows runs;
    runs.in = work.body;
    runs.n = bodySize;
    runs.kernels = work.rows.kernels;
    RunPixels pixels;
    pixels.in = work.body;
    pixels.n = bodySize;
    DeepRows deep;
    deep.in = work.body;
    deep.n = bodySize;
    // The stored row y of a bit-plane or chunky body.
    auto readStored = [&](uint32_t y, bool *missing) -> Status {
        // Only the raw copy below uses y. The vertical and packed readers go on from where they
        // stopped, so each row must be asked for once, from 0 upwards.
        if (vertical) {
            nextVerticalRow(work.vertical, page.planeRowBytes, work.rows.stored);
            return StatusOk;
        }
        if (packed)
            return nextRunRow(runs, work.rows.stored, page.storedRowBytes, missing);
        // The product is widened to 64 bits before the compare. With 40-byte rows and a 100-byte
        // body, rows 0 and 1 end at 40 and 80, but row 2 needs 120 and fails.
        if (uint64_t(y + 1) * page.storedRowBytes > bodySize)
            return StatusBadFormat;
        std::memcpy(work.rows.stored, work.body + size_t(y) * page.storedRowBytes, page.storedRowBytes);
        return StatusOk;
    };
    // Contiguous planes (ACBM's body, or an animation's frame): every plane whole must be there.
    const uint64_t planeBytes = uint64_t(page.planeRowBytes) * page.height;
    Source source = page.source;
    uint8_t *planes = work.body;
    if (page.source == Source::Planes && planeBytes * page.planes > bodySize)
        return StatusBadFormat;
    if (page.anim) {
        const uint32_t stored = page.planes + (page.maskPlane ? 1 : 0);
        const uint64_t frameBytes = planeBytes * stored;
        // The loop variable is a reference to the member, so if the second allocation fails the
        // first buffer is already owned by work and is freed.
        for (uint8_t *&frame : work.frames)
            if (!(frame = static_cast<uint8_t *>(ILBM_ALLOC(frameBytes, 1))))
                return StatusNoMemory;
        for (uint32_t y = 0; y < page.height; ++y) {
            bool missing = false;
            if (const Status st = readStored(y, &missing); st != StatusOk)
                return st;
            // Turns interleaved plane rows into whole planes. With 40-byte plane rows and height
            // 200 a plane takes 8000 bytes, so row 3 of plane 2 moves from offset 80 of the stored
            // row to 2 * 8000 + 3 * 40 = 16120.
            for (uint32_t p = 0; p < stored; ++p)
                std::memcpy(work.frames[0] + size_t(p * planeBytes + uint64_t(y) * page.planeRowBytes),
                            work.rows.stored + size_t(p) * page.planeRowBytes, page.planeRowBytes);
        }
        uint8_t *frame = nullptr;
        if (const Status st = animationFrame(file, page, work.frames[0], work.frames[1], frameBytes, &frame);
            st != StatusOk)
            return st;
        // The result is one of the two buffers work owns, so it is not freed here. Changing source
        // keeps the row loop from calling readStored again, whose body the loop above has already
        // consumed.
        planes = frame;
        source = Source::Planes;
    }
    for (uint32_t y = 0; y < page.height; ++y) {
        bool missing = false;
        Status st = StatusOk;
        // The same palette is updated in place from row to row. Colours 32-63 derive from 0-31, so
        // the halves must be made again after each line's changes.
        if (work.lines.kind) {
            paletteForLine(work.lines, y, palette);
            if (page.halfBrite)
                addHalfBrite(palette);
        }
        switch (source) {
        case Source::Planar:
        case Source::Chunky:
            if ((st = readStored(y, &missing)) != StatusOk)
                return st;
            if (page.source == Source::Planar)
                planarRow(page, palette, work.rows, work.hostRow);
            else
                chunkyRow(page, palette, work.rows.stored, work.hostRow);
            break;
        case Source::Planes:
            // Points into the planes without copying. With 5 planes and a mask, p 0-4 fill slots
            // 0-4 and p 5 goes to maskSlot, which is kept apart because zero rows may follow the
            // stored planes.
            for (uint32_t p = 0; p < page.planes + (page.maskPlane ? 1 : 0); ++p)
                work.rows.planeRows[p < page.planes ? p : work.rows.maskSlot] =
                    planes + size_t(p * planeBytes + uint64_t(y) * page.planeRowBytes);
            planarRow(page, palette, work.rows, work.hostRow);
            break;
        case Source::RunPixels:
            // Data that ends early gives no error status here or in the Deep case; it only sets
            // missing, and the loop goes on to the last row.
            nextRunPixelRow(pixels, page.type, page.width, work.rows.rgb, &missing);
            rgbRow(page, work.rows.rgb, work.hostRow);
            break;
        case Source::Deep:
            nextDeepRow(page, deep, work.hostRow, &missing);
            break;
        }
        // A picture one row high gets both the first and the last flag on that row.
        const uint32_t flags = RowFlagA | RowFlagB | (y == 0 ? RowFlagFirst : 0) |
                               (y + 1 == page.height ? RowFlagLast : 0) | (missing ? RowFlagMissing : 0);
        // Without a callback the rows are still decoded, so damage is still reported. A callback
        // must use or copy hostRow before it returns, as the next row overwrites it; any status
        // but StatusOk ends the load and is returned.
        if (request.rowCallback) {
            st = request.rowCallback(request.userData, bitmap, work.hostRow, flags, y, 1,
                                     request.callbackValue);
            if (st != StatusOk)
                return st;
        }
    }
    return StatusOk;
}

void copyName(IlbmChar16 *to, const char16_t *from) {
    uint32_t i = 0;
    // Testing i + 1 keeps room for the terminator: with a limit of 4, at most 3 characters are
    // copied and the 0 lands at index 3. Longer names are cut.
    for (; i + 1 < ILBM_COMPRESSION_NAME_CHARS && from[i]; ++i)
        to[i] = from[i];
    to[i] = 0;
}

} // namespace

ILBM_EXPORT int32_t fltInfo(InfoRequest *request) {
    Page page;
    // The file handle belongs to the caller and stays open. On failure the info record is left
    // untouched.
    const Status st = readPage(request->file, pageOf(request->options), page);
    if (st != StatusOk)
        return st.code();
    FileInfoRecord *info = request->info;
    info->format = page.format;
    info->width = page.width;
    info->height = page.height;
    info->bitsPerPixel = page.bitsPerPixel;
    // Widened before multiplying: 64000 by 64000 pixels at 4 bytes each is 16,384,000,000 bytes,
    // more than 32 bits hold.
    info->imageSize = uint64_t(page.rowBytes) * page.height;
    copyName(info->compressionName, compressionName(page));
    info->rowOrder = 1;
    info->colourOrder = page.order;
    info->page = page.page;
    info->pageCount = page.pageCount;
    return StatusOk;
}

ILBM_EXPORT int32_t fltLoad(LoadRequest *request) {
    if (!request->fileName)
        return StatusNoFileName;
    const int32_t file = kernelOpen(request->fileName, KernelModeRead, KernelPermRead);
    if (file == -1)
        return StatusOpenReadFailed;
    Page page;
    Status st = readPage(file, pageOf(request->options), page);
    // Every early return of deliverRows comes back here, so the single close below serves success
    // and failure alike.
    if (st == StatusOk)
        st = deliverRows(file, page, *request);
    (void)kernelClose(file); // opened only for reading: a failed close loses nothing
    return st.code();
}

// Saves one FORM ILBM, a FORM ILBM page of a CAT or one FORM PBM, as FamilySaveOptions ask.
ILBM_EXPORT int32_t fltSave(SaveRequest *request) {
    return saveFamily(*request).code();
}
// Page deletion stays with the ILBM module.
ILBM_EXPORT int32_t fltDeletePage(DeletePageRequest *) {
    return StatusUnsupported;
}

// The module-load export; in the shared library its name is _VOTH_Load@0.
ILBM_EXPORT int32_t familyModuleLoadExport(void) {
    return kernelModuleLoad(reinterpret_cast<const void *>(&familyModuleLoadExport));
}
#if defined(ILBM_SHARED_MODULE)
// An at sign cannot stand in a C++ identifier, so the assembler sets the exported name. The string
// must match the function's symbol exactly; renaming one means renaming the other.
__asm__(".symver familyModuleLoadExport, _VOTH_Load@0");
#endif
