// SPDX-License-Identifier: MIT
// The x86 tables of pixel loops: SSE2 plane gather and scatter and ByteRun1 byte moves (the HAM rows are in
// ham_x86.cpp), and the choice of table, from one processor query (the plain table on other processors).
#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "byterun1.h"
#include "gather.h"
#include "ilbm_internal.h"
#include "scatter.h"

namespace ilbm {

namespace {

using Vec = __m128i;

inline Vec loadVec(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void storeVec(uint8_t *p, Vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Exchanges the bits of a at (mask << S) with the bits of b at mask, in every byte. A register that is not
// live is known to be zero, which saves half of the work or all of it.
template <int S>
[[gnu::always_inline]] inline void exchangeBits(Vec &a, Vec &b, Vec mask, bool liveA, bool liveB) {
    if (liveA && liveB) {
        const Vec t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a, S), b), mask);
        b = _mm_xor_si128(b, t);
        a = _mm_xor_si128(a, _mm_slli_epi16(t, S));
    } else if (liveA) {
        b = _mm_and_si128(_mm_srli_epi16(a, S), mask);
        a = _mm_and_si128(a, mask); // mask | (mask << S) is every bit of a byte
    } else if (liveB) {
        a = _mm_slli_epi16(_mm_and_si128(b, mask), S);
        b = _mm_andnot_si128(mask, b);
    }
}

// ---------------------------------------------------------------------------------------------
// Plane gather: 16 bytes of every plane row (128 pixels) at a time.
//
// Register q holds plane q's bytes of 16 consecutive blocks, so every byte lane is one block's 8 x 8 bit
// matrix spread over eight registers, a row a register. Three rounds of bit exchanges between
// registers transpose all sixteen matrices at once; register c then holds, in byte lane j, the codes of
// pixel 7-c of block j. A byte transpose of the eight registers puts every block's eight pixel bytes
// next to one another; fewer than 8 planes are then packed from bytes to n-bit codes.

// Registers that may be non-zero after the exchanges between q and q + s.
constexpr unsigned liveAfter(unsigned live, unsigned s) {
    unsigned out = live;
    for (unsigned q = 0; q < 8; ++q)
        if (!(q & s) && (((live >> q) | (live >> (q + s))) & 1))
            out |= (1u << q) | (1u << (q + s));
    return out;
}

// Bit q of r[c] becomes what bit c of r[q] was, in every byte lane. Registers outside Live must be zero.
template <unsigned Live> inline void transposeBits(Vec r[8]) {
    const Vec m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    constexpr unsigned L2 = liveAfter(Live, 4), L1 = liveAfter(L2, 2);
    for (unsigned q = 0; q < 4; ++q)
        exchangeBits<4>(r[q], r[q + 4], m4, (Live >> q) & 1, (Live >> (q + 4)) & 1);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned q = (i & 1) | ((i & 2) << 1); // 0, 1, 4, 5
        exchangeBits<2>(r[q], r[q + 2], m2, (L2 >> q) & 1, (L2 >> (q + 2)) & 1);
    }
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned q = 2 * i;
        exchangeBits<1>(r[q], r[q + 1], m1, (L1 >> q) & 1, (L1 >> (q + 1)) & 1);
    }
}

// Byte transpose: w[i] gets byte lane 2i of a[0] .. a[7], then byte lane 2i + 1 of a[0] .. a[7].
inline void interleaveBytes(const Vec a[8], Vec w[8]) {
    Vec u[8], v[8];
    for (unsigned q = 0; q < 4; ++q) {
        u[2 * q] = _mm_unpacklo_epi8(a[2 * q], a[2 * q + 1]);
        u[2 * q + 1] = _mm_unpackhi_epi8(a[2 * q], a[2 * q + 1]);
    }
    // u[2q + h]: pairs of a[2q], a[2q + 1] for lanes 8h .. 8h + 7.
    for (unsigned h = 0; h < 2; ++h)
        for (unsigned half = 0; half < 2; ++half) {
            v[4 * h + 2 * half] = _mm_unpacklo_epi16(u[4 * h + half], u[4 * h + 2 + half]);
            v[4 * h + 2 * half + 1] = _mm_unpackhi_epi16(u[4 * h + half], u[4 * h + 2 + half]);
        }
    // v[4h + m]: a[4h] .. a[4h + 3] for lanes 4m .. 4m + 3.
    for (unsigned m = 0; m < 4; ++m) {
        w[2 * m] = _mm_unpacklo_epi32(v[m], v[4 + m]);
        w[2 * m + 1] = _mm_unpackhi_epi32(v[m], v[4 + m]);
    }
}

