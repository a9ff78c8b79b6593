// ILBM read side: container scan and page selection, header parse, read handler, row decoding.
#include <cstring>

#include "ilbm_internal.h"

namespace ilbm {

namespace {

// Display names of the stored compression; see describeCompression for the index.
constexpr char16_t CompressionNames[6][ILBM_COMPRESSION_NAME_CHARS] = {
    u"Run Length", u"Run Length + HAM6 ", u"Run Length + HAM8 ", u"No Compression", u"HAM6 ", u"HAM8 ",
};

// HAM pictures are delivered as 24-bit red, green, blue pixels.
constexpr uint32_t HamBitsPerPixel = 24;
constexpr uint16_t MaxDimension = 64000;

// An IFF chunk header as read: identifier, size counting the data only, and (for group chunks) the type.
struct ChunkHeader {
    uint32_t id;
    uint32_t size;
    uint64_t evenSize; // size plus its pad byte; 64 bits so that 0xFFFFFFFF cannot wrap to 0
    uint32_t type;
};

// Headers are big-endian words; reading them through readBe32 gives the native values directly.
ChunkHeader decodeChunkHeader(const uint8_t *bytes, bool withType) {
    ChunkHeader h;
    h.id = readBe32(bytes);
    h.size = readBe32(bytes + 4);
    h.evenSize = uint64_t(h.size) + (h.size & 1u);
    h.type = withType ? readBe32(bytes + 8) : 0;
    return h;
}

IlbmReadState *readState(FilterImage *image) {
    return static_cast<IlbmReadState *>(image->formatState);
}

// W of the HAM arrays and the length of the HAM code row: width rounded up to a multiple of 4.
uint32_t hamRowLength(uint32_t width) {
    return ((width * 8 + 31) / 32) * 4;
}

// 3 for uncompressed rows, 0 for ByteRun1 (every non-zero compression); plus 1 for HAM6, 2 for HAM8.
uint32_t describeCompression(uint8_t compression, bool ham, uint8_t planes) {
    uint32_t index = compression == 0 ? 3 : 0;
    if (ham && planes == 6)
        index += 1;
    else if (ham && planes == 8)
        index += 2;
    return index;
}

// ---------------------------------------------------------------------------------------------
// Bit-plane gather.
//
// Eight pixels of a plane byte (bit 7 leftmost) become eight nPlanes-bit codes, plane nPlanes-1 most
// significant, packed without gaps: so plane byte j of every plane row yields exactly nPlanes output
// bytes, starting at output byte nPlanes x j. Spread[n-1][b] places bit 7-k of b at the least significant
// bit of field k of an 8n-bit big-endian number made of eight n-bit fields; OR-ing the entries of
// planes 0..n-1, each shifted by its plane number, gives the n output bytes of one block.

constexpr unsigned MaxSpreadPlanes = 8;

struct SpreadTables {
    uint64_t entry[MaxSpreadPlanes][256];
};

constexpr SpreadTables makeSpreadTables() {
    SpreadTables t{};
    for (unsigned n = 1; n <= MaxSpreadPlanes; ++n)
        for (unsigned b = 0; b < 256; ++b) {
            uint64_t v = 0;
            for (unsigned k = 0; k < 8; ++k)
                if (b & (0x80u >> k))
                    v |= uint64_t(1) << (n * (7 - k));
            t.entry[n - 1][b] = v;
        }
    return t;
}

constexpr SpreadTables Spread = makeSpreadTables();

static_assert(Spread.entry[0][0xA5] == 0xA5);
static_assert(Spread.entry[1][0xF0] == 0x5500);
static_assert(Spread.entry[7][0x81] == 0x0100000000000001ull);

// Writes the low 8 x count bits of v as count big-endian bytes.
template <unsigned Count> inline void storeBe(uint8_t *out, uint64_t v) {
    for (unsigned i = 0; i < Count; ++i)
        out[i] = uint8_t(v >> (8 * (Count - 1 - i)));
}

// Planes first .. first+count-1 (at most 8) of block j: byte k of the big-endian result holds the bits
// of pixel k from those planes, plane first in bit 0.
inline uint64_t gatherGroup(const uint8_t *const *rows, size_t j, unsigned first, unsigned count) {
    uint64_t v = 0;
    for (unsigned q = 0; q < count; ++q)
        v |= Spread.entry[7][rows[first + q][j]] << q;
    return v;
}

// Collects output bits most significant first.
class BitWriter {
  public:
    explicit BitWriter(uint8_t *out) : out_(out) {}
    // width at most 32.
    void put(uint32_t value, unsigned width) {
        acc_ = (acc_ << width) | value;
        bits_ += width;
        while (bits_ >= 8) {
            bits_ -= 8;
            *out_++ = uint8_t(acc_ >> bits_);
        }
    }

