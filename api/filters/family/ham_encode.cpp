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

// Not in the header: the twins and the encoder's model of the decoder, for the tests and benchmarks. The
// beam search through the table selectKernels gives: the plain twin with the plain table, else the fast.
void hamEncodeRowGreedy(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                        uint8_t *codes);
void hamEncodeRowBeam(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                      uint8_t *codes, uint32_t states);
void hamEncodeRowBeamPlain(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                           uint8_t *codes, uint32_t states);
void hamEncodeRowBeamFast(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                          uint8_t *codes, uint32_t states);
void hamModelRow(const uint8_t *codes, uint32_t width, const uint8_t *base, uint32_t planes, uint8_t *rgb);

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
    Key key[MaxStates];
    Word colour[MaxStates];
    uint8_t link[MaxStates], code[MaxStates];
    uint32_t n = 0, limit = 1;
    Key bound = ~Key(0);

    void offer(Word c, Key k, uint8_t l, uint8_t cd) {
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
            link[at] = link[at - 1];
            code[at] = code[at - 1];
            --at;
        }
        key[at] = k;
        colour[at] = c;
        link[at] = l;
        code[at] = cd;
        if (n == limit)
            bound = key[n - 1];
    }
    void clear() {
        n = 0;
        bound = ~Key(0);
    }
};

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
    uint64_t pass = 0;
    for (uint32_t i = 0; i < t.colours; i += 4) {
        const __m128i drg =
            _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(t.rg + 2 * i)), wrg);
        const __m128i db0 =
            _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(t.b0 + 2 * i)), wb0);
        const __m128i e = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db0, db0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(error + i), e);
        const uint32_t fail = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(e, limit))));
        pass |= uint64_t(~fail & 15u) << i;
    }
    return pass;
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

void hamEncodeRowBeamFast(const uint8_t *rgb, uint32_t width, const uint8_t *base, uint32_t planes,
                          uint8_t *codes, uint32_t states) {
    const int valueBits = planes == 8 ? 6 : 4;
    const uint32_t colours = 1u << valueBits;
    uint8_t links[Stretch][MaxStates];
    uint8_t stepCodes[Stretch][MaxStates];
    BaseTable table;
    table.colours = colours;
    for (uint32_t i = 0; i < colours; ++i) {
        table.rg[2 * i] = base[3 * i], table.rg[2 * i + 1] = base[3 * i + 1];
        table.b0[2 * i] = base[3 * i + 2], table.b0[2 * i + 1] = 0;
        table.words[i] = Word(base[3 * i]) | Word(base[3 * i + 1]) << 8 | Word(base[3 * i + 2]) << 16;
    }
    FastBeam beams[2];
    FastBeam *beam = &beams[0], *next = &beams[1];
    beam->limit = next->limit = states < 1 ? 1 : states > MaxStates ? MaxStates : states;
    beam->n = 1;
    beam->key[0] = 0, beam->colour[0] = 0, beam->link[0] = 0, beam->code[0] = 0;
    for (uint32_t start = 0; start < width; start += Stretch) {
        const uint32_t end = width - start < Stretch ? width : start + Stretch;
        for (uint32_t x = start; x < end; ++x) {
            const uint8_t *want = rgb + 3 * std::size_t(x);
            next->clear();
            for (uint32_t k = 0; k < (x == 0 ? 0 : beam->n); ++k) {
                const Word from = beam->colour[k];
                const uint32_t cost = costOf(beam->key[k]);
                const uint32_t rank = colours + 3 * k;
                const int dr = component(from, 0) - want[0], dg = component(from, 8) - want[1],
                          db = component(from, 16) - want[2];
                // No modify leaves more than the two components it keeps; later states cost more.
                const uint32_t keep =
                    uint32_t(dr * dr + dg * dg + db * db - std::max({dr * dr, dg * dg, db * db}));
                if (key(cost + keep, rank) >= next->bound) {
                    if (key(cost, rank) >= next->bound)
                        break;
                    continue;
                }
                // A modify that keeps its component makes the state's colour again: only the first such
                // (the lowest rank at the same cost) is offered.
                const int vb = nearestValueFast(component(from, 16), want[2], valueBits);
                const int mb = modified(component(from, 16), vb, valueBits) - want[2];
                bool kept = mb == db;
                next->offer((from & 0x00FFFFu) | Word(mb + want[2]) << 16,
                            key(cost + uint32_t(dr * dr + dg * dg + mb * mb), rank), uint8_t(k),
                            uint8_t(1 << valueBits | vb));
                const int vr = nearestValueFast(component(from, 0), want[0], valueBits);
                const int mr = modified(component(from, 0), vr, valueBits) - want[0];
                if (!(kept && mr == dr))
                    next->offer((from & 0xFFFF00u) | Word(mr + want[0]),
                                key(cost + uint32_t(mr * mr + dg * dg + db * db), rank + 1), uint8_t(k),
                                uint8_t(2 << valueBits | vr));
                kept |= mr == dr;
                const int vg = nearestValueFast(component(from, 8), want[1], valueBits);
                const int mg = modified(component(from, 8), vg, valueBits) - want[1];
                if (!(kept && mg == dg))
                    next->offer((from & 0xFF00FFu) | Word(mg + want[1]) << 8,
                                key(cost + uint32_t(dr * dr + mg * mg + db * db), rank + 2), uint8_t(k),
                                uint8_t(3 << valueBits | vg));
            }
            const uint32_t cheapest = costOf(beam->key[0]);
            const uint32_t room =
                uint32_t(std::min<uint64_t>(next->bound >> RankBits, 0xFFFFFFFFu)) - cheapest;
            uint32_t error[64];
            for (uint64_t pass = baseErrors(table, want, room, error); pass != 0; pass &= pass - 1) {
                const uint32_t i = uint32_t(__builtin_ctzll(pass));
                next->offer(table.words[i], key(cheapest + error[i], i), 0, uint8_t(i));
            }
            for (uint32_t k = 0; k < next->n; ++k) {
                links[x - start][k] = next->link[k];
                stepCodes[x - start][k] = next->code[k];
            }
            FastBeam *t = beam;
            beam = next;
            next = t;
        }
        uint32_t k = 0;
        for (uint32_t x = end; x-- > start;) {
            codes[x] = stepCodes[x - start][k];
            k = links[x - start][k];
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
