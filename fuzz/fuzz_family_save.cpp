// SPDX-License-Identifier: MIT
// Fuzz target: the family module's fltSave of a small picture of any kind into a memory file: a FORM
// ILBM or PBM file of its own, or a page of a CAT placed among the pages already there. A request the
// save does not write is refused; a save into an existing CAT that fails leaves its bytes identical; a
// success gives exactly the file the placing rules describe, with the page as a single-picture save writes
// it; a well-formed CAT is never refused; the page loads back through fltLoad; nothing is left behind.
//
// Input layout: the file bytes, then a data block, then a 16-byte trailer. An input shorter than 16
// bytes is all file, with every option 0.
//
//   trailer[0]  control bits
//     0x03  both set: keep the outer size (file bytes 4..7) as it is; otherwise it is rewritten to
//           the file length - 8 (when the file has at least 8 bytes)
//     0x04  palette indices are the data bytes as they are, not reduced to the colours of the planes
//     0x08  request flag 0x4 (keep the new page at the end)
//     0x10  page flag 0x400 (replace page N)
//     0x20  page flag 0x800 (insert as page N)
//     0x40  page number is the whole 32-bit trailer[1..4]; otherwise the signed byte trailer[4]
//     0x80  the bitmap's rows are stored bottom row first (row order 0)
//   trailer[1..4]  page number, big-endian
//   trailer[5]  bits 0-1 format (0, 1 FormatFamilyIlbmCat; 2 FormatFamilyIlbm; 3 FormatFamilyPbm),
//               bits 2-4 kind (6 and 7 are no kind), bit 5 ByteRun1, bits 6-7 masking (3 is none)
//   trailer[6]  width modulo 41 (0 to 40)
//   trailer[7]  bits 0-2 height (0 to 7), bits 3-5 planes of FamilyKindPalette less 1,
//               bit 6 request depth 9 above the kind's, bit 7 host rows of another depth
//   trailer[8]  transparent colour
//   trailer[9..12]  display mode, big-endian
//   trailer[13]  bits 0-2 chunks given (0 to 7), bit 3 no chunk list, bit 4 a palette of one colour
//                too many, bit 5 no palette
//   trailer[14..15]  bytes of the data block, big-endian (at most what stands before the trailer)
//
// The data block, then a generator seeded from the trailer, give in turn the palette (blue, green, red
// an entry), the rows (indices, opacity bytes, or components) and the chunks: a byte choosing the id
// (below 0xF0 one of a table, otherwise the next 4 bytes), a size byte (0 to 255), the data.
#include "harness.h"
#include "ilbm/family.h"

namespace {

using namespace fuzz;

constexpr size_t FamilyTrailerBytes = 16;
constexpr uint32_t MaxChunks = 7;

struct Request {
    uint8_t control = 0;
    int32_t page = 0;
    int32_t format = FormatFamilyIlbmCat;
    uint32_t kind = 0, compression = 0, masking = 0;
    uint32_t width = 0, height = 0, paletteBits = 1;
    bool wrongRequestBits = false, wrongHostBits = false;
    uint32_t transparentColour = 0, displayMode = 0;
    uint32_t chunkCount = 0;
    bool noChunkList = false, paletteTooLong = false, noPalette = false;

    bool keepOuterSize() const { return (control & 0x03) == 0x03; }
    bool rawIndices() const { return (control & 0x04) != 0; }
    bool keepAtEnd() const { return (control & 0x08) != 0; }
    uint32_t pageFlags() const {
        return ((control & 0x10) ? uint32_t(PageFlagReplace) : 0u) |
               ((control & 0x20) ? uint32_t(PageFlagInsert) : 0u);
    }
    bool bottomFirst() const { return (control & 0x80) != 0; }
};

// Bytes from the data block, then from a small congruential generator.
class ByteSource {
  public:
    ByteSource(const uint8_t *data, size_t size, uint32_t seed) : data_(data), size_(size), state_(seed) {}
    uint8_t next() {
        if (at_ < size_)
            return data_[at_++];
        state_ = state_ * 1103515245u + 12345u;
        // Runs as well as noise, so both ByteRun1 forms occur.
        if ((state_ >> 28) < 6)
            return last_;
        last_ = uint8_t(state_ >> 16);
        return last_;
    }