// The 64-bit half xHigh of x, then the half yHigh of y.
inline Vec joinHalves(Vec x, bool xHigh, Vec y, bool yHigh) {
    if (!xHigh && !yHigh)
        return _mm_unpacklo_epi64(x, y);
    if (xHigh && yHigh)
        return _mm_unpackhi_epi64(x, y);
    if (!xHigh)
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 2));
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}

// 8 x G planes, whole bytes a pixel: chunks of 16 blocks, each 128 x G output bytes. Group g (planes 8g ..
// 8g + 7) is byte G-1-g of every pixel, as in ByteBlock.
template <unsigned G> void gatherByteChunks(const uint8_t *const *rows, size_t chunks, uint8_t *out) {
    for (size_t c = 0; c < chunks; ++c, out += 128 * G) {
        const size_t j = 16 * c;
        Vec t[G][8];
        for (unsigned g = 0; g < G; ++g) {
            for (unsigned q = 0; q < 8; ++q)
                t[g][q] = loadVec(rows[8 * g + q] + j);
            transposeBits<0xFF>(t[g]);
        }
        // Pixel k of a block is G bytes at G x k: byte l of the block's 8G output bytes is group
        // G-1-(l mod G) of pixel l / G, which t[g][7-k] holds. Octet n is output bytes 8n .. 8n + 7.
        Vec w[G][8];
        for (unsigned n = 0; n < G; ++n) {
            Vec a[8];
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned l = 8 * n + i;
                a[i] = t[G - 1 - l % G][7 - l / G];
            }
            interleaveBytes(a, w[n]);
        }
        // w[n][i]: octet n of block 2i in its low half, of block 2i + 1 in its high half.
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned s = 0; s < G; ++s) {
                const unsigned m0 = 2 * s, m1 = 2 * s + 1;
                storeVec(out + 16 * (G * i + s), joinHalves(w[m0 % G][i], m0 >= G, w[m1 % G][i], m1 >= G));
            }
    }
}

// 2 to 7 planes: the transposed bytes are packed to N-bit codes in 64-bit lanes and every block's N bytes
// are stored with one 8-byte store. That store reaches 8 - N bytes past the block, which later blocks or
// the tail overwrite, so a chunk runs only when that much room is left in dest. Returns the blocks done.
template <unsigned N>
size_t gatherPackedChunks(const uint8_t *const *rows, size_t full, size_t length, uint8_t *out) {
    static_assert(N >= 2 && N < 8);
    const Vec highBytes = _mm_set1_epi16(int16_t(0xFF00));
    const Vec pairWeights = _mm_set1_epi32(int32_t((1u << (2 * N)) << 16 | 1u));
    const Vec lowWords = _mm_set1_epi64x(0xFFFFFFFF);
    size_t j = 0;
    for (; j + 16 <= full && N * (j + 16) + 8 - N <= length; j += 16) {
        Vec r[8];
        for (unsigned q = 0; q < 8; ++q)
            r[q] = q < N ? loadVec(rows[q] + j) : _mm_setzero_si128();
        transposeBits<(1u << N) - 1>(r);
        Vec w[8];
        interleaveBytes(r, w);
        // w[i], every 64-bit lane one block: byte b holds the code of pixel 7-b.
        for (unsigned i = 0; i < 8; ++i) {
            Vec x = w[i];
            // Byte pairs to 2N bits, pairs of those to 4N bits, then to 8N bits, pixel 0 most significant.
            const Vec high = _mm_and_si128(x, highBytes);
            x = _mm_or_si128(_mm_xor_si128(x, high), _mm_srli_epi16(high, 8 - N));
            x = _mm_madd_epi16(x, pairWeights);
            x = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(x, lowWords), 64 - 8 * N),
                             _mm_slli_epi64(_mm_srli_epi64(x, 32), 64 - 4 * N));
            // The N code bytes are now the top bytes of each lane, most significant first.
            const uint64_t first = __builtin_bswap64(uint64_t(_mm_cvtsi128_si64(x)));
            const uint64_t second = __builtin_bswap64(uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x))));
            std::memcpy(out + N * (j + 2 * i), &first, 8);
            std::memcpy(out + N * (j + 2 * i + 1), &second, 8);
        }
    }
    return j;
}