  private:
    uint8_t *out_;
    uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// Block kernels: block j of the plane rows into its n output bytes at out.
template <unsigned N> struct SmallBlock {
    static_assert(N >= 1 && N <= MaxSpreadPlanes);
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t v = 0;
        for (unsigned q = 0; q < N; ++q)
            v |= Spread.entry[N - 1][rows[q][j]] << q;
        storeBe<N>(out, v);
    }
};

// Whole bytes a pixel (16, 24, 32 ... planes): group g lands in byte G-1-g of each pixel.
template <unsigned N> struct ByteBlock {
    static_assert(N % 8 == 0 && N > 8);
    static constexpr unsigned Groups = N / 8;
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t group[Groups];
        for (unsigned g = 0; g < Groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, 8);
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned g = 0; g < Groups; ++g)
                out[k * Groups + (Groups - 1 - g)] = uint8_t(group[g] >> (8 * (7 - k)));
    }
};

// 9 to 32 planes, not a multiple of 8: whole codes through the bit writer.
template <unsigned N> struct WideBlock {
    static_assert(N > 8 && N <= 32);
    static constexpr unsigned Groups = (N + 7) / 8;
    static void run(const uint8_t *const *rows, size_t j, uint8_t *out) {
        uint64_t group[Groups];
        for (unsigned g = 0; g < Groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, g + 1 < Groups ? 8 : N - 8 * g);
        BitWriter w(out);
        for (unsigned k = 0; k < 8; ++k) {
            uint32_t code = 0;
            for (unsigned g = 0; g < Groups; ++g)
                code |= uint32_t(uint8_t(group[g] >> (8 * (7 - k)))) << (8 * g);
            w.put(code, N);
        }
    }
};

// Any plane count up to 255: every group of up to eight planes written as its own field, the top
// group first.
constexpr uint32_t MaxAnyPlanes = 255;
struct AnyBlock {
    static void run(const uint8_t *const *rows, uint32_t n, size_t j, uint8_t *out) {
        uint64_t group[(MaxAnyPlanes + 7) / 8];
        const unsigned groups = (n + 7) / 8;
        const unsigned topWidth = n - 8 * (groups - 1);
        for (unsigned g = 0; g < groups; ++g)
            group[g] = gatherGroup(rows, j, 8 * g, g + 1 < groups ? 8 : topWidth);
        BitWriter w(out);
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned g = groups; g-- > 0;)
                w.put(uint8_t(group[g] >> (8 * (7 - k))), g + 1 == groups ? topWidth : 8);
    }
};

// Runs the vector code and then a block kernel over the remaining full blocks, then the cut block through
// a scratch buffer. The row pointers are copied to a local array so that stores to dest cannot make the
// compiler reload them.
// The plain table's vector step: no block.
struct NoVectorGather {
    template <unsigned N> static size_t run(const uint8_t *const *, size_t, size_t, uint8_t *) { return 0; }
};

template <unsigned N, class Kernel, class Vector>
void gatherFixed(uint8_t *const *planeRows, size_t length, uint8_t *dest) {
    const uint8_t *rows[N];
    for (unsigned q = 0; q < N; ++q)
        rows[q] = planeRows[q];
    const size_t full = length / N;
    size_t j = Vector::template run<N>(rows, full, length, dest);
    for (; j < full; ++j)
        Kernel::run(rows, j, dest + j * N);
    if (const size_t rest = length - full * N) {
        uint8_t scratch[N];
        Kernel::run(rows, full, scratch);
        std::memcpy(dest + full * N, scratch, rest);
    }
}

void gatherAny(uint8_t *const *planeRows, uint32_t n, size_t length, uint8_t *dest) {
    const size_t full = length / n;
    for (size_t j = 0; j < full; ++j)
        AnyBlock::run(planeRows, n, j, dest + j * n);
    if (const size_t rest = length - full * n) {
        uint8_t scratch[MaxAnyPlanes];
        AnyBlock::run(planeRows, n, full, scratch);
        std::memcpy(dest + full * n, scratch, rest);
    }
}

