// Codec tools (ByteRun1 decoding and encoding, Hold-And-Modify) and the in-place multi-page file tools.
#include <bit>
#include <cstring>

#include "ilbm_internal.h"

namespace ilbm {

namespace {

constexpr uint64_t MaxTransfer = 0x7FFFFFFF; // kernelRead and kernelWrite take a signed 32-bit count
constexpr int32_t MoveBlock = 1024;          // the region mover's scratch block

} // namespace

// ---------------------------------------------------------------------------------------------
// Byte moves of exact length

namespace {

// The copies and fills below store exactly count bytes: a few stores that may overlap one another, never
// one past the end, since the rows they fill are allocated to their exact size.

// Below 16 bytes.
inline void copySmall(uint8_t *dst, const uint8_t *src, size_t count) {
    if (count >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + count - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + count - 8, &b, 8);
    } else if (count >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + count - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + count - 4, &b, 4);
    } else if (count >= 2) {
        uint16_t a, b;
        std::memcpy(&a, src, 2);
        std::memcpy(&b, src + count - 2, 2);
        std::memcpy(dst, &a, 2);
        std::memcpy(dst + count - 2, &b, 2);
    } else if (count == 1) {
        dst[0] = src[0];
    }
}

inline void fillSmall(uint8_t *dst, uint8_t value, size_t count) {
    const uint64_t splat = uint64_t(value) * 0x0101010101010101u;
    if (count >= 8) {
        std::memcpy(dst, &splat, 8);
        std::memcpy(dst + count - 8, &splat, 8);
    } else if (count >= 4) {
        const uint32_t s = uint32_t(splat);
        std::memcpy(dst, &s, 4);
        std::memcpy(dst + count - 4, &s, 4);
    } else if (count >= 2) {
        const uint16_t s = uint16_t(splat);
        std::memcpy(dst, &s, 2);
        std::memcpy(dst + count - 2, &s, 2);
    } else if (count == 1) {
        dst[0] = value;
    }
}

// The plain table's byte moves; its pair map is made 16 pairs at a time by pairBits16.
struct PlainBytes {
    static void copy(uint8_t *dst, const uint8_t *src, size_t count) {
        if (count >= 16)
            std::memcpy(dst, src, count);
        else
            copySmall(dst, src, count);
    }
    static void fill(uint8_t *dst, uint8_t value, size_t count) {
        if (count >= 16)
            std::memset(dst, value, count);
        else
            fillSmall(dst, value, count);
    }
    static size_t pairGroups(const uint8_t *, size_t, size_t, uint8_t *, size_t) { return 0; }
    static uint32_t pairs16(const uint8_t *src, size_t n, size_t g);
};

} // namespace

// ---------------------------------------------------------------------------------------------
// ByteRun1 decoder

namespace {

template <class Bytes>
Status decodeByteRun1With(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    size_t q = 0;
    size_t pos = 0;
    // While at least 128 output bytes and 129 input bytes are left after the control byte, no operation
    // can run past either end, so neither bound needs a check.
    if (length >= 128 && n >= 130) {
        const size_t fastOut = length - 128;
        const size_t fastIn = n - 130;
        while (pos <= fastOut && q <= fastIn) {
            const int k = int8_t(in[q]);
            if (k >= 0) {
                const size_t count = size_t(k) + 1;
                Bytes::copy(out + pos, in + q + 1, count);
                pos += count;
                q += count + 1;
            } else if (k != -128) {
                const size_t count = size_t(1 - k);
                Bytes::fill(out + pos, in[q + 1], count);
                pos += count;
                q += 2;
            } else {
                ++q;
            }
        }
    }
    Status status = StatusOk;
    while (pos < length) {
        if (q >= n) {
            status = StatusCorruptRun;
            break;
        }
        const int k = int8_t(in[q]);
        if (k == -128) { // no-op
            ++q;
        } else if (k >= 0) {
            const size_t count = size_t(k) + 1;
            if (count > length - pos) {
                status = StatusBadFormat;
                break;
            }
            if (count >= n - q) { // the literal's last byte lies at q + count
                status = StatusCorruptRun;
                break;
            }
            Bytes::copy(out + pos, in + q + 1, count);
            pos += count;
            q += count + 1;
        } else {
            const size_t count = size_t(1 - k);
            if (count > length - pos) {
                status = StatusBadFormat;
                break;
            }
            if (q + 1 >= n) {
                status = StatusCorruptRun;
                break;
            }
            Bytes::fill(out + pos, in[q + 1], count);
            pos += count;
            q += 2;
        }
    }
    if (consumed)
        *consumed = q;
    return status;
}

} // namespace

