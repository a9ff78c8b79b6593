// SPDX-License-Identifier: MIT
// What the readers and writers of each format share: size checks, netpbm characters, and the sample
// conversion every row source ends in.
#ifndef ILBM_CLI_IMAGE_IO_H
#define ILBM_CLI_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace cli {

// No image a writer is given may exceed this many bytes.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 31;

inline bool mul(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// White space and digits as netpbm headers have them.
inline bool pnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
inline bool pnmDigit(int c) {
    return c >= '0' && c <= '9';
}

std::string tooLarge(uint64_t width, uint64_t height);
// round(v * 255 / maxval) for every v up to maxval: the one scaling of samples to 8 bits (for a PNG of
// 1, 2, 4 or 16 bits, maxval is 2^bits - 1).
std::vector<uint8_t> scaleTable(uint32_t maxval);
// The checks every writer makes: a non-empty image whose buffer matches its size.
bool checkImage(const Image &image, std::string &error);

// What the samples of a file's pixel become in the source's pixel: pixel channel c is sample pick[c].
struct SamplePick {
    unsigned samples = 1;  // a pixel in the file
    unsigned channels = 1; // a pixel given
    uint8_t pick[4] = {0, 1, 2, 3};
};
// The pick and kind for pixels of 1 to 4 samples (grey, grey and alpha, RGB, RGB and alpha); alpha is
// dropped unless keepAlpha (then the kind is Rgba, grey repeated).
SamplePick samplePick(unsigned samples, bool keepAlpha, Image::Kind &kind);
// One row of width pixels: samples of one byte, or two (big-endian) when wide, each through scale when
// given (an entry for every value the samples take).
void pickSamples(const uint8_t *in, uint32_t width, const SamplePick &pick, bool wide, const uint8_t *scale,
                 uint8_t *out);

} // namespace cli

#endif
