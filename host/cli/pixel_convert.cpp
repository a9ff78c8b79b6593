// SPDX-License-Identifier: MIT
// Pixel conversions of whole rows: red and blue swapped, indices to colours, packed rows unpacked.
#include "pixel_convert.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <tmmintrin.h>
#endif

#include "pixels.h"

namespace cli {

namespace {

// Eight bytes of values for each byte of a packed row, for 1, 2 and 4 bits a value.
template <unsigned Bits> struct UnpackTable {
    static constexpr unsigned kPerByte = 8 / Bits;
    std::array<std::array<uint8_t, 8>, 256> values{};
    constexpr UnpackTable() {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned k = 0; k < kPerByte; ++k)
                values[b][k] = uint8_t((b >> (8 - Bits * (k + 1))) & ((1u << Bits) - 1));
    }
};
constexpr UnpackTable<1> kUnpack1{};
constexpr UnpackTable<2> kUnpack2{};
constexpr UnpackTable<4> kUnpack4{};

template <unsigned Bits>
void unpackWithTable(const UnpackTable<Bits> &table, const uint8_t *row, uint32_t width, uint8_t *out) {
    constexpr unsigned perByte = UnpackTable<Bits>::kPerByte;
    const size_t whole = width / perByte;
    for (size_t i = 0; i < whole; ++i)
        std::memcpy(out + i * perByte, table.values[row[i]].data(), perByte);
    for (size_t x = whole * perByte, k = 0; x < width; ++x, ++k)
        out[x] = table.values[row[whole]][k];
}

} // namespace

bool cpuHasByteShuffle() {
    static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
#else
        return false;
#endif
    }();
    return has;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Five pixels (15 bytes) a shuffle; each 16-byte load and store lies wholly inside the row, the 16th byte
// stored being the next pixel's first, which the next step (or the tail) writes again. Returns the pixels
// done.
__attribute__((target("ssse3"))) uint32_t swapRedBlueShuffle(const uint8_t *in, uint32_t width,
                                                             uint8_t *out) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    const size_t bytes = size_t(width) * 3;
    size_t i = 0;
    for (; i + 31 <= bytes; i += 30) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 15));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_shuffle_epi8(a, order));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 15), _mm_shuffle_epi8(b, order));
    }
    for (; i + 16 <= bytes; i += 15) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_shuffle_epi8(a, order));
    }
    return uint32_t(i / 3);
}
#endif

} // namespace

void swapRedBlue(const uint8_t *in, uint32_t width, uint8_t *out, bool shuffle) {
    size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = swapRedBlueShuffle(in, width, out);
#else
    (void)shuffle;
#endif
    for (; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

void rgbaToRgb(const uint8_t *rgba, uint32_t width, uint8_t *out) {
    for (uint32_t x = 0; x < width; ++x)
        std::memcpy(out + 3 * size_t(x), rgba + 4 * size_t(x), 4);
}

RgbTable makeRgbTable(const std::vector<std::array<uint8_t, 3>> &palette) {
    RgbTable table{};
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        table[i] = {palette[i][0], palette[i][1], palette[i][2], 0};
    return table;
}

// Four pixels at a time become 12 bytes written as one 8-byte and one 4-byte store: the entries hold red,
// green, blue in their low three bytes (memory order), so the words assemble without shuffles (faster
// here than a 4-byte store a pixel). The tail stores a whole entry a pixel, hence the byte of slack.
void indexedToRgb(const uint8_t *indices, uint32_t width, const RgbTable &table, uint8_t *out) {
    auto colour = [&table](uint8_t index) {
        uint32_t v;
        std::memcpy(&v, table[index].data(), 4);
        return uint64_t(v & 0xFFFFFF);
    };
    uint32_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= width; x += 4, out += 12) {
            uint64_t a = colour(indices[x]), b = colour(indices[x + 1]);
            uint64_t c = colour(indices[x + 2]), d = colour(indices[x + 3]);
            uint64_t low = a | (b << 24) | (c << 48);
            uint32_t high = uint32_t((c >> 16) | (d << 8));
            std::memcpy(out, &low, 8);
            std::memcpy(out + 8, &high, 4);
        }
    }
    for (; x < width; ++x, out += 3)
        std::memcpy(out, table[indices[x]].data(), 4);
}

SmallPalette makeSmallPalette(const RgbTable &table) {
    SmallPalette small;
    for (size_t i = 0; i < 16; ++i) {
        small.red[i] = table[i][0];
        small.green[i] = table[i][1];
        small.blue[i] = table[i][2];
    }
    return small;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// For each of the three 16-byte blocks that 16 pixels make, and each component: the pixel whose component
// goes to each byte of the block, or 0x80 (a zero byte) where another component goes.
struct InterleaveMasks {
    uint8_t m[3][3][16] = {};
    constexpr InterleaveMasks() {
        for (unsigned k = 0; k < 3; ++k)
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned j = 0; j < 16; ++j) {
                    const unsigned at = 16 * k + j;
                    m[k][c][j] = uint8_t(at % 3 == c ? at / 3 : 0x80);
                }
    }
};
constexpr InterleaveMasks kInterleave{};

