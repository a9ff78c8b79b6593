// SPDX-License-Identifier: MIT
// Hold-And-Modify encoding: a beam search over each row's decoder states, its fast twin, and the greedy
// encoder as its one-state twin.
#include "ham_encode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ilbm_internal.h"

namespace family {

namespace {

// Decoder states kept a pixel, and pixels between two commits of the best path (the back links of one
// stretch, two bytes a state, live on the stack). Measured on two photographs of the corpus (bench/ham),
// HAM6 and HAM8: 4 states gain 0.24 to 0.28 dB over 1 (greedy) at under twice the time; 8 add 0.03 to
// 0.13 dB at twice again.
constexpr uint32_t MaxStates = 8;
constexpr uint32_t DefaultStates = 4;
constexpr uint32_t Stretch = 256;

// A colour as the decoder holds it: red in bits 0-7, green 8-15, blue 16-23.
using Word = uint32_t;

int component(Word w, int shift) {
    return int(w >> shift) & 0xFF;
}

int distance(Word w, const uint8_t *want) {
    const int dr = component(w, 0) - want[0], dg = component(w, 8) - want[1], db = component(w, 16) - want[2];
    return dr * dr + dg * dg + db * db;
}

// The component a modify code makes from the old one: value in the high bits, the old low bits kept.
int modified(int old, int value, int valueBits) {
    const int low = (1 << (8 - valueBits)) - 1;
    return (value << (8 - valueBits)) | (old & low);
}

// The value whose modified component lies nearest want (the lower on a tie).
int nearestValue(int old, int want, int valueBits) {
    const int top = (1 << valueBits) - 1;
    const int value = want >> (8 - valueBits);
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

// The decoder's step: control 0 sets a base colour, 1, 2, 3 modify blue, red, green.
Word step(Word colour, uint32_t code, const uint8_t *base, int valueBits) {
    const uint32_t value = code & ((1u << valueBits) - 1);
    const int shift[4] = {0, 16, 0, 8};
    const uint32_t control = code >> valueBits;
    if (control == 0) {
        const uint8_t *c = base + 3 * value;
        return Word(c[0]) | Word(c[1]) << 8 | Word(c[2]) << 16;
    }
    const int s = shift[control];
    const Word m = Word(modified(component(colour, s), int(value), valueBits));
    return (colour & ~(Word(0xFF) << s)) | m << s;
}

// nearestValue in closed form: the value v whose v << lowBits | old's low bits lies nearest want.
int nearestValueFast(int old, int want, int valueBits) {
    const int lowBits = 8 - valueBits;
    const int v = (want - (old & ((1 << lowBits) - 1)) + (1 << (lowBits - 1)) - 1) >> lowBits;
    const int top = (1 << valueBits) - 1;
    return v < 0 ? 0 : v > top ? top : v;
}

// A candidate's order: its path's squared error since the last commit (at most 3 * 255 * 255 * Stretch) in
// the high bits, and below them its rank in the greedy encoder's order of trial (base colours by index,
// then each state's modifies of blue, red, green), so that ties go as they go there.
using Key = uint64_t;
constexpr int RankBits = 16;
Key key(uint32_t cost, uint32_t rank) {
    return Key(cost) << RankBits | rank;
}
uint32_t costOf(Key k) {
    return uint32_t(k >> RankBits);
}

struct State {
    Word colour;
    Key key;
    uint8_t link; // the state of the previous pixel it came from
    uint8_t code; // the code that made it
};

// The kept states, lowest key first, one per colour; a candidate whose key is above the last of a full
// set, or above that of the state of its colour, is dropped.
struct Beam {
    State s[MaxStates];
    uint32_t n = 0, limit = 1;

    // The key a candidate must be below to be kept.
    Key bound() const { return n == limit ? s[n - 1].key : ~Key(0); }

    void offer(Word colour, Key k, uint8_t link, uint8_t code) {
        if (k >= bound())
            return;
        uint32_t at = n;
        for (uint32_t i = 0; i < n; ++i)
            if (s[i].colour == colour) {
                if (s[i].key <= k)
                    return;
                at = i;
                break;
            }
        if (at == n && n < limit)
            ++n;
        else if (at == n)
            at = n - 1; // the full set's last state gives way
        while (at > 0 && s[at - 1].key > k) {
            s[at] = s[at - 1];
            --at;
        }
        s[at] = {colour, k, link, code};
    }
};

} // namespace

void hamEncodeRowBeamPlain(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                           uint8_t *codes, uint32_t states) {
    const int valueBits = planes == 8 ? 6 : 4;
    const uint32_t colours = 1u << valueBits;
    uint8_t links[Stretch][MaxStates];
    uint8_t stepCodes[Stretch][MaxStates];
    Word baseWords[64];
    int baseR[64], baseG[64], baseB[64];
    for (uint32_t i = 0; i < colours; ++i) {
        baseR[i] = base[3 * i], baseG[i] = base[3 * i + 1], baseB[i] = base[3 * i + 2];
        baseWords[i] = Word(base[3 * i]) | Word(base[3 * i + 1]) << 8 | Word(base[3 * i + 2]) << 16;
    }
    Beam beams[2];
    Beam *beam = &beams[0], *next = &beams[1];
    beam->limit = next->limit = states < 1 ? 1 : states > MaxStates ? MaxStates : states;
    beam->n = 1;
    beam->s[0] = {0, 0, 0, 0}; // each row starts from black
    for (uint32_t start = 0; start < width; start += Stretch) {
        const uint32_t end = width - start < Stretch ? width : start + Stretch;
        for (uint32_t x = start; x < end; ++x) {
            const uint8_t *want = rgb + 3 * std::size_t(x);
            next->n = 0;
            // A row's first pixel sets a base colour: readers that start a row from colour 0 rather than
            // black then agree.
            for (uint32_t k = 0; k < (x == 0 ? 0 : beam->n); ++k) {
                const Word from = beam->s[k].colour;
                const uint32_t cost = costOf(beam->s[k].key);
                const uint32_t rank = colours + 3 * k;
                // Controls 1, 2, 3 modify blue, red, green; the other two components' error is fixed.
                const int dr = component(from, 0) - want[0], dg = component(from, 8) - want[1],
                          db = component(from, 16) - want[2];
                const int vb = nearestValueFast(component(from, 16), want[2], valueBits);
                const int mb = modified(component(from, 16), vb, valueBits) - want[2];
                next->offer((from & 0x00FFFFu) | Word(mb + want[2]) << 16,
                            key(cost + uint32_t(dr * dr + dg * dg + mb * mb), rank), uint8_t(k),
                            uint8_t(1 << valueBits | vb));
                const int vr = nearestValueFast(component(from, 0), want[0], valueBits);
                const int mr = modified(component(from, 0), vr, valueBits) - want[0];
                next->offer((from & 0xFFFF00u) | Word(mr + want[0]),
                            key(cost + uint32_t(mr * mr + dg * dg + db * db), rank + 1), uint8_t(k),
                            uint8_t(2 << valueBits | vr));
                const int vg = nearestValueFast(component(from, 8), want[1], valueBits);
                const int mg = modified(component(from, 8), vg, valueBits) - want[1];
                next->offer((from & 0xFF00FFu) | Word(mg + want[1]) << 8,
                            key(cost + uint32_t(dr * dr + mg * mg + db * db), rank + 2), uint8_t(k),
                            uint8_t(3 << valueBits | vg));
            }
            // A base colour costs the same after any state: only the cheapest (the first) can lead to it.
            // Their errors in one loop over the components; only those under the bound are offered.
            uint32_t error[64];
            for (uint32_t i = 0; i < colours; ++i) {
                const int r = baseR[i] - want[0], g = baseG[i] - want[1], b = baseB[i] - want[2];
                error[i] = uint32_t(r * r + g * g + b * b);
            }
            // Every state's cost is at least the cheapest's, so the bound's cost is too; the bound only
            // falls.
            const uint32_t cheapest = costOf(beam->s[0].key);
            const uint32_t room =
                uint32_t(std::min<uint64_t>(next->bound() >> RankBits, 0xFFFFFFFFu)) - cheapest;
            // Which pass, a byte each in one loop, then read eight at a time: few do.
            uint8_t pass[64];
            for (uint32_t i = 0; i < colours; ++i)
                pass[i] = error[i] <= room;
            for (uint32_t group = 0; group < colours; group += 8) {
                uint64_t any;
                std::memcpy(&any, pass + group, 8);
                if (any == 0)
                    continue;
                for (uint32_t i = group; i < group + 8; ++i)
                    if (pass[i])
                        next->offer(baseWords[i], key(cheapest + error[i], i), 0, uint8_t(i));
            }
            for (uint32_t k = 0; k < next->n; ++k) {
                links[x - start][k] = next->s[k].link;
                stepCodes[x - start][k] = next->s[k].code;
            }
            Beam *t = beam;
            beam = next;
            next = t;
        }
        // Commit the cheapest path of the stretch and go on from its state alone.
        uint32_t k = 0;
        for (uint32_t x = end; x-- > start;) {
            codes[x] = stepCodes[x - start][k];
            k = links[x - start][k];
        }
        beam->s[0].key = 0;
        beam->n = 1;
    }
}

namespace {

// The fast twin's beam: the same order and choices as Beam, its fields apart.
struct FastBeam {
    Key key[MaxStates] = {};
    alignas(16) Word colour[MaxStates] = {};
    uint16_t step[MaxStates] = {}; // the state it came from in the high byte, the code in the low
    uint32_t n = 0, limit = 1;
    Key bound = ~Key(0);

