// SPDX-License-Identifier: MIT
// Family module: RGB8 and RGBN pixels with repeat counts, one stream across the rows.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

// The next pixel record: colour and repeat count. A count of 0 is followed by a byte count, and a byte
// count of 0 by a 16-bit count. false when the data ends inside the record.
bool nextRecord(RunPixels &px, uint32_t type) {
    const size_t need = type == IdRgb8 ? 4 : 2;
    if (px.n - px.q < need)
        return false;
    const uint8_t *p = px.in + px.q;
    uint32_t count;
    if (type == IdRgb8) {
        // red, green, blue, then the genlock bit and a 7-bit count
        px.colour[0] = p[0];
        px.colour[1] = p[1];
        px.colour[2] = p[2];
        count = p[3] & 0x7F;
    } else {
        // 4 bits each of red, green, blue, then the genlock bit and a 3-bit count
        const uint32_t v = ilbm::readBe16(p);
        px.colour[0] = uint8_t(((v >> 12) & 0xF) * 17);
        px.colour[1] = uint8_t(((v >> 8) & 0xF) * 17);
        px.colour[2] = uint8_t(((v >> 4) & 0xF) * 17);
        count = v & 7;
    }
    px.q += need;
    if (count == 0) {
        if (px.q >= px.n)
            return false;
        count = px.in[px.q++];
        if (count == 0) {
            if (px.n - px.q < 2)
                return false;
            count = ilbm::readBe16(px.in + px.q);
            px.q += 2;
        }
    }
    px.left = count;
    return true;
}

} // namespace

void nextRunPixelRow(RunPixels &px, uint32_t type, uint32_t width, uint8_t *rgb, bool *missing) {
    *missing = false;
    for (uint32_t x = 0; x < width; ++x) {
        while (px.left == 0 && !px.ended)
            px.ended = !nextRecord(px, type);
        if (px.ended) {
            std::memset(rgb + 3 * size_t(x), 0, 3 * size_t(width - x));
            *missing = true;
            return;
        }
        std::memcpy(rgb + 3 * size_t(x), px.colour, 3);
        --px.left;
    }
}

void rgbRow(const Page &page, const uint8_t *rgb, uint8_t *hostRow) {
    std::memcpy(hostRow, rgb, 3 * size_t(page.width));
}

} // namespace family
