// SPDX-License-Identifier: MIT
// The planar scatter of the write side, one template for the plain table and the x86 one: each gives its
// vector step, which scatters what it can from group 0 on.
#ifndef ILBM_SCATTER_H
#define ILBM_SCATTER_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "ilbm_internal.h"

namespace ilbm::scatter {

// Pixel x of a row lands at bit 7 - (x mod 8) of byte x / 8 of every plane row; bit k of its value
// goes to plane k. Groups of 8 pixels therefore fill exactly one byte of each plane.

// Byte k of Spread8[v] is bit k of v.
inline constexpr std::array<uint64_t, 256> Spread8 = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t k = 0; k < 8; ++k)
            t[v] |= uint64_t((v >> k) & 1) << (8 * k);
    return t;
}();

// Byte k of Spread2[v] holds bit k of the four 2-bit pixels of v, the left pixel in bit 3.
inline constexpr std::array<uint16_t, 256> Spread2 = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t m = 0; m < 4; ++m)
            for (uint32_t k = 0; k < 2; ++k)
                t[v] = uint16_t(t[v] | ((((v >> (6 - 2 * m)) >> k) & 1) << (8 * k + 3 - m)));
    return t;
}();

// Byte k of Spread4[v] holds bit k of the two 4-bit pixels of v, the left pixel in bit 1.
inline constexpr std::array<uint32_t, 256> Spread4 = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t k = 0; k < 4; ++k)
                t[v] |= (((v >> (4 - 4 * m)) >> k) & 1) << (8 * k + 1 - m);
    return t;
}();

// 8x8 bit-matrix transpose. In: byte 7 - r (most significant first) is row r, bit 7 - c is column c.
// Out: byte k holds bit k of every input row, row 0 in bit 7: for 8 pixels, the byte of plane k.
inline uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Stores byte k of planeBytes as byte g of plane first + k, for k below count.
inline void storeGroup(uint8_t *work, uint32_t planeRowBytes, uint32_t first, uint32_t count, uint32_t group,
                       uint64_t planeBytes) {
    for (uint32_t k = 0; k < count; ++k)
        work[size_t(first + k) * planeRowBytes + group] = uint8_t(planeBytes >> (8 * k));
}

