// SPDX-License-Identifier: MIT
// An in-memory host: saves pictures through the module's save callbacks and loads pages into memory
// through its row callback, recording what the module did; kernel memory files to run them on.
#ifndef ILBM_SUPPORT_HOST_H
#define ILBM_SUPPORT_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "support/picture.h"

namespace ilbmtest {

struct SaveRun {
    const Picture *picture = nullptr;
    BitmapDesc bitmap{};
    std::vector<uint8_t> rowBuffer;
    uint32_t rowSlack = 4;  // bytes the row buffer has past rowBytes (at least one byte in all)
    uint8_t rowFill = 0xEE; // what the row buffer starts filled with
    int begins = 0, ends = 0;
    std::vector<int32_t> asked; // row indexes the module asked for
    int strayCalls = 0;     // row calls for more than one line, a row outside the picture or another buffer
    int32_t failAtRow = -1; // the row callback answers failStatus at this row
    int32_t failStatus = StatusWriteFailed;
    int32_t beginStatus = StatusOk;
    uint32_t flagsSeen = 0; // flags the begin callback saw
    bool endSawNullsAfterFailedBegin = false;
};

struct SaveArgs {
    int32_t format = FormatIlbm;
    uint32_t pageFlags = 0;
    int32_t pageNumber = 0;
    uint32_t requestFlags = 0;
    int32_t bitmapRowOrder = 1;
    int32_t bitmapBits = -1; // -1: the picture's depth
    int32_t requestBits = -1;
};

// Saves the picture under a kernel file name: a path, or a registered name (matched by its address, so
// it is passed on as given).
int32_t save(const char *name, const Picture &picture, SaveRun &run, const SaveArgs &args = {});
int32_t save(const char *name, const Picture &picture, const SaveArgs &args = {});
inline int32_t save(const std::string &path, const Picture &picture, SaveRun &run,
                    const SaveArgs &args = {}) {
    return save(path.c_str(), picture, run, args);
}
inline int32_t save(const std::string &path, const Picture &picture, const SaveArgs &args = {}) {
    return save(path.c_str(), picture, args);
}

// A memory file registered with the kernel for the life of the object.
class MemoryFile {
  public:
    MemoryFile() : MemoryFile(nullptr, 0) {}
    MemoryFile(const void *data, size_t size) : name_(kernelRegisterMemory(data, size)) {}
    explicit MemoryFile(const std::vector<uint8_t> &bytes) : MemoryFile(bytes.data(), bytes.size()) {}
    ~MemoryFile() { kernelUnregister(name_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    const char *name() const { return name_; }
    int32_t contents(std::vector<uint8_t> &out) const;

  private:
    const char *name_;
};

// The bytes of the picture saved into a memory file, or empty when the save failed.
std::string saveToBytes(const Picture &picture, const SaveArgs &args = {});

struct Loaded {
    int32_t status = 0;
    BitmapDesc bitmap{};
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint32_t> flags;
    std::vector<uint32_t> indexes;
    std::vector<uint32_t> lines; // the line count of every row call
    int32_t stopAt = -1;         // the callback answers stopStatus at this row
    int32_t stopStatus = 0;
};

// The row callback of load(): keeps each row with its flags, index and line count in the Loaded that is
// the bitmap's host context.
int32_t loadRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                uint32_t lines, int32_t);
// Loads one page into the given bitmap, whose host context the row callback reaches.
int32_t loadPage(const char *name, BitmapDesc &bitmap, RowCallback onRow, uint32_t page = 1);
// Loads a page; width and depth of the host rows come from fltInfo, as a host would do it.
Loaded load(const char *name, uint32_t page = 1, int32_t stopAt = -1, int32_t stopStatus = 0);
int32_t info(const char *name, FileInfoRecord &record, uint32_t page = 1);
inline Loaded load(const std::string &path, uint32_t page = 1, int32_t stopAt = -1, int32_t stopStatus = 0) {
    return load(path.c_str(), page, stopAt, stopStatus);
}
inline int32_t info(const std::string &path, FileInfoRecord &record, uint32_t page = 1) {
    return info(path.c_str(), record, page);
}

std::string narrow(const IlbmChar16 *s);

} // namespace ilbmtest

#endif
