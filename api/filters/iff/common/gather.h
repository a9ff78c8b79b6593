// SPDX-License-Identifier: MIT
// The bit-plane gather of the read side, one template for the plain table and the x86 one: each gives its
// vector step, which does what it can from block 0 on.
#ifndef ILBM_GATHER_H
#define ILBM_GATHER_H

#include <cstring>

#include "ilbm_internal.h"

namespace ilbm::gather {

// Bit-plane gather.
//
// Eight pixels of a plane byte (bit 7 leftmost) become eight nPlanes-bit codes, plane nPlanes-1 most
// significant, packed without gaps: so plane byte j of every plane row yields exactly nPlanes output
// bytes, starting at output byte nPlanes x j. Spread[n-1][b] places bit 7-k of b at the least significant
// bit of field k of an 8n-bit big-endian number made of eight n-bit fields; OR-ing the entries of
// planes 0..n-1, each shifted by its plane number, gives the n output bytes of one block.

constexpr unsigned MaxSpreadPlanes = 8;

struct SpreadTables {
    uint64_t entry[MaxSpreadPlanes][256];
};

constexpr SpreadTables makeSpreadTables() {
    SpreadTables t{};
    for (unsigned n = 1; n <= MaxSpreadPlanes; ++n)
        for (unsigned b = 0; b < 256; ++b) {
            uint64_t v = 0;
            for (unsigned k = 0; k < 8; ++k)
                if (b & (0x80u >> k))
                    v |= uint64_t(1) << (n * (7 - k));
            t.entry[n - 1][b] = v;
        }
    return t;
}

inline constexpr SpreadTables Spread = makeSpreadTables();

static_assert(Spread.entry[0][0xA5] == 0xA5);
static_assert(Spread.entry[1][0xF0] == 0x5500);
static_assert(Spread.entry[7][0x81] == 0x0100000000000001ull);

// Writes the low 8 x count bits of v as count big-endian bytes.
template <unsigned Count> inline void storeBe(uint8_t *out, uint64_t v) {
    for (unsigned i = 0; i < Count; ++i)
        out[i] = uint8_t(v >> (8 * (Count - 1 - i)));
}

// Planes first .. first+count-1 (at most 8) of block j: byte k of the big-endian result holds the bits
// of pixel k from those planes, plane first in bit 0.
inline uint64_t gatherGroup(const uint8_t *const *rows, size_t j, unsigned first, unsigned count) {
    uint64_t v = 0;
    for (unsigned q = 0; q < count; ++q)
        v |= Spread.entry[7][rows[first + q][j]] << q;
    return v;
}

// Collects output bits most significant first.
class BitWriter {
  public:
    explicit BitWriter(uint8_t *out) : out_(out) {}
    // width at most 32.
    void put(uint32_t value, unsigned width) {
        acc_ = (acc_ << width) | value;
        bits_ += width;
        while (bits_ >= 8) {
            bits_ -= 8;
            *out_++ = uint8_t(acc_ >> bits_);
        }
    }

  private:
    uint8_t *out_;
    uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// Block kernels: block j of the plane rows into its n output bytes at out.
template <unsigned N> struct SmallBlock {
    static_assert(N >= 1 && N <= MaxSpreadPlanes);
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t v = 0;
        for (unsigned q = 0; q < N; ++q)
            v |= Spread.entry[N - 1][rows[q][j]] << q;
        storeBe<N>(out, v);
    }
};

// Whole bytes a pixel (16, 24, 32 ... planes): group g lands in byte G-1-g of each pixel.
template <unsigned N> struct ByteBlock {
    static_assert(N % 8 == 0 && N > 8);
    static constexpr unsigned Groups = N / 8;
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t group[Groups];
        for (unsigned g = 0; g < Groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, 8);
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned g = 0; g < Groups; ++g)
                out[k * Groups + (Groups - 1 - g)] = uint8_t(group[g] >> (8 * (7 - k)));
    }
};

// 9 to 32 planes, not a multiple of 8: whole codes through the bit writer.
template <unsigned N> struct WideBlock {
    static_assert(N > 8 && N <= 32);
    static constexpr unsigned Groups = (N + 7) / 8;
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t group[Groups];
        for (unsigned g = 0; g < Groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, g + 1 < Groups ? 8 : N - 8 * g);
        BitWriter w(out);
        for (unsigned k = 0; k < 8; ++k) {
            uint32_t code = 0;
            for (unsigned g = 0; g < Groups; ++g)
                code |= uint32_t(uint8_t(group[g] >> (8 * (7 - k)))) << (8 * g);
            w.put(code, N);
        }
    }
};

