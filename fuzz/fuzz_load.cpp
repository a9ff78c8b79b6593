// SPDX-License-Identifier: MIT
// Fuzz target: fltLoad on a memory file, checked against fltInfo on the same bytes: rows in order with
// the right flags and of the size the information gives, exactly height rows on success, a stopping
// callback's answer passed on, agreement about success, and nothing left behind. Every row is compared
// with a bit-by-bit reading of the page, and rows of a depth the writer takes are saved again and must
// load back unchanged.
#include "harness.h"
#include "ilbm_internal.h"
#include "support/oracle.h"

namespace {

using namespace fuzz;

// Row counting, the stopping answer and the row budget come from harness.h.
struct LoadRun : RowCount {
    bool infoOk = false;
    FileInfoRecord info{};
    BitmapDesc *bitmap = nullptr;
    bool keep = false; // rows are kept for the reference and the round trip
    std::vector<Bytes> kept;
};

// Pictures up to this many bytes of rows go through the round trip.
constexpr uint64_t RoundTripBytes = uint64_t(1) << 20;

int32_t onRow(int32_t userData, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
              uint32_t lines, int32_t callbackValue) {
    auto *run = static_cast<LoadRun *>(bitmap->hostContext);
    // Rows come only for a file the information entry describes, as the request passed them on.
    FUZZ_CHECK(run->infoOk);
    FUZZ_CHECK(bitmap == run->bitmap);
    FUZZ_CHECK(userData == 0x1234 && callbackValue == -0x4321);
    FUZZ_CHECK(lines == 1);
    FUZZ_CHECK(index == run->rows);
    FUZZ_CHECK(index < run->info.height);
    const uint32_t want = RowFlagA | RowFlagB | (index == 0 ? uint32_t(RowFlagFirst) : 0u) |
                          (index + 1 == run->info.height ? uint32_t(RowFlagLast) : 0u);
    FUZZ_CHECK(flags == want);
    // Colour order and row order are set before the first row.
    FUZZ_CHECK(bitmap->colourOrder == run->info.colourOrder && bitmap->rowOrder == 1);
    FUZZ_CHECK(row != nullptr || run->rowBytes == 0);
    if (run->keep)
        run->kept.emplace_back(row, row + run->rowBytes);
    return run->take(row, index);
}

// ---------------------------------------------------------------------------------------------
// The reference: the page's header parse and its rows, bit by bit, on the bytes in memory.

struct RefHeader {
    uint32_t width = 0, height = 0, planes = 0, masking = 0, compression = 0;
    bool ham = false, hasCmap = false;
    uint64_t cmapOffset = 0, cmapSize = 0, bodyOffset = 0;
};

uint64_t evenSize(const uint8_t *h) {
    return (uint64_t(readBe32(h + 4)) + 1) & ~uint64_t(1);
}

// Parses from the first chunk after a FORM's type up to BODY, taking only chunks whose header lies
// before end, where the FORM's data ends.
int32_t refParse(const Bytes &f, uint64_t at, uint64_t end, RefHeader &r) {
    for (;;) {
        if (at + 8 > end || at + 8 > f.size())
            return StatusReadFailed;
        const uint8_t *h = f.data() + at;
        if (std::memcmp(h, "BMHD", 4) == 0)
            break;
        at += 8 + evenSize(h);
    }
    if (at + 28 > f.size())
        return StatusReadFailed;
    const uint8_t *b = f.data() + at + 8;
    r.width = uint32_t(b[0] << 8 | b[1]);
    r.height = uint32_t(b[2] << 8 | b[3]);
    r.planes = b[8];
    r.masking = b[9];
    r.compression = b[10];
    if (r.width > 64000 || r.height > 64000)
        return StatusOutOfRange;
    at += 28;
    for (;;) {
        if (at + 8 > end || at + 8 > f.size())
            return StatusBadFormat;
        const uint8_t *h = f.data() + at;
        if (!std::memcmp(h, "BODY", 4) || !std::memcmp(h, "body", 4)) {
            r.bodyOffset = at + 8;
            break;
        }
        if (!std::memcmp(h, "CMAP", 4) || !std::memcmp(h, "cmap", 4)) {
            // A CMAP running past its FORM is refused.
            if (at + 8 + readBe32(h + 4) > end)
                return StatusBadFormat;
            r.hasCmap = true;
            r.cmapOffset = at + 8;
            r.cmapSize = evenSize(h);
            at += 8 + evenSize(h);
        } else if (!std::memcmp(h, "CAMG", 4) || !std::memcmp(h, "camg", 4)) {
            // Exactly 4 bytes are read, as far as the file has them; nothing is skipped.
            uint8_t mode[4] = {0, 0, 0, 0};
            const uint64_t have = std::min<uint64_t>(4, f.size() - (at + 8));
            std::memcpy(mode, f.data() + at + 8, size_t(have));
            r.ham = (readBe32(mode) & 0x800) != 0;
            at += 8 + have;
        } else {
            at += 8 + evenSize(h);
        }
    }
    if (r.planes == 0)
        return StatusBadFormat;
    if (r.planes == 16 || (r.hasCmap && r.planes > 8))
        return StatusUnsupported;
    if (r.ham && r.planes > 8)
        return StatusBadFormat;
    return StatusOk;
}

// ByteRun1 of one stored row from in[0..n): the bytes consumed, or -1 when the row cannot be decoded.
int64_t refByteRun1(const uint8_t *in, size_t n, uint8_t *out, size_t length) {
    Bytes decoded(length);
    size_t used = 0;
    if (oracle::decodeByteRun1(in, n, decoded, &used) != StatusOk)
        return -1;
    std::copy(decoded.begin(), decoded.end(), out);
    return int64_t(used);
}

// Plane nPlanes-1 first, bit 7 of plane byte 0 the leftmost pixel, until dest or the planes run out.
void refGather(const Bytes &stored, uint32_t planes, uint32_t planeRowBytes, Bytes &dest) {
    dest = oracle::gatherStored(stored.data(), planes, planeRowBytes, uint32_t(dest.size()));
}

// HAM codes to red, green, blue; a palette colour beyond the palette is black.
Bytes refHam(const Bytes &codes, uint32_t planes, uint32_t width, const Bytes &palette) {
    Bytes out(3 * size_t(width));
    std::vector<uint8_t *> pixels(width);
    for (size_t i = 0; i < width; ++i)
        pixels[i] = out.data() + 3 * i;
    oracle::hamRow(planes, palette, codes.data(), width, pixels.data());
    return out;
}

// Every table of pixel loops this processor runs gives the oracle's bytes on the row: its ByteRun1 decode
// of the stored bytes at in[0..n) (compressed rows), its gather of the planes and its HAM decode.
void compareTables(const uint8_t *in, size_t n, bool compressed, const Bytes &row, uint32_t planes,
                   uint32_t prb, const Bytes &dest, uint32_t width, const Bytes &palette,
                   const Bytes *pixels) {
    Bytes want(row.size());
    size_t wantUsed = 0;
    const int32_t wantStatus = compressed ? oracle::decodeByteRun1(in, n, want, &wantUsed) : StatusOk;
    std::vector<uint8_t *> planeRows(planes);
    for (uint32_t p = 0; p < planes; ++p)
        planeRows[p] = const_cast<uint8_t *>(row.data()) + size_t(p) * prb;
    for (const ilbm::PixelKernels *k : ilbm::AllKernels) {
        if (!ilbm::kernelsSupported(k))
            continue;
        if (compressed) {
            Bytes got(row.size());
            size_t used = 0;
            FUZZ_CHECK(k->decodeByteRun1(in, n, got.data(), got.size(), &used) == wantStatus);
            FUZZ_CHECK(used == wantUsed && got == want);
        }
        Bytes gathered(dest.size(), 0xA5);
        k->gather(planeRows.data(), planes, prb, gathered.data(), uint32_t(gathered.size()));
        FUZZ_CHECK(gathered == dest);
        if (pixels) {
            Bytes got(3 * size_t(width), 0xA5);
            std::vector<uint8_t *> at(width);
            for (size_t i = 0; i < width; ++i)
                at[i] = got.data() + 3 * i;
            uint8_t *packed =
                k->hamWantsPacked && (planes == 6 || planes == 8) && width ? got.data() : nullptr;
            k->hamRow(dest.data(), width, planes, palette.empty() ? nullptr : palette.data(),
                      uint32_t(palette.size() / 4), at.data(), packed);
            FUZZ_CHECK(got == *pixels);
        }
    }
}

// Compares the delivered rows with the reference. Rows whose compressed form is longer than the
// smallest read-ahead the decoder may use (2 x bitsPerPixel x planeRowBytes + 5) leave the rest open.
void compareWithReference(const Bytes &file, const LoadRun &run, int32_t st) {
    uint64_t start = 12;
    uint64_t end = 8 + uint64_t(readBe32(file.data() + 4));
    if (isId(file, 0, "CAT ")) {
        const CatWalk walk = walkCat(file);
        FUZZ_CHECK(run.info.page >= 1 && run.info.page <= walk.pages.size());
        const uint64_t page = uint64_t(walk.pages[run.info.page - 1].start);
        start = page + 12;
        end = page + 8 + readBe32(file.data() + page + 4);
    }
    RefHeader r;
    FUZZ_CHECK(refParse(file, start, end, r) == StatusOk);
    FUZZ_CHECK(r.width == run.info.width && r.height == run.info.height);
    FUZZ_CHECK(run.info.bitsPerPixel == (r.ham ? 24u : r.planes));
    const int32_t order = (!r.hasCmap && r.planes <= 8) ? ColourOrderDefault
                          : r.planes == 24              ? ColourOrderBgr
                                                        : ColourOrderRgb;
    FUZZ_CHECK(run.info.colourOrder == order);

    const uint32_t prb = ((r.width + 15) >> 3) & ~1u;
    const uint64_t stored = uint64_t(r.planes + (r.masking == 1 ? 1 : 0)) * prb;
    // Rows of no bytes: whether their decoder reads at all is not pinned down here.
    if (stored == 0)
        return;
    Bytes palette;
    if (r.ham) {
        if (order == ColourOrderDefault) {
            auto *p = static_cast<uint8_t *>(kernelMakeDefaultPalette(r.planes));
            FUZZ_CHECK(p != nullptr);
            palette.assign(p, p + (size_t(4) << r.planes));
            kernelFree(p, __LINE__, u"fuzz_load");
        } else {
            Bytes cmap(size_t(r.cmapSize), 0);
            const uint64_t have =
                std::min<uint64_t>(r.cmapSize, file.size() - std::min<uint64_t>(r.cmapOffset, file.size()));
            if (have)
                std::memcpy(cmap.data(), file.data() + r.cmapOffset, size_t(have));
            // The entries the planes can name, no more.
            const uint64_t entries = std::min<uint64_t>(r.cmapSize / 3, uint64_t(1) << r.planes);
            for (size_t i = 0; i + 3 <= cmap.size() && i / 3 < entries; i += 3)
                palette.insert(palette.end(), {cmap[i + 2], cmap[i + 1], cmap[i], 0});
        }
    }
    const uint64_t readAhead = 2 * uint64_t(run.info.bitsPerPixel) * prb + 5;
    const uint32_t codeBytes = ((r.width * 8 + 31) / 32) * 4;
    uint64_t at = r.bodyOffset;
    Bytes row(static_cast<size_t>(stored));
    Bytes dest(r.ham ? codeBytes : static_cast<size_t>(run.rowBytes));
    for (uint32_t y = 0; y < r.height; ++y) {
        bool decoded;
        const size_t n = at < file.size() ? size_t(file.size() - at) : 0;
        const uint8_t *in = file.data() + (n ? at : 0);
        if (r.compression != 0) {
            const int64_t used = refByteRun1(in, n, row.data(), row.size());
            if (used > int64_t(readAhead))
                return; // the decoder may or may not take a row this long
            decoded = used >= 0;
            at += uint64_t(std::max<int64_t>(used, 0));
        } else {
            decoded = at + stored <= file.size();
            if (decoded)
                std::memcpy(row.data(), file.data() + at, size_t(stored));
            at += stored;
        }
        if (!decoded) {
            // The load fails at this very row, after delivering the ones before it.
            FUZZ_CHECK(run.rows <= y);
            if (st == StatusBadFormat)
                FUZZ_CHECK(run.rows == y);
            return;
        }
        if (y >= run.rows)
            continue;
        refGather(row, r.planes, prb, dest);
        if (r.ham) {
            const Bytes pixels = refHam(dest, r.planes, r.width, palette);
            FUZZ_CHECK(std::memcmp(run.kept[y].data(), pixels.data(), pixels.size()) == 0);
            compareTables(in, n, r.compression != 0, row, r.planes, prb, dest, r.width, palette, &pixels);
        } else {
            FUZZ_CHECK(run.kept[y] == dest);
            compareTables(in, n, r.compression != 0, row, r.planes, prb, dest, r.width, palette, nullptr);
        }
    }
    // Every row could be read: the load fails only when the callback stopped it.
    FUZZ_CHECK(st != StatusBadFormat);
}

struct Reload {
    const std::vector<Bytes> *want;
    uint32_t rows = 0;
    bool same = true;
};

int32_t onReloadRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t index, uint32_t,
                    int32_t) {
    auto *reload = static_cast<Reload *>(bitmap->hostContext);
    FUZZ_CHECK(index == reload->rows && index < reload->want->size());
    const Bytes &want = (*reload->want)[index];
    if (!want.empty() && std::memcmp(row, want.data(), want.size()) != 0)
        reload->same = false;
    ++reload->rows;
    return StatusOk;
}

