// Entry points of the ILBM filter module, the default message handler and the module-load export.
#include "ilbm_internal.h"

namespace ilbm {

Status DefaultHandler(int32_t message, int32_t, void *argument) {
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

constexpr uint32_t PageFlagsMask = PageFlagReplace | PageFlagInsert;

// Sizes and allocates the read state, cleared, as the image's formatState; false without memory. Only a
// load runs pixel loops: the information entry asks no table, since the processor query that picks one
// costs tens of microseconds in a virtual machine (3.3 s against 0.6 s for 100,000 pages).
bool takeReadState(FilterImage &image, bool pixelLoops) {
    int32_t size = 0;
    IlbmReadHandler(MsgReadStateSize, -1, &size);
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

// A page named by locatePage must lie wholly inside the file before any byte is moved.
bool pageInsideFile(int32_t start, int32_t end, int64_t length) {
    return start >= 12 && end >= start && int64_t(end) < length;
}

// A locatePage answer below 1 as a status: its own failure, or the lack of a page.
Status locateFailure(int32_t result, Status whenNone) {
    return result < 0 ? result : whenNone;
}

// A locatePage answer for a page the caller knows exists among count pages: any page but the one the
// locator names for that number (0: the first; negative or beyond the count: the last) is a failure.
Status expectPage(int32_t found, int32_t page, int32_t count) {
    if (found < 0)
        return found;
    const int32_t want = page == 0 ? 1 : (page < 0 || page > count) ? count : page;
    return found == want ? StatusOk : StatusReadFailed;
}

// A new page appended to a CAT file is read only when the members before it end exactly at the end of
// the file: the last one neither runs past it nor lacks the pad byte of an odd size.
Status membersEndAtFileEnd(int32_t file, int64_t length) {
    int64_t at = 12;
    while (at < length) {
        uint8_t header[8];
        if (length - at < 8)
            return StatusBadFormat;
        if (seekFile(file, at, KernelSeekSet) != at)
            return StatusSeekFailed;
        if (kernelRead(file, header, 8) != 8)
            return StatusReadFailed;
        at += 8 + int64_t((uint64_t(readBe32(header + 4)) + 1) & ~uint64_t(1));
    }
    return at == length ? StatusOk : StatusBadFormat;
}

// The multi-page file a save goes into: a new CAT file, or an existing one kept open.
struct CatTarget {
    int32_t file = -1;
    bool existing = false;
    int64_t originalLength = 0;
    uint8_t sizeField[4] = {}; // the container size as found, put back when a failed save is undone
};

Status openCatTarget(const SaveRequest &request, CatTarget &target) {
    const SaveOptions *options = request.options;
    uint32_t pageFlags = options ? options->pageFlags : 0;
    int32_t pageNumber = options ? options->pageNumber : 0;
    int32_t file = kernelOpen(request.fileName, KernelModeReadWrite, KernelPermWrite);
    // Only a file that does not exist is created: one that exists but cannot be opened is left alone.
    int32_t createMode = KernelModeCreateNew;
    if (file != -1) {
        if ((pageFlags & PageFlagsMask) == 0 && pageNumber == 1) {
            // The host asks for a fresh file with this one page.
            kernelClose(file);
            createMode = KernelModeCreate;
        } else {
            uint8_t header[12] = {};
            // A file shorter than its 12-byte container header would get the new page inside it.
            bool cat = seekFile(file, 0, KernelSeekSet) == 0 && kernelRead(file, header, 12) == 12 &&
                       readBe32(header) == IdCat;
            if (!cat) {
                kernelClose(file);
                return StatusBadFormat;
            }
            int64_t length = fileLength(file);
            if (length < 0) {
                kernelClose(file);
                return StatusSeekFailed;
            }
            target = CatTarget{file, true, length, {header[4], header[5], header[6], header[7]}};
            return StatusOk;
        }
    }
    file = kernelOpen(request.fileName, createMode, KernelPermWrite);
    if (file == -1)
        return StatusOpenWriteFailed;
    uint8_t header[12];
    writeBe32(header, IdCat);
    writeBe32(header + 4, 0);
    writeBe32(header + 8, IdIlbm);
    Status st = writeExact(file, header, 12);
    target = CatTarget{file, false, 0, {}};
    return st;
}

// Where a save into an existing file stands, for undoing it on failure.
enum class EditState {
    Intact, // the bytes below the old length are as they were: cut back, size field put back
    Whole,  // a replacement's old page is gone and the new one at the end: a whole CAT up to wholeLength
    Marked, // bytes were moved and not put back: the edit mark stays, so readers refuse the file
};
struct Edit {
    EditState state = EditState::Intact; // what is left once a finished insertion is taken back
    int64_t wholeLength = 0;
    bool marked = false;
    int32_t insertedAt = -1; // a finished insertion (not a replacement): the new page stands here
    int32_t insertedLength = 0;
};

// The edit mark goes on once, before the first existing byte moves.
Status markSave(int32_t file, Edit &edit) {
    if (edit.marked)
        return StatusOk;
    edit.marked = true;
    return writeSizeField(file, EditMark);
}

// Moves the page just appended at newStart to the place the host asked for, marking the file before
// the first existing byte moves; edit says what a failure left.
Status placePage(int32_t file, const SaveOptions &options, int32_t newStart, Edit &edit) {
    int32_t n = options.pageNumber;
    int32_t lastStart = 0, lastEnd = 0;
    if (options.pageFlags & PageFlagReplace) {
        int32_t count = locatePage(file, -1, &lastStart, &lastEnd);
        if (count < 1)
            return locateFailure(count, StatusNoPages);
        if (lastStart != newStart)
            return StatusBadFormat;
        if (count == 1)
            return StatusOk;
        // The old page to remove: N, or the last page that existed before the save.
        int32_t victim = uint32_t(n) < uint32_t(count) ? n : count - 1;
        int32_t start = 0, end = 0;
        Status st = expectPage(locatePage(file, victim, &start, &end), victim, count);
        if (st != StatusOk)
            return st;
        int64_t length = fileLength(file);
        if (length < 0)
            return StatusSeekFailed;
        if (!pageInsideFile(start, end, length) || end >= newStart)
            return StatusBadFormat;
        if ((st = markSave(file, edit)) != StatusOk)
            return st;
        bool intact = true;
        st = moveRegion(file, end + 1, start, &intact);
        if (st != StatusOk) {
            if (!intact)
                edit.state = EditState::Marked;
            return st;
        }
        edit.state = EditState::Whole;
        edit.wholeLength = length - (end + 1 - start);
        if (end + 1 == newStart)
            return StatusOk;
        newStart -= end + 1 - start;
    }
    // Insertion before page N (N beyond the count names the new page itself).
    int32_t count = locatePage(file, -1, &lastStart, &lastEnd);
    if (count < 1)
        return locateFailure(count, StatusNoPages);
    int32_t target = 0, targetEnd = 0;
    Status st = expectPage(locatePage(file, n, &target, &targetEnd), n, count);
    if (st != StatusOk)
        return st;
    int64_t length = fileLength(file);
    if (length < 0)
        return StatusSeekFailed;
    if (lastStart != newStart || int64_t(lastEnd) + 1 != length || !pageInsideFile(target, targetEnd, length))
        return StatusBadFormat;
    if (target == lastStart)
        return StatusOk; // already in place
    int64_t pageLength = int64_t(lastEnd) - lastStart + 1;
    if (length + pageLength > MaxFileOffset)
        return StatusOutOfRange;
    auto *buffer = static_cast<uint8_t *>(ILBM_ALLOC(1024, 1));
    if (!buffer)
        return StatusNoBufferMemory;
    st = markSave(file, edit);
    bool intact = true;
    if (st == StatusOk)
        st = moveRegion(file, target, int32_t(target + pageLength), &intact);
    if (st == StatusOk) {
        // The gap is open: the old bytes from target on stand pageLength higher, the page at the end.
        bool wrote = false;
        st = copyForward(file, lastStart + pageLength, target, lastStart + 2 * pageLength, buffer, wrote);
        if (st == StatusOk)
            st = truncateAt(file, lastStart + pageLength);
        // Undone, the old bytes come back down over the gap.
        if (st != StatusOk)
            intact = moveRegion(file, int32_t(target + pageLength), target) == StatusOk;
    }
    ILBM_FREE(buffer);
    if (st != StatusOk) {
        if (!intact)
            edit.state = EditState::Marked;
        return st;
    }
    if (edit.state == EditState::Whole) {
        edit.wholeLength = length; // a replacement placed: whole as it stands
    } else {
        edit.insertedAt = target;
        edit.insertedLength = int32_t(pageLength);
    }
    return StatusOk;
}

// Puts a file whose save failed back as the edit state allows.
void undoSave(int32_t file, const CatTarget &target, const Edit &edit) {
    // A finished insertion is taken back by moving the old bytes down over the new page.
    if (edit.insertedAt >= 0 &&
        moveRegion(file, edit.insertedAt + edit.insertedLength, edit.insertedAt) != StatusOk)
        return;
    switch (edit.state) {
    case EditState::Intact:
        (void)truncateAt(file, target.originalLength);
        (void)writeSizeField(file, target.sizeField);
        break;
    case EditState::Whole:
        // Any partial gap goes before the size is patched, or it would count as a member; a file shorter
        // than that is not whole.
        if (fileLength(file) >= edit.wholeLength && truncateAt(file, edit.wholeLength) == StatusOk)
            (void)patchContainerSize(file);
        break;
    case EditState::Marked:
        break;
    }
}

} // namespace

} // namespace ilbm

using namespace ilbm;

ILBM_EXPORT int32_t fltInfo(InfoRequest *request) {
    FilterImage image{};
    int32_t file = request->file;
    (void)seekFile(file, 0, KernelSeekSet);
    if (!takeReadState(image, false))
        return StatusNoMemory;
    void *state = image.formatState;
    IlbmReadHandler(MsgBegin, file, &image);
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
    IlbmReadHandler(MsgEnd, file, &image);
    ILBM_FREE(state);
    return st;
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
    if (seekFile(file, image.bodyOffset, KernelSeekSet) != int64_t(image.bodyOffset))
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
    IlbmReadHandler(MsgBegin, -1, &image);

    int32_t file = kernelOpen(request->fileName, KernelModeRead, KernelPermRead);
    if (file == -1) {
        IlbmReadHandler(MsgEnd, -1, &image);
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
        IlbmReadHandler(MsgFreeBuffers, file, &freeArgs);
        if (buffers.storedRow)
            ILBM_FREE(buffers.storedRow);
        if (buffers.pixelRow)
            ILBM_FREE(buffers.pixelRow);
    }
    IlbmReadHandler(MsgEnd, file, &image);
    kernelClose(file);
    ILBM_FREE(state);
    return result;
}

// Writes the page at the end of the open file: header, palette, body rows, sizes.
static Status writePicture(int32_t file, FilterImage &image, const SaveRequest &request, BitmapDesc *source,
                           uint32_t flags, uint8_t *pixelRow, HostPalette *palette, uint8_t *work) {
    if (seekFile(file, 0, KernelSeekEnd) < 0)
        return StatusSeekFailed;
    Status st = IlbmWriteHandler(MsgWriteHeader, file, &image);
    if (st != StatusOk)
        return st;
    if (image.bitsPerPixel <= 8 && !palette)
        return StatusBadFormat;
    HandlerArgs paletteArgs{&image, palette};
    st = IlbmWriteHandler(MsgWritePalette, file, &paletteArgs);
    if (st != StatusOk)
        return st;
    HandlerArgs bodyArgs{&image, nullptr};
    st = IlbmWriteHandler(MsgBeginBody, file, &bodyArgs);
    if (st != StatusOk)
        return st;
    const BitmapDesc *bitmap = request.bitmap;
    int32_t sourceHeight = source ? source->height : bitmap->height;
    RowBuffers buffers{pixelRow, work};
    HandlerArgs rowArgs{&image, &buffers};
    for (uint32_t r = 0; r < image.height; ++r) {
        // The file always gets the top row first.
        int32_t index = bitmap->rowOrder == 1 ? int32_t(r) : sourceHeight - 1 - int32_t(r);
        st = request.rowCallback(request.bitmap, source, pixelRow, index, 1, flags, request.callbackValueA,
                                 request.callbackValueB, palette);
        if (st != StatusOk)
            return st;
        st = IlbmWriteHandler(MsgWriteRow, file, &rowArgs);
        if (st != StatusOk)
            return st;
    }
    return IlbmWriteHandler(MsgEndBody, file, &bodyArgs);
}

// Writes the page into a multi-page file and places it; a failure puts an existing file back as it was,
// or, once a replaced page is gone, makes it a whole CAT with the new page at the end, or else leaves the
// edit mark on it.
static Status saveIntoCat(FilterImage &image, const SaveRequest &request, BitmapDesc *source, uint32_t flags,
                          uint8_t *pixelRow, HostPalette *palette, uint8_t *work) {
    CatTarget target;
    Status st = openCatTarget(request, target);
    if (st != StatusOk) {
        if (target.file != -1)
            kernelClose(target.file);
        return st;
    }
    int32_t file = target.file;
    int64_t length = fileLength(file);
    Edit edit;
    if (length < 0)
        st = StatusSeekFailed;
    else if (uint64_t(length) + largestPageSize(image) > uint64_t(MaxFileOffset))
        st = StatusOutOfRange;
    else if (target.existing)
        st = membersEndAtFileEnd(file, length);
    if (st == StatusOk)
        st = writePicture(file, image, request, source, flags, pixelRow, palette, work);
    const SaveOptions defaults{0, 0};
    const SaveOptions &options = request.options ? *request.options : defaults;
    if (st == StatusOk && !(request.flags & SaveFlagKeepAtEnd) && (options.pageFlags & PageFlagsMask))
        st = placePage(file, options, int32_t(length), edit);
    if (st == StatusOk)
        st = patchContainerSize(file);
    if (st != StatusOk && target.existing)
        undoSave(file, target, edit);
    // The kernel may hold written bytes until the close: a failed close is a failed write.
    if (kernelClose(file) != 0 && st == StatusOk)
        st = StatusWriteFailed;
    return st;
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
    IlbmWriteHandler(MsgWriteStateSize, -1, &stateSize);
    image.formatStateSize = uint32_t(stateSize);
    void *state = ILBM_ALLOC(image.formatStateSize, 1);
    if (!state)
        return StatusNoMemory;
    image.formatState = state;
    HandlerArgs initArgs{&image, request};
    Status st = IlbmWriteHandler(MsgInitWrite, -1, &initArgs);
    if (st != StatusOk) {
        ILBM_FREE(state);
        return st;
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
                st = writePicture(file, image, *request, source, flags, pixelRow, palette, work);
                if (kernelClose(file) != 0 && st == StatusOk)
                    st = StatusWriteFailed;
            }
        } else {
            st = StatusUnsupported;
        }
    }
    if (request->endCallback)
        request->endCallback(request->bitmap, &source, &flags, &pixelRow, &palette);
    ILBM_FREE(work);
    ILBM_FREE(state);
    return st;
}