// 2 and 4 planes: the codes fill whole bytes, so the bit exchanges can move every bit straight to its
// place in the output byte. Index a bit by its register (plane) and its position in the byte; each exchange
// between register bit r and position bit k swaps those two index bits. For 4 planes the wanted move is
// registers (p1 p0), positions (c2 c1 c0) to registers (c2 c1), positions (c0 p1 p0); for 2 planes
// register p0, positions (c2 c1 c0) to register c2, positions (c1 c0 p0). Register c then holds output
// byte n-1-c of every block (pixel 7-c is in position c before). Chunks of 16 blocks; returns the blocks.
template <unsigned N> size_t gatherPow2Chunks(const uint8_t *const *rows, size_t full, uint8_t *out) {
    static_assert(N == 2 || N == 4);
    const Vec m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    size_t j = 0;
    for (; j + 16 <= full; j += 16, out += 16 * N) {
        if constexpr (N == 2) {
            Vec x0 = loadVec(rows[0] + j), x1 = loadVec(rows[1] + j);
            exchangeBits<1>(x0, x1, m1, true, true); // p0 <-> c0
            exchangeBits<2>(x0, x1, m2, true, true); // then <-> c1
            exchangeBits<4>(x0, x1, m4, true, true); // then <-> c2
            storeVec(out, _mm_unpacklo_epi8(x1, x0));
            storeVec(out + 16, _mm_unpackhi_epi8(x1, x0));
        } else {
            Vec x0 = loadVec(rows[0] + j), x1 = loadVec(rows[1] + j), x2 = loadVec(rows[2] + j),
                x3 = loadVec(rows[3] + j);
            exchangeBits<2>(x0, x2, m2, true, true); // p1 <-> c1
            exchangeBits<2>(x1, x3, m2, true, true);
            // The two register index bits trade places: x1 and x2 swap roles from here on.
            exchangeBits<1>(x0, x1, m1, true, true); // then <-> c0
            exchangeBits<1>(x2, x3, m1, true, true);
            exchangeBits<4>(x0, x1, m4, true, true); // then <-> c2
            exchangeBits<4>(x2, x3, m4, true, true);
            // Output byte m of a block is now in the register of index 3-m: x3, x1, x2, x0.
            const Vec lo32 = _mm_unpacklo_epi8(x3, x1), hi32 = _mm_unpackhi_epi8(x3, x1);
            const Vec lo10 = _mm_unpacklo_epi8(x2, x0), hi10 = _mm_unpackhi_epi8(x2, x0);
            storeVec(out, _mm_unpacklo_epi16(lo32, lo10));
            storeVec(out + 16, _mm_unpackhi_epi16(lo32, lo10));
            storeVec(out + 32, _mm_unpacklo_epi16(hi32, hi10));
            storeVec(out + 48, _mm_unpackhi_epi16(hi32, hi10));
        }
    }
    return j;
}

// Blocks of the plane rows gathered by the vector code, from block 0; the rest is left to the block kernel.
template <unsigned N>
size_t gatherVector(const uint8_t *const *rows, size_t full, size_t length, uint8_t *dest) {
    if constexpr (N % 8 == 0 && N <= 32) {
        gatherByteChunks<N / 8>(rows, full / 16, dest);
        return full / 16 * 16;
    } else if constexpr (N == 2 || N == 4) {
        (void)length;
        return gatherPow2Chunks<N>(rows, full, dest);
    } else if constexpr (N >= 2 && N < 8) {
        return gatherPackedChunks<N>(rows, full, length, dest);
    } else {
        (void)rows;
        (void)full;
        (void)length;
        (void)dest;
        return 0;
    }
}