// Bit by bit, for plane counts beyond what a BMHD can hold.
void gatherBits(uint8_t *const *planeRows, uint32_t n, size_t length, uint8_t *dest) {
    std::memset(dest, 0, length);
    uint64_t bit = 0;
    for (size_t x = 0; bit < uint64_t(length) * 8; ++x)
        for (uint32_t p = n; p-- > 0 && bit < uint64_t(length) * 8; ++bit)
            if (planeRows[p][x >> 3] & (0x80u >> (x & 7)))
                dest[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
}

template <class Vector>
void gatherPlanesWith(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                      uint32_t destLength) {
    // The packed codes of all pixels take nPlanes x planeRowBytes bytes; the gather stops at destLength.
    uint64_t stream = uint64_t(nPlanes) * planeRowBytes;
    size_t length = stream < destLength ? size_t(stream) : size_t(destLength);
    if (length) {
        switch (nPlanes) {
        case 1:
            std::memcpy(dest, planeRows[0], length);
            break;
        case 2:
            gatherFixed<2, SmallBlock<2>, Vector>(planeRows, length, dest);
            break;
        case 3:
            gatherFixed<3, SmallBlock<3>, Vector>(planeRows, length, dest);
            break;
        case 4:
            gatherFixed<4, SmallBlock<4>, Vector>(planeRows, length, dest);
            break;
        case 5:
            gatherFixed<5, SmallBlock<5>, Vector>(planeRows, length, dest);
            break;
        case 6:
            gatherFixed<6, SmallBlock<6>, Vector>(planeRows, length, dest);
            break;
        case 7:
            gatherFixed<7, SmallBlock<7>, Vector>(planeRows, length, dest);
            break;
        case 8:
            gatherFixed<8, SmallBlock<8>, Vector>(planeRows, length, dest);
            break;
        case 12:
            gatherFixed<12, WideBlock<12>, Vector>(planeRows, length, dest);
            break;
        case 16:
            gatherFixed<16, ByteBlock<16>, Vector>(planeRows, length, dest);
            break;
        case 24:
            gatherFixed<24, ByteBlock<24>, Vector>(planeRows, length, dest);
            break;
        case 32:
            gatherFixed<32, ByteBlock<32>, Vector>(planeRows, length, dest);
            break;
        default:
            if (nPlanes <= MaxAnyPlanes)
                gatherAny(planeRows, nPlanes, length, dest);
            else
                gatherBits(planeRows, nPlanes, length, dest);
            break;
        }
    }
    if (destLength > length)
        std::memset(dest + length, 0, destLength - length);
}

} // namespace

void swapWordBytes(void *buffer, uint32_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        uint8_t a = p[i], b = p[i + 1];
        p[i] = p[i + 3];
        p[i + 1] = p[i + 2];
        p[i + 2] = b;
        p[i + 3] = a;
    }
}

