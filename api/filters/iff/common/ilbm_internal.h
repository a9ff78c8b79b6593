// SPDX-License-Identifier: MIT
// Declarations shared by the source files of the ILBM filter module: the status type, file access, the chunk
// cursor, states, pixel loop tables and routines.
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

// The module's status: the host's code (StatusOk or a failure of ilbm/filter.h) that may not be dropped.
// It is made from a code wherever one is returned; code() gives it back at the entry points and the handler
// interface, which keep the host's int32_t.
class [[nodiscard]] Status {
  public:
    constexpr Status(int32_t code) : code_(code) {}
    constexpr int32_t code() const { return code_; }
    constexpr bool ok() const { return code_ == StatusOk; }
    friend constexpr bool operator==(Status a, Status b) { return a.code_ == b.code_; }

  private:
    int32_t code_;
};

// Returns the status of expr from the calling function unless it is StatusOk.
#define ILBM_TRY(expr)                                                                                       \
    do {                                                                                                     \
        if (const ::ilbm::Status status_ = (expr); !status_.ok())                                            \
            return status_;                                                                                  \
    } while (0)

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

// Byte orders in one place: file numbers are big-endian, the encoder's pair map and the scatter's plane
// stores little-endian.
inline uint32_t readBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Eight bytes as a number of the given byte order, loaded or stored in one go.
template <std::endian Order> inline uint64_t load64(const uint8_t *p) {
    uint64_t word;
    __builtin_memcpy(&word, p, 8);
    if constexpr (std::endian::native != Order)
        word = __builtin_bswap64(word);
    return word;
}
template <std::endian Order> inline void store64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native != Order)
        v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, 8);
}
inline uint64_t loadBe64(const uint8_t *p) {
    return load64<std::endian::big>(p);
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
// Reverses the bytes of every whole 4-byte word of buffer: big-endian words to the other order and back.
inline void swapWordBytes(void *buffer, uint32_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        uint8_t a = p[i], b = p[i + 1];
        p[i] = p[i + 3];
        p[i + 1] = p[i + 2];
        p[i + 2] = b;
        p[i + 3] = a;
    }
}

// ---- File access: every read, write and seek of the module goes through these.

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
// The length, from a seek to the end, where the file then stands.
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
    ILBM_TRY(seekTo(file, offset));
    return kernelWrite(file, nullptr, 0) == 0 ? StatusOk : StatusWriteFailed;
}

constexpr int32_t CopyBlock = 1024; // the scratch block of the copies that move bytes inside a file

// Copies the bytes from `from` up to `end` to `to` (at most from), front first, through scratch (CopyBlock
// bytes); wrote is set once a byte has been written.
inline Status copyForward(int32_t file, int64_t from, int64_t to, int64_t end, uint8_t *scratch,
                          bool &wrote) {
    while (from < end) {
        const int32_t k = int32_t(end - from < CopyBlock ? end - from : CopyBlock);
        ILBM_TRY(seekTo(file, from));
        ILBM_TRY(readExact(file, scratch, k));
        ILBM_TRY(seekTo(file, to));
        wrote = true;
        ILBM_TRY(writeExact(file, scratch, k));
        from += k;
        to += k;
    }
    return StatusOk;
}

// Closes the file. The kernel may hold written bytes until the close: a failed close fails a status that
// was StatusOk.
inline Status closeFile(int32_t file, Status status) {
    if (kernelClose(file) != 0 && status.ok())
        return StatusWriteFailed;
    return status;
}

// ---- Chunks

// An IFF chunk header as read: identifier, size counting the data only, and (for group chunks) the type.
struct ChunkHeader {
    uint32_t id = 0;
    uint32_t size = 0;
    uint64_t evenSize = 0; // size plus its pad byte; 64 bits so that 0xFFFFFFFF cannot wrap to 0
    uint32_t type = 0;     // 0 unless read with the header
};

// Walks the chunks of one level of a file from the header at a given offset: the header walk of a FORM, the
// members of a CAT. A read takes one header where the file stands; a skip seeks from there past the rest of
// the chunk. What lies between (the data a caller reads itself) is counted by took().
class ChunkCursor {
  public:
    ChunkCursor(int32_t file, int64_t at) : file_(file), at_(at) {}

