// SPDX-License-Identifier: MIT
// ILBM writer: the write handler, the FORM/BMHD/CMAP/BODY framing and the planar row encoding.
#include <cstring>

#include "ilbm_internal.h"
#include "scatter.h"

namespace ilbm {
namespace {

Status writeId(int32_t file, uint32_t id) {
    uint8_t bytes[4];
    writeBe32(bytes, id);
    return writeExact(file, bytes, 4);
}

// Seeks and hands back the new position, which must fit the signed 32-bit offsets of the write state.
Status seekOffset(int32_t file, int64_t offset, int32_t origin, int32_t *position) {
    const int64_t reached = seekFile(file, offset, origin);
    if (reached < 0)
        return StatusSeekFailed;
    if (reached > MaxFileOffset)
        return StatusOutOfRange;
    *position = int32_t(reached);
    return StatusOk;
}

bool compressedFormat(int32_t format) {
    return format == FormatIlbm || format == FormatIlbmCat;
}

IlbmWriteState *writeState(const FilterImage *image) {
    return static_cast<IlbmWriteState *>(image->formatState);
}
// A state set up outside initWrite (a test's) has no table: the best one.
const PixelKernels *writeKernels(const FilterImage *image) {
    const PixelKernels *kernels = writeState(image)->kernels;
    return kernels ? kernels : selectKernels();
}

Status initWrite(FilterImage *image, const SaveRequest *request) {
    const BitmapDesc *bitmap = request->bitmap;
    image->width = uint16_t(uint32_t(bitmap->width));
    image->height = uint16_t(uint32_t(bitmap->height));
    image->format = request->format;
    image->flags = (request->bitsPerPixel == 24 ? uint32_t(SaveFlagDeep) : 0u) | request->flags;
    image->bitsPerPixel = uint32_t(request->bitsPerPixel);
    image->planeRowBytes = planeRowBytesFor(image->width);
    // No mask plane is ever written.
    image->bodyRowBytes = image->planeRowBytes * image->bitsPerPixel;
    writeState(image)->kernels = selectKernels();
    return StatusOk;
}

Status writeHeader(int32_t file, FilterImage *image) {
    IlbmWriteState *state = writeState(image);
    ILBM_TRY(seekOffset(file, 0, KernelSeekCur, &state->formStart));
    ILBM_TRY(seekTo(file, state->formStart));
    ILBM_TRY(writeId(file, IdForm));
    // The form size is patched once the body is complete.
    ILBM_TRY(seekTo(file, int64_t(state->formStart) + 8));
    ILBM_TRY(writeId(file, IdIlbm));

    uint8_t chunkHeader[8];
    writeBe32(chunkHeader, IdBmhd);
    writeBe32(chunkHeader + 4, 20);
    ILBM_TRY(writeExact(file, chunkHeader, int32_t(sizeof chunkHeader)));

    uint8_t bmhd[20] = {};
    writeBe16(bmhd + 0, image->width);
    writeBe16(bmhd + 2, image->height);
    // x and y origin, masking, pad and transparent colour stay 0.
    bmhd[8] = uint8_t(image->bitsPerPixel);
    bmhd[10] = compressedFormat(image->format) ? 1 : 0;
    // The aspect is the shape of one pixel: square (a host that knows better patches it).
    bmhd[14] = 1;
    bmhd[15] = 1;
    writeBe16(bmhd + 16, image->width);
    writeBe16(bmhd + 18, image->height);
    return writeExact(file, bmhd, int32_t(sizeof bmhd));
}

// CMAP holds 2^bits entries of red, green, blue; the host's entries are blue, green, red, unused.
Status writePalette(int32_t file, const FilterImage *image, const HostPalette *palette) {
    // Deep pictures carry no palette; without a host palette the reader's default colours apply.
    if (image->bitsPerPixel > 8 || !palette)
        return StatusOk;
    const uint32_t count = 1u << image->bitsPerPixel;
    const uint32_t size = (3 * count + 1) & ~1u;
    uint8_t chunkBytes[8 + 3 * ILBM_BITMAP_PALETTE_ENTRIES];
    writeBe32(chunkBytes, IdCmap);
    writeBe32(chunkBytes + 4, size);
    uint8_t *out = chunkBytes + 8;
    for (uint32_t i = 0; i < count; ++i, out += 3) {
        out[0] = palette->entries[i][2];
        out[1] = palette->entries[i][1];
        out[2] = palette->entries[i][0];
    }
    if (size > 3 * count)
        *out = 0;
    return writeExact(file, chunkBytes, int32_t(8 + size));
}

Status beginBody(int32_t file, FilterImage *image) {
    ILBM_TRY(writeId(file, IdBody));
    // The size field is patched by endBody; the data starts after it.
    return seekOffset(file, 4, KernelSeekCur, &writeState(image)->bodyStart);
}

// Pads body and form to even lengths and patches both sizes. The body's size counts its data only, its pad
// byte following the chunk; the form's counts every byte after its size field, the body's pad included.
Status endBody(int32_t file, FilterImage *image) {
    const IlbmWriteState *state = writeState(image);
    const int64_t end = tellFile(file);
    if (end < 0)
        return StatusSeekFailed;
    const int64_t bodyData = end - state->bodyStart;
    const int64_t bodyPad = bodyData & 1;
    const int64_t formData = end + bodyPad - state->formStart - 8;
    const int64_t formPad = formData & 1;
    if (bodyData < 0 || formData < 0 || end + bodyPad + formPad > MaxFileOffset)
        return StatusOutOfRange;

    const uint8_t zero = 0;
    if (bodyPad)
        ILBM_TRY(writeExact(file, &zero, 1));
    if (formPad)
        ILBM_TRY(writeExact(file, &zero, 1));

    uint8_t size[4];
    ILBM_TRY(seekTo(file, int64_t(state->bodyStart) - 4));
    writeBe32(size, uint32_t(bodyData));
    ILBM_TRY(writeExact(file, size, 4));
    ILBM_TRY(seekTo(file, int64_t(state->formStart) + 4));
    writeBe32(size, uint32_t(formData + formPad));
    return writeExact(file, size, 4);
}

} // namespace

void scatterPlanes(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel, uint32_t planeRowBytes,
                   uint8_t *work) {
    selectKernels()->scatter(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

void scatterPlanesPlain(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                        uint32_t planeRowBytes, uint8_t *work) {
    scatter::scatterPlanesWith<scatter::NoVector>(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

Status encodeIlbmRow(int32_t file, FilterImage *image, const uint8_t *pixelRow, uint8_t *work) {
    const uint32_t bits = image->bitsPerPixel;
    const uint32_t planeRowBytes = image->planeRowBytes;
    const uint32_t storedBytes = image->bodyRowBytes;

    // The plane-row table: one pointer a plane into the work buffer. Without it the row fails with the
    // work buffer cleared; otherwise the scatter writes every byte of it.
    auto **planes = static_cast<uint8_t **>(ILBM_ALLOC(bits, sizeof(uint8_t *)));
    if (!planes) {
        if (storedBytes)
            std::memset(work, 0, storedBytes);
        return StatusNoBufferMemory;
    }
    for (uint32_t p = 0; p < bits; ++p)
        planes[p] = work + size_t(p) * planeRowBytes;

    writeKernels(image)->scatter(pixelRow, image->rowBytes, bits, planeRowBytes, work);

    Status status = StatusOk;
    if (storedBytes == 0) {
        // A row of width 0 stores nothing; a write of 0 bytes would truncate the file here.
    } else if (compressedFormat(image->format)) {
        status = encodeByteRun1Row(file, work, storedBytes, planeRowBytes, writeKernels(image));
        // The next row, and the sizes, must still fit the signed 32-bit offsets.
        int32_t end = 0;
        if (status == StatusOk)
            status = seekOffset(file, 0, KernelSeekCur, &end);
    } else {
        status = writeExact(file, work, int32_t(storedBytes));
    }
    ILBM_FREE(planes);
    return status;
}

int32_t IlbmWriteHandler(int32_t message, int32_t file, void *argument) {
    switch (message) {
    case MsgWriteStateSize:
        *static_cast<int32_t *>(argument) = int32_t(sizeof(IlbmWriteState));
        return StatusOk;
    case MsgInitWrite: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return initWrite(args->image, static_cast<const SaveRequest *>(args->data)).code();
    }
    case MsgWriteHeader:
        return writeHeader(file, static_cast<FilterImage *>(argument)).code();
    case MsgWritePalette: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return writePalette(file, args->image, static_cast<const HostPalette *>(args->data)).code();
    }
    case MsgBeginBody:
        return beginBody(file, static_cast<HandlerArgs *>(argument)->image).code();
    case MsgWriteRow: {
        auto *args = static_cast<HandlerArgs *>(argument);
        const auto *rows = static_cast<const RowBuffers *>(args->data);
        return encodeIlbmRow(file, args->image, rows->pixelRow, rows->storedRow).code();
    }
    case MsgEndBody:
        return endBody(file, static_cast<HandlerArgs *>(argument)->image).code();
    default:
        return DefaultHandler(message, file, argument);
    }
}

} // namespace ilbm
