// ILBM writer: the write handler, the FORM/BMHD/CMAP/BODY framing and the planar row encoding.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "ilbm_internal.h"

namespace ilbm {
namespace {

#define ILBM_TRY(expr)                                                                                       \
    do {                                                                                                     \
        const Status status_ = (expr);                                                                       \
        if (status_ != StatusOk)                                                                             \
            return status_;                                                                                  \
    } while (0)

Status writeId(int32_t file, uint32_t id) {
    uint8_t bytes[4];
    writeBe32(bytes, id);
    return writeExact(file, bytes, 4);
}

Status seekTo(int32_t file, int64_t offset, int32_t origin) {
    return seekFile(file, offset, origin) < 0 ? StatusSeekFailed : StatusOk;
}

// Seeks and hands back the new position, which must fit the signed 32-bit offsets of the write state.
Status seekOffset(int32_t file, int64_t offset, int32_t origin, int32_t *position) {
    const int64_t reached = seekFile(file, offset, origin);
    if (reached < 0)
        return StatusSeekFailed;
    if (reached > MaxFileOffset)
        return StatusOutOfRange;
    *position = int32_t(reached);
    return StatusOk;
}

bool compressedFormat(int32_t format) {
    return format == FormatIlbm || format == FormatIlbmCat;
}

IlbmWriteState *writeState(const FilterImage *image) {
    return static_cast<IlbmWriteState *>(image->formatState);
}
// A state set up outside initWrite (a test's) has no table: the best one.
const PixelKernels *writeKernels(const FilterImage *image) {
    const PixelKernels *kernels = writeState(image)->kernels;
    return kernels ? kernels : selectKernels();
}

Status initWrite(FilterImage *image, const SaveRequest *request) {
    const BitmapDesc *bitmap = request->bitmap;
    image->width = uint16_t(uint32_t(bitmap->width));
    image->height = uint16_t(uint32_t(bitmap->height));
    image->format = request->format;
    image->flags = (request->bitsPerPixel == 24 ? uint32_t(SaveFlagDeep) : 0u) | request->flags;
    image->bitsPerPixel = uint32_t(request->bitsPerPixel);
    image->planeRowBytes = planeRowBytesFor(image->width);
    // No mask plane is ever written.
    image->bodyRowBytes = image->planeRowBytes * image->bitsPerPixel;
    writeState(image)->kernels = selectKernels();
    return StatusOk;
}

Status writeHeader(int32_t file, FilterImage *image) {
    IlbmWriteState *state = writeState(image);
    ILBM_TRY(seekOffset(file, 0, KernelSeekCur, &state->formStart));
    ILBM_TRY(seekTo(file, state->formStart, KernelSeekSet));
    ILBM_TRY(writeId(file, IdForm));
    // The form size is patched once the body is complete.
    ILBM_TRY(seekTo(file, 4, KernelSeekCur));
    ILBM_TRY(writeId(file, IdIlbm));

    uint8_t chunkHeader[8];
    writeBe32(chunkHeader, IdBmhd);
    writeBe32(chunkHeader + 4, 20);
    ILBM_TRY(writeExact(file, chunkHeader, int32_t(sizeof chunkHeader)));

    uint32_t xAspect = image->width;
    uint32_t yAspect = image->height;
    reduceAspect(&xAspect, &yAspect);
    uint8_t bmhd[20] = {};
    writeBe16(bmhd + 0, image->width);
    writeBe16(bmhd + 2, image->height);
    // x and y origin, masking, pad and transparent colour stay 0.
    bmhd[8] = uint8_t(image->bitsPerPixel);
    bmhd[10] = compressedFormat(image->format) ? 1 : 0;
    bmhd[14] = uint8_t(xAspect);
    bmhd[15] = uint8_t(yAspect);
    writeBe16(bmhd + 16, image->width);
    writeBe16(bmhd + 18, image->height);
    return writeExact(file, bmhd, int32_t(sizeof bmhd));
}

// CMAP holds 2^bits entries of red, green, blue; the host's entries are blue, green, red, unused.
Status writePalette(int32_t file, const FilterImage *image, const HostPalette *palette) {
    // Deep pictures carry no palette; without a host palette the reader's default colours apply.
    if (image->bitsPerPixel > 8 || !palette)
        return StatusOk;
    const uint32_t count = 1u << image->bitsPerPixel;
    const uint32_t size = (3 * count + 1) & ~1u;
    uint8_t chunkBytes[8 + 3 * ILBM_BITMAP_PALETTE_ENTRIES];
    writeBe32(chunkBytes, IdCmap);
    writeBe32(chunkBytes + 4, size);
    uint8_t *out = chunkBytes + 8;
    for (uint32_t i = 0; i < count; ++i, out += 3) {
        out[0] = palette->entries[i][2];
        out[1] = palette->entries[i][1];
        out[2] = palette->entries[i][0];
    }
    if (size > 3 * count)
        *out = 0;
    return writeExact(file, chunkBytes, int32_t(8 + size));
}

Status beginBody(int32_t file, FilterImage *image) {
    ILBM_TRY(writeId(file, IdBody));
    // The size field is patched by endBody; the data starts after it.
    return seekOffset(file, 4, KernelSeekCur, &writeState(image)->bodyStart);
}

// Pads body and form to even lengths and patches both sizes; the sizes count their pad byte.
Status endBody(int32_t file, FilterImage *image) {
    const IlbmWriteState *state = writeState(image);
    const int64_t end = tellFile(file);
    if (end < 0)
        return StatusSeekFailed;
    const int64_t bodyData = end - state->bodyStart;
    const int64_t bodyPad = bodyData & 1;
    const int64_t formData = end + bodyPad - state->formStart - 8;
    const int64_t formPad = formData & 1;
    if (bodyData < 0 || formData < 0 || end + bodyPad + formPad > MaxFileOffset)
        return StatusOutOfRange;

    const uint8_t zero = 0;
    if (bodyPad)
        ILBM_TRY(writeExact(file, &zero, 1));
    if (formPad)
        ILBM_TRY(writeExact(file, &zero, 1));

    uint8_t size[4];
    ILBM_TRY(seekTo(file, int64_t(state->bodyStart) - 4, KernelSeekSet));
    writeBe32(size, uint32_t(bodyData + bodyPad));
    ILBM_TRY(writeExact(file, size, 4));
    ILBM_TRY(seekTo(file, int64_t(state->formStart) + 4, KernelSeekSet));
    writeBe32(size, uint32_t(formData + formPad));
    return writeExact(file, size, 4);
}

// ---- Planar scatter ----
// Pixel x of a row lands at bit 7 - (x mod 8) of byte x / 8 of every plane row; bit k of its value
// goes to plane k. Groups of 8 pixels therefore fill exactly one byte of each plane.

// Byte k of Spread8[v] is bit k of v.
constexpr std::array<uint64_t, 256> Spread8 = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t k = 0; k < 8; ++k)
            t[v] |= uint64_t((v >> k) & 1) << (8 * k);
    return t;
}();

