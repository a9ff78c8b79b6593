// SPDX-License-Identifier: MIT
// Hold-And-Modify encoding: the codes that make a row of true-colour pixels under a base palette, as the
// HAM decoder turns them back (each row starts from black; a modify code sets the high 4 or 6 bits of one
// component and keeps its low bits).
#ifndef ILBM_FAMILY_HAM_ENCODE_H
#define ILBM_FAMILY_HAM_ENCODE_H

#include <cstdint>

namespace ilbm {
struct PixelKernels;
}

namespace family {

// codes[x] for the width pixels of rgb (red, green, blue a pixel): a planes-bit code (6 or 8) a byte, control
// in the top two bits. base holds 16 (HAM6) or 64 (HAM8) colours, red, green, blue each. The plain table of
// kernels picks the plain twin, any other the fast one (the same codes); null asks selectKernels, a
// processor query too slow to make a row.
void hamEncodeRow(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *codes,
                  const ilbm::PixelKernels *kernels = nullptr);

// The twins, for the tests and benchmarks: the greedy encoder (the beam of one state), and the beam of
// states decoder states a pixel, plain or fast (the same codes); hamEncodeRowBeam takes the twin of the
// table selectKernels gives. hamModelRow decodes codes as the encoder models the decoder.
void hamEncodeRowGreedy(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                        uint8_t *codes);
void hamEncodeRowBeam(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                      uint8_t *codes, uint32_t states);
void hamEncodeRowBeamPlain(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                           uint8_t *codes, uint32_t states);
void hamEncodeRowBeamFast(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                          uint8_t *codes, uint32_t states);
void hamModelRow(const uint8_t *codes, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *rgb);

} // namespace family

#endif
