// SPDX-License-Identifier: MIT
// Pixel conversions of whole rows: a plain loop each, and an SSSE3 path chosen by a flag, same bytes.
#ifndef ILBM_CLI_PIXEL_CONVERT_H
#define ILBM_CLI_PIXEL_CONVERT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli {

// Whether the processor has the SSSE3 byte shuffle. The processor is asked once (CPUID, slow under a
// hypervisor), the first time.
bool cpuHasByteShuffle();

// Red, green, blue from blue, green, red (or back), width pixels; in and out do not overlap. With shuffle
// (what cpuHasByteShuffle said), five pixels a step through SSSE3; the bytes are the same either way.
void swapRedBlue(const uint8_t *in, uint32_t width, uint8_t *out, bool shuffle);

// Red, green, blue from red, green, blue, alpha, width pixels: a 4-byte copy a pixel, so out needs one
// byte of slack after its width * 3 bytes.
void rgbaToRgb(const uint8_t *rgba, uint32_t width, uint8_t *out);

// Indices to red, green, blue through a table of four bytes an entry (red, green, blue, any): four pixels
// a 12-byte group of stores, the last pixels a 4-byte store each overlapping the next, so out needs one
// byte of slack after its width * 3 bytes.
using RgbTable = std::array<std::array<uint8_t, 4>, 256>;
RgbTable makeRgbTable(const std::vector<std::array<uint8_t, 3>> &palette);
void indexedToRgb(const uint8_t *indices, uint32_t width, const RgbTable &table, uint8_t *out);

// The first 16 entries of a table, a 16-byte table a component, for the byte-shuffle lookups below.
struct SmallPalette {
    std::array<uint8_t, 16> red{}, green{}, blue{};
};
SmallPalette makeSmallPalette(const RgbTable &table);

// indexedToRgb for a table whose entries from 16 on are black (a palette of up to 16 colours): with
// shuffle, 16 pixels a step through SSSE3 lookups in small (made from table); the same bytes either way,
// the same byte of slack after out's width * 3 bytes.
void smallIndexedToRgb(const uint8_t *indices, uint32_t width, const SmallPalette &small,
                       const RgbTable &table, uint8_t *out, bool shuffle);

// Red, green, blue straight from a row packed at bits (1 or 4) bits a pixel, leftmost pixel in the high
// bits, of which (width * bits + 7) / 8 bytes are read: what unpackRowFast and indexedToRgb give together.
// With shuffle, 16 pixels a step through SSSE3. Writes exactly width * 3 bytes.
void packedToRgb(const uint8_t *packed, unsigned bits, uint32_t width, const SmallPalette &small,
                 const RgbTable &table, uint8_t *out, bool shuffle);

// Unpacks width values of 1 to 8 bits (leftmost pixel in the high bits) through byte tables for
// 1, 2 and 4 bits; gives exactly what unpackRow gives.
void unpackRowFast(const uint8_t *row, size_t rowBytes, unsigned bits, uint32_t width, uint8_t *out);

} // namespace cli

#endif
