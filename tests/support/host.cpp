// SPDX-License-Identifier: MIT
// The in-memory host's callbacks and drivers.
#include "support/host.h"

#include <algorithm>
#include <cstring>

namespace ilbmtest {

namespace {

// Plays the host in both directions. To save, save fills a request and fltSave calls back into
// beginCb, rowCb and endCb, which find the SaveRun through callback value A or, at the end,
// through the bitmap's hostContext. To load, load asks info for the size, then loadPage has the
// rows sent to loadRow, which appends them to the Loaded behind hostContext.
int32_t beginCb(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *flags, uint8_t **pixelRow,
                int32_t, intptr_t a, intptr_t, HostPalette **palette) {
    auto *run = reinterpret_cast<SaveRun *>(a);
    ++run->begins;
    run->flagsSeen = *flags;
    // Returning before the out pointers are set lets endCb tell whether they are still null after
    // a failed begin.
    if (run->beginStatus != StatusOk)
        return run->beginStatus;
    *source = bitmap;
    // At least one byte is kept so that an empty row still has an address for rowCb to compare.
    run->rowBuffer.assign(std::max<uint32_t>(run->picture->rowBytes() + run->rowSlack, 1), run->rowFill);
    *pixelRow = run->rowBuffer.data();
    *palette = const_cast<HostPalette *>(&run->picture->palette);
    return StatusOk;
}

int32_t rowCb(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t lines, uint32_t,
              intptr_t a, intptr_t, HostPalette *) {
    auto *run = reinterpret_cast<SaveRun *>(a);
    run->asked.push_back(rowIndex);
    // This comes before the row lookup, so an index outside the picture is counted and refused
    // rather than read.
    if (lines != 1 || rowIndex < 0 || uint32_t(rowIndex) >= run->picture->height ||
        pixelRow != run->rowBuffer.data()) {
        ++run->strayCalls;
        return StatusOutOfRange;
    }
    if (rowIndex == run->failAtRow)
        return run->failStatus;
    const auto &row = run->picture->rows[size_t(rowIndex)];
    // memcpy needs valid pointers even for zero bytes, and an empty vector may give null. Bytes
    // past a short row keep the fill or what an earlier row left.
    if (!row.empty())
        std::memcpy(pixelRow, row.data(), row.size());
    return StatusOk;
}

int32_t endCb(BitmapDesc *bitmap, BitmapDesc **source, uint32_t *, uint8_t **pixelRow,
              HostPalette **palette) {
    auto *run = reinterpret_cast<SaveRun *>(bitmap->hostContext);
    ++run->ends;
    if (run->beginStatus != StatusOk)
        run->endSawNullsAfterFailedBegin = !*source && !*pixelRow && !*palette;
    return StatusOk;
}

} // namespace

int32_t save(const char *name, const Picture &picture, SaveRun &run, const SaveArgs &args) {
    run.picture = &picture;
    run.bitmap = BitmapDesc{};
    run.bitmap.width = int32_t(picture.width);
    run.bitmap.height = int32_t(picture.height);
    // Only a negative depth means the picture's own; 0 is passed on. The request takes its depth
    // separately, so the two can disagree.
    run.bitmap.bitsPerPixel = args.bitmapBits < 0 ? int32_t(picture.bits) : args.bitmapBits;
    run.bitmap.rowOrder = args.bitmapRowOrder;
    run.bitmap.hostContext = &run;
    SaveOptions options{args.pageFlags, args.pageNumber};
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &run.bitmap;
    request.bitsPerPixel = args.requestBits < 0 ? int32_t(picture.bits) : args.requestBits;
    request.format = args.format;
    request.flags = args.requestFlags;
    request.callbackValueA = reinterpret_cast<intptr_t>(&run);
    request.options = &options;
    request.beginCallback = beginCb;
    request.endCallback = endCb;
    request.rowCallback = rowCb;
    return fltSave(&request);
}

int32_t save(const char *name, const Picture &picture, const SaveArgs &args) {
    SaveRun run;
    return save(name, picture, run, args);
}

int32_t MemoryFile::contents(std::vector<uint8_t> &out) const {
    const void *data = nullptr;
    size_t size = 0;
    int32_t st = kernelMemoryContents(name_, &data, &size);
    const auto *p = static_cast<const uint8_t *>(data);
    out.assign(p, p + (st == StatusOk ? size : 0));
    return st;
}

std::string saveToBytes(const Picture &picture, const SaveArgs &args) {
    MemoryFile file;
    std::vector<uint8_t> bytes;
    if (save(file.name(), picture, args) != StatusOk || file.contents(bytes) != StatusOk)
        return {};
    return std::string(bytes.begin(), bytes.end());
}

int32_t loadRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                uint32_t lines, int32_t) {
    auto *out = static_cast<Loaded *>(bitmap->hostContext);
    out->lines.push_back(lines);
    out->flags.push_back(flags);
    out->indexes.push_back(index);
    // Width and depth must be set in the bitmap before the load, as they decide how many bytes are
    // copied from row.
    size_t n = hostRowBytes(uint32_t(bitmap->width), uint32_t(bitmap->bitsPerPixel));
    out->rows.emplace_back(row, row + n);
    // Checked after the row is stored, so the row that stops the load is in rows too.
    if (int32_t(index) == out->stopAt)
        return out->stopStatus;
    return StatusOk;
}

int32_t loadPage(const char *name, BitmapDesc &bitmap, RowCallback onRow, uint32_t page) {
    LoadOptions options{page};
    LoadRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.options = &options;
    return fltLoad(&request);
}

Loaded load(const char *name, uint32_t page, int32_t stopAt, int32_t stopStatus) {
    Loaded out;
    out.stopAt = stopAt;
    out.stopStatus = stopStatus;
    FileInfoRecord record{};
    // When the file cannot be opened the record stays zeroed, and the status reported is that of
    // loadPage.
    info(name, record, page);
    out.bitmap.width = int32_t(record.width);
    out.bitmap.height = int32_t(record.height);
    out.bitmap.bitsPerPixel = int32_t(record.bitsPerPixel);
    out.bitmap.hostContext = &out;
    out.status = loadPage(name, out.bitmap, loadRow, page);
    // The context points at this local object, so it is cleared before the result leaves the
    // function.
    out.bitmap.hostContext = nullptr;
    return out;
}

int32_t info(const char *name, FileInfoRecord &record, uint32_t page) {
    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (h < 0)
        return StatusOpenReadFailed;
    LoadOptions options{page};
    InfoRequest request{h, &record, &options};
    int32_t st = fltInfo(&request);
    kernelClose(h);
    return st;
}

std::string narrow(const IlbmChar16 *s) {
    std::string out;
    // A name that fills the whole array needs no terminator; each character keeps its low byte
    // alone.
    for (size_t i = 0; i < ILBM_COMPRESSION_NAME_CHARS && s[i]; ++i)
        out.push_back(char(s[i]));
    return out;
}

} // namespace ilbmtest
