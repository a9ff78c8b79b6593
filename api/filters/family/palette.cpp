// SPDX-License-Identifier: MIT
// Family module: the palette of a page: CMAP colours or the default ramp, extra half-brite, the mark.
#include <cstring>

#include "family_internal.h"

namespace family {

// Colour 32 + i is colour i with every component halved, whatever a CMAP stores there.
void addHalfBrite(Palette &out) {
    for (uint32_t i = 0; i < 32; ++i)
        for (uint32_t c = 0; c < 3; ++c)
            out.entries[32 + i][c] = uint8_t(out.entries[i][c] >> 1);
    out.count = 64;
}

Status readPalette(int32_t file, const Page &page, Palette &out) {
    out = Palette{};
    // Indexed pictures use up to 2^planes colours (32 before the halves of extra half-brite); HAM its
    // base colours; true colour none.
    uint32_t usable = 0;
    if (page.ham)
        usable = page.codePlanes == 6 ? 16 : 64;
    else if (page.planes <= 8 && page.source != Source::RunPixels)
        usable = page.halfBrite ? 32 : 1u << page.planes;
    if (usable == 0)
        return StatusOk;
    if (page.cmapOffset == 0 && !page.ham) {
        auto *ramp = static_cast<uint8_t *>(kernelMakeDefaultPalette(page.halfBrite ? 5 : page.planes));
        if (!ramp)
            return StatusNoMemory;
        std::memcpy(out.entries, ramp, 4 * size_t(usable));
        ILBM_FREE(ramp);
        out.count = usable;
    } else if (page.cmapOffset != 0) {
        const uint32_t count = page.cmapSize / 3 < usable ? page.cmapSize / 3 : usable;
        uint8_t cmap[3 * 256];
        if (ilbm::seekTo(file, page.cmapOffset) != StatusOk)
            return StatusSeekFailed;
        if (ilbm::readExact(file, cmap, int32_t(3 * count)) != StatusOk)
            return StatusReadFailed;
        // CMAP triples are red, green, blue.
        for (uint32_t i = 0; i < count; ++i) {
            out.entries[i][0] = cmap[3 * i + 2];
            out.entries[i][1] = cmap[3 * i + 1];
            out.entries[i][2] = cmap[3 * i];
        }
        out.count = count;
    }
    if (page.halfBrite)
        addHalfBrite(out);
    if (page.transparent) {
        const uint32_t index = ilbm::readBe16(page.header.bytes + 12);
        if (index < out.count)
            out.entries[index][3] = FAMILY_TRANSPARENT_MARK;
    }
    return StatusOk;
}

} // namespace family
