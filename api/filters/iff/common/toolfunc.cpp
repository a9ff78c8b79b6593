// Codec tools (ByteRun1 decoding and encoding, Hold-And-Modify) and the in-place multi-page file tools.
#include <cstring>

#include "ilbm_internal.h"

namespace ilbm {

namespace {

constexpr uint64_t MaxTransfer = 0x7FFFFFFF; // kernelRead and kernelWrite take a signed 32-bit count
constexpr int32_t MoveBlock = 1024;          // the region mover's scratch block

// Reads exactly count bytes; a short or failed read is a failure.
Status readExact(int32_t file, void *buffer, int32_t count) {
    return kernelRead(file, buffer, count) == count ? StatusOk : StatusReadFailed;
}
Status writeExact(int32_t file, const void *buffer, int32_t count) {
    return kernelWrite(file, buffer, count) == count ? StatusOk : StatusWriteFailed;
}
Status seekTo(int32_t file, int64_t offset) {
    if (offset < 0)
        return StatusSeekFailed;
    return seekFile(file, offset, KernelSeekSet) == offset ? StatusOk : StatusSeekFailed;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ByteRun1 decoder

Status decodeByteRun1Span(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed) {
    size_t q = 0;
    size_t pos = 0;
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
            std::memcpy(out + pos, in + q + 1, count);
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
            std::memset(out + pos, in[q + 1], count);
            pos += count;
            q += 2;
        }
    }
    if (consumed)
        *consumed = q;
    return status;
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
    Status status = decodeByteRun1Span(block, n, out, size_t(length), &q);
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

template <class Fetch>
inline void hamLoop(uint32_t width, HamRule rule, const uint8_t *palette, uint32_t paletteCount,
                    uint8_t *const *pixels, Fetch fetch) {
    // The previous pixel starts black; it is kept in registers and equals what was last written.
    uint32_t r = 0, g = 0, b = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t code = fetch(i);
        const uint32_t value = code & rule.valueMask;
        switch ((code >> rule.controlShift) & 3) {
        case 0:
            if (value < paletteCount) {
                const uint8_t *entry = palette + 4 * size_t(value);
                b = entry[0];
                g = entry[1];
                r = entry[2];
            } else { // no colour beyond the palette: black
                r = g = b = 0;
            }
            break;
        case 1:
            b = (b & rule.keepMask) | (value << rule.valueShift);
            break;
        case 2:
            r = (r & rule.keepMask) | (value << rule.valueShift);
            break;
        default:
            g = (g & rule.keepMask) | (value << rule.valueShift);
            break;
        }
        uint8_t *px = pixels[i];
        px[0] = uint8_t(r);
        px[1] = uint8_t(g);
        px[2] = uint8_t(b);
    }
}

} // namespace

Status decodeHamRow(FilterImage *image, const uint8_t *codes, uint8_t *const *pixels) {
    const auto *state = static_cast<const IlbmReadState *>(image->formatState);
    const uint32_t planes = state->header.planes();
    const uint8_t *palette = state->palette;
    const uint32_t paletteCount = palette ? state->paletteCount : 0;
    const uint32_t width = image->width;
    if (planes == 6)
        hamLoop(width, Ham6Rule, palette, paletteCount, pixels,
                [codes](uint32_t i) { return hamCodeFixed<6>(codes, i); });
    else if (planes == 8)
        hamLoop(width, Ham8Rule, palette, paletteCount, pixels,
                [codes](uint32_t i) { return hamCodeFixed<8>(codes, i); });
    else
        hamLoop(width, Ham8Rule, palette, paletteCount, pixels,
                [codes, planes](uint32_t i) { return hamCode(codes, planes, i); });
    return StatusOk;
}

// ---------------------------------------------------------------------------------------------
// ByteRun1 encoder

size_t encodeByteRun1Span(const uint8_t *src, size_t n, uint8_t *out) {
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
    while (i < last) {
        size_t count;
        size_t next;
        if (src[i + 1] == src[i]) {
            // Run over src[i..r], r at most last - 1; the final byte is decided below.
            size_t r = i + 1;
            while (r < last && src[r] == src[i])
                ++r;
            count = r - i; // r is the first index not in the run, or last
            if (count > 128)
                count = 128;
            next = i + count;
            if (next == last) {
                if (src[n - 2] == src[n - 1] && count < 128)
                    ++count;
                else
                    trailingLiteral = true;
            }
            out[o++] = uint8_t(1 - int(count));
            out[o++] = src[i];
        } else {
            // Literal up to and including m, the first byte of the next equal pair below last; else up to
            // last - 1.
            size_t m = i + 1;
            while (m < last && src[m + 1] != src[m])
                ++m;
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
            std::memcpy(out + o, src + i, count);
            o += count;
        }
        i = next;
    }
    if (trailingLiteral) {
        out[o++] = 0;
        out[o++] = src[n - 1];
    }
    return o;
}

