// A small in-test host: saves pictures held in memory through the save callbacks and loads pages
// into memory through the row callback, recording what the module did.
#ifndef ILBM_HOSTHELP_H
#define ILBM_HOSTHELP_H

#include <cstring>
#include <random>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"

namespace hosthelp {

// A picture as packed host rows (bitsPerPixel bits a pixel, rows padded to 32 bits, bits past the
// width zero), top row first.
struct Picture {
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<std::vector<uint8_t>> rows;
    HostPalette palette{};
    uint32_t rowBytes() const { return uint32_t(ilbm::hostRowBytes(width, bits)); }
};

inline Picture randomPicture(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    std::mt19937 rng(seed);
    uint64_t usedBits = uint64_t(width) * bits;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row(p.rowBytes(), 0);
        // Runs and noise, so both ByteRun1 forms occur.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = (rng() % 3 == 0) ? uint8_t(rng()) : (i ? row[i - 1] : uint8_t(y));
        for (uint64_t b = usedBits; b < uint64_t(row.size()) * 8; ++b)
            row[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
        p.rows.push_back(std::move(row));
    }
    for (uint32_t i = 0; i < ILBM_BITMAP_PALETTE_ENTRIES; ++i) {
        p.palette.entries[i][0] = uint8_t(i * 7);
        p.palette.entries[i][1] = uint8_t(i * 3 + 1);
        p.palette.entries[i][2] = uint8_t(255 - i);
    }
    p.palette.count = bits <= 8 ? 1u << bits : 0;
    return p;
}

struct SaveRun {
    const Picture *picture = nullptr;
    BitmapDesc bitmap{};
    std::vector<uint8_t> rowBuffer;
    int begins = 0, ends = 0;
    std::vector<int32_t> asked; // row indexes the module asked for
    int32_t failAtRow = -1;     // the row callback answers failStatus at this row
    int32_t failStatus = StatusWriteFailed;
    int32_t beginStatus = StatusOk;
    uint32_t flagsSeen = 0; // flags the begin callback saw
    bool endSawNullsAfterFailedBegin = false;
};

inline int32_t beginCb(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *flags, uint8_t **pixelRow,
                       int32_t, intptr_t a, intptr_t, HostPalette **palette) {
    auto *run = reinterpret_cast<SaveRun *>(a);
    ++run->begins;
    run->flagsSeen = *flags;
    if (run->beginStatus != StatusOk)
        return run->beginStatus;
    *source = bitmap;
    run->rowBuffer.assign(run->picture->rowBytes() + 4, 0xEE);
    *pixelRow = run->rowBuffer.data();
    *palette = const_cast<HostPalette *>(&run->picture->palette);
    return StatusOk;
}

inline int32_t rowCb(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                     intptr_t a, intptr_t, HostPalette *) {
    auto *run = reinterpret_cast<SaveRun *>(a);
    run->asked.push_back(rowIndex);
    if (rowIndex == run->failAtRow)
        return run->failStatus;
    const auto &row = run->picture->rows.at(size_t(rowIndex));
    if (!row.empty())
        std::memcpy(pixelRow, row.data(), row.size());
    return StatusOk;
}

inline int32_t endCb(BitmapDesc *bitmap, BitmapDesc **source, uint32_t *, uint8_t **pixelRow,
                     HostPalette **palette) {
    auto *run = reinterpret_cast<SaveRun *>(bitmap->hostContext);
    ++run->ends;
    if (run->beginStatus != StatusOk)
        run->endSawNullsAfterFailedBegin = !*source && !*pixelRow && !*palette;
    return StatusOk;
}

struct SaveArgs {
    int32_t format = FormatIlbm;
    uint32_t pageFlags = 0;
    int32_t pageNumber = 0;
    uint32_t requestFlags = 0;
    int32_t bitmapRowOrder = 1;
    int32_t bitmapBits = -1; // -1: the picture's depth
    int32_t requestBits = -1;
};

inline int32_t save(const std::string &path, const Picture &picture, SaveRun &run,
                    const SaveArgs &args = {}) {
    run.picture = &picture;
    run.bitmap = BitmapDesc{};
    run.bitmap.width = int32_t(picture.width);
    run.bitmap.height = int32_t(picture.height);
    run.bitmap.bitsPerPixel = args.bitmapBits < 0 ? int32_t(picture.bits) : args.bitmapBits;
    run.bitmap.rowOrder = args.bitmapRowOrder;
    run.bitmap.hostContext = &run;
    SaveOptions options{args.pageFlags, args.pageNumber};
    SaveRequest request{};
    request.fileName = path.c_str();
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

inline int32_t save(const std::string &path, const Picture &picture, const SaveArgs &args = {}) {
    SaveRun run;
    return save(path, picture, run, args);
}

struct Loaded {
    int32_t status = 0;
    BitmapDesc bitmap{};
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint32_t> flags;
    std::vector<uint32_t> indexes;
    int32_t stopAt = -1; // the callback answers stopStatus at this row
    int32_t stopStatus = 0;
};

inline int32_t loadCb(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                      uint32_t lines, int32_t) {
    auto *out = static_cast<Loaded *>(bitmap->hostContext);
    EXPECT_EQ(lines, 1u);
    out->flags.push_back(flags);
    out->indexes.push_back(index);
    size_t n = size_t(ilbm::hostRowBytes(uint32_t(bitmap->width), uint32_t(bitmap->bitsPerPixel)));
    out->rows.emplace_back(row, row + n);
    if (int32_t(index) == out->stopAt)
        return out->stopStatus;
    return StatusOk;
}

// Loads a page; width and depth of the host rows come from fltInfo, as a host would do it.
inline Loaded load(const std::string &path, uint32_t page = 1, int32_t stopAt = -1, int32_t stopStatus = 0) {
    Loaded out;
    out.stopAt = stopAt;
    out.stopStatus = stopStatus;
    LoadOptions options{page};
    FileInfoRecord info{};
    int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    if (h >= 0) {
        InfoRequest ir{h, &info, &options};
        fltInfo(&ir);
        kernelClose(h);
    }
    out.bitmap.width = int32_t(info.width);
    out.bitmap.height = int32_t(info.height);
    out.bitmap.bitsPerPixel = int32_t(info.bitsPerPixel);
    out.bitmap.hostContext = &out;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &out.bitmap;
    request.rowCallback = loadCb;
    request.options = &options;
    out.status = fltLoad(&request);
    out.bitmap.hostContext = nullptr;
    return out;
}

inline int32_t info(const std::string &path, FileInfoRecord &record, uint32_t page = 1) {
    int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    if (h < 0)
        return StatusOpenReadFailed;
    LoadOptions options{page};
    InfoRequest request{h, &record, &options};
    int32_t st = fltInfo(&request);
    kernelClose(h);
    return st;
}

inline std::string narrow(const IlbmChar16 *s) {
    std::string out;
    for (size_t i = 0; i < ILBM_COMPRESSION_NAME_CHARS && s[i]; ++i)
        out.push_back(char(s[i]));
    return out;
}

} // namespace hosthelp

#endif
