// Declarations shared by the four source files of the ILBM filter module: states, routines, file helpers.
#ifndef ILBM_INTERNAL_H
#define ILBM_INTERNAL_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "ilbm/filter.h"
#include "ilbm/kernel.h"

#if defined(ILBM_SHARED_MODULE)
#define ILBM_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define ILBM_EXPORT extern "C"
#endif

namespace ilbm {

using Status = int32_t;

// Allocation through the kernel, tagged with the call site.
#define ILBM_SOURCE_FILE (u"" __FILE__)
#define ILBM_ALLOC(count, size)                                                                              \
    kernelAlloc(static_cast<uint32_t>(count), static_cast<uint32_t>(size), __LINE__, ILBM_SOURCE_FILE)
#define ILBM_FREE(block) kernelFree((block), __LINE__, ILBM_SOURCE_FILE)

// Chunk identifiers as the 32-bit value of their four characters read big-endian.
constexpr uint32_t chunkId(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
constexpr uint32_t IdForm = chunkId("FORM");
constexpr uint32_t IdCat = chunkId("CAT ");
constexpr uint32_t IdList = chunkId("LIST");
constexpr uint32_t IdIlbm = chunkId("ILBM");
constexpr uint32_t IdBmhd = chunkId("BMHD");
constexpr uint32_t IdCmap = chunkId("CMAP");
constexpr uint32_t IdCmapLower = chunkId("cmap");
constexpr uint32_t IdCamg = chunkId("CAMG");
constexpr uint32_t IdCamgLower = chunkId("camg");
constexpr uint32_t IdBody = chunkId("BODY");
constexpr uint32_t IdBodyLower = chunkId("body");

constexpr uint32_t CamgHam = 0x800;
constexpr int64_t MaxFileOffset = 0x7FFFFFFF; // multi-page and save offsets are signed 32-bit

// Big-endian numbers in one place.
inline uint32_t readBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Eight bytes as a big-endian number, in one load.
inline uint64_t loadBe64(const uint8_t *p) {
    uint64_t word;
    __builtin_memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    return word;
}
inline uint16_t readBe16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline void writeBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void writeBe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// 64-bit seek through the kernel's two halves; -1 on failure.
inline int64_t seekFile(int32_t file, int64_t offset, int32_t origin) {
    int32_t high = int32_t(uint64_t(offset) >> 32);
    uint32_t low = kernelSeek(file, uint32_t(uint64_t(offset)), &high, origin);
    if (low == 0xFFFFFFFFu && high == -1)
        return -1;
    return int64_t((uint64_t(uint32_t(high)) << 32) | low);
}
inline int64_t tellFile(int32_t file) {
    return seekFile(file, 0, KernelSeekCur);
}
inline int64_t fileLength(int32_t file) {
    return seekFile(file, 0, KernelSeekEnd);
}
// Exact reads and writes: a short or failed one is a failure.
inline Status readExact(int32_t file, void *buffer, int32_t count) {
    return kernelRead(file, buffer, count) == count ? StatusOk : StatusReadFailed;
}
inline Status writeExact(int32_t file, const void *buffer, int32_t count) {
    return kernelWrite(file, buffer, count) == count ? StatusOk : StatusWriteFailed;
}
// A seek from the start that must land on offset.
inline Status seekTo(int32_t file, int64_t offset) {
    if (offset < 0)
        return StatusSeekFailed;
    return seekFile(file, offset, KernelSeekSet) == offset ? StatusOk : StatusSeekFailed;
}
// Truncates the file at offset: a write of nothing there.
inline Status truncateAt(int32_t file, int64_t offset) {
    if (const Status status = seekTo(file, offset); status != StatusOk)
        return status;
    return kernelWrite(file, nullptr, 0) == 0 ? StatusOk : StatusWriteFailed;
}

// Bytes of one host row: 4 x ceil(width x bits / 32), on 64 bits so no depth overflows.
inline uint64_t hostRowBytes(uint64_t width, uint64_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31) >> 3) & ~uint64_t(3);
}
// Bytes of one plane row: 2 x ceil(width / 16).
inline uint32_t planeRowBytesFor(uint32_t width) {
    return ((width + 15) >> 3) & ~1u;
}

// BMHD data as read (big-endian 16-bit fields).
struct BitmapHeader {
    uint8_t bytes[20];
    uint16_t width() const { return readBe16(bytes + 0); }
    uint16_t height() const { return readBe16(bytes + 2); }
    uint8_t planes() const { return bytes[8]; }
    uint8_t masking() const { return bytes[9]; }
    uint8_t compression() const { return bytes[10]; }
};