void gatherPlanes(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                  uint32_t destLength) {
    selectKernels()->gather(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

void gatherPlanesPlain(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                       uint32_t destLength) {
    gatherPlanesWith<NoVectorGather>(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

// Passes over n bytes of a chunk; the new position, or -1. A skip that did not happen would make chunk
// data read as headers.
int64_t skipForward(int32_t file, uint64_t n) {
    return seekFile(file, int64_t(n), KernelSeekCur);
}

Status parseIlbmHeader(int32_t file, FilterImage *image, int64_t start, int64_t end) {
    IlbmReadState *state = readState(image);
    state->ham = 0;
    state->cmapOffset = 0;
    state->cmapSize = 0;
    state->bodyOffset = 0;

    uint8_t raw[8];
    // The next chunk header: the walk takes only the chunks whose header lies inside the FORM, so that a
    // page never takes its chunks from the next one.
    int64_t at = start;
    // Chunks ahead of BMHD, a CMAP among them, are passed over unread.
    for (;;) {
        if (at + 8 > end || readExact(file, raw, 8) != StatusOk)
            return StatusReadFailed;
        ChunkHeader h = decodeChunkHeader(raw, false);
        if (h.id == IdBmhd)
            break;
        if ((at = skipForward(file, h.evenSize)) < 0)
            return StatusSeekFailed;
    }
    // BMHD is taken as exactly its 20 bytes, whatever its size field says.
    if (readExact(file, state->header.bytes, sizeof state->header.bytes) != StatusOk)
        return StatusReadFailed;
    at += 8 + int64_t(sizeof state->header.bytes);
    const BitmapHeader &bmhd = state->header;
    if (bmhd.width() > MaxDimension || bmhd.height() > MaxDimension)
        return StatusOutOfRange;

    // Up to BODY, inside the FORM.
    for (;;) {
        if (at + 8 > end || readExact(file, raw, 8) != StatusOk)
            return StatusBadFormat;
        at += 8;
        ChunkHeader h = decodeChunkHeader(raw, false);
        if (h.id == IdBody || h.id == IdBodyLower) {
            const int64_t here = tellFile(file);
            if (here < 0 || skipForward(file, h.evenSize) < 0)
                return StatusSeekFailed;
            if (here > int64_t(UINT32_MAX))
                return StatusBadFormat;
            state->bodyOffset = uint32_t(here);
            break;
        }
        if (h.id == IdCmap || h.id == IdCmapLower) {
            const int64_t here = tellFile(file);
            if (here < 0)
                return StatusSeekFailed;
            // A CMAP whose size runs past the FORM is damaged: refused at once, nothing of it read.
            if (here + int64_t(h.size) > end)
                return StatusBadFormat;
            if ((at = skipForward(file, h.evenSize)) < 0)
                return StatusSeekFailed;
            state->cmapOffset = uint32_t(here);
            state->cmapSize = uint32_t(h.evenSize);
        } else if (h.id == IdCamg || h.id == IdCamgLower) {
            // CAMG is taken as exactly its 4 bytes; nothing is skipped after them.
            uint8_t mode[4] = {0, 0, 0, 0};
            const int32_t got = kernelRead(file, mode, 4);
            if (got > 0)
                at += got;
            state->ham = (readBe32(mode) & CamgHam) ? 1 : 0;
        } else if ((at = skipForward(file, h.evenSize)) < 0) {
            return StatusSeekFailed;
        }
    }

    const uint32_t planes = bmhd.planes();
    const bool hasCmap = state->cmapOffset != 0;
    int32_t order;
    // No planes: rows made of nothing.
    if (planes == 0)
        return StatusBadFormat;
    if (planes == 16)
        return StatusUnsupported;
    if (!hasCmap && planes <= 8) {
        order = ColourOrderDefault;
    } else {
        if (hasCmap && planes > 8)
            return StatusUnsupported;
        if (state->ham && planes > 8)
            return StatusBadFormat;
        order = planes == 24 ? ColourOrderBgr : ColourOrderRgb;
    }

    image->order = order;
    image->width = bmhd.width();
    image->height = bmhd.height();
    image->bitsPerPixel = state->ham ? HamBitsPerPixel : planes;
    image->rowOrder = 1;
    // Computed on 32 bits; a picture beyond 4 GiB of host rows wraps.
    image->imageSize = uint32_t(hostRowBytes(image->width, image->bitsPerPixel)) * uint32_t(image->height);
    const char16_t *name =
        CompressionNames[describeCompression(bmhd.compression(), state->ham != 0, bmhd.planes())];
    for (unsigned i = 0; i < ILBM_COMPRESSION_NAME_CHARS; ++i)
        image->compressionName[i] = name[i];
    image->compressionName[ILBM_COMPRESSION_NAME_CHARS - 1] = 0;
    image->planeRowBytes = planeRowBytesFor(image->width);
    // Masking 1 stores a mask plane row behind the bit planes of every row.
    image->bodyRowBytes = (planes + (bmhd.masking() == 1 ? 1 : 0)) * image->planeRowBytes;
    image->bodyOffset = state->bodyOffset;
    return StatusOk;
}

Status scanIlbmContainer(int32_t file, FilterImage *image) {
    uint8_t raw[12];
    seekFile(file, 0, KernelSeekSet);
    if (readExact(file, raw, 12) != StatusOk)
        return StatusReadFailed;
    const ChunkHeader outer = decodeChunkHeader(raw, true);
    const uint32_t outerSize = readBe32(raw + 4);

    // The file length: read the last byte, then ask the position.
    const int64_t noted = tellFile(file);
    seekFile(file, -1, KernelSeekEnd);
    uint8_t last;
    if (readExact(file, &last, 1) != StatusOk)
        return StatusReadFailed;
    const int64_t length = tellFile(file);
    if (length == -1)
        return StatusSeekFailed;
    seekFile(file, noted, KernelSeekSet);

    // The outer chunk must end exactly at the end of the file: no pad byte, nothing behind it.
    if (int64_t(outerSize) != length - 8)
        return StatusBadFormat;
    const uint64_t stopMark = outer.evenSize;
    if (seekFile(file, 12, KernelSeekSet) < 0)
        return StatusSeekFailed;

    if (outer.id == IdForm) {
        if (outer.type != IdIlbm)
            return StatusBadFormat;
        image->pageCount = 1;
        image->page = 1;
        image->format = FormatIlbm;
        return parseIlbmHeader(file, image, 12, 8 + int64_t(outerSize));
    }
    if (outer.id == IdList)
        return StatusUnsupported;
    if (outer.id != IdCat)
        return StatusBadFormat;

    // CAT: every FORM ILBM member is a page; the wanted one is parsed on the way.
    image->format = FormatIlbmCat;
    if (image->page == 0)
        image->page = 1;
    uint32_t count = 0;
    int64_t lastPage = 0;    // behind the header of the last page seen
    int64_t lastPageEnd = 0; // where its FORM's data ends
    for (;;) {
        int32_t got = kernelRead(file, raw, 12);
        if (got == 0)
            break;
        if (got != 12)
            return StatusReadFailed;
        const ChunkHeader member = decodeChunkHeader(raw, true);
        // The header read already took the first 4 data bytes (the type of a group chunk); a member of
        // size 0 thus moves 4 bytes back, passing exactly its 8-byte header.
        const int64_t skip = int64_t(member.evenSize) - 4;
        if (member.id == IdForm && member.type == IdIlbm) {
            lastPage = tellFile(file);
            if (lastPage < 0)
                return StatusSeekFailed;
            lastPageEnd = lastPage - 4 + int64_t(member.size);
            ++count;
            if (count == image->page) {
                Status s = parseIlbmHeader(file, image, lastPage, lastPageEnd);
                if (s != StatusOk)
                    return s;
                if (seekFile(file, lastPage, KernelSeekSet) != lastPage)
                    return StatusSeekFailed;
            }
        }
        const int64_t position = seekFile(file, skip, KernelSeekCur);
        if (position < 0)
            return StatusSeekFailed;
        // The stop mark is the outer size itself, 8 bytes short of the container's end.
        if (position >= 0 && uint64_t(position) == stopMark)
            break;
    }
    image->pageCount = count;
    if (count == 0)
        return StatusNoPages;
    if (image->page <= count)
        return StatusOk;
    // A page beyond the count describes the last page.
    if (seekFile(file, lastPage, KernelSeekSet) != lastPage)
        return StatusSeekFailed;
    image->page = count;
    return parseIlbmHeader(file, image, lastPage, lastPageEnd);
}

Status readIlbmRow(int32_t file, FilterImage *image, uint8_t *pixelRow, uint8_t *storedRow) {
    IlbmReadState *state = readState(image);
    const bool ham = state->ham != 0;
    uint8_t *dest = ham ? state->hamCodes : pixelRow;

    if (state->header.compression() != 0) {
        Status s = decodeByteRun1Row(image, file, storedRow, int32_t(image->bodyRowBytes));
        if (s != StatusOk)
            return s;
    } else if (readExact(file, storedRow, int32_t(image->bodyRowBytes)) != StatusOk) {
        return StatusReadFailed;
    }

    // The mask plane row, when stored, was read with the row and is not gathered.
    const uint32_t destLength = ham ? hamRowLength(image->width) : image->rowBytes;
    readKernels(image)->gather(state->planeRows, state->header.planes(), image->planeRowBytes, dest,
                               destLength);
    if (ham)
        return decodeHamRow(image, state->hamCodes, state->hamPixels);
    return StatusOk;
}

namespace {

Status readPalette(int32_t file, FilterImage *image) {
    IlbmReadState *state = readState(image);
    const uint32_t planes = state->header.planes();
    if (image->order == ColourOrderDefault) {
        state->palette = static_cast<uint8_t *>(kernelMakeDefaultPalette(planes));
        if (!state->palette) {
            state->paletteCount = 0;
            return StatusNoMemory;
        }
        state->paletteCount = planes < 32 ? uint32_t(1) << planes : 0;
        return StatusOk;
    }
    if (planes > 8)
        return StatusOk;

    // The CMAP entries the picture can use, up to 2^planes: the rest are not read, and the size field
    // never sizes an allocation. A shorter CMAP is not padded up.
    const uint32_t usable = uint32_t(1) << planes;
    const uint32_t count = state->cmapSize / 3 < usable ? state->cmapSize / 3 : usable;
    const uint32_t cmapSize = 3 * count;
    auto *palette = static_cast<uint8_t *>(ILBM_ALLOC(count, 4));
    if (!palette)
        return StatusNoMemory;
    // Read from anywhere else, the palette would be wrong colours reported as a success.
    if (seekFile(file, int64_t(state->cmapOffset), KernelSeekSet) != int64_t(state->cmapOffset)) {
        ILBM_FREE(palette);
        return StatusSeekFailed;
    }
    auto *cmap = static_cast<uint8_t *>(ILBM_ALLOC(cmapSize, 1));
    if (!cmap) {
        ILBM_FREE(palette);
        return StatusNoMemory;
    }
    // A short read leaves the rest black rather than undefined.
    std::memset(cmap, 0, cmapSize);
    (void)kernelRead(file, cmap, int32_t(cmapSize));
    // CMAP triples are red, green, blue; kernel palette entries blue, green, red, 0.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rgb = cmap + 3 * size_t(i);
        uint8_t *entry = palette + 4 * size_t(i);
        entry[0] = rgb[2];
        entry[1] = rgb[1];
        entry[2] = rgb[0];
        entry[3] = 0;
    }
    ILBM_FREE(cmap);
    state->palette = palette;
    state->paletteCount = count;
    return StatusOk;
}

Status allocBuffers(FilterImage *image, const RowBuffers *buffers) {
    IlbmReadState *state = readState(image);
    const uint32_t planes = state->header.planes();
    if (state->ham) {
        const uint32_t w = hamRowLength(image->width);
        auto *pixels = static_cast<uint8_t **>(ILBM_ALLOC(w, sizeof(uint8_t *)));
        if (!pixels)
            return StatusNoMemory;
        auto *codes = static_cast<uint8_t *>(ILBM_ALLOC(w, 1));
        if (!codes) {
            ILBM_FREE(pixels);
            return StatusNoMemory;
        }
        for (uint32_t i = 0; i < w; ++i)
            pixels[i] = i < image->width ? buffers->pixelRow + 3 * size_t(i) : nullptr;
        state->hamPixels = pixels;
        state->hamCodes = codes;
    }
    auto *rows = static_cast<uint8_t **>(ILBM_ALLOC(planes, sizeof(uint8_t *)));
    if (!rows) {
        if (state->ham) {
            ILBM_FREE(state->hamPixels);
            ILBM_FREE(state->hamCodes);
            state->hamPixels = nullptr;
            state->hamCodes = nullptr;
        }
        return StatusNoMemory;
    }
    for (uint32_t p = 0; p < planes; ++p)
        rows[p] = buffers->storedRow + size_t(p) * image->planeRowBytes;
    state->planeRows = rows;
    return StatusOk;
}

// Releases what allocBuffers and, for HAM, readPalette left in the state; a palette picture's palette
// went to the host bitmap and was released by the load entry.
Status freeBuffers(FilterImage *image) {
    IlbmReadState *state = readState(image);
    if (state->planeRows) {
        ILBM_FREE(state->planeRows);
        state->planeRows = nullptr;
    }
    if (state->ham) {
        if (state->hamCodes) {
            ILBM_FREE(state->hamCodes);
            state->hamCodes = nullptr;
        }
        if (state->hamPixels) {
            ILBM_FREE(state->hamPixels);
            state->hamPixels = nullptr;
        }
        if (state->palette) {
            ILBM_FREE(state->palette);
            state->palette = nullptr;
        }
    }
    return StatusOk;
}

} // namespace

Status IlbmReadHandler(int32_t message, int32_t file, void *argument) {
    switch (message) {
    case MsgReadStateSize:
        *static_cast<uint32_t *>(argument) = uint32_t(sizeof(IlbmReadState));
        return StatusOk;
    case MsgReadHeader:
        return scanIlbmContainer(file, static_cast<FilterImage *>(argument));
    case MsgReadRow: {
        auto *args = static_cast<HandlerArgs *>(argument);
        auto *buffers = static_cast<RowBuffers *>(args->data);
        return readIlbmRow(file, args->image, buffers->pixelRow, buffers->storedRow);
    }
    case MsgReadPalette:
        return readPalette(file, static_cast<HandlerArgs *>(argument)->image);
    case MsgAllocBuffers: {
        auto *args = static_cast<HandlerArgs *>(argument);
        return allocBuffers(args->image, static_cast<const RowBuffers *>(args->data));
    }
    case MsgFreeBuffers:
        return freeBuffers(static_cast<HandlerArgs *>(argument)->image);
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

// ---------------------------------------------------------------------------------------------
// SSE2 gather: 16 bytes of every plane row (128 pixels) at a time.
//
// Register q holds plane q's bytes of 16 consecutive blocks, so every byte lane is one block's 8 x 8 bit
// matrix spread over eight registers, a row a register. Three rounds of bit exchanges between
// registers transpose all sixteen matrices at once; register c then holds, in byte lane j, the codes of
// pixel 7-c of block j. A byte transpose of the eight registers puts every block's eight pixel bytes
// next to one another; fewer than 8 planes are then packed from bytes to n-bit codes.

using Vec = __m128i;

inline Vec loadVec(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void storeVec(uint8_t *p, Vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Exchanges the bits of a at (mask << S) with the bits of b at mask, in every byte. A register that is not
// live is known to be zero, which saves half of the work or all of it.
template <int S> inline void exchangeBits(Vec &a, Vec &b, Vec mask, bool liveA, bool liveB) {
    if (liveA && liveB) {
        const Vec t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a, S), b), mask);
        b = _mm_xor_si128(b, t);
        a = _mm_xor_si128(a, _mm_slli_epi16(t, S));
    } else if (liveA) {
        b = _mm_and_si128(_mm_srli_epi16(a, S), mask);
        a = _mm_and_si128(a, mask); // mask | (mask << S) is every bit of a byte
    } else if (liveB) {
        a = _mm_slli_epi16(_mm_and_si128(b, mask), S);
        b = _mm_andnot_si128(mask, b);
    }
}

// Registers that may be non-zero after the exchanges between q and q + s.
constexpr unsigned liveAfter(unsigned live, unsigned s) {
    unsigned out = live;
    for (unsigned q = 0; q < 8; ++q)
        if (!(q & s) && (((live >> q) | (live >> (q + s))) & 1))
            out |= (1u << q) | (1u << (q + s));
    return out;
}

// Bit q of r[c] becomes what bit c of r[q] was, in every byte lane. Registers outside Live must be zero.
template <unsigned Live> inline void transposeBits(Vec r[8]) {
    const Vec m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    constexpr unsigned L2 = liveAfter(Live, 4), L1 = liveAfter(L2, 2);
    for (unsigned q = 0; q < 4; ++q)
        exchangeBits<4>(r[q], r[q + 4], m4, (Live >> q) & 1, (Live >> (q + 4)) & 1);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned q = (i & 1) | ((i & 2) << 1); // 0, 1, 4, 5
        exchangeBits<2>(r[q], r[q + 2], m2, (L2 >> q) & 1, (L2 >> (q + 2)) & 1);
    }
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned q = 2 * i;
        exchangeBits<1>(r[q], r[q + 1], m1, (L1 >> q) & 1, (L1 >> (q + 1)) & 1);
    }
}

// Byte transpose: w[i] gets byte lane 2i of a[0] .. a[7], then byte lane 2i + 1 of a[0] .. a[7].
inline void interleaveBytes(const Vec a[8], Vec w[8]) {
    Vec u[8], v[8];
    for (unsigned q = 0; q < 4; ++q) {
        u[2 * q] = _mm_unpacklo_epi8(a[2 * q], a[2 * q + 1]);
        u[2 * q + 1] = _mm_unpackhi_epi8(a[2 * q], a[2 * q + 1]);
    }
    // u[2q + h]: pairs of a[2q], a[2q + 1] for lanes 8h .. 8h + 7.
    for (unsigned h = 0; h < 2; ++h)
        for (unsigned half = 0; half < 2; ++half) {
            v[4 * h + 2 * half] = _mm_unpacklo_epi16(u[4 * h + half], u[4 * h + 2 + half]);
            v[4 * h + 2 * half + 1] = _mm_unpackhi_epi16(u[4 * h + half], u[4 * h + 2 + half]);
        }
    // v[4h + m]: a[4h] .. a[4h + 3] for lanes 4m .. 4m + 3.
    for (unsigned m = 0; m < 4; ++m) {
        w[2 * m] = _mm_unpacklo_epi32(v[m], v[4 + m]);
        w[2 * m + 1] = _mm_unpackhi_epi32(v[m], v[4 + m]);
    }
}

// The 64-bit half xHigh of x, then the half yHigh of y.
inline Vec joinHalves(Vec x, bool xHigh, Vec y, bool yHigh) {
    if (!xHigh && !yHigh)
        return _mm_unpacklo_epi64(x, y);
    if (xHigh && yHigh)
        return _mm_unpackhi_epi64(x, y);
    if (!xHigh)
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 2));
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}