    void offer(Word c, Key k, uint16_t st) {
        if (k >= bound)
            return;
        uint32_t at = n;
        for (uint32_t i = 0; i < n; ++i)
            if (colour[i] == c) {
                if (key[i] <= k)
                    return;
                at = i;
                break;
            }
        if (at == n) {
            if (n < limit)
                ++n;
            else
                at = n - 1;
        }
        while (at > 0 && key[at - 1] > k) {
            key[at] = key[at - 1];
            colour[at] = colour[at - 1];
            step[at] = step[at - 1];
            --at;
        }
        key[at] = k;
        colour[at] = c;
        step[at] = st;
        if (n == limit)
            bound = key[n - 1];
    }
    void clear() {
        n = 0;
        bound = ~Key(0);
    }
};

// The lower of two keys first.
void exchange(Key &a, Key &b) {
    const Key low = a < b ? a : b, high = a < b ? b : a;
    a = low, b = high;
}

// The three modifies of each state: the cost each leaves (the state's own cost added), the colour it makes
// and the value it writes; blue, red, green, in that order.
struct Modifies {
    alignas(16) uint32_t cost[3][MaxStates];
    alignas(16) uint32_t least[MaxStates]; // the lowest of the three
    alignas(16) Word colour[3][MaxStates];
    alignas(16) int16_t value[3][MaxStates];
};

#if defined(__SSE2__)
__m128i minimum(__m128i a, __m128i b) {
    const __m128i over = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(over, b), _mm_andnot_si128(over, a));
}

// Four states at a time, each component in a 16-bit lane: red and green of four states in one register,
// blue in another.
void modifies(const Word *colour, const uint32_t *cost, uint32_t n, const uint8_t *want, int valueBits,
              Modifies &out) {
    const int lowBits = 8 - valueBits;
    const __m128i zero = _mm_setzero_si128(), byte = _mm_set1_epi32(0xFF);
    const __m128i lowMask = _mm_set1_epi16(int16_t((1 << lowBits) - 1));
    const __m128i top = _mm_set1_epi16(int16_t((1 << valueBits) - 1));
    const __m128i round = _mm_set1_epi16(int16_t((1 << (lowBits - 1)) - 1));
    const __m128i w1 = _mm_set_epi16(want[1], want[1], want[1], want[1], want[0], want[0], want[0], want[0]);
    const __m128i w2 = _mm_set_epi16(0, 0, 0, 0, want[2], want[2], want[2], want[2]);
    for (uint32_t k = 0; k < n; k += 4) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(colour + k));
        const __m128i v1 = _mm_packs_epi32(_mm_and_si128(c, byte), _mm_and_si128(_mm_srli_epi32(c, 8), byte));
        const __m128i v2 = _mm_packs_epi32(_mm_srli_epi32(c, 16), zero);
        __m128i values[2], made[2], d2[2], m2[2];
        const __m128i v[2] = {v1, v2}, w[2] = {w1, w2};
        for (int i = 0; i < 2; ++i) {
            const __m128i low = _mm_and_si128(v[i], lowMask);
            __m128i value = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(w[i], low), round), lowBits);
            value = _mm_min_epi16(_mm_max_epi16(value, zero), top);
            values[i] = value;
            made[i] = _mm_or_si128(_mm_slli_epi16(value, lowBits), low);
            const __m128i d = _mm_sub_epi16(v[i], w[i]), m = _mm_sub_epi16(made[i], w[i]);
            d2[i] = _mm_mullo_epi16(d, d); // at most 255 * 255: exact as unsigned 16 bits
            m2[i] = _mm_mullo_epi16(m, m);
        }
        const __m128i dr = _mm_unpacklo_epi16(d2[0], zero), dg = _mm_unpackhi_epi16(d2[0], zero),
                      db = _mm_unpacklo_epi16(d2[1], zero);
        const __m128i mr = _mm_unpacklo_epi16(m2[0], zero), mg = _mm_unpackhi_epi16(m2[0], zero),
                      mb = _mm_unpacklo_epi16(m2[1], zero);
        const __m128i all = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cost + k)),
                                          _mm_add_epi32(_mm_add_epi32(dr, dg), db));
        const __m128i cb = _mm_add_epi32(_mm_sub_epi32(all, db), mb),
                      cr = _mm_add_epi32(_mm_sub_epi32(all, dr), mr),
                      cg = _mm_add_epi32(_mm_sub_epi32(all, dg), mg);
        _mm_store_si128(reinterpret_cast<__m128i *>(out.cost[0] + k), cb);
        _mm_store_si128(reinterpret_cast<__m128i *>(out.cost[1] + k), cr);
        _mm_store_si128(reinterpret_cast<__m128i *>(out.cost[2] + k), cg);
        // Costs stay below 2^31, so the signed compare orders them.
        const __m128i br = minimum(cb, cr);
        _mm_store_si128(reinterpret_cast<__m128i *>(out.least + k), minimum(br, cg));
        const __m128i nb = _mm_unpacklo_epi16(made[1], zero), nr = _mm_unpacklo_epi16(made[0], zero),
                      ng = _mm_unpackhi_epi16(made[0], zero);
        _mm_store_si128(reinterpret_cast<__m128i *>(out.colour[0] + k),
                        _mm_or_si128(_mm_and_si128(c, _mm_set1_epi32(0x00FFFF)), _mm_slli_epi32(nb, 16)));
        _mm_store_si128(reinterpret_cast<__m128i *>(out.colour[1] + k),
                        _mm_or_si128(_mm_and_si128(c, _mm_set1_epi32(0xFFFF00)), nr));
        _mm_store_si128(reinterpret_cast<__m128i *>(out.colour[2] + k),
                        _mm_or_si128(_mm_and_si128(c, _mm_set1_epi32(0xFF00FF)), _mm_slli_epi32(ng, 8)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out.value[0] + k), values[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out.value[1] + k), values[0]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out.value[2] + k),
                         _mm_unpackhi_epi64(values[0], values[0]));
    }
}
#else
void modifies(const Word *colour, const uint32_t *cost, uint32_t n, const uint8_t *want, int valueBits,
              Modifies &out) {
    const int shifts[3] = {16, 0, 8}, wants[3] = {want[2], want[0], want[1]};
    for (uint32_t k = 0; k < n; ++k) {
        const Word from = colour[k];
        const int dr = component(from, 0) - want[0], dg = component(from, 8) - want[1],
                  db = component(from, 16) - want[2];
        const uint32_t all = cost[k] + uint32_t(dr * dr + dg * dg + db * db);
        const int d[3] = {db, dr, dg};
        for (int j = 0; j < 3; ++j) {
            const int old = component(from, shifts[j]);
            const int v = nearestValueFast(old, wants[j], valueBits);
            const int m = modified(old, v, valueBits) - wants[j];
            out.cost[j][k] = all - uint32_t(d[j] * d[j]) + uint32_t(m * m);
            out.least[k] = j == 0 ? out.cost[j][k] : std::min(out.least[k], out.cost[j][k]);
            out.colour[j][k] = (from & ~(Word(0xFF) << shifts[j])) | Word(m + wants[j]) << shifts[j];
            out.value[j][k] = int16_t(v);
        }
    }
}
#endif