Status decodeByteRun1Span(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return selectKernels()->decodeByteRun1(in, n, out, length, consumed);
}
Status decodeByteRun1Plain(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return decodeByteRun1With<PlainBytes>(in, n, out, length, consumed);
}

Status decodeByteRun1Row(FilterImage *image, int32_t file, uint8_t *out, int32_t length) {
    if (length <= 0)
        return StatusOk;
    // Read-ahead: enough for any stream without no-op bytes (at most 2 bytes in for 1 byte out), and for the
    // planes of a HAM picture at its 24 delivered bits a pixel.
    const uint64_t planes = uint64_t(image->bitsPerPixel) * image->planeRowBytes;
    const uint64_t body = image->bodyRowBytes;
    uint64_t half = planes > body ? planes : body;
    if (half > (MaxTransfer - 5) / 2)
        half = (MaxTransfer - 5) / 2;
    const int32_t readAhead = int32_t(2 * half + 5);

    auto *block = static_cast<uint8_t *>(ILBM_ALLOC(readAhead, 1));
    if (!block)
        return StatusNoBufferMemory;
    const int32_t got = kernelRead(file, block, readAhead);
    if (got <= 0) {
        ILBM_FREE(block);
        return got == 0 ? StatusEndOfFile : StatusReadFailed;
    }
    const size_t n = size_t(got);
    size_t q = 0;
    Status status = readKernels(image)->decodeByteRun1(block, n, out, size_t(length), &q);
    // Give back what was not consumed, so the file stands at the next row (or at the failing control byte).
    // A row decoded right but left at the wrong position would spoil every later row, so a failed seek
    // after a good row is a failure.
    if (q < n && seekFile(file, int64_t(q) - int64_t(n), KernelSeekCur) < 0 && status == StatusOk)
        status = StatusSeekFailed;
    ILBM_FREE(block);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Hold-And-Modify decoder

namespace {

struct HamRule {
    uint8_t controlShift; // control = (code >> controlShift) & 3
    uint8_t valueMask;
    uint8_t valueShift; // value placement in the modified component
    uint8_t keepMask;   // bits of the old component kept
};
constexpr HamRule Ham6Rule{4, 0x0F, 4, 0x0F};
constexpr HamRule Ham8Rule{6, 0x3F, 2, 0x03};

// A pixel as one word: red in bits 0-7, green in 8-15, blue in 16-23. Each code's step is
// pixel = (previous & keep[code]) | set[code]: control 0 keeps nothing and sets a palette colour (black
// beyond the palette), the other controls keep two components and the kept bits of the third and set the
// value's bits in it. The palette colours go in per row; here they are black.
struct HamTable {
    uint32_t keep[256];
    uint32_t set[256];
};
constexpr HamTable makeHamTable(HamRule rule) {
    HamTable table{};
    for (uint32_t code = 0; code < 256; ++code) {
        const uint32_t value = (code & rule.valueMask) << rule.valueShift;
        uint32_t shift = 0; // the component modified: blue, red, green for controls 1, 2, 3
        switch ((code >> rule.controlShift) & 3) {
        case 0:
            table.keep[code] = 0;
            table.set[code] = 0;
            continue;
        case 1:
            shift = 16;
            break;
        case 2:
            shift = 0;
            break;
        default:
            shift = 8;
            break;
        }
        table.keep[code] = (0xFFFFFFu & ~(0xFFu << shift)) | (uint32_t(rule.keepMask) << shift);
        table.set[code] = value << shift;
    }
    return table;
}
constexpr HamTable Ham6Table = makeHamTable(Ham6Rule);
constexpr HamTable Ham8Table = makeHamTable(Ham8Rule);

// The low min(planes, 8) bits of the planes-bit code of pixel i, codes packed most significant bit first.
// Only the one or two bytes holding those bits are read.
inline uint32_t hamCode(const uint8_t *codes, uint32_t planes, uint32_t i) {
    const uint32_t bits = planes < 8 ? planes : 8;
    if (bits == 0)
        return 0;
    const uint64_t first = uint64_t(planes) * i + (planes - bits);
    const uint8_t *p = codes + (first >> 3);
    const uint32_t span = uint32_t(first & 7) + bits;
    uint32_t word = p[0];
    if (span > 8) {
        word = (word << 8) | p[1];
        return (word >> (16 - span)) & ((1u << bits) - 1);
    }
    return (word >> (8 - span)) & ((1u << bits) - 1);
}

// Code fetch for a plane count known at compile time (6 and 8, the common HAM depths).
template <uint32_t Planes> inline uint32_t hamCodeFixed(const uint8_t *codes, uint32_t i) {
    if constexpr (Planes == 8) {
        return codes[i];
    } else {
        const uint32_t first = Planes * i;
        const uint8_t *p = codes + (first >> 3);
        const uint32_t span = (first & 7) + Planes;
        if (span > 8)
            return ((uint32_t(p[0]) << 8 | p[1]) >> (16 - span)) & ((1u << Planes) - 1);
        return (uint32_t(p[0]) >> (8 - span)) & ((1u << Planes) - 1);
    }
}

// One pixel's step; the new colour is stored and returned.
inline uint32_t hamStep(uint32_t colour, uint32_t code, const uint32_t *keep, const uint32_t *set,
                        uint8_t *px) {
    colour = (colour & keep[code]) | set[code];
    px[0] = uint8_t(colour);
    px[1] = uint8_t(colour >> 8);
    px[2] = uint8_t(colour >> 16);
    return colour;
}

// Decodes width pixels with the table of rule, the palette's colours filled in; codes below codeCount are
// fetched by fetch. The previous pixel starts black.
template <class Fetch>
inline void hamLoop(uint32_t width, uint32_t codeCount, const HamTable &table, HamRule rule,
                    const uint8_t *palette, uint32_t paletteCount, uint8_t *const *pixels, Fetch fetch) {
    uint32_t set[256];
    std::memcpy(set, table.set, codeCount * sizeof set[0]);
    const uint32_t colours = rule.valueMask + 1u;
    const uint32_t count = paletteCount < colours ? paletteCount : colours;
    for (uint32_t v = 0; v < count; ++v) {
        const uint8_t *entry = palette + 4 * size_t(v);
        set[v] = uint32_t(entry[2]) | uint32_t(entry[1]) << 8 | uint32_t(entry[0]) << 16;
    }
    fetch(width, table.keep, static_cast<const uint32_t *>(set), pixels);
}

// True when pixel i lies at pixels[0] + 3 i for every i < width (width > 0), so that the row can be
// written through one pointer. The read state's own array is laid out so by allocBuffers; any other array
// is checked pointer by pointer.
bool hamPixelsPacked(const IlbmReadState *state, uint8_t *const *pixels, uint32_t width) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(pixels[0]);
    if (pixels == state->hamPixels)
        return reinterpret_cast<uintptr_t>(pixels[width - 1]) == base + 3 * uintptr_t(width - 1);
    for (uint32_t i = 1; i < width; ++i)
        if (reinterpret_cast<uintptr_t>(pixels[i]) != base + 3 * uintptr_t(i))
            return false;
    return true;
}

} // namespace

