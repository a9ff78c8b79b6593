// SPDX-License-Identifier: MIT
// Entry points of the ILBM filter module, the default message handler and the module-load export.
#include "ilbm_internal.h"

namespace ilbm {

int32_t DefaultHandler(int32_t message, int32_t, void *argument) {
    switch (message) {
    case MsgReadHeader:
    case MsgInitWrite:
    case MsgWriteHeader:
    case MsgReadRow:
    case MsgWriteRow:
        return StatusBadFormat;
    case MsgReadPalette: {
        // A picture of more than 8 bits a pixel has no palette.
        auto *args = static_cast<HandlerArgs *>(argument);
        if (args->image->bitsPerPixel > 8) {
            args->data = nullptr;
            return StatusOk;
        }
        return StatusBadFormat;
    }
    case MsgQuery:
        *static_cast<int32_t *>(argument) = 1;
        return StatusOk;
    default:
        return StatusOk;
    }
}

namespace {

// Sizes and allocates the read state, cleared, as the image's formatState; false without memory. Only a
// load runs pixel loops: the information entry asks no table, since the processor query that picks one
// costs tens of microseconds in a virtual machine (3.3 s against 0.6 s for 100,000 pages).
bool takeReadState(FilterImage &image, bool pixelLoops) {
    int32_t size = 0;
    // The size message always answers.
    (void)IlbmReadHandler(MsgReadStateSize, -1, &size);
    image.formatStateSize = uint32_t(size);
    image.formatState = ILBM_ALLOC(image.formatStateSize, 1);
    if (!image.formatState)
        return false;
    __builtin_memset(image.formatState, 0, image.formatStateSize);
    if (pixelLoops)
        static_cast<IlbmReadState *>(image.formatState)->kernels = selectKernels();
    return true;
}

void copyCompressionName(IlbmChar16 *to, const IlbmChar16 *from) {
    uint32_t i = 0;
    for (; i + 1 < ILBM_COMPRESSION_NAME_CHARS && from[i]; ++i)
        to[i] = from[i];
    to[i] = 0;
}

// The largest number of bytes one page of this picture can take in a file: headers, CMAP and a body
// whose every plane row is the ByteRun1 worst case (raw rows are smaller).
uint64_t largestPageSize(const FilterImage &image) {
    uint64_t cmap = image.bitsPerPixel <= 8 ? 8 + ((3ull << image.bitsPerPixel) + 1) / 2 * 2 : 0;
    uint64_t row = uint64_t(image.bitsPerPixel) * byteRun1Bound(image.planeRowBytes);
    if (row < image.bodyRowBytes)
        row = image.bodyRowBytes;
    return 12 + 28 + cmap + 8 + row * image.height + 1;
}

// Size of a raw page, exactly.
uint64_t rawPageSize(const FilterImage &image) {
    uint64_t cmap = image.bitsPerPixel <= 8 ? 8 + ((3ull << image.bitsPerPixel) + 1) / 2 * 2 : 0;
    return 12 + 28 + cmap + 8 + uint64_t(image.bodyRowBytes) * image.height + 1;
}

bool isCatFormat(int32_t format) {
    return format == FormatIlbmCat || format == FormatIlbmCatRaw;
}

} // namespace

} // namespace ilbm

using namespace ilbm;

ILBM_EXPORT int32_t fltInfo(InfoRequest *request) {
    FilterImage image{};
    int32_t file = request->file;
    // The container scan seeks to the start again itself.
    (void)seekFile(file, 0, KernelSeekSet);
    if (!takeReadState(image, false))
        return StatusNoMemory;
    void *state = image.formatState;
    // Beginning and ending have nothing to fail: the default answers StatusOk.
    (void)IlbmReadHandler(MsgBegin, file, &image);
    image.pageCount = 1;
    uint32_t page = request->options ? request->options->page : 0;
    image.page = page == 0 ? 1 : page;
    Status st = IlbmReadHandler(MsgReadHeader, file, &image);
    if (st == StatusOk) {
        // The decoded size on 64 bits: a 64000 x 64000 24-bit picture passes 4 GiB.
        uint64_t imageSize = hostRowBytes(image.width, image.bitsPerPixel) * image.height;
        image.imageSize = uint32_t(imageSize);
        FileInfoRecord *info = request->info;
        info->format = image.format;
        info->width = image.width;
        info->height = image.height;
        info->bitsPerPixel = image.bitsPerPixel;
        info->imageSize = imageSize;
        if (image.compressionName[0] != 0)
            copyCompressionName(info->compressionName, image.compressionName);
        info->rowOrder = image.rowOrder;
        info->colourOrder = image.order;
        info->page = image.page;
        info->pageCount = image.pageCount;
    }
    (void)IlbmReadHandler(MsgEnd, file, &image);
    ILBM_FREE(state);
    return st.code();
}

