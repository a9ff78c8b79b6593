// Family module: FORM DEEP pixels: DPEL elements of 8 bits, raw or in runs of whole pixels (a control
// byte n >= 0: n + 1 pixels copied; n < 0: one pixel repeated 1 - n times), one stream across rows.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

// The next pixel's bytes, or null when the data ends first.
const uint8_t *nextPixel(DeepRows &rows, uint32_t bytes) {
    for (;;) {
        if (rows.repeat) {
            if (rows.n - rows.q < bytes)
                return nullptr;
            const uint8_t *px = rows.in + rows.q;
            if (--rows.repeat == 0)
                rows.q += bytes;
            return px;
        }
        if (rows.literal) {
            if (rows.n - rows.q < bytes)
                return nullptr;
            const uint8_t *px = rows.in + rows.q;
            rows.q += bytes;
            --rows.literal;
            return px;
        }
        if (rows.q >= rows.n)
            return nullptr;
        const int control = int8_t(rows.in[rows.q++]);
        if (control >= 0)
            rows.literal = uint32_t(control) + 1;
        else
            rows.repeat = uint32_t(1 - control);
    }
}

} // namespace

void nextDeepRow(const Page &page, DeepRows &rows, uint8_t *hostRow, bool *missing) {
    *missing = false;
    const uint32_t bytes = page.deep.elements;
    const uint32_t out = page.layout == Layout::Rgba ? 4 : 3;
    // Raw pixels are one literal run as long as the body.
    if (page.header.compression() == 0 && rows.q == 0 && rows.literal == 0)
        rows.literal = UINT32_MAX;
    for (uint32_t x = 0; x < page.width; ++x) {
        const uint8_t *px = rows.ended ? nullptr : nextPixel(rows, bytes);
        if (!px) {
            rows.ended = true;
            std::memset(hostRow + size_t(out) * x, 0, size_t(out) * (page.width - x));
            *missing = true;
            return;
        }
        for (uint32_t c = 0; c < out; ++c) {
            const int at = page.deep.component[c];
            hostRow[size_t(out) * x + c] = at >= 0 ? px[at] : 0;
        }
    }
}

} // namespace family
