// SPDX-License-Identifier: MIT
// Bit-by-bit forms of the module's pixel loops, the one oracle that tests and fuzzers compare every
// table of kernels with.
#ifndef ILBM_TEST_ORACLE_H
#define ILBM_TEST_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oracle {

using Buffer = std::vector<uint8_t>;

// Gather: pixel after pixel, plane n-1 first, bit 7 of plane byte 0 the leftmost pixel, ending as soon as
// dest (destLength bytes) is full or the plane rows are used up; the rest of dest is 0.
Buffer gather(const std::vector<Buffer> &planes, uint32_t planeRowBytes, uint32_t destLength);
// The same over planes stored one after another, planeRowBytes each.
Buffer gatherStored(const uint8_t *stored, uint32_t planes, uint32_t planeRowBytes, uint32_t destLength);

// Scatter: source bit after source bit, for each pixel plane bits-1 down to 0, ending as soon as the
// source (rowBytes) or the plane rows are used up; work (bits x planeRowBytes) is cleared first.
void scatter(const uint8_t *src, uint32_t rowBytes, uint32_t bits, uint32_t planeRowBytes, uint8_t *work);

// ByteRun1 decode of in into exactly out.size() bytes, one operation at a time, each bound checked before
// the operation touches anything: StatusOk, StatusBadFormat (a run or literal overfills) or
// StatusCorruptRun (the string ends early); *consumed gets the bytes used up to the end or to the failing
// control byte. Control -128 is skipped.
int32_t decodeByteRun1(const uint8_t *in, size_t n, Buffer &out, size_t *consumed);

// The encoder's choice of operations, byte by byte: a run takes every equal byte up to the one before the
// last (at most 128) and the last too when it is equal and there is room; a literal stops before the first
// equal pair below the last byte (or after 127 bytes) and takes the last byte when it reaches it; a byte
// left over at the end is a one-byte literal.
Buffer encodeByteRun1(const Buffer &src);

// HAM codes (the low 8 bits of each, read bit by bit) of width pixels to red, green, blue at pixels[i]:
// the rule of 6 planes, or else that of 8; palette holds blue, green, red, 0 entries and a colour beyond
// it is black. The previous colour starts black.
void hamRow(uint32_t planes, const Buffer &palette, const uint8_t *codes, uint32_t width,
            uint8_t *const *pixels);

} // namespace oracle

#endif
