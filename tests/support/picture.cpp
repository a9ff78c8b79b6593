// SPDX-License-Identifier: MIT
// Generated pictures.
#include "support/picture.h"

#include <random>

namespace ilbmtest {

// Builds generated pictures as packed rows with a palette. fillPicture does the work for both
// generators, which differ only in the byte source and the red values they hand it. Rows are
// filled top to bottom and left to right, so a generator's state runs on from row to row and the
// same arguments give the same picture again.
Picture fillPicture(uint32_t width, uint32_t height, uint32_t bits, const RowByte &byteAt, uint32_t redStep,
                    uint32_t redBase) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    const uint64_t used = uint64_t(width) * bits;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row(p.rowBytes(), 0);
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = byteAt(y, i, i ? row[i - 1] : 0);
        // Bits past the width are zero, as a host hands them over.
        for (uint64_t b = used; b < uint64_t(row.size()) * 8; ++b)
            row[b / 8] &= uint8_t(~(0x80u >> (b % 8)));
        p.rows.push_back(std::move(row));
    }
    for (uint32_t i = 0; i < ILBM_BITMAP_PALETTE_ENTRIES; ++i) {
        p.palette.entries[i][0] = uint8_t(i * redStep + redBase);
        p.palette.entries[i][1] = uint8_t(i * 3 + 1);
        p.palette.entries[i][2] = uint8_t(255 - i);
    }
    // Above 8 bits the count is 0, though the entries are filled all the same.
    p.palette.count = bits <= 8 ? 1u << bits : 0;
    return p;
}

Picture randomPicture(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    return fillPicture(
        width, height, bits,
        [&rng](uint32_t y, size_t i, uint8_t previous) {
            return (rng() % 3 == 0) ? uint8_t(rng()) : (i ? previous : uint8_t(y));
        },
        7, 0);
}

Picture seededPicture(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 12345u;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so the byte comes from bits 16
        // to 23.
        return uint8_t(x >> 16);
    };
    return fillPicture(
        width, height, bits,
        [&next](uint32_t y, size_t i, uint8_t previous) {
            return (next() & 3) == 0 ? next() : (i ? previous : uint8_t(y * 37));
        },
        5, seed);
}

} // namespace ilbmtest