Status decodeHamRow(FilterImage *image, const uint8_t *codes, uint8_t *const *pixels) {
    auto *state = static_cast<IlbmReadState *>(image->formatState);
    const PixelKernels *kernels = readKernels(image);
    const uint32_t width = image->width;
    // HAM6 and HAM8 rows laid out as one run of pixels can be written through one pointer.
    const uint32_t planes = state->header.planes();
    uint8_t *packed = kernels->hamWantsPacked && (planes == 6 || planes == 8) && width > 0 &&
                              hamPixelsPacked(state, pixels, width)
                          ? pixels[0]
                          : nullptr;
    kernels->hamRow(codes, width, planes, state->palette, state->palette ? state->paletteCount : 0, pixels,
                    packed);
    return StatusOk;
}

void hamRowPlain(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                 uint32_t paletteCount, uint8_t *const *pixels, uint8_t *) {
    if (planes == 6) {
        // Eight 6-bit codes in every six bytes, read as one big-endian word where 8 bytes lie within the
        // codes of the row, else four in every three bytes, else one by one.
        const size_t codeBytes = (6 * size_t(width) + 7) / 8;
        hamLoop(
            width, 64, Ham6Table, Ham6Rule, palette, paletteCount, pixels,
            [codes, codeBytes](uint32_t w, const uint32_t *keep, const uint32_t *set, uint8_t *const *px) {
                uint32_t colour = 0;
                uint32_t i = 0;
                for (; i + 8 <= w && 3 * size_t(i) / 4 + 8 <= codeBytes; i += 8) {
                    const uint64_t word = loadBe64(codes + 3 * size_t(i) / 4);
                    for (uint32_t k = 0; k < 8; ++k)
                        colour = hamStep(colour, uint32_t(word >> (58 - 6 * k)) & 0x3F, keep, set, px[i + k]);
                }
                for (; i + 4 <= w; i += 4) {
                    const uint8_t *p = codes + 3 * size_t(i / 4);
                    const uint32_t word = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                    colour = hamStep(colour, word >> 18, keep, set, px[i]);
                    colour = hamStep(colour, (word >> 12) & 0x3F, keep, set, px[i + 1]);
                    colour = hamStep(colour, (word >> 6) & 0x3F, keep, set, px[i + 2]);
                    colour = hamStep(colour, word & 0x3F, keep, set, px[i + 3]);
                }
                for (; i < w; ++i)
                    colour = hamStep(colour, hamCodeFixed<6>(codes, i), keep, set, px[i]);
            });
    } else if (planes == 8) {
        hamLoop(width, 256, Ham8Table, Ham8Rule, palette, paletteCount, pixels,
                [codes](uint32_t w, const uint32_t *keep, const uint32_t *set, uint8_t *const *px) {
                    uint32_t colour = 0;
                    for (uint32_t i = 0; i < w; ++i)
                        colour = hamStep(colour, hamCodeFixed<8>(codes, i), keep, set, px[i]);
                });
    } else {
        // Other depths follow the 8-plane rule on the code's low 8 bits; below 7 planes the control bits
        // are always 0.
        hamLoop(width, 1u << (planes < 8 ? planes : 8), Ham8Table, Ham8Rule, palette, paletteCount, pixels,
                [codes, planes](uint32_t w, const uint32_t *keep, const uint32_t *set, uint8_t *const *px) {
                    uint32_t colour = 0;
                    for (uint32_t i = 0; i < w; ++i)
                        colour = hamStep(colour, hamCode(codes, planes, i), keep, set, px[i]);
                });
    }
}