  private:
    const uint8_t *data_;
    size_t size_, at_ = 0;
    uint32_t state_;
    uint8_t last_ = 0;
};

Bytes splitFamilyInput(const uint8_t *data, size_t size, Request &r, Bytes &block, uint32_t &seed) {
    r = Request{};
    block.clear();
    seed = 1;
    if (size < FamilyTrailerBytes)
        return Bytes(data, data + size);
    const uint8_t *t = data + size - FamilyTrailerBytes;
    r.control = t[0];
    r.page = (t[0] & 0x40) ? int32_t(readBe32(t + 1)) : int32_t(int8_t(t[4]));
    static constexpr int32_t formats[4] = {FormatFamilyIlbmCat, FormatFamilyIlbmCat, FormatFamilyIlbm,
                                           FormatFamilyPbm};
    r.format = formats[t[5] & 3];
    r.kind = (t[5] >> 2) & 7;
    r.compression = (t[5] >> 5) & 1;
    r.masking = t[5] >> 6;
    r.width = t[6] % 41u;
    r.height = t[7] & 7u;
    r.paletteBits = ((t[7] >> 3) & 7u) + 1;
    r.wrongRequestBits = (t[7] & 0x40) != 0;
    r.wrongHostBits = (t[7] & 0x80) != 0;
    r.transparentColour = t[8];
    r.displayMode = readBe32(t + 9);
    r.chunkCount = t[13] & MaxChunks;
    r.noChunkList = (t[13] & 0x08) != 0;
    r.paletteTooLong = (t[13] & 0x10) != 0;
    r.noPalette = (t[13] & 0x20) != 0;
    const size_t rest = size - FamilyTrailerBytes;
    const size_t blockBytes = std::min<size_t>((size_t(t[14]) << 8) | t[15], rest);
    block.assign(t - blockBytes, t);
    for (size_t i = 0; i < FamilyTrailerBytes; ++i)
        seed = seed * 31 + t[i];
    Bytes file(data, t - blockBytes);
    if (!r.keepOuterSize() && file.size() >= 8)
        putBe32(file.data() + 4, uint32_t(file.size() - 8));
    return file;
}

// What each kind writes, as family.h gives it: planes (0: 1 to 8), host row depth, CMAP colours.
struct KindRule {
    uint32_t planes;
    int32_t hostBits;
    uint32_t cmapCount; // 0: 2^planes
};
constexpr KindRule KindRules[6] = {{0, 8, 0}, {6, 8, 32}, {6, 24, 16}, {8, 24, 64}, {24, 24, 0}, {32, 32, 0}};

// Chunk ids the reader passes over, and the ones the save writes itself and must leave out.
constexpr const char *ChunkIds[] = {"ANNO", "AUTH", "NAME", "(c) ", "TEXT", "BMHD", "CMAP", "CAMG", "BODY"};

// The picture and the request made of the input.
struct Job {
    Request r;
    uint32_t planes = 0;
    int32_t requestBits = 0, hostBits = 0;
    uint32_t colours = 0; // indices the planes hold (palette kinds)
    bool mask = false;    // rows carry opacity bytes
    uint32_t rowBytes = 0;
    std::vector<Bytes> rows; // top row first
    HostPalette palette{};
    std::vector<FamilyChunk> chunks;
    std::vector<Bytes> chunkData;
    bool plainChunks = true; // every id from the table: the page must load back
    bool valid = true;       // the save writes this request
};

Job makeJob(const Request &r, const Bytes &block, uint32_t seed) {
    Job j;
    j.r = r;
    ByteSource in(block.data(), block.size(), seed);
    const bool knownKind = r.kind < 6;
    const KindRule rule = knownKind ? KindRules[r.kind] : KindRule{0, 8, 0};
    j.planes = rule.planes ? rule.planes : r.paletteBits;
    j.requestBits = int32_t(j.planes) + (r.wrongRequestBits ? 9 : 0);
    static constexpr int32_t otherDepth[33] = {0, 0, 0, 0, 0, 0, 0, 0,  24, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 32, 0,  0, 0, 0, 0, 0, 0, 8};
    j.hostBits = r.wrongHostBits ? otherDepth[rule.hostBits] : rule.hostBits;
    const bool indexed = r.kind == FamilyKindPalette || r.kind == FamilyKindEhb;
    j.colours = r.kind == FamilyKindEhb ? 64 : 1u << (j.planes < 8 ? j.planes : 8);
    j.mask = r.masking == 1 && r.kind == FamilyKindPalette;
    const uint32_t cmapCount = !knownKind || j.planes > 8 ? 0
                               : rule.cmapCount           ? rule.cmapCount
                                                          : 1u << j.planes;

    // The contract of family.h, checked here on its own.
    bool valid = knownKind && r.masking <= 2 && !r.wrongRequestBits && !r.wrongHostBits;
    valid = valid && r.width >= 1 && r.height >= 1;
    if (r.format == FormatFamilyPbm)
        valid = valid && r.kind == FamilyKindPalette && j.planes == 8 && r.masking != 1;
    if (r.masking == 1)
        valid = valid && r.kind == FamilyKindPalette;
    if (r.masking == 2)
        valid = valid && indexed && r.transparentColour < j.colours;
    if (r.noChunkList && r.chunkCount)
        valid = false;
    if (cmapCount && (r.noPalette || r.paletteTooLong))
        valid = false;

    j.palette.count = cmapCount + (r.paletteTooLong ? 1 : 0);
    for (uint32_t i = 0; i < j.palette.count && i < ILBM_BITMAP_PALETTE_ENTRIES; ++i)
        for (uint32_t c = 0; c < 3; ++c)
            j.palette.entries[i][c] = in.next();

    // Rows of whole 32-bit words, as a host hands them over; the bytes past the pixels stay 0.
    const uint32_t pixelBytes = r.kind == FamilyKindRgba ? 4 : indexed || !knownKind ? 1 : 3;
    const uint32_t used = r.width * pixelBytes * (j.mask ? 2 : 1);
    j.rowBytes = uint32_t(ilbmtest::hostRowBytes(r.width * (j.mask ? 2 : 1), uint32_t(rule.hostBits)));
    for (uint32_t y = 0; y < r.height; ++y) {
        Bytes row(j.rowBytes, 0);
        for (uint32_t i = 0; i < used; ++i) {
            uint8_t b = in.next();
            if (indexed && i < r.width) {
                if (!r.rawIndices())
                    b = uint8_t(b & (j.colours - 1));
                else if (j.planes < 8 && b >= j.colours)
                    valid = false; // an index the planes cannot hold
            }
            row[i] = b;
        }
        j.rows.push_back(std::move(row));
    }

    j.chunkData.resize(r.chunkCount);
    for (uint32_t i = 0; i < r.chunkCount; ++i) {
        const uint8_t choice = in.next();
        uint32_t id = 0;
        if (choice < 0xF0) {
            const char *name = ChunkIds[choice % (sizeof ChunkIds / sizeof ChunkIds[0])];
            id = readBe32(reinterpret_cast<const uint8_t *>(name));
        } else {
            for (int k = 0; k < 4; ++k)
                id = (id << 8) | in.next();
            j.plainChunks = false;
        }
        const uint32_t chunkSize = in.next();
        for (uint32_t k = 0; k < chunkSize; ++k)
            j.chunkData[i].push_back(in.next());
        j.chunks.push_back({id, chunkSize, j.chunkData[i].empty() ? nullptr : j.chunkData[i].data()});
    }
    j.valid = valid;
    return j;
}

// The host of one save: its callbacks and what they saw.
struct Host {
    const Job *job = nullptr;
    bool bottomFirst = false;
    Bytes rowBuffer;
    HostPalette palette{};
    std::vector<int32_t> asked;
    int begins = 0, ends = 0, stray = 0;
};

int32_t beginCb(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow, int32_t,
                intptr_t a, intptr_t, HostPalette **palette) {
    auto *h = reinterpret_cast<Host *>(a);
    ++h->begins;
    *source = bitmap;
    // Exactly one row, so a read or write past it is caught.
    h->rowBuffer.assign(h->job->rowBytes, 0);
    *pixelRow = h->rowBuffer.data();
    h->palette = h->job->palette;
    *palette = h->job->r.noPalette ? nullptr : &h->palette;
    return StatusOk;
}

int32_t rowCb(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t index, int32_t lines, uint32_t,
              intptr_t a, intptr_t, HostPalette *) {
    auto *h = reinterpret_cast<Host *>(a);
    const uint32_t height = h->job->r.height;
    if (lines != 1 || index < 0 || uint32_t(index) >= height || pixelRow != h->rowBuffer.data()) {
        ++h->stray;
        return StatusWriteFailed;
    }
    h->asked.push_back(index);
    const Bytes &row = h->job->rows[h->bottomFirst ? height - 1 - uint32_t(index) : uint32_t(index)];
    std::memcpy(pixelRow, row.data(), row.size());
    return StatusOk;
}

int32_t endCb(BitmapDesc *bitmap, BitmapDesc **, uint32_t *, uint8_t **, HostPalette **) {
    ++static_cast<Host *>(bitmap->hostContext)->ends;
    return StatusOk;
}

int32_t saveJob(const char *name, const Job &j, int32_t format, bool bottomFirst, Host &h) {
    h.job = &j;
    h.bottomFirst = bottomFirst;
    BitmapDesc bitmap{};
    bitmap.width = int32_t(j.r.width);
    bitmap.height = int32_t(j.r.height);
    bitmap.bitsPerPixel = j.hostBits;
    bitmap.rowOrder = bottomFirst ? 0 : 1;
    bitmap.hostContext = &h;
    FamilySaveOptions options{};
    options.page = {j.r.pageFlags(), j.r.page};
    options.kind = j.r.kind;
    options.compression = j.r.compression;
    options.masking = j.r.masking;
    options.transparentColour = j.r.transparentColour;
    options.displayMode = j.r.displayMode;
    options.chunks = j.r.noChunkList ? nullptr : j.chunks.data();
    options.chunkCount = j.r.chunkCount;
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = j.requestBits;
    request.format = format;
    request.flags = j.r.keepAtEnd() ? uint32_t(SaveFlagKeepAtEnd) : 0u;
    request.callbackValueA = reinterpret_cast<intptr_t>(&h);
    request.options = &options.page;
    request.beginCallback = beginCb;
    request.endCallback = endCb;
    request.rowCallback = rowCb;
    const int32_t st = fltSave(&request);
    FUZZ_CHECK(h.begins <= 1 && h.ends == h.begins && h.stray == 0);
    return st;
}

bool saveStatusDocumented(int32_t st) {
    switch (st) {
    case StatusOk:
    case StatusBadFormat:
    case StatusBadBitDepth:
    case StatusUnsupported:
    case StatusReadFailed:
    case StatusSeekFailed:
    case StatusWriteFailed:
    case StatusOutOfRange:
    case StatusNoPages:
        return true;
    default:
        return false;
    }
}

// Every row once, the top row of the picture first.
bool rowsAskedInOrder(const Host &h) {
    const uint32_t height = h.job->r.height;
    if (h.asked.size() != height)
        return false;
    for (uint32_t r = 0; r < height; ++r)
        if (uint32_t(h.asked[r]) != (h.bottomFirst ? height - 1 - r : r))
            return false;
    return true;
}

// A page as fltLoad delivers it.
struct LoadRun : RowCount {
    uint32_t height = 0;
    bool missing = false;
};
int32_t onRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index, uint32_t lines,
              int32_t) {
    auto *run = static_cast<LoadRun *>(bitmap->hostContext);
    FUZZ_CHECK(lines == 1 && index == run->rows && index < run->height && row != nullptr);
    if (flags & RowFlagMissing)
        run->missing = true;
    return run->take(row, index);
}