// The base colours as 16-bit pairs: red and green, blue and 0.
struct BaseTable {
    alignas(16) int16_t rg[128];
    alignas(16) int16_t b0[128];
    Word words[64];
    uint32_t colours;
};

#if defined(__SSE2__)
// error[i] for every base colour, and a bit for each whose error is at most room.
uint64_t baseErrors(const BaseTable &t, const uint8_t *want, uint32_t room, uint32_t *error) {
    const __m128i wrg = _mm_set1_epi32(int(want[0]) | int(want[1]) << 16);
    const __m128i wb0 = _mm_set1_epi32(int(want[2]));
    const __m128i limit = _mm_set1_epi32(int(std::min<uint32_t>(room, 1u << 20)));
    uint64_t fail = 0;
    // Sixteen at a time, their compares packed to a byte each for one mask.
    for (uint32_t i = 0; i < t.colours; i += 16) {
        __m128i over[4];
        for (uint32_t q = 0; q < 4; ++q) {
            const uint32_t at = i + 4 * q;
            const __m128i drg =
                _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(t.rg + 2 * at)), wrg);
            const __m128i db0 =
                _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(t.b0 + 2 * at)), wb0);
            const __m128i e = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db0, db0));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(error + at), e);
            over[q] = _mm_cmpgt_epi32(e, limit);
        }
        const __m128i bytes =
            _mm_packs_epi16(_mm_packs_epi32(over[0], over[1]), _mm_packs_epi32(over[2], over[3]));
        fail |= uint64_t(uint32_t(_mm_movemask_epi8(bytes))) << i;
    }
    return ~fail & (t.colours == 64 ? ~uint64_t(0) : (uint64_t(1) << t.colours) - 1);
}
#else
uint64_t baseErrors(const BaseTable &t, const uint8_t *want, uint32_t room, uint32_t *error) {
    uint64_t pass = 0;
    for (uint32_t i = 0; i < t.colours; ++i) {
        const int r = t.rg[2 * i] - want[0], g = t.rg[2 * i + 1] - want[1], b = t.b0[2 * i] - want[2];
        error[i] = uint32_t(r * r + g * g + b * b);
        pass |= uint64_t(error[i] <= room) << i;
    }
    return pass;
}
#endif

} // namespace