Status encodeByteRun1Row(int32_t file, const uint8_t *src, uint32_t n, uint32_t segment) {
    if (n == 0)
        return StatusOk;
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
        length += encodeByteRun1Span(src + offset, part, work + length);
    }
    const Status status = writeExact(file, work, int32_t(length));
    ILBM_FREE(work);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Multi-page tools

int32_t locatePage(int32_t file, int32_t page, int32_t *start, int32_t *end) {
    seekFile(file, 12, KernelSeekSet);
    const int32_t target = page == 0 ? 1 : page;
    int32_t count = 0;
    int64_t behind = 0; // first byte behind the last page counted
    if (end)
        *end = 0;
    for (;;) {
        uint8_t header[12];
        const int32_t got = kernelRead(file, header, 12);
        if (got < 0)
            return StatusReadFailed;
        if (got < 12) // end of file, or a header cut short by it
            break;
        const uint32_t id = readBe32(header);
        const uint64_t even = (uint64_t(readBe32(header + 4)) + 1) & ~uint64_t(1);
        const int64_t skip = int64_t(even) - 4; // the form type is already read
        if (id == IdForm && readBe32(header + 8) == IdIlbm) {
            const int64_t here = tellFile(file);
            if (start)
                *start = int32_t(uint32_t(uint64_t(here - 12)));
            behind = seekFile(file, skip, KernelSeekCur);
            if (++count == target)
                break;
        } else {
            seekFile(file, skip, KernelSeekCur);
        }
    }
    // A page that ends beyond the reach of 32-bit offsets reports the largest end there is, so that
    // callers comparing it with the file length see it runs past the end.
    if (count > 0 && end)
        *end = behind < 1 || behind > MaxFileOffset ? int32_t(MaxFileOffset) : int32_t(behind - 1);
    return count;
}

Status moveRegion(int32_t file, int32_t from, int32_t to) {
    if (from == to)
        return StatusOk;
    uint8_t scratch[MoveBlock] = {};
    const int64_t length = seekFile(file, 0, KernelSeekEnd);
    if (length < 0)
        return StatusSeekFailed;
    int64_t source = from;
    int64_t dest = to;
    Status status = StatusOk;
    if (from > to) {
        // Closing a gap: copy forward, then cut the file at the end of the moved data.
        while (source < length) {
            const int32_t k = int32_t(length - source < MoveBlock ? length - source : MoveBlock);
            if ((status = seekTo(file, source)) != StatusOk ||
                (status = readExact(file, scratch, k)) != StatusOk ||
                (status = seekTo(file, dest)) != StatusOk ||
                (status = writeExact(file, scratch, k)) != StatusOk)
                return status;
            source += k;
            dest += k;
        }
        if ((status = seekTo(file, dest)) != StatusOk)
            return status;
        return kernelWrite(file, scratch, 0) == 0 ? StatusOk : StatusWriteFailed;
    }
    // Opening a gap: append g bytes, then copy from the back so no byte is overwritten before it is copied.
    for (int64_t left = int64_t(to) - from; left > 0;) {
        const int32_t k = int32_t(left < MoveBlock ? left : MoveBlock);
        if ((status = writeExact(file, scratch, k)) != StatusOk)
            return status;
        left -= k;
    }
    const int64_t newLength = seekFile(file, 0, KernelSeekEnd);
    if (newLength < 0)
        return StatusSeekFailed;
    int64_t sourceEnd = length;
    int64_t destEnd = newLength;
    while (sourceEnd - source > 0) {
        const int32_t k = int32_t(sourceEnd - source < MoveBlock ? sourceEnd - source : MoveBlock);
        sourceEnd -= k;
        destEnd -= k;
        if ((status = seekTo(file, sourceEnd)) != StatusOk ||
            (status = readExact(file, scratch, k)) != StatusOk ||
            (status = seekTo(file, destEnd)) != StatusOk ||
            (status = writeExact(file, scratch, k)) != StatusOk)
            return status;
    }
    return StatusOk;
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
    if (const Status status = seekTo(file, 4); status != StatusOk)
        return status;
    return writeExact(file, field, 4);
}

} // namespace ilbm