// ---------------------------------------------------------------------------------------------
// ByteRun1 encoder

namespace {

// The encoder decides its operations from a map of equal neighbours: bit j (byte j / 8, bit j % 8) set when
// src[base + j] == src[base + j + 1]. The map is made ahead for a stretch of the span, 16 pairs to a
// compare; operations then end at its edges, where one pair differs from the one before, and those are
// walked in order with bit scans rather than found by a walk over the bytes from each operation.
constexpr size_t PairSpan = 4352;                 // pairs a map holds
constexpr size_t PairMapBytes = PairSpan / 8 + 8; // with room for a whole 8-byte read at its last pair
constexpr size_t OperationReach = 128;            // an operation at i looks at the pairs i .. i + 127 at most
constexpr unsigned WindowBits = 57;               // pairs a window read holds

// 16 pair bits from position g; pairs reaching beyond src[n - 1] are clear.
inline uint32_t pairBits16(const uint8_t *src, size_t n, size_t g) {
    uint32_t bits = 0;
    for (size_t j = 0; j < 16 && g + j + 1 < n; ++j)
        bits |= uint32_t(src[g + j] == src[g + j + 1]) << j;
    return bits;
}

uint32_t PlainBytes::pairs16(const uint8_t *src, size_t n, size_t g) {
    return pairBits16(src, n, g);
}

// Stores 8 bytes of map bits, bit j of word in byte j / 8.
inline void storeMapWord(uint8_t *at, uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &word, 8);
    } else {
        for (int b = 0; b < 8; ++b)
            at[b] = uint8_t(word >> (8 * b));
    }
}

// Maps the pairs base .. base + count (count at most PairSpan); the bytes behind them are cleared.
template <class Bytes>
[[gnu::noinline]] void makePairMap(const uint8_t *src, size_t n, size_t base, uint8_t *map, size_t count) {
    const size_t groups = (count + 15) / 16;
    size_t k = Bytes::pairGroups(src, n, base, map, groups);
    for (; k < groups; ++k) {
        const uint32_t bits = Bytes::pairs16(src, n, base + 16 * k);
        map[2 * k] = uint8_t(bits);
        map[2 * k + 1] = uint8_t(bits >> 8);
    }
    std::memset(map + 2 * groups, 0, 8);
}

// The pair bits from position p of the map: bits 0 .. WindowBits - 1 are those of p .. p + WindowBits - 1.
inline uint64_t pairWindow(const uint8_t *map, size_t p) {
    const uint8_t *at = map + (p >> 3);
    uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, at, 8);
    } else {
        word = 0;
        for (int b = 7; b >= 0; --b)
            word = (word << 8) | at[b];
    }
    return word >> (p & 7);
}

// The edges of map word w: bit j set when the pair at 64 w + j differs from the pair before it.
inline uint64_t edgeWord(const uint8_t *map, size_t w) {
    const uint64_t bits = pairWindow(map, 64 * w);
    const uint64_t before = w ? pairWindow(map, 64 * w - 64) >> 63 : bits & 1;
    return bits ^ ((bits << 1) | before);
}

// The first position in [p, stop) whose pair bit is set (Set) or clear (!Set), or stop; positions are
// relative to the map, stop at most the pairs mapped.
template <bool Set> inline size_t nextPair(const uint8_t *map, size_t p, size_t stop) {
    constexpr uint64_t Window = (uint64_t(1) << WindowBits) - 1;
    for (; p < stop; p += WindowBits) {
        const uint64_t word = Set ? pairWindow(map, p) : ~pairWindow(map, p);
        if (const uint64_t bits = word & Window) {
            p += size_t(std::countr_zero(bits));
            return p < stop ? p : stop;
        }
    }
    return stop;
}