// The plain search with less work a pixel: the modifies of four states at once, a state skipped when none
// of its modifies can pass the bound, the first state's modifies placed without a search, the base colours'
// errors sixteen at a time. On the corpus photographs (bench/family, bench/ham) 1.3 to 1.7 times as fast.
void hamEncodeRowBeamFast(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                          uint8_t *codes, uint32_t states) {
    const int valueBits = planes == 8 ? 6 : 4;
    const uint32_t colours = 1u << valueBits;
    uint16_t steps[Stretch][MaxStates];
    BaseTable table;
    table.colours = colours;
    for (uint32_t i = 0; i < colours; ++i) {
        table.rg[2 * i] = base[3 * i], table.rg[2 * i + 1] = base[3 * i + 1];
        table.b0[2 * i] = base[3 * i + 2], table.b0[2 * i + 1] = 0;
        table.words[i] = Word(base[3 * i]) | Word(base[3 * i + 1]) << 8 | Word(base[3 * i + 2]) << 16;
    }
    FastBeam beams[2];
    FastBeam *beam = &beams[0], *next = &beams[1];
    Modifies mods;
    alignas(16) uint32_t costs[MaxStates] = {};
    beam->limit = next->limit = states < 1 ? 1 : states > MaxStates ? MaxStates : states;
    beam->n = 1;
    beam->key[0] = 0, beam->colour[0] = 0, beam->step[0] = 0;
    for (uint32_t start = 0; start < width; start += Stretch) {
        const uint32_t end = width - start < Stretch ? width : start + Stretch;
        for (uint32_t x = start; x < end; ++x) {
            const uint8_t *want = rgb + 3 * std::size_t(x);
            next->clear();
            for (uint32_t k = 0; k < (x == 0 ? 0 : beam->n); ++k)
                costs[k] = costOf(beam->key[k]);
            if (x != 0)
                modifies(beam->colour, costs, beam->n, want, valueBits, mods);
            // Into the empty beam, the first state's modifies in order of key: their colours differ once
            // those that keep a component as an earlier one does are left out (as below).
            uint32_t first = 0;
            if (x != 0 && beam->limit >= 3) {
                const Word from = beam->colour[0];
                const bool blue = mods.colour[0][0] == from, red = mods.colour[1][0] == from;
                Key keys[3] = {
                    key(mods.cost[0][0], colours), blue && red ? ~Key(0) : key(mods.cost[1][0], colours + 1),
                    mods.colour[2][0] == from && (blue || red) ? ~Key(0) : key(mods.cost[2][0], colours + 2)};
                exchange(keys[0], keys[1]);
                exchange(keys[1], keys[2]);
                exchange(keys[0], keys[1]);
                uint32_t n = 0;
                for (; n < 3 && keys[n] != ~Key(0); ++n) {
                    const uint32_t j = uint32_t(keys[n] & 3);
                    next->key[n] = keys[n];
                    next->colour[n] = mods.colour[j][0];
                    next->step[n] = uint16_t((j + 1) << valueBits | mods.value[j][0]);
                }
                next->n = n;
                next->bound = n == next->limit ? keys[n - 1] : ~Key(0);
                first = 1;
            }
            for (uint32_t k = first; k < (x == 0 ? 0 : beam->n); ++k) {
                const Word from = beam->colour[k];
                const uint32_t rank = colours + 3 * k;
                // No modify of this state below the bound: none of a later state either when its own cost
                // is not below it.
                if (key(mods.least[k], rank) >= next->bound) {
                    if (key(costs[k], rank) >= next->bound)
                        break;
                    continue;
                }
                // A modify that keeps its component makes the state's colour again: only the first such
                // (the lowest rank at the same cost) is offered.
                next->offer(mods.colour[0][k], key(mods.cost[0][k], rank),
                            uint16_t(k << 8 | 1 << valueBits | mods.value[0][k]));
                bool kept = mods.colour[0][k] == from;
                if (!(kept && mods.colour[1][k] == from))
                    next->offer(mods.colour[1][k], key(mods.cost[1][k], rank + 1),
                                uint16_t(k << 8 | 2 << valueBits | mods.value[1][k]));
                kept |= mods.colour[1][k] == from;
                if (!(kept && mods.colour[2][k] == from))
                    next->offer(mods.colour[2][k], key(mods.cost[2][k], rank + 2),
                                uint16_t(k << 8 | 3 << valueBits | mods.value[2][k]));
            }
            const uint32_t cheapest = costOf(beam->key[0]);
            const uint32_t room =
                uint32_t(std::min<uint64_t>(next->bound >> RankBits, 0xFFFFFFFFu)) - cheapest;
            uint32_t error[64];
            for (uint64_t pass = baseErrors(table, want, room, error); pass != 0; pass &= pass - 1) {
                const uint32_t i = uint32_t(__builtin_ctzll(pass));
                next->offer(table.words[i], key(cheapest + error[i], i), uint16_t(i));
            }
            std::memcpy(steps[x - start], next->step, sizeof next->step);
            FastBeam *t = beam;
            beam = next;
            next = t;
        }
        uint32_t k = 0;
        for (uint32_t x = end; x-- > start;) {
            codes[x] = uint8_t(steps[x - start][k]);
            k = steps[x - start][k] >> 8;
        }
        beam->key[0] = 0;
        beam->n = 1;
    }
}

