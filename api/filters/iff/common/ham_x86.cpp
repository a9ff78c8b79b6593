// SPDX-License-Identifier: MIT
// The x86 HAM rows: 6- and 8-plane rows laid out as one run of pixels, 15 pixels a block with SSSE3 and two
// blocks at a time with AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "ilbm_internal.h"

namespace ilbm {

namespace {

#define ILBM_SSSE3 __attribute__((target("ssse3")))

// The vector decoder takes 15 pixels a block: lane 0 holds the last pixel of the block before (black
// before the first), lanes 1-15 the block's pixels. Per component, a pixel's value is
//   (low bits of the palette colour of the last palette code at or before it)
//   | (the palette colour or modify value of the last code at or before it that sets the component),
// where lane 0 counts as a palette code of its own colour. "The last lane at or before" is a running
// maximum of lane numbers, the lanes that do not count numbered 0, and the values are fetched with a
// byte shuffle. Codes are unpacked one a byte, a chunk of HamChunk at a time, into buffer[1..].
constexpr uint32_t HamBlock = 15;
constexpr uint32_t HamChunk = 16 * HamBlock;

// Byte shuffles from the three component vectors (lanes 1-16, lane 16 reading as 0) to 48 bytes of
// red, green, blue pixels: Interleave.mask[v][k] makes output vector v from component k.
struct HamInterleave {
    uint8_t mask[3][3][16];
};
constexpr HamInterleave makeHamInterleave() {
    HamInterleave t{};
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 3; ++k)
            for (uint32_t b = 0; b < 16; ++b) {
                const uint32_t at = 16 * v + b, lane = at / 3 + 1;
                t.mask[v][k][b] = uint8_t(at % 3 == k && lane < 16 ? lane : 0x80);
            }
    return t;
}
constexpr HamInterleave HamInterleaveMasks = makeHamInterleave();

ILBM_SSSE3 inline __m128i hamRunningMax(__m128i m) {
    m = _mm_max_epu8(m, _mm_slli_si128(m, 1));
    m = _mm_max_epu8(m, _mm_slli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_slli_si128(m, 4));
    return _mm_max_epu8(m, _mm_slli_si128(m, 8));
}

// Codes first .. first + count - 1 of a 6-plane row (codeBytes bytes), one a byte into out, 16 at a time
// (out has room for count rounded up to 16); first is a multiple of 16. Codes beyond the row come out as
// whatever the zero bytes after it give.
ILBM_SSSE3 void unpackHam6Codes(const uint8_t *codes, size_t codeBytes, uint32_t first, uint32_t count,
                                uint8_t *out) {
    // Every three bytes b0 b1 b2 to four codes: b0 >> 2, (b0 << 4 | b1 >> 4), (b1 << 2 | b2 >> 6), b2, each
    // of the low 6 bits; the bytes go into each 32-bit lane as b1 b0 b2 b1 and two multiplies do the
    // shifts.
    const __m128i order = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i highPair = _mm_set1_epi32(0x0FC0FC00);
    const __m128i highShift = _mm_set1_epi32(0x04000040);
    const __m128i lowPair = _mm_set1_epi32(0x003F03F0);
    const __m128i lowShift = _mm_set1_epi32(0x01000010);
    for (uint32_t k = 0; k < count; k += 16) {
        const size_t at = 3 * size_t(first + k) / 4;
        __m128i in;
        if (at + 16 <= codeBytes) {
            in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + at));
        } else {
            uint8_t last[16] = {};
            std::memcpy(last, codes + at, codeBytes - at < 12 ? codeBytes - at : 12);
            in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(last));
        }
        in = _mm_shuffle_epi8(in, order);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, highPair), highShift);
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, lowPair), lowShift);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_or_si128(high, low));
    }
}