struct Sse2Gather {
    template <unsigned N>
    static size_t run(const uint8_t *const *rows, size_t full, size_t length, uint8_t *dest) {
        return gatherVector<N>(rows, full, length, dest);
    }
};

// ---------------------------------------------------------------------------------------------
// Plane scatter of 128 pixels at a time.
//
// The pixels of a block go through two steps. A byte transpose first puts byte j of every group of 8
// pixels into register j (register j, byte g: pixel 8g + j). Three bit exchanges between registers then
// turn the 8 x 8 bit matrix of each group around, so that register 7 - k holds the 16 bytes of plane k.
// No register array is indexed by a variable, so that the registers stay in registers.

using Seq8 = std::make_index_sequence<8>;

// One round of byte interleaves over the eight registers, r[i] with r[i + 4]. With the address of a
// byte written as register (3 bits) then position (4 bits), a round rotates that address left by one.
template <size_t... I> inline void interleaveRound(__m128i (&r)[8], std::index_sequence<I...>) {
    const __m128i n[8] = {
        ((I & 1) ? _mm_unpackhi_epi8(r[I / 2], r[I / 2 + 4]) : _mm_unpacklo_epi8(r[I / 2], r[I / 2 + 4]))...};
    ((r[I] = n[I]), ...);
}

// Exchanges bit q of every byte of a, where bit S of q is clear, with bit q + S of the same byte of b.
template <int S> [[gnu::always_inline]] inline void exchangeLowBits(Vec &a, Vec &b) {
    exchangeBits<S>(b, a, _mm_set1_epi8(S == 4 ? 0x0F : S == 2 ? 0x33 : 0x55), true, true);
}

// In: bit b of byte g of r[j] is bit b of pixel 8g + j. Out: bit 7 - j of byte g of r[7 - k] is bit k of
// pixel 8g + j, that is r[7 - k] is plane k.
inline void transposePixelBits(__m128i (&r)[8]) {
    exchangeLowBits<4>(r[0], r[4]);
    exchangeLowBits<4>(r[1], r[5]);
    exchangeLowBits<4>(r[2], r[6]);
    exchangeLowBits<4>(r[3], r[7]);
    exchangeLowBits<2>(r[0], r[2]);
    exchangeLowBits<2>(r[1], r[3]);
    exchangeLowBits<2>(r[4], r[6]);
    exchangeLowBits<2>(r[5], r[7]);
    exchangeLowBits<1>(r[0], r[1]);
    exchangeLowBits<1>(r[2], r[3]);
    exchangeLowBits<1>(r[4], r[5]);
    exchangeLowBits<1>(r[6], r[7]);
}

// Stores plane first + k, k below Count, from r[7 - k] at its row's byte offset.
template <size_t Count, size_t... K>
inline void storePlanes(const __m128i (&r)[8], uint8_t *plane, uint32_t planeRowBytes,
                        std::index_sequence<K...>) {
    ((K < Count ? storeVec(plane + K * size_t(planeRowBytes), r[7 - K]) : void()), ...);
}

// Pixels 16i to 16i + 15 of the block, one a byte, in r[i]: transposes them and stores the first Count
// planes, from plane.
template <size_t Count> inline void scatterBlock(__m128i (&r)[8], uint8_t *plane, uint32_t planeRowBytes) {
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    transposePixelBits(r);
    storePlanes<Count>(r, plane, planeRowBytes, Seq8());
}

// 128 pixels of 3 bytes at src are 16 groups of 24 bytes: byte e of group g is byte e % 3 of pixel
// 8g + e / 3. A 16 x 24 byte transpose gives cols[e / 8][e % 8] holding byte e of group g at byte g. Its
// first round interleaves 8-byte pieces of groups x and x + 8 straight from memory, as the 8-bit block's
// first round does with whole registers; three more rounds finish each third.
template <size_t... X>
inline void transposeDeepBlock(const uint8_t *src, __m128i (&cols)[3][8], std::index_sequence<X...>) {
    const __m128i first[8] = {loadVec(src + 24 * X)...};
    const __m128i second[8] = {loadVec(src + 24 * (X + 8))...};
    ((cols[0][X] = _mm_unpacklo_epi8(first[X], second[X])), ...);
    ((cols[1][X] = _mm_unpackhi_epi8(first[X], second[X])), ...);
    ((cols[2][X] =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 24 * X + 16)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 24 * (X + 8) + 16)))),
     ...);
    for (__m128i(&third)[8] : cols) {
        interleaveRound(third, Seq8());
        interleaveRound(third, Seq8());
        interleaveRound(third, Seq8());
    }
}