ILBM_EXPORT int32_t fltDeletePage(DeletePageRequest *request) {
    if (!request->fileName)
        return StatusNoFileName;
    int32_t file = kernelOpen(request->fileName, KernelModeReadWrite, KernelPermWrite);
    if (file == -1)
        return StatusOpenWriteFailed;
    auto finish = [file](Status st) {
        if (kernelClose(file) != 0 && st == StatusOk)
            st = StatusWriteFailed;
        return st;
    };
    uint8_t header[12] = {};
    if (seekFile(file, 0, KernelSeekSet) != 0 || kernelRead(file, header, 12) < 4 ||
        readBe32(header) != IdCat)
        return finish(StatusBadFormat);
    int64_t length = fileLength(file);
    if (length < 0)
        return finish(StatusSeekFailed);
    if (length > MaxFileOffset)
        return finish(StatusOutOfRange);
    int32_t start = 0, end = 0;
    int32_t count = locatePage(file, -1, &start, &end);
    if (count < 0)
        return finish(count);
    int32_t page = request->page;
    if (page > count || page == 0)
        return finish(StatusBadPageNumber);
    if (count == 1)
        return finish(StatusOnlyPage);
    // Pages behind the one deleted are moved: none of them may run past the end of the file.
    if (!pageInsideFile(start, end, length))
        return finish(StatusBadFormat);
    if (page > 0 && page < count) {
        Status st = expectPage(locatePage(file, page, &start, &end), page, count);
        if (st != StatusOk)
            return finish(st);
    }
    if (!pageInsideFile(start, end, length))
        return finish(StatusBadFormat);
    // The size field is kept to be put back, and the edit mark written over it.
    uint8_t saved[4];
    if (seekFile(file, 4, KernelSeekSet) != 4)
        return finish(StatusSeekFailed);
    if (kernelRead(file, saved, 4) != 4)
        return finish(StatusReadFailed);
    Status st = writeSizeField(file, EditMark);
    bool intact = true;
    if (st == StatusOk)
        st = moveRegion(file, end + 1, start, &intact);
    if (st == StatusOk)
        st = patchContainerSize(file);
    else if (intact) // nothing moved: the size field as it was
        (void)writeSizeField(file, saved);
    return finish(st);
}

// The module-load export; in the shared library its name is _VOTH_Load@0.
ILBM_EXPORT int32_t ilbmModuleLoadExport(void) {
    return kernelModuleLoad(reinterpret_cast<const void *>(&ilbmModuleLoadExport));
}
#if defined(ILBM_SHARED_MODULE)
__asm__(".symver ilbmModuleLoadExport, _VOTH_Load@0");
#endif
