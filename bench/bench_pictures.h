// Pictures for the whole-entry benchmarks: generated pixels saved through the module into memory.
#ifndef ILBM_BENCH_PICTURES_H
#define ILBM_BENCH_PICTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"

namespace benchpics {

constexpr uint32_t Size = 4096;

inline uint32_t mix(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// The bands bench/compare draws: flat 64-pixel blocks (long runs), noise (no runs), a fine diagonal
// gradient (short runs).
inline uint32_t pattern(uint32_t x, uint32_t y, uint32_t h) {
    if (y < h * 3 / 8)
        return (x >> 6) + (y >> 6) * 3;
    if (y < h * 5 / 8)
        return mix(x, y);
    return (x + y) >> 3;
}

// Host rows as the module exchanges them: values of `bits` bits packed from the high bits, padded to
// whole 32-bit words; 24 bits are blue, green, red.
inline uint32_t hostRowBytes(uint32_t width, uint32_t bits) {
    return (width * bits + 31) / 32 * 4;
}

struct Picture {
    uint32_t width = Size, height = Size, bits = 8;
    std::vector<uint8_t> rows; // height host rows
    HostPalette palette{};
    uint32_t rowBytes() const { return hostRowBytes(width, bits); }
};

inline Picture makePicture(uint32_t bits, uint32_t size = Size) {
    Picture p;
    p.width = p.height = size;
    p.bits = bits;
    const uint32_t rb = p.rowBytes();
    p.rows.assign(size_t(rb) * size, 0);
    for (uint32_t y = 0; y < size; ++y) {
        uint8_t *row = p.rows.data() + size_t(y) * rb;
        for (uint32_t x = 0; x < size; ++x) {
            if (bits == 24) {
                row[3 * x + 2] = uint8_t(x * 255 / (size - 1));
                row[3 * x + 1] = uint8_t(y * 255 / (size - 1));
                row[3 * x] = uint8_t(y >= size * 3 / 8 && y < size * 5 / 8 ? mix(x >> 2, y >> 2) : (x ^ y));
                continue;
            }
            uint32_t v = pattern(x, y, size) & ((1u << bits) - 1);
            size_t bit = size_t(x) * bits;
            row[bit >> 3] = uint8_t(row[bit >> 3] | (v << (8 - bits - (bit & 7))));
        }
    }
    if (bits <= 8) {
        p.palette.count = 1u << bits;
        for (uint32_t i = 0; i < p.palette.count; ++i) {
            p.palette.entries[i][0] = uint8_t(255 - i);
            p.palette.entries[i][1] = uint8_t(i * 97);
            p.palette.entries[i][2] = uint8_t(i);
        }
    }
    return p;
}

struct SaveSource {
    const Picture *picture;
    std::vector<uint8_t> row;
};

inline int32_t beginSave(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow,
                         int32_t, intptr_t valueA, intptr_t, HostPalette **palette) {
    auto *s = reinterpret_cast<SaveSource *>(valueA);
    s->row.assign(s->picture->rowBytes(), 0);
    *source = bitmap;
    *pixelRow = s->row.data();
    *palette = const_cast<HostPalette *>(&s->picture->palette);
    return StatusOk;
}

inline int32_t saveRow(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                       intptr_t valueA, intptr_t, HostPalette *) {
    auto *s = reinterpret_cast<SaveSource *>(valueA);
    const uint32_t rb = s->picture->rowBytes();
    std::memcpy(pixelRow, s->picture->rows.data() + size_t(rowIndex) * rb, rb);
    return StatusOk;
}

inline int32_t endSave(BitmapDesc *, BitmapDesc **source, uint32_t *, uint8_t **pixelRow,
                       HostPalette **palette) {
    *source = nullptr;
    *pixelRow = nullptr;
    *palette = nullptr;
    return StatusOk;
}

// Saves the picture under a kernel file name (a real path or a registered memory file).
inline int32_t save(const Picture &p, const char *fileName, int32_t format) {
    SaveSource source{&p, {}};
    BitmapDesc bitmap{};
    bitmap.width = int32_t(p.width);
    bitmap.height = int32_t(p.height);
    bitmap.bitsPerPixel = int32_t(p.bits);
    bitmap.rowOrder = 1;
    SaveOptions options{0, 0};
    SaveRequest request{};
    request.fileName = fileName;
    request.bitmap = &bitmap;
    request.bitsPerPixel = int32_t(p.bits);
    request.format = format;
    request.callbackValueA = reinterpret_cast<intptr_t>(&source);
    request.options = &options;
    request.beginCallback = beginSave;
    request.endCallback = endSave;
    request.rowCallback = saveRow;
    return fltSave(&request);
}

// The bytes of the picture saved in format, or empty when the save failed.
inline std::string saveToBytes(const Picture &p, int32_t format) {
    const char *name = kernelRegisterMemory(nullptr, 0);
    std::string bytes;
    const void *data = nullptr;
    size_t size = 0;
    if (save(p, name, format) == StatusOk && kernelMemoryContents(name, &data, &size) == StatusOk)
        bytes.assign(static_cast<const char *>(data), size);
    kernelUnregister(name);
    return bytes;
}

} // namespace benchpics

#endif