// The read side's formatState.
struct IlbmReadState {
    BitmapHeader header;
    uint32_t cmapOffset;
    uint32_t bodyOffset;
    uint32_t cmapSize;
    uint32_t ham;
    uint8_t **planeRows;
    uint8_t **hamPixels;
    uint8_t *hamCodes;
    uint32_t paletteCount;
    uint8_t *palette;                   // paletteCount entries: blue, green, red, 0
    const struct PixelKernels *kernels; // the pixel loops of this call
};

// The write side's formatState.
struct IlbmWriteState {
    int32_t formStart;
    int32_t bodyStart;
    const struct PixelKernels *kernels; // the pixel loops of this call
};

// The pixel loops of the module, one table an instruction set; every table gives the same bytes.
using GatherFn = void (*)(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                          uint32_t destLength);
using ScatterFn = void (*)(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel,
                           uint32_t planeRowBytes, uint8_t *work);
// packed is pixels[0] when pixel i lies at pixels[0] + 3 i for every i, else null.
using HamRowFn = void (*)(const uint8_t *codes, uint32_t width, uint32_t planes, const uint8_t *palette,
                          uint32_t paletteCount, uint8_t *const *pixels, uint8_t *packed);
using DecodeByteRun1Fn = Status (*)(const uint8_t *in, size_t n, uint8_t *out, size_t length,
                                    size_t *consumed);
using EncodeByteRun1Fn = size_t (*)(const uint8_t *src, size_t n, uint8_t *out);
struct PixelKernels {
    const char *name;
    GatherFn gather;
    ScatterFn scatter;
    HamRowFn hamRow;
    DecodeByteRun1Fn decodeByteRun1;
    EncodeByteRun1Fn encodeByteRun1;
    bool hamWantsPacked; // whether hamRow uses packed, so the plain table skips the layout check
};

void gatherPlanesPlain(uint8_t *const *, uint32_t, uint32_t, uint8_t *, uint32_t);
void scatterPlanesPlain(const uint8_t *, uint32_t, uint32_t, uint32_t, uint8_t *);
void hamRowPlain(const uint8_t *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *const *, uint8_t *);
Status decodeByteRun1Plain(const uint8_t *, size_t, uint8_t *, size_t, size_t *);
size_t encodeByteRun1Plain(const uint8_t *, size_t, uint8_t *);
inline constexpr PixelKernels PlainKernels{"plain",     gatherPlanesPlain,   scatterPlanesPlain,
                                           hamRowPlain, decodeByteRun1Plain, encodeByteRun1Plain,
                                           false};

#if defined(__x86_64__)
// SSE2 is the x86-64 baseline; the HAM rows want SSSE3 or AVX2, asked of the processor.
void gatherPlanesX86(uint8_t *const *, uint32_t, uint32_t, uint8_t *, uint32_t);
void scatterPlanesX86(const uint8_t *, uint32_t, uint32_t, uint32_t, uint8_t *);
void hamRowSsse3(const uint8_t *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *const *, uint8_t *);
void hamRowAvx2(const uint8_t *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *const *, uint8_t *);
Status decodeByteRun1X86(const uint8_t *, size_t, uint8_t *, size_t, size_t *);
size_t encodeByteRun1X86(const uint8_t *, size_t, uint8_t *);
inline constexpr PixelKernels Sse2Kernels{
    "sse2", gatherPlanesX86, scatterPlanesX86, hamRowPlain, decodeByteRun1X86, encodeByteRun1X86, false};
inline constexpr PixelKernels Ssse3Kernels{
    "ssse3", gatherPlanesX86, scatterPlanesX86, hamRowSsse3, decodeByteRun1X86, encodeByteRun1X86, true};
inline constexpr PixelKernels Avx2Kernels{
    "avx2", gatherPlanesX86, scatterPlanesX86, hamRowAvx2, decodeByteRun1X86, encodeByteRun1X86, true};
inline constexpr const PixelKernels *AllKernels[] = {&PlainKernels, &Sse2Kernels, &Ssse3Kernels,
                                                     &Avx2Kernels};
#else
inline constexpr const PixelKernels *AllKernels[] = {&PlainKernels};
#endif

#if defined(ILBM_PLAIN_KERNELS)
inline constexpr bool ForcePlainKernels = true;
#else
inline constexpr bool ForcePlainKernels = false;
#endif
// The best table this processor runs (the plain one in a build with ILBM_PLAIN_KERNELS), from one query.
const PixelKernels *selectKernels();
// Whether this processor runs the table.
bool kernelsSupported(const PixelKernels *kernels);

