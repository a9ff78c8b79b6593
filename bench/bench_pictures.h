// SPDX-License-Identifier: MIT
// Pictures for the whole-entry benchmarks: patterned pixels, saved through the support host.
#ifndef ILBM_BENCH_PICTURES_H
#define ILBM_BENCH_PICTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/picture.h"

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

using ilbmtest::Picture;
using ilbmtest::saveToBytes;

// A size x size picture drawn in the bands above; 24-bit pixels are blue, green, red.
inline Picture makePicture(uint32_t bits, uint32_t size = Size) {
    Picture p;
    p.width = p.height = size;
    p.bits = bits;
    p.rows.assign(size, std::vector<uint8_t>(p.rowBytes(), 0));
    for (uint32_t y = 0; y < size; ++y) {
        uint8_t *row = p.rows[y].data();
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

// Saves the picture under a kernel file name (a real path or a registered memory file).
inline int32_t save(const Picture &p, const char *fileName, int32_t format) {
    ilbmtest::SaveArgs args;
    args.format = format;
    return ilbmtest::save(fileName, p, args);
}

} // namespace benchpics

#endif