    // Reads a header of 8 bytes, or 12 with the type of a group chunk, at at(); the bytes the kernel gave
    // (negative: the read failed). Only a whole header moves at() on, to just behind it.
    int32_t read(ChunkHeader &header, bool withType) {
        uint32_t words[3] = {};
        const int32_t want = withType ? 12 : 8;
        const int32_t got = kernelRead(file_, words, want);
        if (got != want)
            return got;
        // Headers are big-endian words.
        if constexpr (std::endian::native == std::endian::little)
            swapWordBytes(words, uint32_t(want));
        header = {words[0], words[1], uint64_t(words[1]) + (words[1] & 1u), withType ? words[2] : 0};
        start_ = at_;
        next_ = at_ + 8 + int64_t(header.evenSize);
        at_ += want;
        return got;
    }
    // Passes over what is left of the chunk read last; the file must land on the header after it.
    Status skip() {
        if (seekFile(file_, next_ - at_, KernelSeekCur) != next_)
            return StatusSeekFailed;
        at_ = next_;
        return StatusOk;
    }
    // Goes to the header at offset with a seek from the start.
    Status moveTo(int64_t offset) {
        ILBM_TRY(seekTo(file_, offset));
        at_ = offset;
        return StatusOk;
    }
    // Counts n bytes the caller read where the file stands.
    void took(int64_t n) { at_ += n; }

    int64_t at() const { return at_; }       // where the file stands
    int64_t start() const { return start_; } // the header of the chunk read last
    int64_t next() const { return next_; }   // the header after it

  private:
    int32_t file_;
    int64_t at_;
    int64_t start_ = 0;
    int64_t next_ = 0;
};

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
int32_t DefaultHandler(int32_t message, int32_t file, void *argument);

// Read side (readfunc).
int32_t IlbmReadHandler(int32_t message, int32_t file, void *argument);
Status scanIlbmContainer(int32_t file, FilterImage *image);
// Parses the chunks of one FORM ILBM from start (the file stands there) to end, where its data ends.
Status parseIlbmHeader(int32_t file, FilterImage *image, int64_t start, int64_t end);
Status readIlbmRow(int32_t file, FilterImage *image, uint8_t *pixelRow, uint8_t *storedRow);
// Gathers nPlanes plane rows (planeRowBytes each) into destLength bytes of packed pixels,
// plane nPlanes-1 most significant; the whole of dest is overwritten.
// Through the table selectKernels gives.
void gatherPlanes(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                  uint32_t destLength);

// Codec tools (toolfunc).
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

// Multi-page tools that edit a file in place (pagetools).
// Walks the members of a CAT file from offset 12: the count of pages up to page (0 means 1; negative or
// beyond the count: all), the first and last byte of the last page counted; StatusReadFailed when a header
// is cut short anywhere but at the end of the file, StatusSeekFailed when a skip does not land.
int32_t locatePage(int32_t file, int32_t page, int32_t *start, int32_t *end);
// Moves the bytes from offset from to the end of the file so that they start at to, the file shrinking or
// growing by the difference. On failure *intact says whether the bytes below the old length are as they
// were: a closing move (from > to) that failed before its first write, or an opening move whose growth
// failed (bytes may stand behind the old end) or whose partial shift was moved back.
Status moveRegion(int32_t file, int32_t from, int32_t to, bool *intact = nullptr);
// Makes the container size the file length less 8, padding an odd length with a zero byte.
Status patchContainerSize(int32_t file);
// Removes page (1 to the count; negative: the last) from the CAT file; the file is left as it was, as
// the finished deletion makes it, or marked when bytes moved and could not be put back.
Status deletePage(int32_t file, int32_t page);
// The multi-page file a save goes into: a new CAT file, or an existing one kept open.
struct CatTarget {
    int32_t file = -1;
    bool existing = false;
    int64_t originalLength = 0;
    uint8_t sizeField[4] = {}; // the container size as found, put back when a failed save is undone
    int64_t pageStart = 0;     // where the new page is written: the end of the file
};
// Opens or creates the file of the save and checks that a page of up to pageBound bytes can go at its end;
// target.file stays -1 when nothing is left open.
Status openCatTarget(const SaveRequest &request, uint64_t pageBound, CatTarget &target);
// Once the page is written at target.pageStart (written: how that went): moves it where the request asks,
// patches the container size, puts an existing file back as far as it can on failure, and closes it.
Status finishCatSave(const CatTarget &target, const SaveRequest &request, Status written);

// Write side (writefun).
int32_t IlbmWriteHandler(int32_t message, int32_t file, void *argument);
Status encodeIlbmRow(int32_t file, FilterImage *image, const uint8_t *pixelRow, uint8_t *work);
// Scatters packed pixels (rowBytes bytes, bitsPerPixel each) into bitsPerPixel plane rows of
// planeRowBytes bytes laid out one after another in work (zeroed first). Through the table selectKernels
// gives.
void scatterPlanes(const uint8_t *pixelRow, uint32_t rowBytes, uint32_t bitsPerPixel, uint32_t planeRowBytes,
                   uint8_t *work);

} // namespace ilbm

#endif
