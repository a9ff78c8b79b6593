// SPDX-License-Identifier: MIT
// Kernel palette services: copying a palette into a host bitmap, and default palettes.
#include <cstring>

#include "kernel_internal.h"

extern "C" {

int32_t kernelSetBitmapPalette(BitmapDesc *bitmap, const void *palette, uint32_t count) {
    if (!bitmap)
        return StatusOk;
    uint32_t n = count < ILBM_BITMAP_PALETTE_ENTRIES ? count : ILBM_BITMAP_PALETTE_ENTRIES;
    std::memset(bitmap->palette, 0, sizeof bitmap->palette);
    if (palette && n)
        std::memcpy(bitmap->palette, palette, size_t(n) * 4);
    bitmap->paletteCount = palette ? n : 0;
    return StatusOk;
}

// A grey ramp of 2^bits entries from black to white; 0 bits give one black entry.
void *kernelMakeDefaultPalette(uint32_t bits) {
    if (bits > 16)
        return nullptr;
    uint32_t count = 1u << bits;
    auto *p = static_cast<uint8_t *>(kernelAlloc(count, 4, __LINE__, u"" __FILE__));
    if (!p)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t grey = count > 1 ? uint8_t((uint64_t(i) * 255 + (count - 1) / 2) / (count - 1)) : 0;
        p[4 * i + 0] = grey;
        p[4 * i + 1] = grey;
        p[4 * i + 2] = grey;
        p[4 * i + 3] = 0;
    }
    return p;
}

} // extern "C"
