// SPDX-License-Identifier: MIT
// Multi-page tools that edit a CAT file in place: the page locator, the byte mover, the container size, and
// the deletion and placement of pages with their undo.
#include "ilbm_internal.h"

namespace ilbm {

namespace {

constexpr uint32_t PageFlagsMask = PageFlagReplace | PageFlagInsert;

// Written over the container size while an in-place edit moves bytes: a file left so is refused.
constexpr uint8_t EditMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// The container size field (bytes 4 to 7) written as given.
Status writeSizeField(int32_t file, const uint8_t field[4]) {
    ILBM_TRY(seekTo(file, 4));
    return writeExact(file, field, 4);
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

} // namespace

// ---------------------------------------------------------------------------------------------
// Locating pages, moving bytes, the container size

int32_t locatePage(int32_t file, int32_t page, int32_t *start, int32_t *end) {
    ChunkCursor members(file, 12);
    if (!members.moveTo(12).ok())
        return StatusSeekFailed;
    const int32_t target = page == 0 ? 1 : page;
    int32_t count = 0;
    int64_t behind = 0; // first byte behind the last page counted
    if (end)
        *end = 0;
    for (;;) {
        ChunkHeader member;
        const int32_t got = members.read(member, true);
        if (got < 0)
            return StatusReadFailed;
        if (got == 0)
            break;
        if (got < 12) {
            // Only the end of the file may cut a header short: anywhere else the read failed, and the
            // pages behind it would go uncounted.
            const int64_t length = fileLength(file);
            if (length < 0)
                return StatusSeekFailed;
            if (members.at() + got != length)
                return StatusReadFailed;
            break;
        }
        // A skip that did not land would read member data as headers.
        if (!members.skip().ok())
            return StatusSeekFailed;
        if (member.id == IdForm && member.type == IdIlbm) {
            if (start)
                *start = int32_t(uint32_t(uint64_t(members.start())));
            behind = members.at();
            if (++count == target)
                break;
        }
    }
    // A page that ends beyond the reach of 32-bit offsets reports the largest end there is, so that
    // callers comparing it with the file length see it runs past the end.
    if (count > 0 && end)
        *end = behind < 1 || behind > MaxFileOffset ? int32_t(MaxFileOffset) : int32_t(behind - 1);
    return count;
}

namespace {

// Copies [from, length) down to to, front first, and cuts the file at the end of the moved bytes.
// wrote is set once a write of moved bytes has been tried: before that the file is as it was.
Status closeGap(int32_t file, int64_t from, int64_t to, int64_t length, uint8_t *scratch, bool &wrote) {
    ILBM_TRY(copyForward(file, from, to, length, scratch, wrote));
    // A cut that fails leaves the length as it was; from beyond the end moves nothing and cuts at to.
    return truncateAt(file, to + (from < length ? length - from : 0));
}

} // namespace

Status moveRegion(int32_t file, int32_t from, int32_t to, bool *intact) {
    if (intact)
        *intact = true;
    if (from == to)
        return StatusOk;
    uint8_t scratch[CopyBlock] = {};
    const int64_t length = fileLength(file);
    if (length < 0)
        return StatusSeekFailed;
    Status status = StatusOk;
    if (from > to) {
        bool wrote = false;
        status = closeGap(file, from, to, length, scratch, wrote);
        if (status != StatusOk && intact)
            *intact = !wrote;
        return status;
    }
    // Opening a gap: grow the file by gap bytes, then copy from the back so no byte is overwritten before
    // it is copied. Growing moves nothing: a failure there only leaves bytes behind the old end.
    const int64_t gap = int64_t(to) - from;
    for (int64_t left = gap; left > 0;) {
        const int32_t k = int32_t(left < CopyBlock ? left : CopyBlock);
        if ((status = writeExact(file, scratch, k)) != StatusOk) {
            // Reported as the write's failure; a cut that fails too leaves bytes behind the old end only.
            (void)truncateAt(file, length);
            return status;
        }
        left -= k;
    }
    // Bytes from frontier to the old end stand gap bytes higher; those below it are untouched.
    int64_t frontier = length;
    int64_t at = 0;
    int32_t k = 0;
    bool blockWritten = false;
    while (frontier > from) {
        k = int32_t(frontier - from < CopyBlock ? frontier - from : CopyBlock);
        at = frontier - k;
        if ((status = seekTo(file, at)) != StatusOk || (status = readExact(file, scratch, k)) != StatusOk ||
            (status = seekTo(file, at + gap)) != StatusOk)
            break;
        if ((status = writeExact(file, scratch, k)) != StatusOk) {
            blockWritten = true;
            break;
        }
        frontier = at;
    }
    if (status == StatusOk)
        return StatusOk;
    // Undo: a gap shorter than the block makes the failed write reach into the block's own source, which
    // is put back from memory first; then the bytes above the frontier come back down.
    bool undone = !blockWritten || (seekTo(file, at) == StatusOk && writeExact(file, scratch, k) == StatusOk);
    bool wrote = false;
    undone = undone && closeGap(file, frontier + gap, frontier, length + gap, scratch, wrote) == StatusOk;
    if (intact)
        *intact = undone;
    return status;
}

Status patchContainerSize(int32_t file) {
    const int64_t length = fileLength(file);
    if (length < 0)
        return StatusSeekFailed;
    int64_t size = length - 8;
    if (size & 1) { // an odd length gets its zero pad byte
        const uint8_t pad = 0;
        ILBM_TRY(writeExact(file, &pad, 1));
        ++size;
    }
    uint8_t field[4];
    writeBe32(field, uint32_t(uint64_t(size)));
    return writeSizeField(file, field);
}

// ---------------------------------------------------------------------------------------------
// Deleting a page

Status deletePage(int32_t file, int32_t page) {
    uint8_t header[12] = {};
    if (!seekTo(file, 0).ok() || kernelRead(file, header, 12) < 4 || readBe32(header) != IdCat)
        return StatusBadFormat;
    const int64_t length = fileLength(file);
    if (length < 0)
        return StatusSeekFailed;
    if (length > MaxFileOffset)
        return StatusOutOfRange;
    int32_t start = 0, end = 0;
    const int32_t count = locatePage(file, -1, &start, &end);
    if (count < 0)
        return count;
    if (page > count || page == 0)
        return StatusBadPageNumber;
    if (count == 1)
        return StatusOnlyPage;
    // Pages behind the one deleted are moved: none of them may run past the end of the file.
    if (!pageInsideFile(start, end, length))
        return StatusBadFormat;
    if (page > 0 && page < count)
        ILBM_TRY(expectPage(locatePage(file, page, &start, &end), page, count));
    if (!pageInsideFile(start, end, length))
        return StatusBadFormat;
    // The size field is kept to be put back, and the edit mark written over it.
    uint8_t saved[4];
    ILBM_TRY(seekTo(file, 4));
    ILBM_TRY(readExact(file, saved, 4));
    Status st = writeSizeField(file, EditMark);
    bool intact = true;
    if (st.ok())
        st = moveRegion(file, end + 1, start, &intact);
    if (st.ok())
        st = patchContainerSize(file);
    else if (intact) // nothing moved: the size field as it was, best effort behind the failure reported
        (void)writeSizeField(file, saved);
    return st;
}

// ---------------------------------------------------------------------------------------------
// Saving a page into a CAT file

namespace {

// A new page appended to a CAT file is read only when the members before it end exactly at the end of
// the file: the last one neither runs past it nor lacks the pad byte of an odd size.
Status membersEndAtFileEnd(int32_t file, int64_t length) {
    ChunkCursor members(file, 12);
    int64_t at = 12;
    while (at < length) {
        if (length - at < 8)
            return StatusBadFormat;
        ILBM_TRY(members.moveTo(at));
        ChunkHeader member;
        if (members.read(member, false) != 8)
            return StatusReadFailed;
        at = members.next();
    }
    return at == length ? StatusOk : StatusBadFormat;
}

// Opens the file of the save: an existing CAT file, kept as found, or a new one with its container header.
Status openFile(const SaveRequest &request, CatTarget &target) {
    const SaveOptions *options = request.options;
    uint32_t pageFlags = options ? options->pageFlags : 0;
    int32_t pageNumber = options ? options->pageNumber : 0;
    int32_t file = kernelOpen(request.fileName, KernelModeReadWrite, KernelPermWrite);
    // Only a file that does not exist is created: one that exists but cannot be opened is left alone.
    int32_t createMode = KernelModeCreateNew;
    if (file != -1) {
        if ((pageFlags & PageFlagsMask) == 0 && pageNumber == 1) {
            // The host asks for a fresh file with this one page; nothing was written to lose at the close.
            (void)kernelClose(file);
            createMode = KernelModeCreate;
        } else {
            uint8_t header[12] = {};
            // A file shorter than its 12-byte container header would get the new page inside it.
            bool cat = seekTo(file, 0).ok() && readExact(file, header, 12).ok() && readBe32(header) == IdCat;
            // Below, a file only read is closed: the refusal is what is reported.
            if (!cat) {
                (void)kernelClose(file);
                return StatusBadFormat;
            }
            int64_t length = fileLength(file);
            if (length < 0) {
                (void)kernelClose(file);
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
    target = CatTarget{file, false, 0, {}};
    return writeExact(file, header, 12);
}

} // namespace

Status openCatTarget(const SaveRequest &request, uint64_t pageBound, CatTarget &target) {
    ILBM_TRY(openFile(request, target));
    const int64_t length = fileLength(target.file);
    if (length < 0)
        return StatusSeekFailed;
    if (uint64_t(length) + pageBound > uint64_t(MaxFileOffset))
        return StatusOutOfRange;
    if (target.existing)
        ILBM_TRY(membersEndAtFileEnd(target.file, length));
    target.pageStart = length;
    return StatusOk;
}

namespace {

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
        ILBM_TRY(expectPage(locatePage(file, victim, &start, &end), victim, count));
        int64_t length = fileLength(file);
        if (length < 0)
            return StatusSeekFailed;
        if (!pageInsideFile(start, end, length) || end >= newStart)
            return StatusBadFormat;
        ILBM_TRY(markSave(file, edit));
        bool intact = true;
        if (const Status st = moveRegion(file, end + 1, start, &intact); !st.ok()) {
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
    ILBM_TRY(expectPage(locatePage(file, n, &target, &targetEnd), n, count));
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
    auto *buffer = static_cast<uint8_t *>(ILBM_ALLOC(CopyBlock, 1));
    if (!buffer)
        return StatusNoBufferMemory;
    Status st = markSave(file, edit);
    bool intact = true;
    if (st.ok())
        st = moveRegion(file, target, int32_t(target + pageLength), &intact);
    if (st.ok()) {
        // The gap is open: the old bytes from target on stand pageLength higher, the page at the end.
        bool wrote = false;
        st = copyForward(file, lastStart + pageLength, target, lastStart + 2 * pageLength, buffer, wrote);
        if (st.ok())
            st = truncateAt(file, lastStart + pageLength);
        // Undone, the old bytes come back down over the gap.
        if (!st.ok())
            intact = moveRegion(file, int32_t(target + pageLength), target).ok();
    }
    ILBM_FREE(buffer);
    if (!st.ok()) {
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

// Puts a file whose save failed back as the edit state allows. Every step is best effort: the host hears
// of the save's own failure.
void undoSave(int32_t file, const CatTarget &target, const Edit &edit) {
    // A finished insertion is taken back by moving the old bytes down over the new page.
    if (edit.insertedAt >= 0 &&
        !moveRegion(file, edit.insertedAt + edit.insertedLength, edit.insertedAt).ok())
        return;
    switch (edit.state) {
    case EditState::Intact:
        (void)truncateAt(file, target.originalLength);
        (void)writeSizeField(file, target.sizeField);
        break;
    case EditState::Whole:
        // Any partial gap goes before the size is patched, or it would count as a member; a file shorter
        // than that is not whole.
        if (fileLength(file) >= edit.wholeLength && truncateAt(file, edit.wholeLength).ok())
            (void)patchContainerSize(file);
        break;
    case EditState::Marked:
        break;
    }
}

} // namespace

Status finishCatSave(const CatTarget &target, const SaveRequest &request, Status written) {
    const int32_t file = target.file;
    Status st = written;
    Edit edit;
    const SaveOptions defaults{0, 0};
    const SaveOptions &options = request.options ? *request.options : defaults;
    if (st.ok() && !(request.flags & SaveFlagKeepAtEnd) && (options.pageFlags & PageFlagsMask))
        st = placePage(file, options, int32_t(target.pageStart), edit);
    if (st.ok())
        st = patchContainerSize(file);
    if (!st.ok() && target.existing)
        undoSave(file, target, edit);
    return closeFile(file, st);
}

} // namespace ilbm