// Palette colours by component (red, green, blue) and by 16 codes, black beyond the palette. Eight planes
// look 64 colours up as the XOR of four shuffles whose index has bit 7 set outside its sixteen: table g holds
// colours 16g.. XOR colours 16(g+1).., the last alone.
template <bool Ham8> struct HamColours {
    static constexpr uint32_t Groups = Ham8 ? 4 : 1;
    alignas(16) uint8_t colour[3][Groups][16];
};
template <bool Ham8> HamColours<Ham8> makeHamColours(const uint8_t *palette, uint32_t paletteCount) {
    constexpr uint32_t Groups = HamColours<Ham8>::Groups;
    HamColours<Ham8> t{};
    const uint32_t count = paletteCount < 16 * Groups ? paletteCount : 16 * Groups;
    for (uint32_t v = 0; v < count; ++v)
        for (uint32_t k = 0; k < 3; ++k)
            t.colour[k][v / 16][v % 16] = palette[4 * size_t(v) + 2 - k];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t g = 0; g + 1 < Groups; ++g)
            for (uint32_t e = 0; e < 16; ++e)
                t.colour[k][g][e] ^= t.colour[k][g + 1][e];
    return t;
}

// Lane 0's code: a palette code whose lookups give 0 (6 planes); with 8 planes no code does both, so it is
// 0x40, whose lookups and modify value are 0, and it is made a palette code by hand.
constexpr char HamLaneZeroCode(bool ham8) {
    return ham8 ? char(0x40) : char(0x80);
}

// Codes chunk[j .. j + 15] (lane 0 the pixel before the block) to the block's pixels: rgb gets lanes 1-15 as
// 45 bytes and a 16th pixel of 0; previous holds the components of the block before and gets this block's.
template <bool Ham8>
ILBM_SSSE3 inline __attribute__((always_inline)) void
hamBlock(const __m128i (&table)[3][Ham8 ? 4 : 1], const __m128i (&interleave)[3][3], const uint8_t *chunk,
         __m128i (&previous)[3], __m128i (&rgb)[3]) {
    constexpr uint32_t Groups = Ham8 ? 4 : 1;
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i laneZero = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i laneZeroCode =
        _mm_setr_epi8(HamLaneZeroCode(Ham8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i three = _mm_set1_epi8(3);
    const __m128i valueBits = _mm_set1_epi8(char(Ham8 ? 0xFC : 0xF0));
    const __m128i keptBits = _mm_set1_epi8(Ham8 ? 0x03 : 0x0F);
    // Controls setting red (2), green (3), blue (1); palette codes (0) set all three.
    const __m128i sets[3] = {_mm_setr_epi8(-1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                             _mm_setr_epi8(-1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                             _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)};

    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk));
    c = _mm_or_si128(_mm_andnot_si128(laneZero, c), laneZeroCode);
    const __m128i control = _mm_and_si128(_mm_srli_epi16(c, Ham8 ? 6 : 4), three);
    __m128i isPalette = _mm_cmpeq_epi8(control, _mm_setzero_si128());
    if constexpr (Ham8)
        isPalette = _mm_or_si128(isPalette, laneZero);
    const __m128i lastPalette = hamRunningMax(_mm_and_si128(isPalette, lanes));
    const __m128i modify =
        _mm_andnot_si128(isPalette, _mm_and_si128(_mm_slli_epi16(c, Ham8 ? 2 : 4), valueBits));
    __m128i index[Groups];
    for (uint32_t g = 0; g < Groups; ++g)
        index[g] = Ham8 ? _mm_add_epi8(c, _mm_set1_epi8(char(0x70 - 0x10 * g))) : c;
    __m128i result[3];
    for (uint32_t k = 0; k < 3; ++k) {
        const __m128i last = hamRunningMax(_mm_and_si128(_mm_shuffle_epi8(sets[k], control), lanes));
        __m128i pal = _mm_shuffle_epi8(table[k][0], index[0]);
        for (uint32_t g = 1; g < Groups; ++g)
            pal = _mm_xor_si128(pal, _mm_shuffle_epi8(table[k][g], index[g]));
        pal = _mm_or_si128(pal, _mm_srli_si128(previous[k], 15));
        const __m128i set = _mm_or_si128(_mm_and_si128(pal, isPalette), modify);
        result[k] = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(pal, lastPalette), keptBits),
                                 _mm_shuffle_epi8(set, last));
        previous[k] = result[k];
    }
    for (uint32_t v = 0; v < 3; ++v)
        rgb[v] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(result[0], interleave[v][0]),
                                           _mm_shuffle_epi8(result[1], interleave[v][1])),
                              _mm_shuffle_epi8(result[2], interleave[v][2]));
}