// Reads the palette, takes the row buffers and delivers every row; the caller releases what this took.
static Status loadRows(int32_t file, FilterImage &image, const LoadRequest &request, RowBuffers &buffers) {
    auto *read = static_cast<IlbmReadState *>(image.formatState);
    BitmapDesc *bitmap = request.bitmap;
    HandlerArgs paletteArgs{&image, nullptr};
    if (IlbmReadHandler(MsgReadPalette, file, &paletteArgs) != StatusOk)
        return StatusBadFormat;
    Status result = StatusOk;
    if (image.bitsPerPixel <= 8) {
        // The kernel copies the palette; its answer stands until a row replaces it.
        result = kernelSetBitmapPalette(bitmap, read->palette, read->paletteCount);
        ILBM_FREE(read->palette);
        read->palette = nullptr;
    }
    buffers.pixelRow = static_cast<uint8_t *>(ILBM_ALLOC(image.rowBytes, 1));
    if (!buffers.pixelRow)
        return StatusNoMemory;
    // Rows reach the host whole: a HAM row's bytes past its pixels are never written by the decoder.
    __builtin_memset(buffers.pixelRow, 0, image.rowBytes);
    buffers.storedRow = static_cast<uint8_t *>(ILBM_ALLOC(image.bodyRowBytes, 1));
    if (!buffers.storedRow)
        return StatusNoMemory;
    HandlerArgs rowArgs{&image, &buffers};
    Status st = IlbmReadHandler(MsgAllocBuffers, file, &rowArgs);
    if (st != StatusOk)
        return st;
    if (!seekTo(file, image.bodyOffset).ok())
        return StatusBadFormat;
    if (bitmap) {
        bitmap->colourOrder = image.order;
        bitmap->rowOrder = int32_t(image.rowOrder);
    }
    for (uint32_t i = 0; i < image.height; ++i) {
        if (IlbmReadHandler(MsgReadRow, file, &rowArgs) != StatusOk)
            return StatusBadFormat;
        uint32_t flags =
            RowFlagA | RowFlagB | (i == 0 ? RowFlagFirst : 0) | (i + 1 == image.height ? RowFlagLast : 0);
        result = request.rowCallback ? request.rowCallback(request.userData, bitmap, buffers.pixelRow, flags,
                                                           i, 1, request.callbackValue)
                                     : StatusOk;
        if (result != StatusOk)
            return result;
    }
    return result;
}

ILBM_EXPORT int32_t fltLoad(LoadRequest *request) {
    FilterImage image{};
    if (!request->fileName)
        return StatusNoFileName;
    if (!takeReadState(image, true))
        return StatusNoMemory;
    void *state = image.formatState;
    // Beginning and ending have nothing to fail: the default answers StatusOk.
    (void)IlbmReadHandler(MsgBegin, -1, &image);

    int32_t file = kernelOpen(request->fileName, KernelModeRead, KernelPermRead);
    if (file == -1) {
        (void)IlbmReadHandler(MsgEnd, -1, &image);
        ILBM_FREE(state);
        return StatusOpenReadFailed;
    }
    uint32_t page = request->options ? request->options->page : 0;
    image.page = page == 0 ? 1 : page;

    Status result = StatusBadFormat;
    if (IlbmReadHandler(MsgReadHeader, file, &image) == StatusOk) {
        image.rowBytes = uint32_t(hostRowBytes(image.width, image.bitsPerPixel));
        image.imageSize = image.rowBytes * image.height;
        RowBuffers buffers{nullptr, nullptr};
        result = loadRows(file, image, *request, buffers);
        HandlerArgs freeArgs{&image, nullptr};
        // Freeing always succeeds.
        (void)IlbmReadHandler(MsgFreeBuffers, file, &freeArgs);
        if (buffers.storedRow)
            ILBM_FREE(buffers.storedRow);
        if (buffers.pixelRow)
            ILBM_FREE(buffers.pixelRow);
    }
    (void)IlbmReadHandler(MsgEnd, file, &image);
    // A file only read loses nothing at its close.
    (void)kernelClose(file);
    ILBM_FREE(state);
    return result.code();
}

// Writes the page at the end of the open file: header, palette, body rows, sizes.
static Status writePicture(int32_t file, FilterImage &image, const SaveRequest &request, BitmapDesc *source,
                           uint32_t flags, uint8_t *pixelRow, HostPalette *palette, uint8_t *work) {
    // The page goes at the end, where the file stands once its length is known.
    if (fileLength(file) < 0)
        return StatusSeekFailed;
    ILBM_TRY(IlbmWriteHandler(MsgWriteHeader, file, &image));
    if (image.bitsPerPixel <= 8 && !palette)
        return StatusBadFormat;
    HandlerArgs paletteArgs{&image, palette};
    ILBM_TRY(IlbmWriteHandler(MsgWritePalette, file, &paletteArgs));
    HandlerArgs bodyArgs{&image, nullptr};
    ILBM_TRY(IlbmWriteHandler(MsgBeginBody, file, &bodyArgs));
    const BitmapDesc *bitmap = request.bitmap;
    int32_t sourceHeight = source ? source->height : bitmap->height;
    RowBuffers buffers{pixelRow, work};
    HandlerArgs rowArgs{&image, &buffers};
    for (uint32_t r = 0; r < image.height; ++r) {
        // The file always gets the top row first.
        int32_t index = bitmap->rowOrder == 1 ? int32_t(r) : sourceHeight - 1 - int32_t(r);
        ILBM_TRY(request.rowCallback(request.bitmap, source, pixelRow, index, 1, flags,
                                     request.callbackValueA, request.callbackValueB, palette));
        ILBM_TRY(IlbmWriteHandler(MsgWriteRow, file, &rowArgs));
    }
    return IlbmWriteHandler(MsgEndBody, file, &bodyArgs);
}