// 16 pixels of red, green, blue through the small palette's component tables, 48 bytes at out. `Next`
// gives the step's 16 indices (each below 16, or with the high bit set for black).
template <typename Next>
__attribute__((target("ssse3"), always_inline)) inline uint32_t
smallLookupLoop(uint32_t width, const SmallPalette &small, uint8_t *out, Next next) {
    const __m128i red = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.red.data()));
    const __m128i green = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.green.data()));
    const __m128i blue = _mm_loadu_si128(reinterpret_cast<const __m128i *>(small.blue.data()));
    __m128i m[3][3];
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned c = 0; c < 3; ++c)
            m[k][c] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kInterleave.m[k][c]));
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16, out += 48) {
        const __m128i index = next(x);
        const __m128i r = _mm_shuffle_epi8(red, index), g = _mm_shuffle_epi8(green, index),
                      b = _mm_shuffle_epi8(blue, index);
        for (unsigned k = 0; k < 3; ++k) {
            __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, m[k][0]), _mm_shuffle_epi8(g, m[k][1])),
                                     _mm_shuffle_epi8(b, m[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k), v);
        }
    }
    return x;
}

// Indices of any value: adding 0x70 with saturation keeps the low four bits of those below 16 and sets the
// high bit (a zero lookup) of all others, which are black in a table of up to 16 colours.
struct ByteIndices {
    const uint8_t *indices;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        return _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(indices + x)),
                             _mm_set1_epi8(0x70));
    }
};

// Two bytes a step: each byte spread over eight lanes, each lane testing its own bit, leftmost first.
struct Packed1Indices {
    const uint8_t *packed;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
        const __m128i bit =
            _mm_setr_epi8(char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1, char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1);
        uint16_t two;
        std::memcpy(&two, packed + x / 8, 2);
        const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(two), spread);
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, bit), bit), _mm_set1_epi8(1));
    }
};

// Eight bytes a step: the high nibbles and the low ones, interleaved high first.
struct Packed4Indices {
    const uint8_t *packed;
    __attribute__((target("ssse3"))) __m128i operator()(uint32_t x) const {
        const __m128i low = _mm_set1_epi8(0x0F);
        uint64_t eight;
        std::memcpy(&eight, packed + x / 2, 8);
        const __m128i v = _mm_set_epi64x(0, int64_t(eight));
        return _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), low), _mm_and_si128(v, low));
    }
};

__attribute__((target("ssse3"))) uint32_t smallIndexedShuffle(const uint8_t *indices, uint32_t width,
                                                              const SmallPalette &small, uint8_t *out) {
    return smallLookupLoop(width, small, out, ByteIndices{indices});
}

__attribute__((target("ssse3"))) uint32_t packedShuffle(const uint8_t *packed, unsigned bits, uint32_t width,
                                                        const SmallPalette &small, uint8_t *out) {
    return bits == 1 ? smallLookupLoop(width, small, out, Packed1Indices{packed})
                     : smallLookupLoop(width, small, out, Packed4Indices{packed});
}
#endif

} // namespace

void smallIndexedToRgb(const uint8_t *indices, uint32_t width, const SmallPalette &small,
                       const RgbTable &table, uint8_t *out, bool shuffle) {
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = smallIndexedShuffle(indices, width, small, out);
#else
    (void)small;
    (void)shuffle;
#endif
    indexedToRgb(indices + x, width - x, table, out + size_t(x) * 3);
}

void packedToRgb(const uint8_t *packed, unsigned bits, uint32_t width, const SmallPalette &small,
                 const RgbTable &table, uint8_t *out, bool shuffle) {
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (shuffle)
        x = packedShuffle(packed, bits, width, small, out);
#else
    (void)small;
    (void)shuffle;
#endif
    for (; x < width; ++x) {
        const unsigned index =
            bits == 1 ? (packed[x >> 3] >> (7 - (x & 7))) & 1 : (packed[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        std::memcpy(out + size_t(x) * 3, table[index].data(), 3);
    }
}

void unpackRowFast(const uint8_t *row, size_t rowBytes, unsigned bits, uint32_t width, uint8_t *out) {
    switch (bits) {
    case 1:
        unpackWithTable(kUnpack1, row, width, out);
        break;
    case 2:
        unpackWithTable(kUnpack2, row, width, out);
        break;
    case 4:
        unpackWithTable(kUnpack4, row, width, out);
        break;
    default:
        unpackRow(row, rowBytes, bits, width, out);
        break;
    }
}

} // namespace cli