// Stores a block's pixels at pixel of a row of width: 48 bytes where they fit (the 16th pixel, written as
// 0, is the next block's first), else the pixels left.
ILBM_SSSE3 inline __attribute__((always_inline)) void hamStoreBlock(const __m128i (&rgb)[3], uint8_t *out,
                                                                    uint32_t pixel, uint32_t width) {
    uint8_t *dst = out + 3 * size_t(pixel);
    if (width - pixel >= 16) {
        for (uint32_t v = 0; v < 3; ++v)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * v), rgb[v]);
    } else {
        alignas(16) uint8_t tail[48];
        for (uint32_t v = 0; v < 3; ++v)
            _mm_store_si128(reinterpret_cast<__m128i *>(tail + 16 * v), rgb[v]);
        const uint32_t left = width - pixel < HamBlock ? width - pixel : HamBlock;
        std::memcpy(dst, tail, 3 * size_t(left));
    }
}

// The palette colours of a row (see HamColours) and the interleave masks, in registers.
template <bool Ham8>
ILBM_SSSE3 inline __attribute__((always_inline)) void
loadHamTables(const uint8_t *palette, uint32_t paletteCount, __m128i (&table)[3][Ham8 ? 4 : 1],
              __m128i (&interleave)[3][3]) {
    const HamColours<Ham8> colours = makeHamColours<Ham8>(palette, paletteCount);
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t g = 0; g < HamColours<Ham8>::Groups; ++g)
            table[k][g] = _mm_load_si128(reinterpret_cast<const __m128i *>(colours.colour[k][g]));
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 3; ++k)
            interleave[v][k] =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(HamInterleaveMasks.mask[v][k]));
}

using Ham6Unpack = void (*)(const uint8_t *, size_t, uint32_t, uint32_t, uint8_t *);

// Fills buffer[1 ..] with the codes of chunk first (n codes), one a byte, those of 6 planes through Unpack.
template <bool Ham8, Ham6Unpack Unpack>
ILBM_SSSE3 inline void hamChunkCodes(const uint8_t *codes, uint32_t width, uint32_t first, uint32_t n,
                                     uint8_t *buffer) {
    if constexpr (Ham8)
        std::memcpy(buffer + 1, codes + first, n);
    else
        Unpack(codes, (6 * size_t(width) + 7) / 8, first, n, buffer + 1);
}

// The 6- or 8-plane rule over a row of width (> 0) pixels written to out[0 .. 3 width).
template <bool Ham8>
ILBM_SSSE3 void hamVectorSsse3(const uint8_t *codes, uint32_t width, const uint8_t *palette,
                               uint32_t paletteCount, uint8_t *out) {
    __m128i table[3][Ham8 ? 4 : 1];
    __m128i interleave[3][3];
    loadHamTables<Ham8>(palette, paletteCount, table, interleave);

    alignas(16) uint8_t buffer[HamChunk + 32] = {};
    __m128i previous[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (uint32_t first = 0; first < width; first += HamChunk) {
        const uint32_t n = width - first < HamChunk ? width - first : HamChunk;
        hamChunkCodes<Ham8, unpackHam6Codes>(codes, width, first, n, buffer);
        for (uint32_t j = 0; j < n; j += HamBlock) {
            __m128i rgb[3];
            hamBlock<Ham8>(table, interleave, buffer + j, previous, rgb);
            hamStoreBlock(rgb, out, first + j, width);
        }
    }
}

#define ILBM_AVX2 __attribute__((target("avx2")))

ILBM_AVX2 inline __m256i hamRunningMax(__m256i m) {
    m = _mm256_max_epu8(m, _mm256_slli_si256(m, 1));
    m = _mm256_max_epu8(m, _mm256_slli_si256(m, 2));
    m = _mm256_max_epu8(m, _mm256_slli_si256(m, 4));
    return _mm256_max_epu8(m, _mm256_slli_si256(m, 8));
}

// As unpackHam6Codes, 32 codes at a time where the 24 bytes they come from and 8 more lie within the row
// (out has room for count rounded up to 32).
ILBM_AVX2 void unpackHam6CodesAvx2(const uint8_t *codes, size_t codeBytes, uint32_t first, uint32_t count,
                                   uint8_t *out) {
    const __m256i order =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i highPair = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i highShift = _mm256_set1_epi32(0x04000040);
    const __m256i lowPair = _mm256_set1_epi32(0x003F03F0);
    const __m256i lowShift = _mm256_set1_epi32(0x01000010);
    uint32_t k = 0;
    for (; k < count && 3 * size_t(first + k) / 4 + 28 <= codeBytes; k += 32) {
        const uint8_t *at = codes + 3 * size_t(first + k) / 4;
        __m256i in = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 12)), 1);
        in = _mm256_shuffle_epi8(in, order);
        const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, highPair), highShift);
        const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, lowPair), lowShift);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), _mm256_or_si256(high, low));
    }
    if (k < count)
        unpackHam6Codes(codes, codeBytes, first + k, count - k, out + k);
}