// 8 x G planes, whole bytes a pixel: chunks of 16 blocks, each 128 x G output bytes. Group g (planes 8g ..
// 8g + 7) is byte G-1-g of every pixel, as in ByteBlock.
template <unsigned G> void gatherByteChunks(const uint8_t *const *rows, size_t chunks, uint8_t *out) {
    for (size_t c = 0; c < chunks; ++c, out += 128 * G) {
        const size_t j = 16 * c;
        Vec t[G][8];
        for (unsigned g = 0; g < G; ++g) {
            for (unsigned q = 0; q < 8; ++q)
                t[g][q] = loadVec(rows[8 * g + q] + j);
            transposeBits<0xFF>(t[g]);
        }
        // Pixel k of a block is G bytes at G x k: byte l of the block's 8G output bytes is group
        // G-1-(l mod G) of pixel l / G, which t[g][7-k] holds. Octet n is output bytes 8n .. 8n + 7.
        Vec w[G][8];
        for (unsigned n = 0; n < G; ++n) {
            Vec a[8];
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned l = 8 * n + i;
                a[i] = t[G - 1 - l % G][7 - l / G];
            }
            interleaveBytes(a, w[n]);
        }
        // w[n][i]: octet n of block 2i in its low half, of block 2i + 1 in its high half.
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned s = 0; s < G; ++s) {
                const unsigned m0 = 2 * s, m1 = 2 * s + 1;
                storeVec(out + 16 * (G * i + s), joinHalves(w[m0 % G][i], m0 >= G, w[m1 % G][i], m1 >= G));
            }
    }
}

