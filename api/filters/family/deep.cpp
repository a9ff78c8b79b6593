// SPDX-License-Identifier: MIT
// Family module: FORM DEEP pixels: DPEL elements of 8 bits, raw or in runs of whole pixels (a control
// byte n >= 0: n + 1 pixels copied; n < 0: one pixel repeated 1 - n times), one stream across rows; or
// TVDC, nibble deltas element by element, row by row.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

constexpr uint8_t DeepTvdcCompression = 5;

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

// TVDC: every element of a row in turn, width values, as nibbles: a nibble's delta from the table added
// to the value (from 0 at the row's start) gives the next value; a delta of 0 repeats the value as many
// times as the next nibble + 1. Each element's nibbles start on a byte.
void tvdcRow(const Page &page, DeepRows &rows, uint8_t *hostRow, uint32_t out, bool *missing) {
    const uint64_t nibbles = 2 * uint64_t(rows.n);
    auto nibble = [&rows](uint64_t i) { return (rows.in[i >> 1] >> ((i & 1) ? 0 : 4)) & 0xF; };
    for (uint32_t e = 0; e < page.deep.elements; ++e) {
        int c = -1;
        for (uint32_t k = 0; k < out; ++k)
            if (page.deep.component[k] == int8_t(e))
                c = int(k);
        uint8_t value = 0;
        for (uint32_t x = 0; x < page.width;) {
            if (rows.q >= nibbles) {
                rows.ended = true;
                *missing = true;
                return;
            }
            const int16_t delta = page.deep.deltas[nibble(rows.q++)];
            uint32_t count = 1;
            if (delta != 0) {
                value = uint8_t(value + delta);
            } else {
                if (rows.q >= nibbles) {
                    rows.ended = true;
                    *missing = true;
                    return;
                }
                count = nibble(rows.q++) + 1u;
            }
            for (; count && x < page.width; --count, ++x)
                if (c >= 0)
                    hostRow[size_t(out) * x + uint32_t(c)] = value;
        }
        rows.q = (rows.q + 1) & ~uint64_t(1);
    }
}

} // namespace

void nextDeepRow(const Page &page, DeepRows &rows, uint8_t *hostRow, bool *missing) {
    *missing = false;
    const uint32_t bytes = page.deep.elements;
    const uint32_t out = page.layout == Layout::Rgba ? 4 : 3;
    if (page.header.compression() == DeepTvdcCompression) {
        std::memset(hostRow, 0, size_t(out) * page.width);
        if (!rows.ended)
            tvdcRow(page, rows, hostRow, out, missing);
        *missing = rows.ended;
        return;
    }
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
