// SPDX-License-Identifier: MIT
// Codec tools: ByteRun1 rows and spans both ways, and Hold-And-Modify rows.
#include <cstring>

#include "byterun1.h"
#include "ilbm_internal.h"

namespace ilbm {

namespace {

constexpr uint64_t MaxTransfer = 0x7FFFFFFF; // kernelRead and kernelWrite take a signed 32-bit count

} // namespace

// ---------------------------------------------------------------------------------------------
// ByteRun1

Status decodeByteRun1Span(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return selectKernels()->decodeByteRun1(in, n, out, length, consumed);
}
Status decodeByteRun1Plain(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    return byterun1::decodeByteRun1With<byterun1::PlainBytes>(in, n, out, length, consumed);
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

size_t encodeByteRun1Span(const uint8_t *src, size_t n, uint8_t *out) {
    return selectKernels()->encodeByteRun1(src, n, out);
}
size_t encodeByteRun1Plain(const uint8_t *src, size_t n, uint8_t *out) {
    return byterun1::encodeByteRun1With<byterun1::PlainBytes>(src, n, out);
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

} // namespace ilbm