// Byte k of Spread2[v] holds bit k of the four 2-bit pixels of v, the left pixel in bit 3.
constexpr std::array<uint16_t, 256> Spread2 = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t m = 0; m < 4; ++m)
            for (uint32_t k = 0; k < 2; ++k)
                t[v] = uint16_t(t[v] | ((((v >> (6 - 2 * m)) >> k) & 1) << (8 * k + 3 - m)));
    return t;
}();

// Byte k of Spread4[v] holds bit k of the two 4-bit pixels of v, the left pixel in bit 1.
constexpr std::array<uint32_t, 256> Spread4 = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t k = 0; k < 4; ++k)
                t[v] |= (((v >> (4 - 4 * m)) >> k) & 1) << (8 * k + 1 - m);
    return t;
}();

// 8x8 bit-matrix transpose. In: byte 7 - r (most significant first) is row r, bit 7 - c is column c.
// Out: byte k holds bit k of every input row, row 0 in bit 7: for 8 pixels, the byte of plane k.
inline uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

inline void storeLe64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Stores byte k of planeBytes as byte g of plane first + k, for k below count.
inline void storeGroup(uint8_t *work, uint32_t planeRowBytes, uint32_t first, uint32_t count, uint32_t group,
                       uint64_t planeBytes) {
    for (uint32_t k = 0; k < count; ++k)
        work[size_t(first + k) * planeRowBytes + group] = uint8_t(planeBytes >> (8 * k));
}

