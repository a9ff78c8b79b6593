// SPDX-License-Identifier: MIT
// ByteRun1 both ways, one template for the plain table and the x86 one: Bytes gives the byte moves (copy,
// fill) and the encoder's map of equal neighbours.
#ifndef ILBM_BYTERUN1_H
#define ILBM_BYTERUN1_H

#include <bit>
#include <cstring>

#include "ilbm_internal.h"

namespace ilbm::byterun1 {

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

// ---- Byte moves of exact length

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
    static uint32_t pairs16(const uint8_t *src, size_t n, size_t g) { return pairBits16(src, n, g); }
};

// ---- Decoder

template <class Bytes>
inline Status decodeByteRun1With(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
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

// ---- Encoder

// Maps the pairs base .. base + count (count at most PairSpan); the bytes behind them are cleared.
template <class Bytes>
[[gnu::noinline]] inline void makePairMap(const uint8_t *src, size_t n, size_t base, uint8_t *map,
                                          size_t count) {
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
    return load64<std::endian::little>(map + (p >> 3)) >> (p & 7);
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
[[gnu::noinline]] inline Position encodeOperation(const uint8_t *src, size_t n, const uint8_t *map,
                                                  size_t mapBase, size_t i, uint8_t *out, size_t o,
                                                  bool &trailingLiteral) {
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

template <class Bytes> inline size_t encodeByteRun1With(const uint8_t *src, size_t n, uint8_t *out) {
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

} // namespace ilbm::byterun1

#endif