struct Position {
    size_t in;  // next input byte
    size_t out; // next output byte
};

// One operation at i by the rules in full, next to the end of the span or beyond the window: writes it at
// out[o..] and returns where the next one starts. map holds the pairs from mapBase up to lim at least.
template <class Bytes>
[[gnu::noinline]] Position encodeOperation(const uint8_t *src, size_t n, const uint8_t *map, size_t mapBase,
                                           size_t i, uint8_t *out, size_t o, bool &trailingLiteral) {
    const size_t last = n - 1;
    const size_t lim = last - i > OperationReach ? i + OperationReach : last;
    size_t count;
    size_t next;
    if (src[i + 1] == src[i]) {
        // Run over src[i..r), r at most lim: r - 1 is the first position from i + 1 whose pair is unequal;
        // the final byte is decided below.
        const size_t r = nextPair<false>(map, i + 1 - mapBase, lim - 1 - mapBase) + mapBase + 1;
        count = r - i;
        next = i + count;
        if (next == last) {
            if (src[n - 2] == src[n - 1] && count < 128)
                ++count;
            else
                trailingLiteral = true;
        }
        out[o] = uint8_t(1 - int(count));
        out[o + 1] = src[i];
        o += 2;
    } else {
        // Literal up to and including m, the first byte of the next equal pair below lim; else up to
        // last - 1.
        const size_t m = nextPair<true>(map, i + 1 - mapBase, lim - mapBase) + mapBase;
        count = m < last ? m - i + 1 : last - i;
        if (count > 128)
            count = 128;
        next = i + count;
        if (next == last) {
            if (count < 128)
                ++count;
            else
                trailingLiteral = true;
        } else {
            // Give back the pair's first byte (or the 128th byte of a cut literal).
            --count;
            --next;
        }
        out[o++] = uint8_t(count - 1);
        Bytes::copy(out + o, src + i, count);
        o += count;
    }
    return {next, o};
}

} // namespace

namespace {

template <class Bytes> size_t encodeByteRun1With(const uint8_t *src, size_t n, uint8_t *out) {
    if (n == 0)
        return 0;
    if (n == 1) { // a lone byte is a one-byte literal
        out[0] = 0;
        out[1] = src[0];
        return 2;
    }
    const size_t last = n - 1;
    bool trailingLiteral = false;
    size_t o = 0;
    size_t i = 0;
    uint8_t map[PairMapBytes];
    while (i < last) {
        // The map covers the reach of every operation that starts before mapStop: pairs up to i + 127, or
        // all that are left.
        const size_t mapBase = i;
        const size_t mapEnd = last - i > PairSpan ? i + PairSpan : last;
        makePairMap<Bytes>(src, n, mapBase, map, mapEnd - mapBase);
        const size_t mapStop = mapEnd == last ? last : mapEnd - OperationReach + 1;
        // Positions from here on are relative to mapBase.
        const uint8_t *from = src + mapBase;
        const size_t mapped = mapEnd - mapBase;
        const size_t stop = mapStop - mapBase;
        const size_t end = last - mapBase;
        size_t p = i - mapBase;
        uint8_t *to = out + o;
        while (p < stop) {
            // Most operations end at the next edge, where a pair differs from the one before it, short of
            // 128 bytes and of the last two: a run ends with the first byte of the first unequal pair, a
            // literal just before the first equal pair (whose first byte starts the next run). Walking the
            // edges in order finds them without a scan from each operation's start.
            bool run = (pairWindow(map, p) & 1) != 0;
            size_t w = p >> 6;
            uint64_t edges = edgeWord(map, w) & (~uint64_t(1) << (p & 63)); // those behind p
            while (p < stop) {
                size_t x; // the next edge, or the end of the map when none is left in it
                if (edges) {
                    x = 64 * w + size_t(std::countr_zero(edges));
                } else if (64 * (w + 1) < mapped) {
                    ++w;
                    edges = edgeWord(map, w) & ~uint64_t(p == 64 * w);
                    continue;
                } else {
                    x = mapped;
                }
                const size_t t = x - p;
                if (t < OperationReach && x + 1 < end) {
                    edges &= edges - 1;
                    if (run) { // src[p..x]
                        to[0] = uint8_t(-int(t));
                        to[1] = from[p];
                        to += 2;
                        p = x + 1;
                        // Another run starts right here when the pair at p is equal; its edge is the next.
                        run = (pairWindow(map, p) & 1) != 0;
                        if (run && (p & 63) != 0)
                            edges &= edges - 1;
                    } else { // src[p..x)
                        to[0] = uint8_t(t - 1);
                        Bytes::copy(to + 1, from + p, t);
                        to += t + 1;
                        p = x;
                        run = true;
                    }
                } else if (t >= OperationReach && p + OperationReach < end) {
                    // Longer than one operation takes: a run of 128, or a literal of 127.
                    if (run) {
                        to[0] = uint8_t(1 - 128);
                        to[1] = from[p];
                        to += 2;
                        p += 128;
                        if (p == x && edges) { // the run's last byte starts a literal
                            edges &= edges - 1;
                            run = false;
                        }
                    } else {
                        to[0] = 126;
                        Bytes::copy(to + 1, from + p, 127);
                        to += 128;
                        p += 127;
                    }
                } else {
                    break;
                }
            }
            if (p >= stop)
                break;
            const Position next = encodeOperation<Bytes>(src, n, map, mapBase, mapBase + p, out,
                                                         size_t(to - out), trailingLiteral);
            p = next.in - mapBase;
            to = out + next.out;
        }
        i = mapBase + p;
        o = size_t(to - out);
    }
    if (trailingLiteral) {
        out[o++] = 0;
        out[o++] = src[n - 1];
    }
    return o;
}

} // namespace