// Exchanges the high elements of a with the low elements of b; mask selects the low elements.
inline void exchange(uint64_t &a, uint64_t &b, int shift, uint64_t mask) {
    const uint64_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// 8x8 byte-matrix transpose: afterwards byte m of t[k] is what byte k of t[m] was.
inline void transposeBytes(uint64_t (&t)[8]) {
    for (int i = 0; i < 8; i += 2)
        exchange(t[i], t[i + 1], 8, 0x00FF00FF00FF00FFull);
    for (int i : {0, 1, 4, 5})
        exchange(t[i], t[i + 2], 16, 0x0000FFFF0000FFFFull);
    for (int i = 0; i < 4; ++i)
        exchange(t[i], t[i + 4], 32, 0x00000000FFFFFFFFull);
}

// Fills byte g of planes first to first + count - 1 for every g from g up to groups, where byte k of
// groupAt(g) is the byte of plane first + k. Blocks of 8 groups are turned around so each plane takes one
// 8-byte store.
template <typename GroupAt>
inline void scatterGroups(uint8_t *work, uint32_t planeRowBytes, uint32_t first, uint32_t count, uint32_t g,
                          uint32_t groups, GroupAt groupAt) {
    for (; g + 8 <= groups; g += 8) {
        uint64_t t[8];
        for (uint32_t m = 0; m < 8; ++m)
            t[m] = groupAt(g + m);
        transposeBytes(t);
        for (uint32_t k = 0; k < count; ++k)
            store64<std::endian::little>(work + size_t(first + k) * planeRowBytes + g, t[k]);
    }
    for (; g < groups; ++g)
        storeGroup(work, planeRowBytes, first, count, g, groupAt(g));
}

// Bit by bit for pixels [xBegin, xEnd): pixel bits past the source's totalBits are not there to copy.
inline void scatterBits(const uint8_t *src, uint64_t totalBits, uint32_t bits, uint32_t planeRowBytes,
                        uint8_t *work, uint64_t xBegin, uint64_t xEnd) {
    for (uint64_t x = xBegin; x < xEnd; ++x) {
        const uint8_t mask = uint8_t(0x80u >> (x & 7));
        const size_t byte = size_t(x >> 3);
        const uint64_t first = x * bits;
        const uint64_t last = std::min<uint64_t>(first + bits, totalBits);
        // The first bit of a pixel is its most significant and goes to the highest plane.
        for (uint64_t s = first; s < last; ++s)
            if ((src[s >> 3] >> (7 - (s & 7))) & 1)
                work[size_t(bits - 1 - (s - first)) * planeRowBytes + byte] |= mask;
    }
}

// Vector is the table's block step: the groups of 8 pixels it scattered, from group 0.
template <class Vector>
inline void scatterPlanesWith(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                              uint32_t planeRowBytes, uint8_t *work) {
    const uint32_t bits = bitsPerPixel;
    if (bits == 0 || planeRowBytes == 0)
        return;
    if (rowBytes == 0) {
        std::memset(work, 0, size_t(bits) * planeRowBytes);
        return;
    }

    // The scatter stops when the plane rows are full or the source runs out, even mid-pixel.
    const uint64_t totalBits = uint64_t(rowBytes) * 8;
    const uint64_t positions = uint64_t(planeRowBytes) * 8;
    const uint64_t whole = std::min(positions, totalBits / bits);
    const uint64_t touched = std::min(positions, (totalBits + bits - 1) / bits);
    // Groups of 8 whole pixels take bits bytes of the source each and fill one byte of every plane.
    const uint32_t groups = uint32_t(whole / 8);
    const uint8_t *const src = pixelRow;
    uint32_t done = groups;
    const uint32_t fast = Vector::run(src, bits, planeRowBytes, work, groups);

    switch (bits) {
    case 1:
        std::memcpy(work, src, groups);
        break;
    case 2: {
        uint8_t *__restrict plane0 = work;
        uint8_t *__restrict plane1 = work + planeRowBytes;
        for (uint32_t g = fast; g < groups; ++g) {
            const uint32_t acc = uint32_t(Spread2[src[2 * g]] << 4) | Spread2[src[2 * g + 1]];
            plane0[g] = uint8_t(acc);
            plane1[g] = uint8_t(acc >> 8);
        }
        break;
    }
    case 4: {
        uint8_t *__restrict plane0 = work;
        uint8_t *__restrict plane1 = work + planeRowBytes;
        uint8_t *__restrict plane2 = work + 2 * size_t(planeRowBytes);
        uint8_t *__restrict plane3 = work + 3 * size_t(planeRowBytes);
        for (uint32_t g = fast; g < groups; ++g) {
            const uint32_t w = readBe32(src + 4 * size_t(g));
            const uint32_t acc = (Spread4[w >> 24] << 6) | (Spread4[(w >> 16) & 0xFF] << 4) |
                                 (Spread4[(w >> 8) & 0xFF] << 2) | Spread4[w & 0xFF];
            plane0[g] = uint8_t(acc);
            plane1[g] = uint8_t(acc >> 8);
            plane2[g] = uint8_t(acc >> 16);
            plane3[g] = uint8_t(acc >> 24);
        }
        break;
    }
    case 8:
        scatterGroups(work, planeRowBytes, 0, 8, fast, groups,
                      [src](uint32_t g) { return transpose8(loadBe64(src + 8 * size_t(g))); });
        break;
    case 24:
        // Byte c of a pixel holds its bits 23 - 8c down to 16 - 8c: planes 16 - 8c to 23 - 8c.
        for (uint32_t c = 0; c < 3; ++c) {
            scatterGroups(work, planeRowBytes, 16 - 8 * c, 8, fast, groups, [src, c](uint32_t g) {
                const uint8_t *s = src + 24 * size_t(g) + c;
                uint64_t lane = 0;
                for (uint32_t x = 0; x < 8; ++x)
                    lane = (lane << 8) | s[3 * x];
                return transpose8(lane);
            });
        }
        break;
    case 3:
    case 5:
    case 6:
    case 7:
        scatterGroups(work, planeRowBytes, 0, bits, 0, groups, [src, bits](uint32_t g) {
            const uint8_t *s = src + size_t(g) * bits;
            uint64_t packed = 0;
            for (uint32_t m = 0; m < bits; ++m)
                packed = (packed << 8) | s[m];
            uint64_t acc = 0;
            for (uint32_t x = 0; x < 8; ++x)
                acc |= Spread8[(packed >> (bits * (7 - x))) & ((1u << bits) - 1)] << (7 - x);
            return acc;
        });
        break;
    default:
        done = 0;
        break;
    }
    // Every plane byte below done is written whole; the rest is cleared for the bits that remain.
    if (done < planeRowBytes)
        for (uint32_t p = 0; p < bits; ++p)
            std::memset(work + size_t(p) * planeRowBytes + done, 0, planeRowBytes - done);
    scatterBits(pixelRow, totalBits, bits, planeRowBytes, work, uint64_t(done) * 8, touched);
}

// The plain table's vector step: no group.
struct NoVector {
    static uint32_t run(const uint8_t *, uint32_t, uint32_t, uint8_t *, uint32_t) { return 0; }
};

} // namespace ilbm::scatter

#endif