// Byte C of the 128 pixels, byte 3j + C of every group, to planes 16 - 8C to 23 - 8C.
template <size_t C, size_t... J>
inline void scatterDeepByte(const __m128i (&cols)[3][8], uint8_t *plane, uint32_t planeRowBytes,
                            std::index_sequence<J...>) {
    __m128i t[8] = {cols[(3 * J + C) / 8][(3 * J + C) % 8]...};
    transposePixelBits(t);
    storePlanes<8>(t, plane + (16 - 8 * C) * size_t(planeRowBytes), planeRowBytes, Seq8());
}

// Fills the first 16 bytes a block of every plane row and hands back the groups done: 16 a block.
uint32_t scatterBlocks(const uint8_t *src, uint32_t bits, uint32_t planeRowBytes, uint8_t *work,
                       uint32_t groups) {
    const uint32_t blocks = groups / 16;
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i low2 = _mm_set1_epi8(0x03);
    switch (bits) {
    case 2:
        // Four pixels a byte, the left one in bits 7 and 6.
        for (uint32_t blk = 0; blk < blocks; ++blk) {
            __m128i r[8];
            for (int i = 0; i < 2; ++i) {
                const __m128i x = loadVec(src + 32 * size_t(blk) + 16 * i);
                const __m128i v0 = _mm_and_si128(_mm_srli_epi16(x, 6), low2);
                const __m128i v1 = _mm_and_si128(_mm_srli_epi16(x, 4), low2);
                const __m128i v2 = _mm_and_si128(_mm_srli_epi16(x, 2), low2);
                const __m128i v3 = _mm_and_si128(x, low2);
                const __m128i a = _mm_unpacklo_epi8(v0, v1);
                const __m128i b = _mm_unpacklo_epi8(v2, v3);
                const __m128i c = _mm_unpackhi_epi8(v0, v1);
                const __m128i d = _mm_unpackhi_epi8(v2, v3);
                r[4 * i] = _mm_unpacklo_epi16(a, b);
                r[4 * i + 1] = _mm_unpackhi_epi16(a, b);
                r[4 * i + 2] = _mm_unpacklo_epi16(c, d);
                r[4 * i + 3] = _mm_unpackhi_epi16(c, d);
            }
            scatterBlock<2>(r, work + 16 * size_t(blk), planeRowBytes);
        }
        return 16 * blocks;
    case 4:
        // Two pixels a byte, the left one in the high nibble.
        for (uint32_t blk = 0; blk < blocks; ++blk) {
            __m128i r[8];
            for (int i = 0; i < 4; ++i) {
                const __m128i x = loadVec(src + 64 * size_t(blk) + 16 * i);
                const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
                const __m128i low = _mm_and_si128(x, low4);
                r[2 * i] = _mm_unpacklo_epi8(high, low);
                r[2 * i + 1] = _mm_unpackhi_epi8(high, low);
            }
            scatterBlock<4>(r, work + 16 * size_t(blk), planeRowBytes);
        }
        return 16 * blocks;
    case 8:
        for (uint32_t blk = 0; blk < blocks; ++blk) {
            __m128i r[8];
            for (int i = 0; i < 8; ++i)
                r[i] = loadVec(src + 128 * size_t(blk) + 16 * i);
            scatterBlock<8>(r, work + 16 * size_t(blk), planeRowBytes);
        }
        return 16 * blocks;
    case 24:
        for (uint32_t blk = 0; blk < blocks; ++blk) {
            __m128i cols[3][8];
            transposeDeepBlock(src + 384 * size_t(blk), cols, Seq8());
            // Byte c of a pixel holds its planes 16 - 8c to 23 - 8c.
            uint8_t *const plane = work + 16 * size_t(blk);
            scatterDeepByte<0>(cols, plane, planeRowBytes, Seq8());
            scatterDeepByte<1>(cols, plane, planeRowBytes, Seq8());
            scatterDeepByte<2>(cols, plane, planeRowBytes, Seq8());
        }
        return 16 * blocks;
    default:
        return 0;
    }
}