size_t encodeByteRun1Span(const uint8_t *src, size_t n, uint8_t *out) {
    return selectKernels()->encodeByteRun1(src, n, out);
}
size_t encodeByteRun1Plain(const uint8_t *src, size_t n, uint8_t *out) {
    return encodeByteRun1With<PlainBytes>(src, n, out);
}

Status encodeByteRun1Row(int32_t file, const uint8_t *src, uint32_t n, uint32_t segment,
                         const PixelKernels *kernels) {
    if (n == 0)
        return StatusOk;
    if (!kernels)
        kernels = selectKernels();
    // Each plane row is its own string, so no run crosses into the next plane row.
    const uint64_t seg = (segment == 0 || segment > n) ? n : segment;
    const uint64_t rest = n % seg;
    const uint64_t bound = (n / seg) * byteRun1Bound(seg) + (rest ? byteRun1Bound(rest) : 0);
    if (bound > MaxTransfer)
        return StatusNoBufferMemory;
    auto *work = static_cast<uint8_t *>(ILBM_ALLOC(bound, 1));
    if (!work)
        return StatusNoBufferMemory;
    size_t length = 0;
    for (uint64_t offset = 0; offset < n; offset += seg) {
        const uint64_t part = n - offset < seg ? n - offset : seg;
        length += kernels->encodeByteRun1(src + offset, part, work + length);
    }
    const Status status = writeExact(file, work, int32_t(length));
    ILBM_FREE(work);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Multi-page tools

int32_t locatePage(int32_t file, int32_t page, int32_t *start, int32_t *end) {
    if (seekFile(file, 12, KernelSeekSet) != 12)
        return StatusSeekFailed;
    const int32_t target = page == 0 ? 1 : page;
    int32_t count = 0;
    int64_t at = 12;    // the member header read next
    int64_t behind = 0; // first byte behind the last page counted
    if (end)
        *end = 0;
    for (;;) {
        uint8_t header[12];
        const int32_t got = kernelRead(file, header, 12);
        if (got < 0)
            return StatusReadFailed;
        if (got == 0)
            break;
        if (got < 12) {
            // Only the end of the file may cut a header short: anywhere else the read failed, and the
            // pages behind it would go uncounted.
            const int64_t length = seekFile(file, 0, KernelSeekEnd);
            if (length < 0)
                return StatusSeekFailed;
            if (at + got != length)
                return StatusReadFailed;
            break;
        }
        const uint32_t id = readBe32(header);
        const uint64_t even = (uint64_t(readBe32(header + 4)) + 1) & ~uint64_t(1);
        // The form type is already read; a skip that did not land would read member data as headers.
        const int64_t next = at + 8 + int64_t(even);
        if (seekFile(file, int64_t(even) - 4, KernelSeekCur) != next)
            return StatusSeekFailed;
        if (id == IdForm && readBe32(header + 8) == IdIlbm) {
            if (start)
                *start = int32_t(uint32_t(uint64_t(at)));
            behind = next;
            if (++count == target)
                break;
        }
        at = next;
    }
    // A page that ends beyond the reach of 32-bit offsets reports the largest end there is, so that
    // callers comparing it with the file length see it runs past the end.
    if (count > 0 && end)
        *end = behind < 1 || behind > MaxFileOffset ? int32_t(MaxFileOffset) : int32_t(behind - 1);
    return count;
}

Status copyForward(int32_t file, int64_t from, int64_t to, int64_t end, uint8_t *scratch, bool &wrote) {
    Status status = StatusOk;
    while (from < end) {
        const int32_t k = int32_t(end - from < MoveBlock ? end - from : MoveBlock);
        if ((status = seekTo(file, from)) != StatusOk || (status = readExact(file, scratch, k)) != StatusOk ||
            (status = seekTo(file, to)) != StatusOk)
            return status;
        wrote = true;
        if ((status = writeExact(file, scratch, k)) != StatusOk)
            return status;
        from += k;
        to += k;
    }
    return StatusOk;
}

namespace {

// Copies [from, length) down to to, front first, and cuts the file at the end of the moved bytes.
// wrote is set once a write of moved bytes has been tried: before that the file is as it was.
Status closeGap(int32_t file, int64_t from, int64_t to, int64_t length, uint8_t *scratch, bool &wrote) {
    if (const Status status = copyForward(file, from, to, length, scratch, wrote); status != StatusOk)
        return status;
    // A cut that fails leaves the length as it was; from beyond the end moves nothing and cuts at to.
    return truncateAt(file, to + (from < length ? length - from : 0));
}

} // namespace

Status moveRegion(int32_t file, int32_t from, int32_t to, bool *intact) {
    if (intact)
        *intact = true;
    if (from == to)
        return StatusOk;
    uint8_t scratch[MoveBlock] = {};
    const int64_t length = seekFile(file, 0, KernelSeekEnd);
    if (length < 0)
        return StatusSeekFailed;
    Status status = StatusOk;
    if (from > to) {
        bool wrote = false;
        status = closeGap(file, from, to, length, scratch, wrote);
        if (status != StatusOk && intact)
            *intact = !wrote;
        return status;
    }
    // Opening a gap: grow the file by gap bytes, then copy from the back so no byte is overwritten before
    // it is copied. Growing moves nothing: a failure there only leaves bytes behind the old end.
    const int64_t gap = int64_t(to) - from;
    for (int64_t left = gap; left > 0;) {
        const int32_t k = int32_t(left < MoveBlock ? left : MoveBlock);
        if ((status = writeExact(file, scratch, k)) != StatusOk) {
            (void)truncateAt(file, length);
            return status;
        }
        left -= k;
    }
    // Bytes from frontier to the old end stand gap bytes higher; those below it are untouched.
    int64_t frontier = length;
    int64_t at = 0;
    int32_t k = 0;
    bool blockWritten = false;
    while (frontier > from) {
        k = int32_t(frontier - from < MoveBlock ? frontier - from : MoveBlock);
        at = frontier - k;
        if ((status = seekTo(file, at)) != StatusOk || (status = readExact(file, scratch, k)) != StatusOk ||
            (status = seekTo(file, at + gap)) != StatusOk)
            break;
        if ((status = writeExact(file, scratch, k)) != StatusOk) {
            blockWritten = true;
            break;
        }
        frontier = at;
    }
    if (status == StatusOk)
        return StatusOk;
    // Undo: a gap shorter than the block makes the failed write reach into the block's own source, which
    // is put back from memory first; then the bytes above the frontier come back down.
    bool undone = !blockWritten || (seekTo(file, at) == StatusOk && writeExact(file, scratch, k) == StatusOk);
    bool wrote = false;
    undone = undone && closeGap(file, frontier + gap, frontier, length + gap, scratch, wrote) == StatusOk;
    if (intact)
        *intact = undone;
    return status;
}

Status writeSizeField(int32_t file, const uint8_t field[4]) {
    if (const Status status = seekTo(file, 4); status != StatusOk)
        return status;
    return writeExact(file, field, 4);
}

Status patchContainerSize(int32_t file) {
    const int64_t length = seekFile(file, 0, KernelSeekEnd);
    if (length < 0)
        return StatusSeekFailed;
    int64_t size = length - 8;
    if (size & 1) { // an odd length gets its zero pad byte
        const uint8_t pad = 0;
        if (const Status status = writeExact(file, &pad, 1); status != StatusOk)
            return status;
        ++size;
    }
    uint8_t field[4];
    writeBe32(field, uint32_t(uint64_t(size)));
    return writeSizeField(file, field);
}

} // namespace ilbm

