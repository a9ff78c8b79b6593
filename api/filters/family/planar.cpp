// SPDX-License-Identifier: MIT
// Family module: plane rows to host rows: indices, HAM with 5 to 8 planes, true colour, the mask plane.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

// Planes the gather reads: indices for RGB rows are gathered as 8-plane bytes, the missing planes zero.
uint32_t planeSlots(const Page &page) {
    return page.codePlanes > 8 ? page.codePlanes : 8;
}

// Length of the HAM code row, as the ILBM module sizes it: the width rounded up to 4.
uint32_t hamCodeBytes(uint32_t width) {
    return (width + 3) & ~3u;
}

void *take(size_t count, size_t size) {
    return ILBM_ALLOC(count, size);
}

} // namespace

Status prepareRows(const Page &page, RowWork &work) {
    work = RowWork{};
    work.kernels = ilbm::selectKernels();
    const uint32_t width = page.width;
    const uint32_t slots = planeSlots(page);
    work.stored = static_cast<uint8_t *>(take(page.storedRowBytes, 1));
    work.zero = static_cast<uint8_t *>(take(page.planeRowBytes, 1));
    work.planeRows = static_cast<uint8_t **>(take(slots + 1, sizeof(uint8_t *)));
    // A byte a pixel, HAM codes, or four bytes a pixel of 32 planes.
    const uint64_t codeBytes =
        uint64_t(slots / 8) * width > hamCodeBytes(width) ? uint64_t(slots / 8) * width : hamCodeBytes(width);
    work.codes = static_cast<uint8_t *>(take(size_t(codeBytes), 1));
    work.rgb = static_cast<uint8_t *>(take(width, 3));
    work.pixels = static_cast<uint8_t **>(take(width, sizeof(uint8_t *)));
    if (!work.stored || !work.zero || !work.planeRows || !work.codes || !work.rgb || !work.pixels) {
        releaseRows(work);
        return StatusNoMemory;
    }
    std::memset(work.zero, 0, page.planeRowBytes);
    for (uint32_t p = 0; p <= slots; ++p)
        work.planeRows[p] = work.zero;
    work.maskSlot = slots;
    // A stored ILBM row holds the planes one after another, then the mask plane.
    if (page.source == Source::Planar) {
        for (uint32_t p = 0; p < page.planes; ++p)
            work.planeRows[p] = work.stored + size_t(p) * page.planeRowBytes;
        if (page.maskPlane)
            work.planeRows[work.maskSlot] = work.stored + size_t(page.planes) * page.planeRowBytes;
    }
    for (uint32_t i = 0; i < width; ++i)
        work.pixels[i] = work.rgb + 3 * size_t(i);
    return StatusOk;
}

void releaseRows(RowWork &work) {
    void *const blocks[] = {work.stored, work.zero, work.planeRows, work.codes, work.rgb, work.pixels};
    for (void *block : blocks)
        if (block)
            ILBM_FREE(block);
    work = RowWork{};
}

void planarRow(const Page &page, const Palette &palette, RowWork &work, uint8_t *hostRow) {
    const uint32_t width = page.width;
    const uint32_t prb = page.planeRowBytes;
    const ilbm::PixelKernels *k = work.kernels;
    if (page.layout == Layout::Indexed) {
        k->gather(work.planeRows, page.planes, prb, hostRow, page.rowBytes);
        return;
    }
    // Red, green, blue of every pixel into work.rgb; alpha of 32 planes kept in work.codes.
    const bool deep = page.planes > 8;
    if (page.ham) {
        k->gather(work.planeRows, page.codePlanes, prb, work.codes, hamCodeBytes(width));
        const bool packed = k->hamWantsPacked && (page.codePlanes == 6 || page.codePlanes == 8);
        k->hamRow(work.codes, width, page.codePlanes, palette.entries[0], palette.count, work.pixels,
                  packed ? work.rgb : nullptr);
    } else if (!deep) {
        k->gather(work.planeRows, 8, prb, work.codes, width);
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t index = work.codes[i];
            const uint8_t *e = index < palette.count ? palette.entries[index] : nullptr;
            for (uint32_t c = 0; c < 3; ++c)
                work.rgb[3 * i + c] = e ? e[2 - c] : 0;
        }
    } else {
        // Plane 0 is the lowest bit of red, plane 8 of green, plane 16 of blue, plane 24 of alpha; the
        // gather puts the top plane first, so a pixel reads (alpha,) blue, green, red.
        const uint32_t bytes = page.planes / 8;
        k->gather(work.planeRows, page.planes, prb, work.codes, bytes * width);
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t *px = work.codes + size_t(bytes) * i + (bytes - 3);
            work.rgb[3 * i] = px[2];
            work.rgb[3 * i + 1] = px[1];
            work.rgb[3 * i + 2] = px[0];
        }
    }
    if (page.layout == Layout::Rgb) {
        std::memcpy(hostRow, work.rgb, 3 * size_t(width));
        return;
    }
    const uint8_t *mask = page.maskPlane ? work.planeRows[work.maskSlot] : nullptr;
    for (uint32_t i = 0; i < width; ++i) {
        uint8_t alpha = 255;
        if (mask)
            alpha = (mask[i >> 3] & (0x80u >> (i & 7))) ? 255 : 0;
        else if (deep)
            alpha = work.codes[4 * size_t(i)];
        std::memcpy(hostRow + 4 * size_t(i), work.rgb + 3 * size_t(i), 3);
        hostRow[4 * size_t(i) + 3] = alpha;
    }
}

} // namespace family