struct Sse2Scatter {
    static uint32_t run(const uint8_t *src, uint32_t bits, uint32_t planeRowBytes, uint8_t *work,
                        uint32_t groups) {
        return scatterBlocks(src, bits, planeRowBytes, work, groups);
    }
};

// ---------------------------------------------------------------------------------------------
// ByteRun1: SSE2 byte moves and the encoder's pair map.

struct Sse2Bytes {
    static void copy(uint8_t *dst, const uint8_t *src, size_t count) {
        if (count >= 16) {
            for (size_t k = 0; k + 16 < count; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + count - 16),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + count - 16)));
            return;
        }
        byterun1::copySmall(dst, src, count);
    }
    static void fill(uint8_t *dst, uint8_t value, size_t count) {
        if (count >= 16) {
            const __m128i splat = _mm_set1_epi8(char(value));
            for (size_t k = 0; k + 16 < count; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), splat);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + count - 16), splat);
            return;
        }
        byterun1::fillSmall(dst, value, count);
    }
    // Groups of 16 pairs made four at a time from base; the count made.
    static size_t pairGroups(const uint8_t *src, size_t n, size_t base, uint8_t *map, size_t groups) {
        size_t k = 0;
        for (; k + 4 <= groups && base + 16 * k + 65 <= n; k += 4) { // src[g .. g + 64] lie in the span
            const uint8_t *g = src + base + 16 * k;
            uint64_t word = 0;
            for (int h = 0; h < 4; ++h) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + 16 * h));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + 16 * h + 1));
                word |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * h);
            }
            store64<std::endian::little>(map + 2 * k, word); // bit j of word in byte j / 8
        }
        return k;
    }
    static uint32_t pairs16(const uint8_t *src, size_t n, size_t g) {
        if (g + 17 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + g));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + g + 1));
            return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        }
        if (g + 1 >= n)
            return 0;
        if (n >= 17) { // the last 16 pairs, those before g shifted out
            const size_t base = n - 17;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + base));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + base + 1));
            return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) >> (g - base);
        }
        return byterun1::pairBits16(src, n, g);
    }
};

} // namespace

void gatherPlanesX86(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                     uint32_t destLength) {
    gather::gatherPlanesWith<Sse2Gather>(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

void scatterPlanesX86(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                      uint32_t planeRowBytes, uint8_t *work) {
    scatter::scatterPlanesWith<Sse2Scatter>(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

Status decodeByteRun1X86(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return byterun1::decodeByteRun1With<Sse2Bytes>(in, n, out, length, consumed);
}
size_t encodeByteRun1X86(const uint8_t *src, size_t n, uint8_t *out) {
    return byterun1::encodeByteRun1With<Sse2Bytes>(src, n, out);
}

namespace {
// ILBM_PLAIN_KERNELS reaches the module's own files only, so the choice it makes lives here.
#if defined(ILBM_PLAIN_KERNELS)
constexpr bool ForcePlainKernels = true;
#else
constexpr bool ForcePlainKernels = false;
#endif

// AVX2 needs the processor's word for it and the system's for the 256-bit registers (XCR0 bits 1 and 2).
const PixelKernels *askKernels() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3))
        return &Sse2Kernels;
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
        uint32_t low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if ((low & 6) == 6 && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2))
            return &Avx2Kernels;
    }
    return &Ssse3Kernels;
}
} // namespace

const PixelKernels *selectKernels() {
    return ForcePlainKernels ? &PlainKernels : askKernels();
}
bool kernelsSupported(const PixelKernels *kernels) {
    const PixelKernels *best = askKernels();
    return kernels == &PlainKernels || kernels == &Sse2Kernels || kernels == best ||
           (kernels == &Ssse3Kernels && best == &Avx2Kernels);
}

} // namespace ilbm
#else
namespace ilbm {
const PixelKernels *selectKernels() {
    return &PlainKernels;
}
bool kernelsSupported(const PixelKernels *kernels) {
    return kernels == &PlainKernels;
}
} // namespace ilbm
#endif