// As hamVectorSsse3, two blocks at a time in the two halves of 256-bit vectors. Each half is worked out with
// lane 0 black, as if the block before ended black; then each lane takes from the block before's last pixel
// the bits that came from lane 0 (all bits where no code in the half up to it set the component, the low
// bits where no palette code did), first for the first half and then, with its last pixel, for the second.
template <bool Ham8>
ILBM_AVX2 void hamVectorAvx2(const uint8_t *codes, uint32_t width, const uint8_t *palette,
                             uint32_t paletteCount, uint8_t *out) {
    constexpr uint32_t Groups = Ham8 ? 4 : 1;
    __m128i table[3][Groups];
    __m128i interleave[3][3];
    loadHamTables<Ham8>(palette, paletteCount, table, interleave);
    __m256i wideTable[3][Groups];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t g = 0; g < Groups; ++g)
            wideTable[k][g] = _mm256_broadcastsi128_si256(table[k][g]);
    __m256i wideInterleave[3][3];
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 3; ++k)
            wideInterleave[v][k] = _mm256_broadcastsi128_si256(interleave[v][k]);
    const __m256i lanes =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m256i laneZero =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i laneZeroCode = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(HamLaneZeroCode(Ham8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i lastLane = _mm256_set1_epi8(15);
    const __m256i three = _mm256_set1_epi8(3);
    const __m256i valueBits = _mm256_set1_epi8(char(Ham8 ? 0xFC : 0xF0));
    const __m256i keptBits = _mm256_set1_epi8(Ham8 ? 0x03 : 0x0F);
    const __m256i sets[3] = {
        _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))};
    const __m256i zero = _mm256_setzero_si256();

    alignas(32) uint8_t buffer[HamChunk + 32] = {};
    __m128i previous[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (uint32_t first = 0; first < width; first += HamChunk) {
        const uint32_t n = width - first < HamChunk ? width - first : HamChunk;
        hamChunkCodes<Ham8, unpackHam6CodesAvx2>(codes, width, first, n, buffer);
        uint32_t j = 0;
        for (; j + 2 * HamBlock <= n && width - (first + j) >= 2 * HamBlock + 1; j += 2 * HamBlock) {
            __m256i c = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(buffer + j))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(buffer + j + HamBlock)), 1);
            c = _mm256_or_si256(_mm256_andnot_si256(laneZero, c), laneZeroCode);
            const __m256i control = _mm256_and_si256(_mm256_srli_epi16(c, Ham8 ? 6 : 4), three);
            __m256i isPalette = _mm256_cmpeq_epi8(control, zero);
            if constexpr (Ham8)
                isPalette = _mm256_or_si256(isPalette, laneZero);
            const __m256i lastPalette = hamRunningMax(_mm256_and_si256(isPalette, lanes));
            const __m256i fromLaneZero = _mm256_and_si256(_mm256_cmpeq_epi8(lastPalette, zero), keptBits);
            const __m256i modify = _mm256_andnot_si256(
                isPalette, _mm256_and_si256(_mm256_slli_epi16(c, Ham8 ? 2 : 4), valueBits));
            __m256i index[Groups];
            for (uint32_t g = 0; g < Groups; ++g)
                index[g] = Ham8 ? _mm256_add_epi8(c, _mm256_set1_epi8(char(0x70 - 0x10 * g))) : c;
            __m256i result[3];
            for (uint32_t k = 0; k < 3; ++k) {
                const __m256i last =
                    hamRunningMax(_mm256_and_si256(_mm256_shuffle_epi8(sets[k], control), lanes));
                __m256i pal = _mm256_shuffle_epi8(wideTable[k][0], index[0]);
                for (uint32_t g = 1; g < Groups; ++g)
                    pal = _mm256_xor_si256(pal, _mm256_shuffle_epi8(wideTable[k][g], index[g]));
                const __m256i set = _mm256_or_si256(_mm256_and_si256(pal, isPalette), modify);
                const __m256i part =
                    _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(pal, lastPalette), keptBits),
                                    _mm256_shuffle_epi8(set, last));
                const __m256i carried = _mm256_or_si256(_mm256_cmpeq_epi8(last, zero), fromLaneZero);
                const __m256i before = _mm256_broadcastsi128_si256(previous[k]);
                const __m256i firstHalf =
                    _mm256_or_si256(part, _mm256_and_si256(_mm256_shuffle_epi8(before, lastLane), carried));
                const __m256i carry =
                    _mm256_shuffle_epi8(_mm256_permute2x128_si256(before, firstHalf, 0x20), lastLane);
                result[k] = _mm256_or_si256(part, _mm256_and_si256(carry, carried));
                previous[k] = _mm256_extracti128_si256(result[k], 1);
            }
            // The first block's 16th pixel, written as 0, is the second block's first: the second block
            // is stored after it.
            __m256i rgb[3];
            for (uint32_t v = 0; v < 3; ++v)
                rgb[v] =
                    _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(result[0], wideInterleave[v][0]),
                                                    _mm256_shuffle_epi8(result[1], wideInterleave[v][1])),
                                    _mm256_shuffle_epi8(result[2], wideInterleave[v][2]));
            uint8_t *dst = out + 3 * size_t(first + j);
            for (uint32_t v = 0; v < 3; ++v)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * v), _mm256_castsi256_si128(rgb[v]));
            for (uint32_t v = 0; v < 3; ++v)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 3 * HamBlock + 16 * v),
                                 _mm256_extracti128_si256(rgb[v], 1));
        }
        for (; j < n; j += HamBlock) {
            __m128i rgb[3];
            hamBlock<Ham8>(table, interleave, buffer + j, previous, rgb);
            hamStoreBlock(rgb, out, first + j, width);
        }
    }
}

using HamVectorFn = void (*)(const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *);

// Rows laid out as one run of pixels through the vector rule of their depth (6 or 8 planes), any other
// through the plain loop.
template <HamVectorFn Ham6, HamVectorFn Ham8>
void hamRowWith(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed) {
    if (!packed)
        hamRowPlain(codes, width, planes, palette, paletteCount, pixels, packed);
    else if (planes == 6)
        Ham6(codes, width, palette, paletteCount, packed);
    else
        Ham8(codes, width, palette, paletteCount, packed);
}

} // namespace

void hamRowSsse3(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                 uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed) {
    hamRowWith<hamVectorSsse3<false>, hamVectorSsse3<true>>(codes, width, planes, palette, paletteCount,
                                                            pixels, packed);
}
void hamRowAvx2(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed) {
    hamRowWith<hamVectorAvx2<false>, hamVectorAvx2<true>>(codes, width, planes, palette, paletteCount, pixels,
                                                          packed);
}

} // namespace ilbm
#endif
