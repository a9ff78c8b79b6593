// SPDX-License-Identifier: MIT
// Kernel colour services: the quantiser's palettes and mappings behind a C interface.
#include <cstring>
#include <new>

#include "kernel_internal.h"
#include "quantise.h"

namespace {

// Packs the entries without padding, three bytes each, so out must have room for 3 *
// palette.size() bytes; entry 2 lands in bytes 6 to 8.
void putPalette(const colours::Palette &palette, uint8_t *out) {
    for (size_t i = 0; i < palette.size(); ++i)
        std::memcpy(out + 3 * i, palette[i].data(), 3);
}

// Runs the call and turns a failed allocation into a status code, since C callers cannot catch an
// exception.
template <typename Call> int32_t guarded(Call call) {
    try {
        call();
        return StatusOk;
    } catch (const std::bad_alloc &) {
        return StatusNoMemory;
    }
}

} // namespace

extern "C" {

int32_t ilbmChoosePalette(const uint8_t *rgb, size_t pixels, uint32_t colours, uint8_t *palette,
                          uint32_t *count) {
    // A null rgb is accepted only together with zero pixels.
    if ((!rgb && pixels) || !palette || !count || colours < 1 || colours > 256)
        return StatusBadFormat;
    return guarded([&] {
        const colours::Palette chosen = colours::choosePalette(rgb, pixels, colours);
        // The count is stored after the palette is packed, so it stays untouched when choosing
        // runs out of memory.
        putPalette(chosen, palette);
        *count = uint32_t(chosen.size());
    });
}

int32_t ilbmChooseEhbPalette(const uint8_t *rgb, size_t pixels, uint8_t *palette) {
    if ((!rgb && pixels) || !palette)
        return StatusBadFormat;
    // The caller receives what halfBriteColours makes of the chosen palette, not the choice
    // itself.
    return guarded(
        [&] { putPalette(colours::halfBriteColours(colours::chooseEhbPalette(rgb, pixels)), palette); });
}

int32_t ilbmChooseHamPalette(const uint8_t *rgb, size_t pixels, uint32_t width, uint32_t planes,
                             uint8_t *palette) {
    // Width may be zero only when there are no pixels.
    if ((!rgb && pixels) || !palette || (planes != 6 && planes != 8) || (width == 0 && pixels))
        return StatusBadFormat;
    return guarded([&] { putPalette(colours::chooseHamPalette(rgb, pixels, planes, width), palette); });
}

int32_t ilbmMapToPalette(const uint8_t *rgb, size_t pixels, uint32_t width, const uint8_t *palette,
                         uint32_t count, int32_t dither, uint8_t *indices) {
    // At most 256 entries, so that every index fits in one output byte.
    if ((!rgb && pixels) || (!indices && pixels) || !palette || count < 1 || count > 256 ||
        (dither && width == 0 && pixels))
        return StatusBadFormat;
    return guarded([&] {
        // Allocated inside the guarded call, so that running out of memory here becomes
        // StatusNoMemory.
        colours::Palette entries(count);
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(entries[i].data(), palette + 3 * i, 3);
        // Dithering needs the image's shape: 256000 pixels at width 640 give 400 rows. Plain
        // mapping ignores width.
        if (dither)
            colours::ditherToPalette(rgb, width, uint32_t(pixels / width), entries, false, indices);
        else
            colours::mapToPalette(rgb, pixels, entries, indices);
    });
}

} // extern "C"