// 2 to 7 planes: the transposed bytes are packed to N-bit codes in 64-bit lanes and every block's N bytes
// are stored with one 8-byte store. That store reaches 8 - N bytes past the block, which later blocks or
// the tail overwrite, so a chunk runs only when that much room is left in dest. Returns the blocks done.
template <unsigned N>
size_t gatherPackedChunks(const uint8_t *const *rows, size_t full, size_t length, uint8_t *out) {
    static_assert(N >= 2 && N < 8);
    const Vec highBytes = _mm_set1_epi16(int16_t(0xFF00));
    const Vec pairWeights = _mm_set1_epi32(int32_t((1u << (2 * N)) << 16 | 1u));
    const Vec lowWords = _mm_set1_epi64x(0xFFFFFFFF);
    size_t j = 0;
    for (; j + 16 <= full && N * (j + 16) + 8 - N <= length; j += 16) {
        Vec r[8];
        for (unsigned q = 0; q < 8; ++q)
            r[q] = q < N ? loadVec(rows[q] + j) : _mm_setzero_si128();
        transposeBits<(1u << N) - 1>(r);
        Vec w[8];
        interleaveBytes(r, w);
        // w[i], every 64-bit lane one block: byte b holds the code of pixel 7-b.
        for (unsigned i = 0; i < 8; ++i) {
            Vec x = w[i];
            // Byte pairs to 2N bits, pairs of those to 4N bits, then to 8N bits, pixel 0 most significant.
            const Vec high = _mm_and_si128(x, highBytes);
            x = _mm_or_si128(_mm_xor_si128(x, high), _mm_srli_epi16(high, 8 - N));
            x = _mm_madd_epi16(x, pairWeights);
            x = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(x, lowWords), 64 - 8 * N),
                             _mm_slli_epi64(_mm_srli_epi64(x, 32), 64 - 4 * N));
            // The N code bytes are now the top bytes of each lane, most significant first.
            const uint64_t first = __builtin_bswap64(uint64_t(_mm_cvtsi128_si64(x)));
            const uint64_t second = __builtin_bswap64(uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x))));
            std::memcpy(out + N * (j + 2 * i), &first, 8);
            std::memcpy(out + N * (j + 2 * i + 1), &second, 8);
        }
    }
    return j;
}

