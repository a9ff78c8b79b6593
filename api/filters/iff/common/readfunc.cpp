// SPDX-License-Identifier: MIT
// ILBM read side: container scan and page selection, header parse, read handler, row decoding.
#include <cstring>

#include "gather.h"
#include "ilbm_internal.h"

namespace ilbm {

namespace {

// Display names of the stored compression; see describeCompression for the index.
constexpr char16_t CompressionNames[6][ILBM_COMPRESSION_NAME_CHARS] = {
    u"Run Length", u"Run Length + HAM6 ", u"Run Length + HAM8 ", u"No Compression", u"HAM6 ", u"HAM8 ",
};

// HAM pictures are delivered as 24-bit red, green, blue pixels.
constexpr uint32_t HamBitsPerPixel = 24;
constexpr uint16_t MaxDimension = 64000;

IlbmReadState *readState(FilterImage *image) {
    return static_cast<IlbmReadState *>(image->formatState);
}

// W of the HAM arrays and the length of the HAM code row: width rounded up to a multiple of 4.
uint32_t hamRowLength(uint32_t width) {
    return ((width * 8 + 31) / 32) * 4;
}

// 3 for uncompressed rows, 0 for ByteRun1 (every non-zero compression); plus 1 for HAM6, 2 for HAM8.
uint32_t describeCompression(uint8_t compression, bool ham, uint8_t planes) {
    uint32_t index = compression == 0 ? 3 : 0;
    if (ham && planes == 6)
        index += 1;
    else if (ham && planes == 8)
        index += 2;
    return index;
}

} // namespace

void gatherPlanes(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                  uint32_t destLength) {
    selectKernels()->gather(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

void gatherPlanesPlain(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                       uint32_t destLength) {
    gather::gatherPlanesWith<gather::NoVectorGather>(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

Status parseIlbmHeader(int32_t file, FilterImage *image, int64_t start, int64_t end) {
    IlbmReadState *state = readState(image);
    state->ham = 0;
    state->cmapOffset = 0;
    state->cmapSize = 0;
    state->bodyOffset = 0;

    // The walk takes only the chunks whose header lies inside the FORM, so that a page never takes its
    // chunks from the next one.
    ChunkCursor chunks(file, start);
    ChunkHeader h;
    // Chunks ahead of BMHD, a CMAP among them, are passed over unread.
    for (;;) {
        if (chunks.at() + 8 > end || chunks.read(h, false) != 8)
            return StatusReadFailed;
        if (h.id == IdBmhd)
            break;
        ILBM_TRY(chunks.skip());
    }
    // BMHD is taken as exactly its 20 bytes, whatever its size field says.
    if (!readExact(file, state->header.bytes, sizeof state->header.bytes).ok())
        return StatusReadFailed;
    chunks.took(sizeof state->header.bytes);
    const BitmapHeader &bmhd = state->header;
    if (bmhd.width() > MaxDimension || bmhd.height() > MaxDimension)
        return StatusOutOfRange;

    // Up to BODY, inside the FORM.
    for (;;) {
        if (chunks.at() + 8 > end || chunks.read(h, false) != 8)
            return StatusBadFormat;
        if (h.id == IdBody || h.id == IdBodyLower) {
            const int64_t here = tellFile(file);
            if (here < 0)
                return StatusSeekFailed;
            ILBM_TRY(chunks.skip());
            if (here > int64_t(UINT32_MAX))
                return StatusBadFormat;
            state->bodyOffset = uint32_t(here);
            break;
        }
        if (h.id == IdCmap || h.id == IdCmapLower) {
            const int64_t here = tellFile(file);
            if (here < 0)
                return StatusSeekFailed;
            // A CMAP whose size runs past the FORM is damaged: refused at once, nothing of it read.
            if (here + int64_t(h.size) > end)
                return StatusBadFormat;
            ILBM_TRY(chunks.skip());
            state->cmapOffset = uint32_t(here);
            state->cmapSize = uint32_t(h.evenSize);
        } else if (h.id == IdCamg || h.id == IdCamgLower) {
            // CAMG is taken as exactly its 4 bytes, as many as there are; nothing is skipped after them.
            uint8_t mode[4] = {0, 0, 0, 0};
            const int32_t got = kernelRead(file, mode, 4);
            if (got > 0)
                chunks.took(got);
            state->ham = (readBe32(mode) & CamgHam) ? 1 : 0;
        } else {
            ILBM_TRY(chunks.skip());
        }
    }

    const uint32_t planes = bmhd.planes();
    const bool hasCmap = state->cmapOffset != 0;
    int32_t order;
    // No planes: rows made of nothing.
    if (planes == 0)
        return StatusBadFormat;
    if (planes == 16)
        return StatusUnsupported;
    if (!hasCmap && planes <= 8) {
        order = ColourOrderDefault;
    } else {
        if (hasCmap && planes > 8)
            return StatusUnsupported;
        if (state->ham && planes > 8)
            return StatusBadFormat;
        order = planes == 24 ? ColourOrderBgr : ColourOrderRgb;
    }

    image->order = order;
    image->width = bmhd.width();
    image->height = bmhd.height();
    image->bitsPerPixel = state->ham ? HamBitsPerPixel : planes;
    image->rowOrder = 1;
    // Computed on 32 bits; a picture beyond 4 GiB of host rows wraps.
    image->imageSize = uint32_t(hostRowBytes(image->width, image->bitsPerPixel)) * uint32_t(image->height);
    const char16_t *name =
        CompressionNames[describeCompression(bmhd.compression(), state->ham != 0, bmhd.planes())];
    for (unsigned i = 0; i < ILBM_COMPRESSION_NAME_CHARS; ++i)
        image->compressionName[i] = name[i];
    image->compressionName[ILBM_COMPRESSION_NAME_CHARS - 1] = 0;
    image->planeRowBytes = planeRowBytesFor(image->width);
    // Masking 1 stores a mask plane row behind the bit planes of every row.
    image->bodyRowBytes = (planes + (bmhd.masking() == 1 ? 1 : 0)) * image->planeRowBytes;
    image->bodyOffset = state->bodyOffset;
    return StatusOk;
}

Status scanIlbmContainer(int32_t file, FilterImage *image) {
    // A handle that did not seek is read where it stands: the size check below refuses what is found there.
    (void)seekFile(file, 0, KernelSeekSet);
    ChunkHeader outer;
    if (ChunkCursor(file, 0).read(outer, true) != 12)
        return StatusReadFailed;

    // The file length: read the last byte, then ask the position.
    const int64_t noted = tellFile(file);
    // The length is the position after the read, wherever this seek left it.
    (void)seekFile(file, -1, KernelSeekEnd);
    uint8_t last;
    if (!readExact(file, &last, 1).ok())
        return StatusReadFailed;
    const int64_t length = tellFile(file);
    if (length == -1)
        return StatusSeekFailed;
    // Only puts the position back: the checked seek to 12 below is the one the walk relies on.
    (void)seekFile(file, noted, KernelSeekSet);

    // The outer chunk must end exactly at the end of the file: no pad byte, nothing behind it.
    if (int64_t(outer.size) != length - 8)
        return StatusBadFormat;
    const uint64_t stopMark = outer.evenSize;
    if (seekFile(file, 12, KernelSeekSet) < 0)
        return StatusSeekFailed;

    if (outer.id == IdForm) {
        if (outer.type != IdIlbm)
            return StatusBadFormat;
        image->pageCount = 1;
        image->page = 1;
        image->format = FormatIlbm;
        return parseIlbmHeader(file, image, 12, 8 + int64_t(outer.size));
    }
    if (outer.id == IdList)
        return StatusUnsupported;
    if (outer.id != IdCat)
        return StatusBadFormat;

    // CAT: every FORM ILBM member is a page; the wanted one is parsed on the way.
    image->format = FormatIlbmCat;
    if (image->page == 0)
        image->page = 1;
    uint32_t count = 0;
    int64_t lastPage = 0;    // behind the header of the last page seen
    int64_t lastPageEnd = 0; // where its FORM's data ends
    ChunkCursor members(file, 12);
    for (;;) {
        ChunkHeader member;
        const int32_t got = members.read(member, true);
        if (got == 0)
            break;
        if (got != 12)
            return StatusReadFailed;
        if (member.id == IdForm && member.type == IdIlbm) {
            lastPage = tellFile(file);
            if (lastPage < 0)
                return StatusSeekFailed;
            lastPageEnd = lastPage - 4 + int64_t(member.size);
            ++count;
            if (count == image->page) {
                ILBM_TRY(parseIlbmHeader(file, image, lastPage, lastPageEnd));
                ILBM_TRY(seekTo(file, lastPage));
            }
        }
        ILBM_TRY(members.skip());
        // The stop mark is the outer size itself, 8 bytes short of the container's end.
        if (uint64_t(members.at()) == stopMark)
            break;
    }
    image->pageCount = count;
    if (count == 0)
        return StatusNoPages;
    if (image->page <= count)
        return StatusOk;
    // A page beyond the count describes the last page.
    ILBM_TRY(seekTo(file, lastPage));
    image->page = count;
    return parseIlbmHeader(file, image, lastPage, lastPageEnd);
}

Status readIlbmRow(int32_t file, FilterImage *image, uint8_t *pixelRow, uint8_t *storedRow) {
    IlbmReadState *state = readState(image);
    const bool ham = state->ham != 0;
    uint8_t *dest = ham ? state->hamCodes : pixelRow;

    if (state->header.compression() != 0)
        ILBM_TRY(decodeByteRun1Row(image, file, storedRow, int32_t(image->bodyRowBytes)));
    else if (!readExact(file, storedRow, int32_t(image->bodyRowBytes)).ok())
        return StatusReadFailed;

    // The mask plane row, when stored, was read with the row and is not gathered.
    const uint32_t destLength = ham ? hamRowLength(image->width) : image->rowBytes;
    readKernels(image)->gather(state->planeRows, state->header.planes(), image->planeRowBytes, dest,
                               destLength);
    if (ham)
        return decodeHamRow(image, state->hamCodes, state->hamPixels);
    return StatusOk;
}

namespace {

Status readPalette(int32_t file, FilterImage *image) {
    IlbmReadState *state = readState(image);
    const uint32_t planes = state->header.planes();
    if (image->order == ColourOrderDefault) {
        state->palette = static_cast<uint8_t *>(kernelMakeDefaultPalette(planes));
        if (!state->palette) {
            state->paletteCount = 0;
            return StatusNoMemory;
        }
        state->paletteCount = planes < 32 ? uint32_t(1) << planes : 0;
        return StatusOk;
    }
    if (planes > 8)
        return StatusOk;

    // The CMAP entries the picture can use, up to 2^planes: the rest are not read, and the size field
    // never sizes an allocation. A shorter CMAP is not padded up.
    const uint32_t usable = uint32_t(1) << planes;
    const uint32_t count = state->cmapSize / 3 < usable ? state->cmapSize / 3 : usable;
    const uint32_t cmapSize = 3 * count;
    auto *palette = static_cast<uint8_t *>(ILBM_ALLOC(count, 4));
    if (!palette)
        return StatusNoMemory;
    // Read from anywhere else, the palette would be wrong colours reported as a success.
    if (!seekTo(file, state->cmapOffset).ok()) {
        ILBM_FREE(palette);
        return StatusSeekFailed;
    }
    auto *cmap = static_cast<uint8_t *>(ILBM_ALLOC(cmapSize, 1));
    if (!cmap) {
        ILBM_FREE(palette);
        return StatusNoMemory;
    }
    // A short read leaves the rest black rather than undefined.
    std::memset(cmap, 0, cmapSize);
    (void)kernelRead(file, cmap, int32_t(cmapSize));
    // CMAP triples are red, green, blue; kernel palette entries blue, green, red, 0.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rgb = cmap + 3 * size_t(i);
        uint8_t *entry = palette + 4 * size_t(i);
        entry[0] = rgb[2];
        entry[1] = rgb[1];
        entry[2] = rgb[0];
        entry[3] = 0;
    }
    ILBM_FREE(cmap);
    state->palette = palette;
    state->paletteCount = count;
    return StatusOk;
}

Status allocBuffers(FilterImage *image, const RowBuffers *buffers) {
    IlbmReadState *state = readState(image);
    const uint32_t planes = state->header.planes();
    if (state->ham) {
        const uint32_t w = hamRowLength(image->width);
        auto *pixels = static_cast<uint8_t **>(ILBM_ALLOC(w, sizeof(uint8_t *)));
        if (!pixels)
            return StatusNoMemory;
        auto *codes = static_cast<uint8_t *>(ILBM_ALLOC(w, 1));
        if (!codes) {
            ILBM_FREE(pixels);
            return StatusNoMemory;
        }
        for (uint32_t i = 0; i < w; ++i)
            pixels[i] = i < image->width ? buffers->pixelRow + 3 * size_t(i) : nullptr;
        state->hamPixels = pixels;
        state->hamCodes = codes;
    }
    auto *rows = static_cast<uint8_t **>(ILBM_ALLOC(planes, sizeof(uint8_t *)));
    if (!rows) {
        if (state->ham) {
            ILBM_FREE(state->hamPixels);
            ILBM_FREE(state->hamCodes);
            state->hamPixels = nullptr;
            state->hamCodes = nullptr;
        }
        return StatusNoMemory;
    }
    for (uint32_t p = 0; p < planes; ++p)
        rows[p] = buffers->storedRow + size_t(p) * image->planeRowBytes;
    state->planeRows = rows;
    return StatusOk;
}

// Releases what allocBuffers and, for HAM, readPalette left in the state; a palette picture's palette
// went to the host bitmap and was released by the load entry.
Status freeBuffers(FilterImage *image) {
    IlbmReadState *state = readState(image);
    if (state->planeRows) {
        ILBM_FREE(state->planeRows);
        state->planeRows = nullptr;
    }
    if (state->ham) {
        if (state->hamCodes) {
            ILBM_FREE(state->hamCodes);
            state->hamCodes = nullptr;
        }
        if (state->hamPixels) {
            ILBM_FREE(state->hamPixels);
            state->hamPixels = nullptr;
        }
        if (state->palette) {
            ILBM_FREE(state->palette);
            state->palette = nullptr;
        }
    }
    return StatusOk;
}

} // namespace

int32_t IlbmReadHandler(int32_t message, int32_t file, void *argument) {
    switch (message) {
    case MsgReadStateSize:
        *static_cast<uint32_t *>(argument) = uint32_t(sizeof(IlbmReadState));
        return StatusOk;
    case MsgReadHeader:
        return scanIlbmContainer(file, static_cast<FilterImage *>(argument)).code();
    case MsgReadRow: {
        auto *args = static_cast<HandlerArgs *>(argument);
        auto *buffers = static_cast<RowBuffers *>(args->data);
        return readIlbmRow(file, args->image, buffers->pixelRow, buffers->storedRow).code();
    }
    case MsgReadPalette:
        return readPalette(file, static_cast<HandlerArgs *>(argument)->image).code();
    case MsgAllocBuffers: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return allocBuffers(args->image, static_cast<const RowBuffers *>(args->data)).code();
    }
    case MsgFreeBuffers:
        return freeBuffers(static_cast<HandlerArgs *>(argument)->image).code();
    default:
        return DefaultHandler(message, file, argument);
    }
}

} // namespace ilbm
