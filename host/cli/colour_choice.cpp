// SPDX-License-Identifier: MIT
// Palettes for the pictures the tool writes, through the kernel's colour services.
#include "colour_choice.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "ilbm/host.h"

namespace cli {

namespace {

// Turns a kernel status into an exception, so the functions below return only complete results.
// Running out of memory stays distinct from other failures, which carry the kernel's message.
void check(int32_t status) {
    if (status == StatusNoMemory)
        throw std::bad_alloc();
    if (status != StatusOk)
        throw std::logic_error(ilbmStatusMessage(status));
}

Palette unpacked(const uint8_t *bytes, size_t count) {
    Palette out(count);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(out[i].data(), bytes + 3 * i, 3);
    return out;
}

} // namespace

// The buffer has room for 256 entries, so colours must not exceed that. Only the count entries
// reported back are copied, which may be fewer than asked for.
Palette choosePalette(const uint8_t *rgb, size_t pixels, unsigned colours) {
    uint8_t bytes[3 * 256];
    uint32_t count = 0;
    check(ilbmChoosePalette(rgb, pixels, colours, bytes, &count));
    return unpacked(bytes, count);
}

Palette chooseEhbPalette(const uint8_t *rgb, size_t pixels) {
    uint8_t bytes[3 * 64];
    check(ilbmChooseEhbPalette(rgb, pixels, bytes));
    return unpacked(bytes, 64);
}

Palette chooseHamPalette(const uint8_t *rgb, size_t pixels, unsigned planes, uint32_t width) {
    uint8_t bytes[3 * 64];
    check(ilbmChooseHamPalette(rgb, pixels, width, planes, bytes));
    // Eight planes give 64 base colours; any other value is read as 16, so planes must already be
    // 6 or 8.
    return unpacked(bytes, planes == 8 ? 64 : 16);
}

void mapToPalette(const uint8_t *rgb, size_t count, uint32_t width, const Palette &palette, bool dither,
                  uint8_t *indices) {
    // Flattens the palette to three bytes a colour, in order, so entry 5 fills bytes 15 to 17 and
    // the indices written refer to positions in palette.
    std::vector<uint8_t> bytes(3 * palette.size());
    for (size_t i = 0; i < palette.size(); ++i)
        std::memcpy(bytes.data() + 3 * i, palette[i].data(), 3);
    check(
        ilbmMapToPalette(rgb, count, width, bytes.data(), uint32_t(palette.size()), dither ? 1 : 0, indices));
}

} // namespace cli
