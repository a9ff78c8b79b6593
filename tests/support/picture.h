// SPDX-License-Identifier: MIT
// Pictures as packed host rows, and the generated ones the tests, fuzzers and benchmarks save.
#ifndef ILBM_SUPPORT_PICTURE_H
#define ILBM_SUPPORT_PICTURE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "ilbm/host.h"

namespace ilbmtest {

// Host rows carry bitsPerPixel bits a pixel, packed from the high bits and padded to 32 bits.
inline uint32_t hostRowBytes(uint32_t width, uint32_t bits) {
    return uint32_t(((uint64_t(width) * bits + 31) >> 3) & ~uint64_t(3));
}

// A picture as packed host rows (bits past the width zero), top row first.
struct Picture {
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<std::vector<uint8_t>> rows;
    HostPalette palette{};
    uint32_t rowBytes() const { return hostRowBytes(width, bits); }
};

// A picture whose row bytes come from byteAt(y, i, previous byte of the row or 0), with the bits past
// the width cleared; palette entry i is (i * redStep + redBase, 3i + 1, 255 - i), 2^bits of them.
using RowByte = std::function<uint8_t(uint32_t y, size_t i, uint8_t previous)>;
Picture fillPicture(uint32_t width, uint32_t height, uint32_t bits, const RowByte &byteAt, uint32_t redStep,
                    uint32_t redBase);

// Runs and noise from a Mersenne twister, so both ByteRun1 forms occur.
Picture randomPicture(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed);
// Runs and noise from a small congruential generator: cheap to make, one per fuzz input.
Picture seededPicture(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed);

} // namespace ilbmtest

#endif
