// SPDX-License-Identifier: MIT
// Bit-by-bit forms of the module's pixel loops.
#include "oracle.h"

#include <algorithm>

#include "ilbm/filter.h"

namespace oracle {

// Slow reference forms of the plane gather and scatter, the ByteRun1 coder and the HAM colour
// decoding. gather joins separate planes into one buffer for gatherStored; scatter walks the other
// way, and both take the highest plane first within a pixel. Nothing is kept between calls.
Buffer gather(const std::vector<Buffer> &planes, uint32_t planeRowBytes, uint32_t destLength) {
    Buffer stored;
    for (const Buffer &p : planes)
        stored.insert(stored.end(), p.begin(), p.begin() + planeRowBytes);
    return gatherStored(stored.data(), uint32_t(planes.size()), planeRowBytes, destLength);
}

Buffer gatherStored(const uint8_t *stored, uint32_t planes, uint32_t planeRowBytes, uint32_t destLength) {
    Buffer dest(destLength, 0);
    uint64_t o = 0;
    const uint64_t bits = uint64_t(destLength) * 8;
    // o counts destination bits across pixels; those left without a plane bit stay 0. With
    // one-byte planes 0x80 and 0x00, pixel 0 gives bits 0 and 1, so the destination starts with
    // 0x40.
    for (uint64_t x = 0; x < uint64_t(planeRowBytes) * 8 && o < bits; ++x)
        for (uint32_t p = planes; p-- > 0 && o < bits; ++o)
            if (stored[size_t(p * uint64_t(planeRowBytes) + x / 8)] & (0x80u >> (x % 8)))
                dest[size_t(o / 8)] |= uint8_t(0x80u >> (o % 8));
    return dest;
}

void scatter(const uint8_t *src, uint32_t rowBytes, uint32_t bits, uint32_t planeRowBytes, uint8_t *work) {
    // Bits are only ORed in below, so stale contents must go first. A source that ends inside a
    // pixel leaves that pixel's lower planes at 0.
    std::fill(work, work + size_t(bits) * planeRowBytes, uint8_t(0));
    if (rowBytes == 0 || planeRowBytes == 0)
        return;
    uint32_t i = 0, j = 0;
    int b = 7, d = 7;
    for (;;) {
        for (uint32_t p = bits; p-- > 0;) {
            const uint32_t bit = (src[i] & (1u << b)) >> b;
            work[size_t(p) * planeRowBytes + j] |= uint8_t(bit << d);
            if (b-- == 0) {
                b = 7;
                if (++i == rowBytes)
                    return;
            }
        }
        if (d-- == 0) {
            d = 7;
            if (++j == planeRowBytes)
                return;
        }
    }
}

int32_t decodeByteRun1(const uint8_t *in, size_t n, Buffer &out, size_t *consumed) {
    const size_t length = out.size();
    size_t q = 0, pos = 0;
    int32_t status = StatusOk;
    while (pos < length) {
        if (q >= n) {
            status = StatusCorruptRun;
            break;
        }
        const int k = int8_t(in[q]);
        if (k == -128) {
            ++q;
            continue;
        }
        // The code byte is signed: 2 means three literal bytes, and 0xFE, or -2, means one byte
        // three times.
        const size_t count = k >= 0 ? size_t(k) + 1 : size_t(1 - k);
        // A run may not cross the end of the output. The check precedes the copy, and q stays on
        // the code byte of the refused run.
        if (count > length - pos) {
            status = StatusBadFormat;
            break;
        }
        if (k >= 0) {
            if (q + count >= n) {
                status = StatusCorruptRun;
                break;
            }
            for (size_t j = 0; j < count; ++j)
                out[pos + j] = in[q + 1 + j];
            q += count + 1;
        } else {
            if (q + 1 >= n) {
                status = StatusCorruptRun;
                break;
            }
            for (size_t j = 0; j < count; ++j)
                out[pos + j] = in[q + 1];
            q += 2;
        }
        pos += count;
    }
    *consumed = q;
    return status;
}

Buffer encodeByteRun1(const Buffer &src) {
    const size_t n = src.size();
    Buffer out;
    if (n == 0)
        return out;
    if (n == 1)
        return {0, src[0]};
    const size_t last = n - 1;
    bool trailing = false;
    size_t i = 0;
    while (i < last) {
        size_t count, next;
        if (src[i + 1] == src[i]) {
            size_t r = i + 1;
            while (r < last && src[r] == src[i])
                ++r;
            count = r - i > 128 ? 128 : r - i;
            next = i + count;
            if (next == last) {
                // The scan stops before the last byte, which joins a run of fewer than 128 if it
                // matches and otherwise becomes a literal of its own: A A B gives FF A 00 B.
                if (src[n - 2] == src[n - 1] && count < 128)
                    ++count;
                else
                    trailing = true;
            }
            out.push_back(uint8_t(1 - int(count)));
            out.push_back(src[i]);
        } else {
            size_t m = i + 1;
            while (m < last && src[m + 1] != src[m])
                ++m;
            // An equal pair ends the literal before it, but at the very end of the row it is taken
            // in: A B B gives 02 A B B.
            count = m < last ? m - i + 1 : last - i;
            if (count > 128)
                count = 128;
            next = i + count;
            if (next == last) {
                if (count < 128)
                    ++count;
                else
                    trailing = true;
            } else {
                // count took in the first byte of the next pair or reached the limit of 128;
                // giving one back keeps a literal inside the row to 127 bytes.
                --count;
                --next;
            }
            out.push_back(uint8_t(count - 1));
            out.insert(out.end(), src.begin() + std::ptrdiff_t(i), src.begin() + std::ptrdiff_t(i + count));
        }
        i = next;
    }
    if (trailing) {
        out.push_back(0);
        out.push_back(src[n - 1]);
    }
    return out;
}

void hamRow(uint32_t planes, const Buffer &palette, const uint8_t *codes, uint32_t width,
            uint8_t *const *pixels) {
    const bool ham6 = planes == 6;
    const uint32_t controlShift = ham6 ? 4 : 6, valueMask = ham6 ? 0x0F : 0x3F;
    const uint32_t valueShift = ham6 ? 4 : 2, keep = ham6 ? 0x0F : 0x03;
    uint8_t rgb[3] = {0, 0, 0};
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t code = 0;
        for (uint32_t bit = 0; bit < planes; ++bit) {
            const size_t at = size_t(planes) * i + bit;
            code = ((code << 1) | ((codes[at >> 3] >> (7 - (at & 7))) & 1u)) & 0xFF;
        }
        const uint32_t control = (code >> controlShift) & 3, value = code & valueMask;
        if (control == 0) {
            // Palette entries are four bytes with the colours in the reverse order of rgb; an
            // entry not wholly inside the palette gives 0.
            for (int k = 0; k < 3; ++k)
                rgb[k] = 4 * size_t(value) + 4 <= palette.size() ? palette[4 * value + 2 - k] : 0;
        } else {
            uint8_t &c = rgb[control == 1 ? 2 : control == 2 ? 0 : 1];
            // One component changes and the other two carry over from the pixel before. With 6
            // planes, 0xAB and value 0xC give 0xCB.
            c = uint8_t((c & keep) | (value << valueShift));
        }
        for (int k = 0; k < 3; ++k)
            pixels[i][k] = rgb[k];
    }
}

} // namespace oracle