// A read state set up outside the entry points (a test's, or none) has no table: the best one.
inline const PixelKernels *readKernels(const FilterImage *image) {
    const auto *state = static_cast<const IlbmReadState *>(image->formatState);
    return state && state->kernels ? state->kernels : selectKernels();
}

// Shared default answers to every message (entryfunc).
Status DefaultHandler(int32_t message, int32_t file, void *argument);

// Read side (readfunc).
Status IlbmReadHandler(int32_t message, int32_t file, void *argument);
void swapWordBytes(void *buffer, uint32_t length);
Status scanIlbmContainer(int32_t file, FilterImage *image);
// Parses the chunks of one FORM ILBM from start (the file stands there) to end, where its data ends.
Status parseIlbmHeader(int32_t file, FilterImage *image, int64_t start, int64_t end);
Status readIlbmRow(int32_t file, FilterImage *image, uint8_t *pixelRow, uint8_t *storedRow);
// Gathers nPlanes plane rows (planeRowBytes each) into destLength bytes of packed pixels,
// plane nPlanes-1 most significant; the whole of dest is overwritten.
// Through the table selectKernels gives.
void gatherPlanes(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                  uint32_t destLength);

// Codec tools and multi-page tools (toolfunc).
// Decodes ByteRun1 from in[0..n) into out[0..length); *consumed gets the bytes used up to the end or
// to the failing control byte. StatusOk, StatusBadFormat or StatusCorruptRun.
// Through the table selectKernels gives.
Status decodeByteRun1Span(const uint8_t *in, size_t n, uint8_t *out, size_t length, size_t *consumed);
Status decodeByteRun1Row(FilterImage *image, int32_t file, uint8_t *out, int32_t length);
// Worst-case encoded size of n bytes, and the encoder's work buffer size.
inline size_t byteRun1Bound(size_t n) {
    return 2 * n + 5;
}
// Encodes src[0..n) into out (at least byteRun1Bound(n) bytes); returns the bytes written. Through the
// table selectKernels gives.
size_t encodeByteRun1Span(const uint8_t *src, size_t n, uint8_t *out);
// Encodes a stored row plane row by plane row (segment bytes each) and writes it with one write.
// kernels null: the table selectKernels gives.
Status encodeByteRun1Row(int32_t file, const uint8_t *src, uint32_t n, uint32_t segment,
                         const PixelKernels *kernels = nullptr);
Status decodeHamRow(FilterImage *image, const uint8_t *codes, uint8_t *const *pixels);
// Walks the members of a CAT file from offset 12: the count of pages up to page (0 means 1; negative or
// beyond the count: all), the first and last byte of the last page counted; StatusReadFailed when a header
// is cut short anywhere but at the end of the file, StatusSeekFailed when a skip does not land.
int32_t locatePage(int32_t file, int32_t page, int32_t *start, int32_t *end);
// Moves the bytes from offset from to the end of the file so that they start at to, the file shrinking or
// growing by the difference. On failure *intact says whether the bytes below the old length are as they
// were: a closing move (from > to) that failed before its first write, or an opening move whose growth
// failed (bytes may stand behind the old end) or whose partial shift was moved back.
// Copies the bytes from `from` up to `end` down to `to` (at most from), front first, through scratch (1024
// bytes); wrote is set once a byte has been written.
Status copyForward(int32_t file, int64_t from, int64_t to, int64_t end, uint8_t *scratch, bool &wrote);
Status moveRegion(int32_t file, int32_t from, int32_t to, bool *intact = nullptr);
// The container size field (bytes 4 to 7) written as given.
Status writeSizeField(int32_t file, const uint8_t field[4]);
Status patchContainerSize(int32_t file);
// Written over the container size while an in-place edit moves bytes: a file left so is refused.
constexpr uint8_t EditMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Write side (writefun).
Status IlbmWriteHandler(int32_t message, int32_t file, void *argument);
// Reduces width : height as the BMHD aspect fields are written.
void reduceAspect(uint32_t *p, uint32_t *q);
Status encodeIlbmRow(int32_t file, FilterImage *image, const uint8_t *pixelRow, uint8_t *work);
// Scatters packed pixels (rowBytes bytes, bitsPerPixel each) into bitsPerPixel plane rows of
// planeRowBytes bytes laid out one after another in work (zeroed first). Through the table selectKernels
// gives.
void scatterPlanes(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel, uint32_t planeRowBytes,
                   uint8_t *work);

} // namespace ilbm

#endif
