// SPDX-License-Identifier: MIT
// Packed pixel rows as the module exchanges them: values of 1 to 8 bits, leftmost pixel in the high bits.
#ifndef ILBM_CLI_PIXELS_H
#define ILBM_CLI_PIXELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cli {

// Host rows are padded to whole 32-bit words.
inline size_t packedRowBytes(uint32_t width, unsigned bits) {
    return ((size_t(width) * bits + 31) / 32) * 4;
}

// Unpacks width values of `bits` bits each from a packed row (values run on across byte borders).
inline void unpackRow(const uint8_t *row, size_t rowBytes, unsigned bits, uint32_t width, uint8_t *out) {
    if (bits == 8) {
        std::memcpy(out, row, width);
        return;
    }
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        size_t bit = size_t(x) * bits;
        size_t byte = bit >> 3;
        unsigned window = unsigned(row[byte]) << 8;
        if (byte + 1 < rowBytes)
            window |= row[byte + 1];
        out[x] = uint8_t((window >> (16 - (bit & 7) - bits)) & mask);
    }
}

// Packs width values into a row of rowBytes bytes; every bit beyond the last pixel is zero.
inline void packRow(const uint8_t *values, uint32_t width, unsigned bits, uint8_t *row, size_t rowBytes) {
    std::memset(row, 0, rowBytes);
    if (bits == 8) {
        std::memcpy(row, values, width);
        return;
    }
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        size_t bit = size_t(x) * bits;
        size_t byte = bit >> 3;
        unsigned window = (values[x] & mask) << (16 - (bit & 7) - bits);
        row[byte] |= uint8_t(window >> 8);
        if (byte + 1 < rowBytes)
            row[byte + 1] |= uint8_t(window);
    }
}

} // namespace cli

#endif
