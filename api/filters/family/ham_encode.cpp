// Hold-And-Modify encoding: per pixel, the code whose decoded colour lies nearest the wanted one.
#include "ham_encode.h"

#include <cstddef>

namespace family {

namespace {

int distance(int r, int g, int b, const uint8_t *want) {
    const int dr = r - want[0], dg = g - want[1], db = b - want[2];
    return dr * dr + dg * dg + db * db;
}

// The component a modify code makes from the old one: value in the high bits, the old low bits kept.
int modified(int old, int value, int valueBits) {
    const int low = (1 << (8 - valueBits)) - 1;
    return (value << (8 - valueBits)) | (old & low);
}

// The value whose modified component lies nearest want.
int nearestValue(int old, int want, int valueBits) {
    const int top = (1 << valueBits) - 1;
    int value = want >> (8 - valueBits);
    int best = value, bestError = 1 << 30;
    for (int v = value - 1; v <= value + 1; ++v) {
        if (v < 0 || v > top)
            continue;
        const int e = modified(old, v, valueBits) - want;
        if (e * e < bestError) {
            bestError = e * e;
            best = v;
        }
    }
    return best;
}

} // namespace

void hamEncodeRow(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *codes) {
    const int valueBits = planes == 8 ? 6 : 4;
    const int colours = 1 << valueBits;
    int r = 0, g = 0, b = 0; // the decoder's colour so far
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t *want = rgb + 3 * std::size_t(x);
        int bestCode = 0, bestError = 1 << 30, nr = 0, ng = 0, nb = 0;
        for (int i = 0; i < colours; ++i) {
            const uint8_t *c = base + 3 * i;
            const int e = distance(c[0], c[1], c[2], want);
            if (e < bestError) {
                bestError = e;
                bestCode = i;
                nr = c[0], ng = c[1], nb = c[2];
            }
        }
        // Controls 1, 2, 3 modify blue, red, green.
        const int vb = nearestValue(b, want[2], valueBits);
        const int mb = modified(b, vb, valueBits);
        if (const int e = distance(r, g, mb, want); e < bestError)
            bestError = e, bestCode = 1 << valueBits | vb, nr = r, ng = g, nb = mb;
        const int vr = nearestValue(r, want[0], valueBits);
        const int mr = modified(r, vr, valueBits);
        if (const int e = distance(mr, g, b, want); e < bestError)
            bestError = e, bestCode = 2 << valueBits | vr, nr = mr, ng = g, nb = b;
        const int vg = nearestValue(g, want[1], valueBits);
        const int mg = modified(g, vg, valueBits);
        if (const int e = distance(r, mg, b, want); e < bestError)
            bestError = e, bestCode = 3 << valueBits | vg, nr = r, ng = mg, nb = b;
        codes[x] = uint8_t(bestCode);
        r = nr, g = ng, b = nb;
    }
}

} // namespace family