namespace {
void encodeWith(const ilbm::PixelKernels *kernels, const uint8_t *rgb, uint32_t width, const uint8_t *base,
                uint32_t planes, uint8_t *codes, uint32_t states) {
    if (kernels == &ilbm::PlainKernels)
        hamEncodeRowBeamPlain(rgb, width, base, planes, codes, states);
    else
        hamEncodeRowBeamFast(rgb, width, base, planes, codes, states);
}
} // namespace

void hamEncodeRowBeam(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                      uint8_t *codes, uint32_t states) {
    encodeWith(ilbm::selectKernels(), rgb, width, base, planes, codes, states);
}

void hamEncodeRowGreedy(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                        uint8_t *codes) {
    const int valueBits = planes == 8 ? 6 : 4;
    const uint32_t colours = 1u << valueBits;
    const int shifts[3] = {16, 0, 8};
    Word colour = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t *want = rgb + 3 * std::size_t(x);
        uint32_t bestCode = 0;
        int bestError = 1 << 30;
        for (uint32_t i = 0; i < colours; ++i) {
            const uint8_t *c = base + 3 * i;
            const int e = distance(Word(c[0]) | Word(c[1]) << 8 | Word(c[2]) << 16, want);
            if (e < bestError)
                bestError = e, bestCode = i;
        }
        for (uint32_t control = 1; control <= (x == 0 ? 0u : 3u); ++control) {
            const int s = shifts[control - 1];
            const int v = nearestValue(component(colour, s), want[s == 0 ? 0 : s == 8 ? 1 : 2], valueBits);
            const uint32_t code = control << valueBits | uint32_t(v);
            if (const int e = distance(step(colour, code, base, valueBits), want); e < bestError)
                bestError = e, bestCode = code;
        }
        codes[x] = uint8_t(bestCode);
        colour = step(colour, bestCode, base, valueBits);
    }
}

void hamModelRow(const uint8_t *codes, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *rgb) {
    const int valueBits = planes == 8 ? 6 : 4;
    Word colour = 0;
    for (uint32_t x = 0; x < width; ++x) {
        colour = step(colour, codes[x], base, valueBits);
        rgb[3 * std::size_t(x)] = uint8_t(component(colour, 0));
        rgb[3 * std::size_t(x) + 1] = uint8_t(component(colour, 8));
        rgb[3 * std::size_t(x) + 2] = uint8_t(component(colour, 16));
    }
}

void hamEncodeRow(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *codes,
                  const ilbm::PixelKernels *kernels) {
    encodeWith(kernels ? kernels : ilbm::selectKernels(), rgb, width, base, planes, codes, DefaultStates);
}

} // namespace family