// 2 and 4 planes: the codes fill whole bytes, so the bit exchanges can move every bit straight to its
// place in the output byte. Index a bit by its register (plane) and its position in the byte; each exchange
// between register bit r and position bit k swaps those two index bits. For 4 planes the wanted move is
// registers (p1 p0), positions (c2 c1 c0) to registers (c2 c1), positions (c0 p1 p0); for 2 planes
// register p0, positions (c2 c1 c0) to register c2, positions (c1 c0 p0). Register c then holds output
// byte n-1-c of every block (pixel 7-c is in position c before). Chunks of 16 blocks; returns the blocks.
template <unsigned N> size_t gatherPow2Chunks(const uint8_t *const *rows, size_t full, uint8_t *out) {
    static_assert(N == 2 || N == 4);
    const Vec m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    size_t j = 0;
    for (; j + 16 <= full; j += 16, out += 16 * N) {
        if constexpr (N == 2) {
            Vec x0 = loadVec(rows[0] + j), x1 = loadVec(rows[1] + j);
            exchangeBits<1>(x0, x1, m1, true, true); // p0 <-> c0
            exchangeBits<2>(x0, x1, m2, true, true); // then <-> c1
            exchangeBits<4>(x0, x1, m4, true, true); // then <-> c2
            storeVec(out, _mm_unpacklo_epi8(x1, x0));
            storeVec(out + 16, _mm_unpackhi_epi8(x1, x0));
        } else {
            Vec x0 = loadVec(rows[0] + j), x1 = loadVec(rows[1] + j), x2 = loadVec(rows[2] + j),
                x3 = loadVec(rows[3] + j);
            exchangeBits<2>(x0, x2, m2, true, true); // p1 <-> c1
            exchangeBits<2>(x1, x3, m2, true, true);
            // The two register index bits trade places: x1 and x2 swap roles from here on.
            exchangeBits<1>(x0, x1, m1, true, true); // then <-> c0
            exchangeBits<1>(x2, x3, m1, true, true);
            exchangeBits<4>(x0, x1, m4, true, true); // then <-> c2
            exchangeBits<4>(x2, x3, m4, true, true);
            // Output byte m of a block is now in the register of index 3-m: x3, x1, x2, x0.
            const Vec lo32 = _mm_unpacklo_epi8(x3, x1), hi32 = _mm_unpackhi_epi8(x3, x1);
            const Vec lo10 = _mm_unpacklo_epi8(x2, x0), hi10 = _mm_unpackhi_epi8(x2, x0);
            storeVec(out, _mm_unpacklo_epi16(lo32, lo10));
            storeVec(out + 16, _mm_unpackhi_epi16(lo32, lo10));
            storeVec(out + 32, _mm_unpacklo_epi16(hi32, hi10));
            storeVec(out + 48, _mm_unpackhi_epi16(hi32, hi10));
        }
    }
    return j;
}