// Exchanges the high elements of a with the low elements of b; mask selects the low elements.
inline void exchange(uint64_t &a, uint64_t &b, int shift, uint64_t mask) {
    const uint64_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// 8x8 byte-matrix transpose: afterwards byte m of t[k] is what byte k of t[m] was.
inline void transposeBytes(uint64_t (&t)[8]) {
    for (int i = 0; i < 8; i += 2)
        exchange(t[i], t[i + 1], 8, 0x00FF00FF00FF00FFull);
    for (int i : {0, 1, 4, 5})
        exchange(t[i], t[i + 2], 16, 0x0000FFFF0000FFFFull);
    for (int i = 0; i < 4; ++i)
        exchange(t[i], t[i + 4], 32, 0x00000000FFFFFFFFull);
}

// Fills byte g of planes first to first + count - 1 for every g from g up to groups, where byte k of
// groupAt(g) is the byte of plane first + k. Blocks of 8 groups are turned around so each plane takes one
// 8-byte store.
template <typename GroupAt>
inline void scatterGroups(uint8_t *work, uint32_t planeRowBytes, uint32_t first, uint32_t count, uint32_t g,
                          uint32_t groups, GroupAt groupAt) {
    for (; g + 8 <= groups; g += 8) {
        uint64_t t[8];
        for (uint32_t m = 0; m < 8; ++m)
            t[m] = groupAt(g + m);
        transposeBytes(t);
        for (uint32_t k = 0; k < count; ++k)
            storeLe64(work + size_t(first + k) * planeRowBytes + g, t[k]);
    }
    for (; g < groups; ++g)
        storeGroup(work, planeRowBytes, first, count, g, groupAt(g));
}

// Bit by bit for pixels [xBegin, xEnd): pixel bits past the source's totalBits are not there to copy.
void scatterBits(const uint8_t *src, uint64_t totalBits, uint32_t bits, uint32_t planeRowBytes, uint8_t *work,
                 uint64_t xBegin, uint64_t xEnd) {
    for (uint64_t x = xBegin; x < xEnd; ++x) {
        const uint8_t mask = uint8_t(0x80u >> (x & 7));
        const size_t byte = size_t(x >> 3);
        const uint64_t first = x * bits;
        const uint64_t last = std::min<uint64_t>(first + bits, totalBits);
        // The first bit of a pixel is its most significant and goes to the highest plane.
        for (uint64_t s = first; s < last; ++s)
            if ((src[s >> 3] >> (7 - (s & 7))) & 1)
                work[size_t(bits - 1 - (s - first)) * planeRowBytes + byte] |= mask;
    }
}

// Vector is the table's block step: the groups of 8 pixels it scattered, from group 0.
template <class Vector>
void scatterPlanesWith(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                       uint32_t planeRowBytes, uint8_t *work) {
    const uint32_t bits = bitsPerPixel;
    if (bits == 0 || planeRowBytes == 0)
        return;
    if (rowBytes == 0) {
        std::memset(work, 0, size_t(bits) * planeRowBytes);
        return;
    }

    // The scatter stops when the plane rows are full or the source runs out, even mid-pixel.
    const uint64_t totalBits = uint64_t(rowBytes) * 8;
    const uint64_t positions = uint64_t(planeRowBytes) * 8;
    const uint64_t whole = std::min(positions, totalBits / bits);
    const uint64_t touched = std::min(positions, (totalBits + bits - 1) / bits);
    // Groups of 8 whole pixels take bits bytes of the source each and fill one byte of every plane.
    const uint32_t groups = uint32_t(whole / 8);
    const uint8_t *const src = pixelRow;
    uint32_t done = groups;
    const uint32_t fast = Vector::run(src, bits, planeRowBytes, work, groups);

    switch (bits) {
    case 1:
        std::memcpy(work, src, groups);
        break;
    case 2: {
        uint8_t *__restrict plane0 = work;
        uint8_t *__restrict plane1 = work + planeRowBytes;
        for (uint32_t g = fast; g < groups; ++g) {
            const uint32_t acc = uint32_t(Spread2[src[2 * g]] << 4) | Spread2[src[2 * g + 1]];
            plane0[g] = uint8_t(acc);
            plane1[g] = uint8_t(acc >> 8);
        }
        break;
    }
    case 4: {
        uint8_t *__restrict plane0 = work;
        uint8_t *__restrict plane1 = work + planeRowBytes;
        uint8_t *__restrict plane2 = work + 2 * size_t(planeRowBytes);
        uint8_t *__restrict plane3 = work + 3 * size_t(planeRowBytes);
        for (uint32_t g = fast; g < groups; ++g) {
            const uint32_t w = readBe32(src + 4 * size_t(g));
            const uint32_t acc = (Spread4[w >> 24] << 6) | (Spread4[(w >> 16) & 0xFF] << 4) |
                                 (Spread4[(w >> 8) & 0xFF] << 2) | Spread4[w & 0xFF];
            plane0[g] = uint8_t(acc);
            plane1[g] = uint8_t(acc >> 8);
            plane2[g] = uint8_t(acc >> 16);
            plane3[g] = uint8_t(acc >> 24);
        }
        break;
    }
    case 8:
        scatterGroups(work, planeRowBytes, 0, 8, fast, groups,
                      [src](uint32_t g) { return transpose8(loadBe64(src + 8 * size_t(g))); });
        break;
    case 24:
        // Byte c of a pixel holds its bits 23 - 8c down to 16 - 8c: planes 16 - 8c to 23 - 8c.
        for (uint32_t c = 0; c < 3; ++c) {
            scatterGroups(work, planeRowBytes, 16 - 8 * c, 8, fast, groups, [src, c](uint32_t g) {
                const uint8_t *s = src + 24 * size_t(g) + c;
                uint64_t lane = 0;
                for (uint32_t x = 0; x < 8; ++x)
                    lane = (lane << 8) | s[3 * x];
                return transpose8(lane);
            });
        }
        break;
    case 3:
    case 5:
    case 6:
    case 7:
        scatterGroups(work, planeRowBytes, 0, bits, 0, groups, [src, bits](uint32_t g) {
            const uint8_t *s = src + size_t(g) * bits;
            uint64_t packed = 0;
            for (uint32_t m = 0; m < bits; ++m)
                packed = (packed << 8) | s[m];
            uint64_t acc = 0;
            for (uint32_t x = 0; x < 8; ++x)
                acc |= Spread8[(packed >> (bits * (7 - x))) & ((1u << bits) - 1)] << (7 - x);
            return acc;
        });
        break;
    default:
        done = 0;
        break;
    }
    // Every plane byte below done is written whole; the rest is cleared for the bits that remain.
    if (done < planeRowBytes)
        for (uint32_t p = 0; p < bits; ++p)
            std::memset(work + size_t(p) * planeRowBytes + done, 0, planeRowBytes - done);
    scatterBits(pixelRow, totalBits, bits, planeRowBytes, work, uint64_t(done) * 8, touched);
}

} // namespace