// Saves the loaded rows with the loaded palette as a single picture and loads that file again.
void roundTrip(const LoadRun &run, const BitmapDesc &loaded) {
    Picture picture;
    picture.width = run.info.width;
    picture.height = run.info.height;
    picture.bits = run.info.bitsPerPixel;
    picture.rows = run.kept;
    for (uint32_t i = 0; i < loaded.paletteCount && i < ILBM_BITMAP_PALETTE_ENTRIES; ++i)
        std::memcpy(picture.palette.entries[i], loaded.palette[i], 4);
    picture.palette.count = loaded.paletteCount;
    // A compressed row of width 0 has no bytes at all to read back; store such pictures raw.
    const bool raw = (run.checksum & 1) || picture.width == 0;
    MemoryFile copy(Bytes{});
    SaveRun save;
    FUZZ_CHECK(savePicture(copy.name(), picture, raw ? FormatIlbmRaw : FormatIlbm, SaveOptions{0, 0}, 0,
                           false, save) == StatusOk);
    FUZZ_CHECK(rowsAskedInOrder(save, false));

    Reload reload{&run.kept};
    BitmapDesc bitmap{};
    bitmap.hostContext = &reload;
    FUZZ_CHECK(loadPage(copy.name(), bitmap, onReloadRow) == StatusOk);
    FUZZ_CHECK(reload.rows == picture.height && reload.same);
    if (picture.bits <= 8) {
        // The palette went out as a CMAP of 2^bits entries and comes back as far as there was one.
        FUZZ_CHECK(bitmap.paletteCount == (1u << picture.bits));
        for (uint32_t i = 0; i < bitmap.paletteCount && i < loaded.paletteCount; ++i)
            FUZZ_CHECK(std::memcmp(bitmap.palette[i], loaded.palette[i], 3) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Options options;
    const Bytes file = splitInput(data, size, options);
    KernelBalance balance;
    {
        MemoryFile memory(file);
        LoadRun run;
        run.infoOk = infoOf(memory.name(), options.page, run.info) == StatusOk;
        if (run.infoOk)
            run.rowBytes = recordRowBytes(run.info);
        run.stop = options.flagA();
        run.stopRow = options.stopRow();
        const uint32_t bits = run.info.bitsPerPixel;
        run.keep = run.infoOk && run.rowBytes * run.info.height <= RoundTripBytes;
        const bool writable = (bits >= 1 && bits <= 8) || bits == 24;

        BitmapDesc bitmap;
        std::memset(&bitmap, 0x5A, sizeof bitmap);
        bitmap.hostContext = &run;
        const BitmapDesc before = bitmap;
        run.bitmap = &bitmap;
        LoadOptions loadOptions{uint32_t(options.page)};
        LoadRequest request{};
        request.fileName = memory.name();
        request.bitmap = &bitmap;
        request.rowCallback = onRow;
        request.callbackValue = -0x4321;
        request.userData = 0x1234;
        request.options = &loadOptions;
        const int32_t st = fltLoad(&request);

        FUZZ_CHECK(contentsOf(memory) == file);
        if (!run.infoOk) {
            // The load runs the same header step; any failure of it is reported as a bad format.
            FUZZ_CHECK(st == StatusBadFormat);
            FUZZ_CHECK(run.rows == 0);
            FUZZ_CHECK(std::memcmp(&bitmap, &before, sizeof bitmap) == 0);
        } else {
            const uint32_t height = run.info.height;
            if (st == StatusOk) {
                FUZZ_CHECK(run.rows == height);
                FUZZ_CHECK(!run.stop || run.stopRow >= height);
            } else if (st == StopAnswer) {
                FUZZ_CHECK(run.stop && run.stopRow < height && run.rows == run.stopRow + 1);
            } else if (st == BudgetAnswer) {
                FUZZ_CHECK(run.overBudget && run.rows <= height);
            } else {
                // A row that cannot be decoded; rows before it stay delivered.
                FUZZ_CHECK(st == StatusBadFormat);
                FUZZ_CHECK(run.rows < height);
                FUZZ_CHECK(!run.stop || run.rows <= run.stopRow);
            }
            // A palette picture hands its palette to the bitmap before any row; the default palette
            // has 2^planes entries.
            if ((st == StatusOk || run.rows > 0) && run.info.bitsPerPixel <= 8) {
                FUZZ_CHECK(bitmap.paletteCount <= ILBM_BITMAP_PALETTE_ENTRIES);
                if (run.info.colourOrder == ColourOrderDefault)
                    FUZZ_CHECK(bitmap.paletteCount == (1u << run.info.bitsPerPixel));
            }
            if (run.info.bitsPerPixel > 8)
                FUZZ_CHECK(bitmap.paletteCount == before.paletteCount);
            if (st == StatusOk && height > 0)
                FUZZ_CHECK(bitmap.colourOrder == run.info.colourOrder && bitmap.rowOrder == 1);
            if (run.keep)
                compareWithReference(file, run, st);
            if (st == StatusOk && run.keep && writable)
                roundTrip(run, bitmap);
        }
    }
    balance.check();
    return 0;
}