// Any plane count up to 255: every group of up to eight planes written as its own field, the top
// group first.
constexpr uint32_t MaxAnyPlanes = 255;
struct AnyBlock {
    static void run(const uint8_t *const *rows, uint32_t n, size_t j, uint8_t *out) {
        uint64_t group[(MaxAnyPlanes + 7) / 8];
        const unsigned groups = (n + 7) / 8;
        const unsigned topWidth = n - 8 * (groups - 1);
        for (unsigned g = 0; g < groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, g + 1 < groups ? 8 : topWidth);
        BitWriter w(out);
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned g = groups; g-- > 0;)
                w.put(uint8_t(group[g] >> (8 * (7 - k))), g + 1 == groups ? topWidth : 8);
    }
};

// Runs the vector code and then a block kernel over the remaining full blocks, then the cut block through
// a scratch buffer. The row pointers are copied to a local array so that stores to dest cannot make the
// compiler reload them.
// The plain table's vector step: no block.
struct NoVectorGather {
    template <unsigned N> static size_t run(const uint8_t *const *, size_t, size_t, uint8_t *) { return 0; }
};

template <unsigned N, class Kernel, class Vector>
inline void gatherFixed(uint8_t *const *planeRows, size_t length, uint8_t *dest) {
    const uint8_t *rows[N];
    for (unsigned q = 0; q < N; ++q)
        rows[q] = planeRows[q];
    const size_t full = length / N;
    size_t j = Vector::template run<N>(rows, full, length, dest);
    for (; j < full; ++j)
        Kernel::run(rows, j, dest + j * N);
    if (const size_t rest = length - full * N) {
        uint8_t scratch[N];
        Kernel::run(rows, full, scratch);
        std::memcpy(dest + full * N, scratch, rest);
    }
}

inline void gatherAny(uint8_t *const *planeRows, uint32_t n, size_t length, uint8_t *dest) {
    const size_t full = length / n;
    for (size_t j = 0; j < full; ++j)
        AnyBlock::run(planeRows, n, j, dest + j * n);
    if (const size_t rest = length - full * n) {
        uint8_t scratch[MaxAnyPlanes];
        AnyBlock::run(planeRows, n, full, scratch);
        std::memcpy(dest + full * n, scratch, rest);
    }
}

// Bit by bit, for plane counts beyond what a BMHD can hold.
inline void gatherBits(uint8_t *const *planeRows, uint32_t n, size_t length, uint8_t *dest) {
    std::memset(dest, 0, length);
    uint64_t bit = 0;
    for (size_t x = 0; bit < uint64_t(length) * 8; ++x)
        for (uint32_t p = n; p-- > 0 && bit < uint64_t(length) * 8; ++bit)
            if (planeRows[p][x >> 3] & (0x80u >> (x & 7)))
                dest[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
}

template <class Vector>
inline void gatherPlanesWith(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes,
                             uint8_t *dest, uint32_t destLength) {
    // The packed codes of all pixels take nPlanes x planeRowBytes bytes; the gather stops at destLength.
    uint64_t stream = uint64_t(nPlanes) * planeRowBytes;
    size_t length = stream < destLength ? size_t(stream) : size_t(destLength);
    if (length) {
        switch (nPlanes) {
        case 1:
            std::memcpy(dest, planeRows[0], length);
            break;
        case 2:
            gatherFixed<2, SmallBlock<2>, Vector>(planeRows, length, dest);
            break;
        case 3:
            gatherFixed<3, SmallBlock<3>, Vector>(planeRows, length, dest);
            break;
        case 4:
            gatherFixed<4, SmallBlock<4>, Vector>(planeRows, length, dest);
            break;
        case 5:
            gatherFixed<5, SmallBlock<5>, Vector>(planeRows, length, dest);
            break;
        case 6:
            gatherFixed<6, SmallBlock<6>, Vector>(planeRows, length, dest);
            break;
        case 7:
            gatherFixed<7, SmallBlock<7>, Vector>(planeRows, length, dest);
            break;
        case 8:
            gatherFixed<8, SmallBlock<8>, Vector>(planeRows, length, dest);
            break;
        case 12:
            gatherFixed<12, WideBlock<12>, Vector>(planeRows, length, dest);
            break;
        case 16:
            gatherFixed<16, ByteBlock<16>, Vector>(planeRows, length, dest);
            break;
        case 24:
            gatherFixed<24, ByteBlock<24>, Vector>(planeRows, length, dest);
            break;
        case 32:
            gatherFixed<32, ByteBlock<32>, Vector>(planeRows, length, dest);
            break;
        default:
            if (nPlanes <= MaxAnyPlanes)
                gatherAny(planeRows, nPlanes, length, dest);
            else
                gatherBits(planeRows, nPlanes, length, dest);
            break;
        }
    }
    if (destLength > length)
        std::memset(dest + length, 0, destLength - length);
}

} // namespace ilbm::gather

#endif
