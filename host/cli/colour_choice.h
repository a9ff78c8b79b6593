// SPDX-License-Identifier: MIT
// Palettes for the pictures the tool writes, chosen and mapped by the kernel's colour services.
#ifndef ILBM_CLI_COLOUR_CHOICE_H
#define ILBM_CLI_COLOUR_CHOICE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli {

using Colour = std::array<uint8_t, 3>;
using Palette = std::vector<Colour>;

// At most colours (1 to 256) colours for pixels of red, green, blue each; std::bad_alloc when memory runs
// out.
Palette choosePalette(const uint8_t *rgb, size_t pixels, unsigned colours);
// The 64 colours of an extra half-brite picture: 32 base colours, then their halves.
Palette chooseEhbPalette(const uint8_t *rgb, size_t pixels);
// The base colours of a HAM picture of planes 6 or 8, rows of width pixels.
Palette chooseHamPalette(const uint8_t *rgb, size_t pixels, unsigned planes, uint32_t width);
// indices (count entries) of rgb in rows of width under palette: the nearest entry, or dithered.
void mapToPalette(const uint8_t *rgb, size_t count, uint32_t width, const Palette &palette, bool dither,
                  uint8_t *indices);

} // namespace cli

#endif