// Loads page of a saved file: fltInfo gives the format and the picture's size, fltLoad every row of it.
// Returns the checksum of the rows.
uint32_t loadBack(const char *name, uint32_t page, int32_t format, const Job &j) {
    FileInfoRecord info;
    FUZZ_CHECK(infoOf(name, int32_t(page), info) == StatusOk);
    FUZZ_CHECK(info.format == format);
    FUZZ_CHECK(info.width == j.r.width && info.height == j.r.height);
    LoadRun run;
    run.height = info.height;
    run.rowBytes = recordRowBytes(info);
    BitmapDesc bitmap{};
    bitmap.width = int32_t(info.width);
    bitmap.height = int32_t(info.height);
    bitmap.bitsPerPixel = int32_t(info.bitsPerPixel);
    bitmap.hostContext = &run;
    LoadOptions options{page};
    LoadRequest request{name, &bitmap, onRow, 0, 0, &options};
    FUZZ_CHECK(fltLoad(&request) == StatusOk);
    FUZZ_CHECK(run.rows == j.r.height && !run.missing);
    return run.checksum;
}

// The family module's number of the CAT member at start, a whole file's outer size patched: it counts
// every picture FORM, of whatever type, where the pages are placed by the ILBM pages alone.
uint32_t familyPageAt(const Bytes &f, int64_t start) {
    static constexpr const char *types[] = {"ILBM", "PBM ", "ACBM", "RGB8", "RGBN", "DEEP"};
    uint32_t count = 0;
    for (uint64_t at = 12; at + 12 <= f.size();) {
        const uint32_t memberSize = readBe32(f.data() + at + 4);
        bool picture = false;
        for (const char *type : types)
            picture = picture || isId(f, at + 8, type);
        if (isId(f, at, "FORM") && picture && memberSize >= 4)
            ++count;
        if (int64_t(at) == start)
            return count;
        at += 8 + uint64_t(memberSize) + (memberSize & 1);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Request r;
    Bytes block;
    uint32_t seed = 0;
    const Bytes file = splitFamilyInput(data, size, r, block, seed);
    const Job job = makeJob(r, block, seed);
    const bool cat = r.format == FormatFamilyIlbmCat;
    KernelBalance balance;
    {
        // The page as a single-picture save writes it, its rows asked in the other order.
        MemoryFile alone(Bytes{});
        Host aloneHost;
        const int32_t aloneFormat = cat ? FormatFamilyIlbm : r.format;
        const int32_t aloneStatus = saveJob(alone.name(), job, aloneFormat, !r.bottomFirst(), aloneHost);
        FUZZ_CHECK(saveStatusDocumented(aloneStatus));
        FUZZ_CHECK((aloneStatus == StatusOk) == job.valid);
        const Bytes page = contentsOf(alone);
        uint32_t aloneRows = 0;
        if (aloneStatus == StatusOk) {
            FUZZ_CHECK(rowsAskedInOrder(aloneHost));
            if (job.plainChunks)
                aloneRows = loadBack(alone.name(), 1, aloneFormat, job);
        } else if (aloneHost.asked.empty()) {
            // Refused before the file was opened: nothing written.
            FUZZ_CHECK(page.empty());
        }

        MemoryFile memory(file);
        Host host;
        const int32_t st = saveJob(memory.name(), job, r.format, r.bottomFirst(), host);
        const Bytes after = contentsOf(memory);
        FUZZ_CHECK(saveStatusDocumented(st));
        if (!job.valid)
            FUZZ_CHECK(st != StatusOk);
        if (st == StatusOk)
            FUZZ_CHECK(rowsAskedInOrder(host));

        if (!cat) {
            // A file of its own: the page and nothing else, or, refused before any row, the file as it was.
            if (st == StatusOk)
                FUZZ_CHECK(after == page);
            else if (host.asked.empty())
                FUZZ_CHECK(after == file);
            FUZZ_CHECK((st == StatusOk) == job.valid);
        } else {
            const SaveOptions so{r.pageFlags(), r.page};
            const Expectation e = expectSave(file, page, so, r.keepAtEnd());
            const bool fresh = (so.pageFlags & (PageFlagReplace | PageFlagInsert)) == 0 && r.page == 1;
            const bool clean = fresh || (isId(file, 0, "CAT ") && walkCat(file).clean);
            if (st != StatusOk) {
                // Nothing is injected: whatever failed, an existing file is put back as it was. A fresh
                // file, like a file of its own, is the host's to drop once rows went in.
                if (!fresh || host.asked.empty())
                    FUZZ_CHECK(after == file);
                FUZZ_CHECK(!clean || !job.valid);
            } else {
                FUZZ_CHECK(e.accepted);
                FUZZ_CHECK(after == e.bytes);
            }
            if (st == StatusOk && clean) {
                // The reader finds the new page where it was put, and it loads as the page alone does.
                const CatWalk w = walkCat(after);
                FUZZ_CHECK(w.clean);
                const uint32_t index = pageNumberAt(w, e.pageStart);
                FUZZ_CHECK(index >= 1);
                const size_t before = fresh ? 0 : walkCat(file).pages.size();
                const bool replaced = (so.pageFlags & PageFlagReplace) && !r.keepAtEnd() && before > 0;
                FUZZ_CHECK(w.pages.size() == (replaced ? before : before + 1));
                const uint32_t number = familyPageAt(after, e.pageStart);
                FUZZ_CHECK(number >= index);
                if (job.plainChunks) {
                    FileInfoRecord info;
                    FUZZ_CHECK(infoOf(memory.name(), int32_t(number), info) == StatusOk);
                    FUZZ_CHECK(info.page == number && info.pageCount >= w.pages.size());
                    FUZZ_CHECK(loadBack(memory.name(), number, FormatFamilyIlbmCat, job) == aloneRows);
                }
            }
        }
    }
    balance.check();
    return 0;
}