void reduceAspect(uint32_t *p, uint32_t *q) {
    // A height of 0 leaves the pair alone; otherwise both are divided by their greatest common divisor.
    if (*q == 0 || *p == 1 || *q == 1)
        return;
    uint32_t a = *p;
    uint32_t b = *q;
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    *p /= a;
    *q /= a;
}

void scatterPlanes(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel, uint32_t planeRowBytes,
                   uint8_t *work) {
    selectKernels()->scatter(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

namespace {
struct NoVectorScatter {
    static uint32_t run(const uint8_t *, uint32_t, uint32_t, uint8_t *, uint32_t) { return 0; }
};
} // namespace

void scatterPlanesPlain(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                        uint32_t planeRowBytes, uint8_t *work) {
    scatterPlanesWith<NoVectorScatter>(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

Status encodeIlbmRow(int32_t file, FilterImage *image, const uint8_t *pixelRow, uint8_t *work) {
    const uint32_t bits = image->bitsPerPixel;
    const uint32_t planeRowBytes = image->planeRowBytes;
    const uint32_t storedBytes = image->bodyRowBytes;

    // The plane-row table: one pointer a plane into the work buffer. Without it the row fails with the
    // work buffer cleared; otherwise the scatter writes every byte of it.
    auto **planes = static_cast<uint8_t **>(ILBM_ALLOC(bits, sizeof(uint8_t *)));
    if (!planes) {
        if (storedBytes)
            std::memset(work, 0, storedBytes);
        return StatusNoBufferMemory;
    }
    for (uint32_t p = 0; p < bits; ++p)
        planes[p] = work + size_t(p) * planeRowBytes;

    writeKernels(image)->scatter(pixelRow, image->rowBytes, bits, planeRowBytes, work);

    Status status = StatusOk;
    if (storedBytes == 0) {
        // A row of width 0 stores nothing; a write of 0 bytes would truncate the file here.
    } else if (compressedFormat(image->format)) {
        status = encodeByteRun1Row(file, work, storedBytes, planeRowBytes, writeKernels(image));
        // The next row, and the sizes, must still fit the signed 32-bit offsets.
        int32_t end = 0;
        if (status == StatusOk)
            status = seekOffset(file, 0, KernelSeekCur, &end);
    } else {
        status = writeExact(file, work, int32_t(storedBytes));
    }
    ILBM_FREE(planes);
    return status;
}

Status IlbmWriteHandler(int32_t message, int32_t file, void *argument) {
    switch (message) {
    case MsgWriteStateSize:
        *static_cast<int32_t *>(argument) = int32_t(sizeof(IlbmWriteState));
        return StatusOk;
    case MsgInitWrite: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return initWrite(args->image, static_cast<const SaveRequest *>(args->data));
    }
    case MsgWriteHeader:
        return writeHeader(file, static_cast<FilterImage *>(argument));
    case MsgWritePalette: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return writePalette(file, args->image, static_cast<const HostPalette *>(args->data));
    }
    case MsgBeginBody:
        return beginBody(file, static_cast<HandlerArgs *>(argument)->image);
    case MsgWriteRow: {
        auto *args = static_cast<HandlerArgs *>(argument);
        const auto *rows = static_cast<const RowBuffers *>(args->data);
        return encodeIlbmRow(file, args->image, rows->pixelRow, rows->storedRow);
    }
    case MsgEndBody:
        return endBody(file, static_cast<HandlerArgs *>(argument)->image);
    default:
        return DefaultHandler(message, file, argument);
    }
}

} // namespace ilbm

// ---------------------------------------------------------------------------------------------
// x86 kernels
#if defined(__x86_64__)
#include <emmintrin.h>

namespace ilbm {

namespace {

// ---- SSE2 scatter of 128 pixels at a time ----
// The pixels of a block go through two steps. A byte transpose first puts byte j of every group of 8
// pixels into register j (register j, byte g: pixel 8g + j). Three bit exchanges between registers then
// turn the 8 x 8 bit matrix of each group around, so that register 7 - k holds the 16 bytes of plane k.
// No register array is indexed by a variable, so that the registers stay in registers.

using Seq8 = std::make_index_sequence<8>;

inline __m128i loadBytes(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void storeBytes(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// One round of byte interleaves over the eight registers, r[i] with r[i + 4]. With the address of a
// byte written as register (3 bits) then position (4 bits), a round rotates that address left by one.
template <size_t... I> inline void interleaveRound(__m128i (&r)[8], std::index_sequence<I...>) {
    const __m128i n[8] = {
        ((I & 1) ? _mm_unpackhi_epi8(r[I / 2], r[I / 2 + 4]) : _mm_unpacklo_epi8(r[I / 2], r[I / 2 + 4]))...};
    ((r[I] = n[I]), ...);
}

// Exchanges bit q of every byte of a, where bit S of q is clear, with bit q + S of the same byte of b.
template <int S> inline void exchangeBits(__m128i &a, __m128i &b) {
    const __m128i low = _mm_set1_epi8(S == 4 ? 0x0F : S == 2 ? 0x33 : 0x55);
    const __m128i t = _mm_and_si128(_mm_xor_si128(a, _mm_srli_epi16(b, S)), low);
    a = _mm_xor_si128(a, t);
    b = _mm_xor_si128(b, _mm_slli_epi16(t, S));
}

// In: bit b of byte g of r[j] is bit b of pixel 8g + j. Out: bit 7 - j of byte g of r[7 - k] is bit k of
// pixel 8g + j, that is r[7 - k] is plane k.
inline void transposeBits(__m128i (&r)[8]) {
    exchangeBits<4>(r[0], r[4]);
    exchangeBits<4>(r[1], r[5]);
    exchangeBits<4>(r[2], r[6]);
    exchangeBits<4>(r[3], r[7]);
    exchangeBits<2>(r[0], r[2]);
    exchangeBits<2>(r[1], r[3]);
    exchangeBits<2>(r[4], r[6]);
    exchangeBits<2>(r[5], r[7]);
    exchangeBits<1>(r[0], r[1]);
    exchangeBits<1>(r[2], r[3]);
    exchangeBits<1>(r[4], r[5]);
    exchangeBits<1>(r[6], r[7]);
}

// Stores plane first + k, k below Count, from r[7 - k] at its row's byte offset.
template <size_t Count, size_t... K>
inline void storePlanes(const __m128i (&r)[8], uint8_t *plane, uint32_t planeRowBytes,
                        std::index_sequence<K...>) {
    ((K < Count ? storeBytes(plane + K * size_t(planeRowBytes), r[7 - K]) : void()), ...);
}

// Pixels 16i to 16i + 15 of the block, one a byte, in r[i]: transposes them and stores the first Count
// planes, from plane.
template <size_t Count> inline void scatterBlock(__m128i (&r)[8], uint8_t *plane, uint32_t planeRowBytes) {
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    interleaveRound(r, Seq8());
    transposeBits(r);
    storePlanes<Count>(r, plane, planeRowBytes, Seq8());
}

// 128 pixels of 3 bytes at src are 16 groups of 24 bytes: byte e of group g is byte e % 3 of pixel
// 8g + e / 3. A 16 x 24 byte transpose gives cols[e / 8][e % 8] holding byte e of group g at byte g. Its
// first round interleaves 8-byte pieces of groups x and x + 8 straight from memory, as the 8-bit block's
// first round does with whole registers; three more rounds finish each third.
template <size_t... X>
inline void transposeDeepBlock(const uint8_t *src, __m128i (&cols)[3][8], std::index_sequence<X...>) {
    const __m128i first[8] = {loadBytes(src + 24 * X)...};
    const __m128i second[8] = {loadBytes(src + 24 * (X + 8))...};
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
    transposeBits(t);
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
                const __m128i x = loadBytes(src + 32 * size_t(blk) + 16 * i);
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
                const __m128i x = loadBytes(src + 64 * size_t(blk) + 16 * i);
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
                r[i] = loadBytes(src + 128 * size_t(blk) + 16 * i);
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

} // namespace

void scatterPlanesX86(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                      uint32_t planeRowBytes, uint8_t *work) {
    scatterPlanesWith<Sse2Scatter>(pixelRow, rowBytes, bitsPerPixel, planeRowBytes, work);
}

} // namespace ilbm
#endif