// Blocks of the plane rows gathered by the vector code, from block 0; the rest is left to the block kernel.
template <unsigned N>
size_t gatherVector(const uint8_t *const *rows, size_t full, size_t length, uint8_t *dest) {
    if constexpr (N % 8 == 0 && N <= 32) {
        gatherByteChunks<N / 8>(rows, full / 16, dest);
        return full / 16 * 16;
    } else if constexpr (N == 2 || N == 4) {
        (void)length;
        return gatherPow2Chunks<N>(rows, full, dest);
    } else if constexpr (N >= 2 && N < 8) {
        return gatherPackedChunks<N>(rows, full, length, dest);
    } else {
        (void)rows;
        (void)full;
        (void)length;
        (void)dest;
        return 0;
    }
}

struct Sse2Gather {
    template <unsigned N>
    static size_t run(const uint8_t *const *rows, size_t full, size_t length, uint8_t *dest) {
        return gatherVector<N>(rows, full, length, dest);
    }
};

} // namespace

void gatherPlanesX86(uint8_t *const *planeRows, uint32_t nPlanes, uint32_t planeRowBytes, uint8_t *dest,
                     uint32_t destLength) {
    gatherPlanesWith<Sse2Gather>(planeRows, nPlanes, planeRowBytes, dest, destLength);
}

} // namespace ilbm
#endif