// Writes the page into a multi-page file and places it; a failure puts an existing file back as it was,
// or, once a replaced page is gone, makes it a whole CAT with the new page at the end, or else leaves the
// edit mark on it.
static Status saveIntoCat(FilterImage &image, const SaveRequest &request, BitmapDesc *source, uint32_t flags,
                          uint8_t *pixelRow, HostPalette *palette, uint8_t *work) {
    CatTarget target;
    Status st = openCatTarget(request, largestPageSize(image), target);
    if (target.file == -1)
        return st;
    if (st.ok())
        st = writePicture(target.file, image, request, source, flags, pixelRow, palette, work);
    return finishCatSave(target, request, st);
}

ILBM_EXPORT int32_t fltSave(SaveRequest *request) {
    const BitmapDesc *bitmap = request->bitmap;
    auto depthOk = [](int32_t bits) { return (bits >= 1 && bits <= 8) || bits == 24; };
    if (!bitmap || !depthOk(bitmap->bitsPerPixel) || !depthOk(request->bitsPerPixel))
        return StatusBadBitDepth;
    if (uint32_t(bitmap->width) > 65535 || uint32_t(bitmap->height) > 65535)
        return StatusOutOfRange;
    FilterImage image{};
    if (!request->fileName)
        return StatusNoFileName;
    int32_t stateSize = 0;
    // The size message always answers.
    (void)IlbmWriteHandler(MsgWriteStateSize, -1, &stateSize);
    image.formatStateSize = uint32_t(stateSize);
    void *state = ILBM_ALLOC(image.formatStateSize, 1);
    if (!state)
        return StatusNoMemory;
    image.formatState = state;
    HandlerArgs initArgs{&image, request};
    Status st = IlbmWriteHandler(MsgInitWrite, -1, &initArgs);
    if (st != StatusOk) {
        ILBM_FREE(state);
        return st.code();
    }
    image.rowBytes = uint32_t(hostRowBytes(image.width, image.bitsPerPixel));
    // A raw picture of its own file must end inside the first 2 GiB, where its offsets are valid.
    if (image.format == FormatIlbmRaw && rawPageSize(image) > uint64_t(MaxFileOffset)) {
        ILBM_FREE(state);
        return StatusOutOfRange;
    }
    auto *work = static_cast<uint8_t *>(ILBM_ALLOC(image.bodyRowBytes, 1));
    if (!work) {
        ILBM_FREE(state);
        return StatusNoMemory;
    }
    request->flags |= image.flags;
    uint32_t flags = request->flags;
    BitmapDesc *source = nullptr;
    uint8_t *pixelRow = nullptr;
    HostPalette *palette = nullptr;
    st = request->beginCallback(request->bitmap, &source, image.bitsPerPixel, &flags, &pixelRow, 1,
                                request->callbackValueA, request->callbackValueB, &palette);
    if (st == StatusOk && !pixelRow)
        st = StatusNoMemory;
    if (st == StatusOk) {
        if (isCatFormat(image.format)) {
            st = saveIntoCat(image, *request, source, flags, pixelRow, palette, work);
        } else if (image.format == FormatIlbm || image.format == FormatIlbmRaw) {
            int32_t file = kernelOpen(request->fileName, KernelModeCreate, KernelPermWrite);
            if (file == -1) {
                st = StatusOpenWriteFailed;
            } else {
                st = closeFile(file,
                               writePicture(file, image, *request, source, flags, pixelRow, palette, work));
            }
        } else {
            st = StatusUnsupported;
        }
    }
    // The end callback only releases what the begin callback took; the save's status stands.
    if (request->endCallback)
        (void)request->endCallback(request->bitmap, &source, &flags, &pixelRow, &palette);
    ILBM_FREE(work);
    ILBM_FREE(state);
    return st.code();
}

ILBM_EXPORT int32_t fltDeletePage(DeletePageRequest *request) {
    if (!request->fileName)
        return StatusNoFileName;
    int32_t file = kernelOpen(request->fileName, KernelModeReadWrite, KernelPermWrite);
    if (file == -1)
        return StatusOpenWriteFailed;
    return closeFile(file, deletePage(file, request->page)).code();
}

// The module-load export; in the shared library its name is _VOTH_Load@0.
ILBM_EXPORT int32_t ilbmModuleLoadExport(void) {
    return kernelModuleLoad(reinterpret_cast<const void *>(&ilbmModuleLoadExport));
}
#if defined(ILBM_SHARED_MODULE)
__asm__(".symver ilbmModuleLoadExport, _VOTH_Load@0");
#endif