// ---------------------------------------------------------------------------------------------
// x86 kernels
#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

namespace ilbm {

namespace {

// SSE2 byte moves and pair map for ByteRun1.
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
        copySmall(dst, src, count);
    }
    static void fill(uint8_t *dst, uint8_t value, size_t count) {
        if (count >= 16) {
            const __m128i splat = _mm_set1_epi8(char(value));
            for (size_t k = 0; k + 16 < count; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), splat);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + count - 16), splat);
            return;
        }
        fillSmall(dst, value, count);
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
            storeMapWord(map + 2 * k, word);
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
        return pairBits16(src, n, g);
    }
};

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

// Fills buffer[1 ..] with the codes of chunk first (n codes), one a byte.
template <bool Ham8>
ILBM_SSSE3 inline void hamChunkCodes(const uint8_t *codes, uint32_t width, uint32_t first, uint32_t n,
                                     uint8_t *buffer) {
    if constexpr (Ham8)
        std::memcpy(buffer + 1, codes + first, n);
    else
        unpackHam6Codes(codes, (6 * size_t(width) + 7) / 8, first, n, buffer + 1);
}

// The 6- or 8-plane rule over a row of width (> 0) pixels written to out[0 .. 3 width).
template <bool Ham8>
ILBM_SSSE3 void hamVectorSsse3(const uint8_t *codes, uint32_t width, const uint8_t *palette,
                               uint32_t paletteCount, uint8_t *out) {
    constexpr uint32_t Groups = Ham8 ? 4 : 1;
    const HamColours<Ham8> colours = makeHamColours<Ham8>(palette, paletteCount);
    __m128i table[3][Groups];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t g = 0; g < Groups; ++g)
            table[k][g] = _mm_load_si128(reinterpret_cast<const __m128i *>(colours.colour[k][g]));
    __m128i interleave[3][3];
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 3; ++k)
            interleave[v][k] =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(HamInterleaveMasks.mask[v][k]));

    alignas(16) uint8_t buffer[HamChunk + 32] = {};
    __m128i previous[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (uint32_t first = 0; first < width; first += HamChunk) {
        const uint32_t n = width - first < HamChunk ? width - first : HamChunk;
        hamChunkCodes<Ham8>(codes, width, first, n, buffer);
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

// As unpackHam6Codes, 32 codes at a time where the 24 bytes they come from and 8 more lie within the row.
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

// Fills buffer[1 ..] with the codes of chunk first (n codes), one a byte (room for n rounded up to 32).
template <bool Ham8>
ILBM_AVX2 inline void hamChunkCodesAvx2(const uint8_t *codes, uint32_t width, uint32_t first, uint32_t n,
                                        uint8_t *buffer) {
    if constexpr (Ham8)
        std::memcpy(buffer + 1, codes + first, n);
    else
        unpackHam6CodesAvx2(codes, (6 * size_t(width) + 7) / 8, first, n, buffer + 1);
}

// As hamVectorSsse3, two blocks at a time in the two halves of 256-bit vectors. Each half is worked out with
// lane 0 black, as if the block before ended black; then each lane takes from the block before's last pixel
// the bits that came from lane 0 (all bits where no code in the half up to it set the component, the low
// bits where no palette code did), first for the first half and then, with its last pixel, for the second.
template <bool Ham8>
ILBM_AVX2 void hamVectorAvx2(const uint8_t *codes, uint32_t width, const uint8_t *palette,
                             uint32_t paletteCount, uint8_t *out) {
    constexpr uint32_t Groups = Ham8 ? 4 : 1;
    const HamColours<Ham8> colours = makeHamColours<Ham8>(palette, paletteCount);
    __m128i table[3][Groups];
    __m256i wideTable[3][Groups];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t g = 0; g < Groups; ++g) {
            table[k][g] = _mm_load_si128(reinterpret_cast<const __m128i *>(colours.colour[k][g]));
            wideTable[k][g] = _mm256_broadcastsi128_si256(table[k][g]);
        }
    __m128i interleave[3][3];
    __m256i wideInterleave[3][3];
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 3; ++k) {
            interleave[v][k] =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(HamInterleaveMasks.mask[v][k]));
            wideInterleave[v][k] = _mm256_broadcastsi128_si256(interleave[v][k]);
        }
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
        hamChunkCodesAvx2<Ham8>(codes, width, first, n, buffer);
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

} // namespace

Status decodeByteRun1X86(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return decodeByteRun1With<Sse2Bytes>(in, n, out, length, consumed);
}
size_t encodeByteRun1X86(const uint8_t *src, size_t n, uint8_t *out) {
    return encodeByteRun1With<Sse2Bytes>(src, n, out);
}

void hamRowSsse3(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                 uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed) {
    if (!packed)
        hamRowPlain(codes, width, planes, palette, paletteCount, pixels, packed);
    else if (planes == 6)
        hamVectorSsse3<false>(codes, width, palette, paletteCount, packed);
    else
        hamVectorSsse3<true>(codes, width, palette, paletteCount, packed);
}
void hamRowAvx2(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed) {
    if (!packed)
        hamRowPlain(codes, width, planes, palette, paletteCount, pixels, packed);
    else if (planes == 6)
        hamVectorAvx2<false>(codes, width, palette, paletteCount, packed);
    else
        hamVectorAvx2<true>(codes, width, palette, paletteCount, packed);
}

namespace {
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
