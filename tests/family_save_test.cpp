// SPDX-License-Identifier: MIT
// The family module's save: every kind, raw and ByteRun1, odd widths, read back by the family module (and
// by the ILBM module where it reads the kind); the FORM's chunks byte for byte; CAT pages placed among
// others; the requests it refuses; stored rows alike from every table of pixel loops.
#include <algorithm>
#include <functional>

#include "family_save_fixtures.h"
#include "save.h"

namespace {

using namespace familysave;

// A case of the round trip: a picture kind and how it is written.
struct RoundCase {
    const char *name;
    uint32_t kind;
    // Used for the indexed kinds alone: it sets the picture's depth and the expected index size
    // and palette length. For HAM and true colour nothing reads it.
    uint32_t planes;
    // 0 writes no masking, 1 stores a mask plane made with the picture, 2 names one palette index
    // as transparent.
    uint32_t masking;
    int32_t format;
};

// FamilySaveIlbmModule picks cases from this table by position, so a case inserted before "rgb"
// shifts what that test covers. New cases belong at the end unless its indices are changed too.
const RoundCase roundCases[] = {
    {"palette1", FamilyKindPalette, 1, 0, FormatFamilyIlbm},
    {"palette2", FamilyKindPalette, 2, 0, FormatFamilyIlbm},
    {"palette3", FamilyKindPalette, 3, 0, FormatFamilyIlbm},
    {"palette4", FamilyKindPalette, 4, 0, FormatFamilyIlbm},
    {"palette5", FamilyKindPalette, 5, 0, FormatFamilyIlbm},
    {"palette7", FamilyKindPalette, 7, 0, FormatFamilyIlbm},
    {"palette8", FamilyKindPalette, 8, 0, FormatFamilyIlbm},
    {"mask1", FamilyKindPalette, 1, 1, FormatFamilyIlbm},
    {"mask5", FamilyKindPalette, 5, 1, FormatFamilyIlbm},
    {"mask8", FamilyKindPalette, 8, 1, FormatFamilyIlbm},
    {"transparent3", FamilyKindPalette, 3, 2, FormatFamilyIlbm},
    {"transparent8", FamilyKindPalette, 8, 2, FormatFamilyIlbm},
    {"ehb", FamilyKindEhb, 6, 0, FormatFamilyIlbm},
    {"ehbTransparent", FamilyKindEhb, 6, 2, FormatFamilyIlbm},
    {"ham6", FamilyKindHam6, 6, 0, FormatFamilyIlbm},
    {"ham8", FamilyKindHam8, 8, 0, FormatFamilyIlbm},
    {"rgb", FamilyKindRgb, 24, 0, FormatFamilyIlbm},
    {"rgba", FamilyKindRgba, 32, 0, FormatFamilyIlbm},
    {"pbm", FamilyKindPalette, 8, 0, FormatFamilyPbm},
    {"pbmTransparent", FamilyKindPalette, 8, 2, FormatFamilyPbm},
};

// Indexed kinds need their plane count and, for masking 1, a mask made along with the pixels. The
// other kinds get neither.
Picture pictureOf(const RoundCase &c, uint32_t width, uint32_t height) {
    if (c.kind == FamilyKindPalette || c.kind == FamilyKindEhb)
        return indexedPicture(c.kind, c.planes, width, height, c.masking == 1);
    return colourPicture(c.kind, width, height, width);
}

// The transparent colour a case marks: one the rows use.
int32_t transparentOf(const RoundCase &c, const Picture &p) {
    // Takes the index of the top left pixel, so at least one pixel comes back transparent at every
    // width down to 1. -1 means no colour is marked, and index 0 stays usable as a real mark.
    return c.masking == 2 ? int32_t(p.rows[0][0]) : -1;
}

// Masking 1 sets no option here because the picture already carries its mask. Masking 2 has to
// name its colour, and it is the same one the test later expects, since both ask transparentOf.
Bytes saveCase(const RoundCase &c, const Picture &p, uint32_t compression) {
    Saving s;
    s.picture = &p;
    s.format = c.format;
    s.options.compression = compression;
    if (c.masking == 2) {
        s.options.masking = 2;
        s.options.transparentColour = uint32_t(transparentOf(c, p));
    }
    return saveBytes(s);
}

// The case is held by value, so a parameter stays complete after rounds() has returned.
struct Round {
    RoundCase c;
    uint32_t width;
    uint32_t compression;
};
void PrintTo(const Round &r, std::ostream *out) {
    *out << r.c.name << " width " << r.width << " compression " << r.compression;
}
// Crosses 20 cases with 4 widths and 2 compressions, 160 tests. Plane rows are padded to 16 bits,
// so widths 1 and 15 take 2 bytes, 17 takes 4 and 33 takes 6, each with unused bits at the end
// that must not turn into pixels.
std::vector<Round> rounds() {
    std::vector<Round> out;
    for (const RoundCase &c : roundCases)
        for (uint32_t width : {1u, 15u, 17u, 33u})
            for (uint32_t compression : {0u, 1u})
                out.push_back({c, width, compression});
    return out;
}

class FamilySaveRoundTrip : public KernelTest, public ::testing::WithParamInterface<Round> {};

// The file goes through info first and load second, and the pixels are then compared as RGBA. That
// comparison alone would pass if the depth or palette had changed on the way, so the stored form
// is checked after it.
TEST_P(FamilySaveRoundTrip, TheFamilyModuleReadsBackWhatWasSaved) {
    const Round &r = GetParam();
    const Picture p = pictureOf(r.c, r.width, 3);
    const Bytes file = saveCase(r.c, p, r.compression);
    ASSERT_FALSE(file.empty());
    FileInfoRecord info{};
    ASSERT_EQ(infoBytes(file, info), StatusOk);
    EXPECT_EQ(info.format, r.c.format);
    const Loaded l = loadBytes(file);
    ASSERT_EQ(l.status, StatusOk);
    // The marked colour is passed to the expected pixels too, so alpha is part of what must match.
    EXPECT_EQ(firstDifference(toRgba(l), expectedPixels(p, HamRule::KeepLow, transparentOf(r.c, p)), true),
              "");
    // A masked picture does not count as indexed here: its alpha differs pixel by pixel, which a
    // palette entry cannot express, so it is loaded as 32-bit colour.
    const bool indexed = (r.c.kind == FamilyKindPalette || r.c.kind == FamilyKindEhb) && r.c.masking != 1;
    if (indexed) {
        // Indices come back as saved, with the palette (EHB: its halves after it) and at most one mark.
        ASSERT_EQ(uint32_t(l.bitmap.bitsPerPixel), r.c.planes);
        // Loaded rows hold indices packed at the depth of the file, while the saved rows hold one
        // index per element, hence the unpacking on one side only.
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x)
                ASSERT_EQ(packedIndex(l.rows[y], r.c.planes, x), p.rows[y][x]) << x << "," << y;
        // Five planes give 1 << 5 = 32 entries. EHB has 64: 32 stored colours followed by their 32
        // half-bright copies.
        EXPECT_EQ(l.bitmap.paletteCount, r.c.kind == FamilyKindEhb ? 64u : 1u << r.c.planes);
        uint32_t marked = 0;
        for (uint32_t i = 0; i < l.bitmap.paletteCount; ++i)
            marked += l.bitmap.palette[i][3] == FAMILY_TRANSPARENT_MARK;
        // Exactly one mark for masking 2, even if other entries hold the same colour, and none
        // otherwise.
        EXPECT_EQ(marked, r.c.masking == 2 ? 1u : 0u);
    } else {
        // Alpha needs the fourth byte, so only RGBA and masked pictures load at 32 bits; HAM and
        // RGB load at 24.
        EXPECT_EQ(l.bitmap.bitsPerPixel, r.c.kind == FamilyKindRgba || r.c.masking == 1 ? 32 : 24);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FamilySaveRoundTrip, ::testing::ValuesIn(rounds()),
                         [](const ::testing::TestParamInfo<Round> &info) {
                             // Names must be unique within the suite and made of letters, digits
                             // and underscores, so each part of the parameter goes in, as in
                             // palette1_w17_packed.
                             return std::string(info.param.c.name) + "_w" + std::to_string(info.param.width) +
                                    (info.param.compression ? "_packed" : "_raw");
                         });

// HAM rows are taken in order a batch at a time (4 MiB of host rows) and their codes made side by side on
// the kernel's workers: over a picture of two batches, every row is asked for once, top first, and the
// file is the same on one worker as on three or on every processor, and reads back as its rows encode.
class FamilySaveHamWorkers : public KernelTest {
  protected:
    // The worker count belongs to the kernel and not to the test, so it is put back to 0, every
    // processor, even when the test stopped early. Without this later tests would run on the last
    // count set.
    void TearDown() override {
        kernelSetTaskWorkers(0);
        KernelTest::TearDown();
    }
};

// At 3 bytes a pixel 1400 by 1100 makes 4,620,000 bytes of host rows, more than one batch of
// 4,194,304 and less than two. A smaller picture would fit one batch and leave the seam between
// batches untested.
TEST_F(FamilySaveHamWorkers, SameFileOnOneWorkerAsOnMany) {
    for (const uint32_t kind : {FamilyKindHam6, FamilyKindHam8}) {
        const Picture p = colourPicture(kind, 1400, 1100, kind);
        Bytes first;
        // One worker goes first, so the file the others are held to is the one made without rows
        // being coded side by side.
        for (const uint32_t workers : {1u, 3u, 0u}) {
            kernelSetTaskWorkers(workers);
            // A new Saving for each run starts with an empty list of asked rows; a reused one
            // would hold the rows of earlier runs and fail the count below.
            Saving s;
            s.picture = &p;
            s.options.compression = 1;
            const Bytes file = saveBytes(s);
            ASSERT_FALSE(file.empty()) << workers;
            ASSERT_EQ(s.asked.size(), size_t(p.height));
            // With the count already equal to the height, this order also rules out a row asked
            // twice or left out.
            for (uint32_t y = 0; y < p.height; ++y)
                ASSERT_EQ(s.asked[y], int32_t(y));
            // True in the first run only, since an empty file has already ended the test. Decoding
            // once is enough, as later files must equal this one byte for byte.
            if (first.empty()) {
                first = file;
                const Loaded l = loadBytes(file);
                ASSERT_EQ(l.status, StatusOk);
                EXPECT_EQ(firstDifference(toRgba(l), expectedPixels(p), true), "");
            } else {
                // Compared inside EXPECT_TRUE so that a mismatch reports the worker count and not
                // the contents of two large files.
                EXPECT_TRUE(file == first) << "workers " << workers;
            }
        }
    }
}

// The ILBM module, loaded as hosts load it, reads palette, HAM and 24-plane pictures the family save
// wrote (its 24-bit rows are blue, green, red).
class FamilySaveIlbmModule : public KernelTest {
  protected:
    // The kernel is set up before the module is opened. If the open fails, the test body is not
    // run, but TearDown still is.
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(ilbmModuleOpen(ILBM_MODULE_PATH, &module_), StatusOk);
    }
    // Reverse order of SetUp: the module is closed while the kernel is still up.
    void TearDown() override {
        ilbmModuleClose(&module_);
        KernelTest::TearDown();
    }
    // Info reads the size and depth through an open handle, those values fill the bitmap, and load
    // then opens the file again by name and hands its rows to the callback.
    Rgba loadWithModule(const Bytes &file) {
        ilbmtest::MemoryFile memory(file.data(), file.size());
        const int32_t h = kernelOpen(memory.name(), KernelModeRead, KernelPermRead);
        FileInfoRecord record{};
        LoadOptions options{1};
        InfoRequest info{h, &record, &options};
        // EXPECT and not ASSERT, because ASSERT leaves with a bare return, which does not compile
        // in a function that returns a value.
        EXPECT_EQ(module_.info(&info), StatusOk);
        kernelClose(h);
        Loaded out;
        out.bitmap.width = int32_t(record.width);
        out.bitmap.height = int32_t(record.height);
        out.bitmap.bitsPerPixel = int32_t(record.bitsPerPixel);
        // Must be set before load: the row callback gets no other pointer to the Loaded it stores
        // into.
        out.bitmap.hostContext = &out;
        LoadRequest request{memory.name(), &out.bitmap, ilbmtest::loadRow, 0, 0, &options};
        out.status = module_.load(&request);
        EXPECT_EQ(out.status, StatusOk);
        Rgba px = toRgba(out);
        // The conversion keeps the byte order of the rows, so bytes 0 and 2 of each pixel are
        // exchanged: 10, 20, 30, 255 becomes 30, 20, 10, 255. Palette pictures, which do not
        // report this order, are left alone.
        if (out.bitmap.colourOrder == ColourOrderBgr)
            for (size_t i = 0; i < px.px.size(); i += 4)
                std::swap(px.px[i], px.px[i + 2]);
        return px;
    }
    IlbmModule module_{};
};

TEST_F(FamilySaveIlbmModule, ReadsPaletteHamAndTrueColour) {
    // By position these are palette1, palette4, palette7, palette8, ham6, ham8 and rgb, none of
    // them with a mask or a transparent colour.
    const RoundCase cases[] = {roundCases[0],  roundCases[3],  roundCases[5], roundCases[6],
                               roundCases[14], roundCases[15], roundCases[16]};
    for (const RoundCase &c : cases)
        for (uint32_t width : {1u, 17u, 33u})
            for (uint32_t compression : {0u, 1u}) {
                SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + " compression " +
                             std::to_string(compression));
                const Picture p = pictureOf(c, width, 4);
                // Colour only: the third argument that adds alpha to the comparison is left out.
                EXPECT_EQ(firstDifference(loadWithModule(saveCase(c, p, compression)), expectedPixels(p)),
                          "");
            }
}

// BMHD, CMAP, CAMG, the given chunks in order (those the save writes itself left out), BODY: each byte
// as the format has it, the body exactly the shared encoder's plane rows.
TEST(FamilySaveLayout, ChunksInOrderByteForByte) {
    // Width 19 needs 4 bytes per plane row, so 5 planes and 4 rows make a raw body of 80 bytes,
    // with 13 padding bits in each plane row.
    const Picture p = indexedPicture(FamilyKindPalette, 5, 19, 4);
    // Three bytes give ANNO an odd length, which forces a pad byte after it.
    const Bytes anno = "odd", xtra(6, '\x5A');
    const Bytes fakeBody = "BODYBODY";
    // ANNO, XTRA and EMPT must pass through in this order. BODY, BMHD, CMAP and CAMG are among
    // them to show that they are dropped even when given between others. EMPT has no data and a
    // null pointer, which is accepted because its size is 0.
    const FamilyChunk given[] = {
        {ilbm::chunkId("ANNO"), 3, reinterpret_cast<const uint8_t *>(anno.data())},
        {ilbm::IdBody, 8, reinterpret_cast<const uint8_t *>(fakeBody.data())},
        {ilbm::chunkId("XTRA"), 6, reinterpret_cast<const uint8_t *>(xtra.data())},
        {ilbm::IdBmhd, 0, nullptr},
        {ilbm::chunkId("EMPT"), 0, nullptr},
        {ilbm::IdCmap, 3, reinterpret_cast<const uint8_t *>(anno.data())},
        {ilbm::IdCamg, 0, nullptr},
    };
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression);
        Saving s;
        s.picture = &p;
        s.options.compression = compression;
        s.options.masking = 2;
        s.options.transparentColour = 9;
        s.options.displayMode = 0x8004; // interlace and the hires bit stay, as given
        s.options.chunks = given;
        s.options.chunkCount = 7;
        const Bytes file = saveBytes(s);
        ASSERT_GT(file.size(), 12u);
        EXPECT_EQ(file.substr(0, 4), "FORM");
        // The FORM size leaves out its own id and size field, 8 bytes, but counts the pad bytes of
        // the chunks inside.
        EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8)));
        EXPECT_EQ(file.substr(8, 4), "ILBM");
        const std::vector<Chunk> chunks = chunksOf(file);
        // Four chunks of the save's own and three of the seven given; the equal total is a
        // coincidence.
        ASSERT_EQ(chunks.size(), 7u);
        const char *ids[] = {"BMHD", "CMAP", "CAMG", "ANNO", "XTRA", "EMPT", "BODY"};
        for (size_t i = 0; i < chunks.size(); ++i)
            EXPECT_EQ(chunks[i].id, ids[i]);
        // Width, height, origin 0 0, planes, masking, compression, pad, transparent colour, aspect 1:1,
        // the page as large as the picture.
        const Bytes fields = Bytes{'\5', '\2', char(compression), '\0'};
        // The fields add up to the 20 bytes of a BMHD: size 4, origin 4, the four single bytes,
        // transparent colour 2, aspect 2 and page 4.
        EXPECT_EQ(chunks[0].data, be16(19) + be16(4) + Bytes(4, '\0') + fields + be16(9) + Bytes(2, '\1') +
                                      be16(19) + be16(4));
        // Palette entries are held blue, green, red and the file wants red first, so the bytes are
        // taken in the order 2, 1, 0. All 32 colours of 5 planes are written, 96 bytes.
        Bytes cmap;
        for (uint32_t i = 0; i < 32; ++i)
            cmap += Bytes{char(p.palette.entries[i][2]), char(p.palette.entries[i][1]),
                          char(p.palette.entries[i][0])};
        EXPECT_EQ(chunks[1].data, cmap);
        EXPECT_EQ(chunks[2].data, be32(0x8004));
        EXPECT_EQ(chunks[3].data, anno);
        // The chunk fills 12 bytes of the file, 8 of header, 3 of data and 1 of padding, yet its
        // size field says 3. chunksOf returns data alone, so the field is read from the file
        // itself.
        EXPECT_EQ(file.substr(file.find("ANNO") + 4, 4), be32(3)) << "the pad byte is not counted";
        EXPECT_EQ(chunks[4].data, xtra);
        EXPECT_EQ(chunks[5].data, "");
        const std::vector<Bytes> rows =
            planarRows(19, 4, 5, [&](uint32_t x, uint32_t y) { return p.rows[y][x]; });
        // Packing starts anew every 4 bytes, the length of one plane row, so no run may cross from
        // one plane into the next even where the bytes would continue it.
        EXPECT_EQ(chunks[6].data, compression ? packedRows(rows, ilbm::planeRowBytesFor(19)) : joined(rows));
    }
}

// PBM rows: a byte a pixel padded to even length, each packed whole; an odd body gets a pad byte that
// its size does not count and the FORM's does.
TEST(FamilySaveLayout, ChunkyRowsAndTheBodyPad) {
    // Whether a packed body is odd depends on the pixels, so the test records that it met one. If
    // a change of fixture made all bodies even, the pad check would pass without testing anything.
    bool oddBody = false;
    for (uint32_t width : {1u, 2u, 5u, 16u, 33u}) {
        for (uint32_t compression : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(width) + " " + std::to_string(compression));
            const Picture p = indexedPicture(FamilyKindPalette, 8, width, 3);
            const Bytes file = saveBytes(p, compression, FormatFamilyPbm);
            EXPECT_EQ(file.substr(8, 4), "PBM ");
            // This is where the pad after an odd body shows: the file size includes it, so the
            // FORM size has to as well.
            EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8)));
            const std::vector<Chunk> chunks = chunksOf(file);
            ASSERT_EQ(chunks.size(), 3u); // no CAMG
            std::vector<Bytes> rows;
            // Width 5 is stored as 6 bytes, the last one zero. Raw bodies are therefore always
            // even and only packed ones can be odd.
            for (const auto &row : p.rows) {
                Bytes r(row.begin(), row.end());
                if (width & 1)
                    r.push_back('\0');
                rows.push_back(r);
            }
            // No unit length is given here, unlike for bit planes: a chunky row is one packet
            // sequence, padding included.
            EXPECT_EQ(chunks[2].data, compression ? packedRows(rows) : joined(rows));
            oddBody = oddBody || (chunks[2].data.size() & 1);
        }
    }
    EXPECT_TRUE(oddBody) << "no case wrote an odd body";
}

// The CAMG written: the display mode with the HAM and extra half-brite bits the kind asks; none when
// that leaves 0.
TEST(FamilySaveLayout, DisplayModeBitsForcedByKind) {
    struct Case {
        uint32_t kind, displayMode;
        // Wider than the 32-bit field so that -1 cannot be mistaken for a mode.
        int64_t camg; // -1: none
    };
    // Bits 0x800 (HAM) and 0x80 (extra half-brite) follow the kind and the rest is kept. HAM8
    // given 0x8084 loses 0x80 and gains 0x800, making 0x8804; a palette picture given 0x884 keeps
    // 0x4, and given 0x880 keeps nothing, so no chunk is written.
    const Case cases[] = {
        {FamilyKindPalette, 0, -1},       {FamilyKindPalette, 0x880, -1}, {FamilyKindPalette, 0x884, 0x4},
        {FamilyKindEhb, 0, 0x80},         {FamilyKindEhb, 0x800, 0x80},   {FamilyKindHam6, 0, 0x800},
        {FamilyKindHam8, 0x8084, 0x8804}, {FamilyKindRgb, 0x800, -1},     {FamilyKindRgba, 0x1004, 0x1004},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.displayMode));
        // Relies on the order of the kind values, with palette and EHB lowest; the CMAP check
        // below relies on RGB and RGBA being highest.
        const Picture p =
            c.kind <= FamilyKindEhb ? indexedPicture(c.kind, 6, 9, 2) : colourPicture(c.kind, 9, 2);
        Saving s;
        s.picture = &p;
        s.options.displayMode = c.displayMode;
        const std::vector<Chunk> chunks = chunksOf(saveBytes(s));
        ASSERT_GE(chunks.size(), 2u);
        // Stays empty when no CAMG is found, which cannot be confused with a chunk holding four
        // bytes.
        Bytes camgData;
        for (const Chunk &k : chunks)
            if (k.id == "CAMG")
                camgData = k.data;
        EXPECT_EQ(camgData, c.camg < 0 ? Bytes() : be32(uint32_t(c.camg)));
        // HAM and extra half-brite come with their CMAP; true colour has none.
        EXPECT_EQ(chunks[1].id == "CMAP", c.kind < FamilyKindRgb);
    }
}

// Rows asked bottom first (row order 0) are written top first: the same file as the picture turned.
TEST(FamilySaveLayout, BottomFirstRows) {
    Picture p = colourPicture(FamilyKindRgb, 7, 5);
    Saving s;
    s.picture = &p;
    s.rowOrder = 0;
    const Bytes bottomFirst = saveBytes(s);
    // Row 4 is asked for first and goes first into the file, so the picture's last row becomes the
    // top of the image.
    EXPECT_EQ(s.asked, (std::vector<int32_t>{4, 3, 2, 1, 0}));
    // Turning the rows in place is possible because the first save has finished; the second save
    // asks from row 0 and meets the same rows in the same order.
    std::reverse(p.rows.begin(), p.rows.end());
    EXPECT_EQ(bottomFirst, saveBytes(p, 0));
}

// Pages of a CAT: a fresh file, an append, an insertion and a replacement, each page the FORM the single
// save writes; the ILBM module's page placing and size patching.
class FamilySaveCat : public KernelTest {};

// The pages go a; a, b; c, a, b after the insertion at 1; and c, d, b after page 2 is replaced.
// The kinds and sizes differ, so the replacement has to move b and correct the CAT size.
TEST_F(FamilySaveCat, PagesInsertedAndReplacedAmongOthers) {
    const Picture a = indexedPicture(FamilyKindPalette, 4, 13, 3);
    const Picture b = colourPicture(FamilyKindHam6, 21, 4);
    const Picture c = indexedPicture(FamilyKindEhb, 6, 17, 2);
    const Picture d = colourPicture(FamilyKindRgba, 9, 3);
    ilbmtest::MemoryFile memory;
    // Every call writes to the same memory file, so each step works on the result of the one
    // before, and a failed step ends the test.
    auto place = [&](const Picture &p, uint32_t flags, int32_t n) {
        Saving s;
        s.picture = &p;
        s.format = FormatFamilyIlbmCat;
        s.options.compression = 1;
        s.options.page = {flags, n};
        return save(memory.name(), s);
    };
    ASSERT_EQ(place(a, 0, 1), StatusOk);
    ASSERT_EQ(place(b, 0, 0), StatusOk);
    ASSERT_EQ(place(c, PageFlagInsert, 1), StatusOk);
    ASSERT_EQ(place(d, PageFlagReplace, 2), StatusOk);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(memory.contents(bytes), StatusOk);
    const Bytes file(bytes.begin(), bytes.end());
    EXPECT_EQ(file.substr(0, 4), "CAT ");
    EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8)));
    const std::vector<Chunk> members = chunksOf(file);
    const Picture *order[] = {&c, &d, &b};
    ASSERT_EQ(members.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // chunksOf strips the id and size of a member, so both are put back before comparing. The
        // single save uses compression 1 as place does, or the bodies would differ.
        EXPECT_EQ("FORM" + be32(uint32_t(members[i].data.size())) + members[i].data, saveBytes(*order[i], 1));
        FileInfoRecord info{};
        // Pages are numbered from 1, array members from 0.
        ASSERT_EQ(infoBytes(file, info, uint32_t(i + 1)), StatusOk);
        EXPECT_EQ(info.format, FormatFamilyIlbmCat);
        EXPECT_EQ(info.pageCount, 3u);
        const Loaded l = loadBytes(file, uint32_t(i + 1));
        ASSERT_EQ(l.status, StatusOk);
        EXPECT_EQ(firstDifference(toRgba(l), expectedPixels(*order[i]), true), "");
    }
}

// A page that cannot go in leaves the file as it was: a file that is no CAT, a refused replacement.
TEST_F(FamilySaveCat, RefusedPagesLeaveTheFile) {
    const Picture a = indexedPicture(FamilyKindPalette, 2, 5, 2);
    // A valid single FORM, so the refusal comes from its not being a CAT and not from damaged
    // bytes.
    const Bytes notCat = saveBytes(a, 0);
    ilbmtest::MemoryFile memory(notCat.data(), notCat.size());
    Saving s;
    s.picture = &a;
    s.format = FormatFamilyIlbmCat;
    EXPECT_EQ(save(memory.name(), s), StatusBadFormat);
    std::vector<uint8_t> after;
    ASSERT_EQ(memory.contents(after), StatusOk);
    // The whole content is compared, because a size or header touched before the refusal would not
    // show in the status.
    EXPECT_EQ(Bytes(after.begin(), after.end()), notCat);
}

// Requests the save does not write: a status and, for a single file, nothing created.
TEST(FamilySaveRefusals, StatusAndNoFile) {
    struct Case {
        const char *name;
        // Receives a valid EHB picture of 6 planes, 5 by 2, and its Saving, and alters just what
        // the case is about, so the expected status has one cause.
        std::function<void(Picture &, Saving &)> change;
        int32_t status;
        bool begins; // the refusal comes after the begin callback
    };
    const Case cases[] = {
        {"the ILBM module's format", [](Picture &, Saving &s) { s.format = FormatIlbm; }, StatusUnsupported,
         false},
        {"PBM with a mask plane",
         [](Picture &p, Saving &s) {
             p = indexedPicture(FamilyKindPalette, 8, 5, 2, true);
             s.format = FormatFamilyPbm;
         },
         StatusUnsupported, false},
        {"PBM of 4 planes",
         [](Picture &p, Saving &s) {
             p = indexedPicture(FamilyKindPalette, 4, 5, 2);
             s.format = FormatFamilyPbm;
         },
         StatusUnsupported, false},
        {"PBM of HAM",
         [](Picture &p, Saving &s) {
             p = colourPicture(FamilyKindHam8, 5, 2);
             s.format = FormatFamilyPbm;
         },
         StatusUnsupported, false},
        {"EHB of 5 planes", [](Picture &, Saving &s) { s.bits = 5; }, StatusUnsupported, false},
        {"palette of 9 planes",
         [](Picture &p, Saving &s) {
             // Only the kind is changed and the rows stay those of the EHB picture, which does no
             // harm as the request is refused before a row is needed.
             p.kind = FamilyKindPalette;
             s.bits = 9;
         },
         StatusUnsupported, false},
        {"HAM6 of 8 planes",
         [](Picture &p, Saving &s) {
             p = colourPicture(FamilyKindHam6, 5, 2);
             s.bits = 8;
         },
         StatusUnsupported, false},
        {"RGB of 32 planes",
         [](Picture &p, Saving &s) {
             p = colourPicture(FamilyKindRgb, 5, 2);
             s.bits = 32;
         },
         StatusUnsupported, false},
        {"an unknown kind", [](Picture &p, Saving &) { p.kind = 6; }, StatusUnsupported, false},
        {"compression 2", [](Picture &, Saving &s) { s.options.compression = 2; }, StatusUnsupported, false},
        {"masking 3", [](Picture &, Saving &s) { s.options.masking = 3; }, StatusUnsupported, false},
        {"EHB with a mask plane", [](Picture &p, Saving &) { p.mask = true; }, StatusUnsupported, false},
        {"HAM with a transparent colour",
         [](Picture &p, Saving &s) {
             p = colourPicture(FamilyKindHam6, 5, 2);
             s.options.masking = 2;
         },
         StatusUnsupported, false},
        {"rows of another depth", [](Picture &, Saving &s) { s.hostBits = 24; }, StatusBadBitDepth, false},
        {"a transparent colour beyond the palette",
         [](Picture &, Saving &s) {
             s.options.masking = 2;
             // Six planes hold indices 0 to 63, so 64 is the first value out of range.
             s.options.transparentColour = 64;
         },
         StatusOutOfRange, false},
        {"width 0", [](Picture &p, Saving &) { p.width = 0; }, StatusOutOfRange, false},
        {"wider than the reader takes", [](Picture &p, Saving &) { p.width = 64001; }, StatusOutOfRange,
         false},
        {"taller than the reader takes", [](Picture &p, Saving &) { p.height = 64001; }, StatusOutOfRange,
         false},
        {"an EHB palette of 64", [](Picture &, Saving &s) { s.paletteCount = 64; }, StatusUnsupported, true},
        {"an EHB palette of 16", [](Picture &, Saving &s) { s.paletteCount = 16; }, StatusUnsupported, true},
        {"no palette", [](Picture &, Saving &s) { s.noPalette = true; }, StatusBadFormat, true},
        {"a chunk without data",
         [](Picture &, Saving &s) {
             // Static because the options keep its address and the save runs after this lambda has
             // returned. The size of 4 with no data is what is refused.
             static const FamilyChunk none{ilbm::chunkId("ANNO"), 4, nullptr};
             s.options.chunks = &none;
             s.options.chunkCount = 1;
         },
         StatusBadFormat, false},
    };
    // All cases share one path, so a file left behind by one case would also fail those after it.
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = indexedPicture(FamilyKindEhb, 6, 5, 2);
        Saving s;
        c.change(p, s);
        s.picture = &p;
        const std::string path = dir.file("refused.iff");
        EXPECT_EQ(save(path, s), c.status);
        EXPECT_FALSE(fileExists(path));
        // The three cases that expect a begin are those about the palette; the others are refused
        // from the request alone, before the host is called.
        EXPECT_EQ(s.begins, c.begins ? 1 : 0);
        // A begin is matched by an end even when the save is refused in between, so a host can
        // release in one what it set up in the other.
        EXPECT_EQ(s.ends, s.begins);
    }
}

// Failures met while writing: an index the planes cannot hold, the row callback's own status.
TEST(FamilySaveRefusals, FailuresWhileWriting) {
    Picture p = indexedPicture(FamilyKindPalette, 4, 9, 3);
    // Four planes hold 0 to 15. The 16 sits in the last pixel of the last row, so a check that
    // skips the end of a row or looks only at the first rows would miss it.
    p.rows[2][8] = 16;
    Saving s;
    s.picture = &p;
    ilbmtest::MemoryFile memory;
    EXPECT_EQ(save(memory.name(), s), StatusOutOfRange);
    Picture q = colourPicture(FamilyKindRgb, 9, 3);
    Saving t;
    t.picture = &q;
    t.failAtRow = 1;
    EXPECT_EQ(save(memory.name(), t), StatusWriteFailed);
    // Row 2 is not asked for once row 1 has failed, and the callback's status is returned
    // unchanged.
    EXPECT_EQ(t.asked, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(t.ends, 1);
    // Starts with every field zero and fills in one at a time, which fixes the order of the
    // checks: format, then file name, then depth.
    SaveRequest empty{};
    EXPECT_EQ(fltSave(&empty), StatusUnsupported);
    empty.format = FormatFamilyIlbm;
    EXPECT_EQ(fltSave(&empty), StatusNoFileName);
    empty.fileName = "unused";
    EXPECT_EQ(fltSave(&empty), StatusBadBitDepth);
}

// Every table of pixel loops makes the same stored rows as the plain one, and those are the bit planes
// (then the mask plane) the format lays down, bit by bit.
TEST(FamilySaveRows, EveryTableGivesThePlainBytes) {
    const uint32_t kinds[] = {FamilyKindPalette, FamilyKindEhb, FamilyKindHam6,
                              FamilyKindHam8,    FamilyKindRgb, FamilyKindRgba};
    for (uint32_t kind : kinds)
        for (uint32_t width = 1; width <= 70; width += 3)
            for (bool mask : {false, true}) {
                // Only palette pictures are stored with a mask plane; planSave would refuse the
                // other kinds.
                if (mask && kind != FamilyKindPalette)
                    continue;
                SCOPED_TRACE(std::to_string(kind) + " width " + std::to_string(width) +
                             (mask ? " mask" : ""));
                // Widths step by 3, which shares no factor with 8, so all depths from 1 to 8
                // occur: width 1 gives 2 planes, width 4 gives 5, width 7 gives 8.
                const uint32_t planes = kind == FamilyKindPalette ? 1 + width % 8 : 0;
                const Picture p =
                    kind <= FamilyKindEhb
                        ? indexedPicture(kind, kind == FamilyKindEhb ? 6 : planes, width, 2, mask)
                        : colourPicture(kind, width, 2, width);
                BitmapDesc bitmap{};
                bitmap.width = int32_t(width);
                bitmap.height = 2;
                bitmap.bitsPerPixel = p.hostBits();
                FamilySaveOptions options{};
                options.kind = kind;
                options.masking = mask ? 1 : 0;
                SaveRequest request{};
                request.fileName = "unused";
                request.bitmap = &bitmap;
                request.bitsPerPixel = int32_t(p.planes);
                request.format = FormatFamilyIlbm;
                // planSave gets nothing but the request, so the kind and masking are reached
                // through this pointer to the page part of the options.
                request.options = &options.page;
                request.beginCallback = beginCb;
                request.rowCallback = rowCb;
                family::SavePlan plan;
                ASSERT_EQ(family::planSave(request, plan), StatusOk);
                // Each has its own buffers, so the plain row is still there to compare when the
                // other has been made.
                family::SaveRows plain, fast;
                ASSERT_EQ(family::prepareSaveRows(plan, plain), StatusOk);
                // Comes after prepareSaveRows and is done for both sets of rows; with different
                // HAM bases the two would choose different codes for the same pixels.
                family::takeHamBase(plan, p.palette, plain);
                for (const ilbm::PixelKernels *kernels : ilbm::AllKernels) {
                    // A table this processor lacks the instructions for is skipped, as running it
                    // would end the whole test program.
                    if (!ilbm::kernelsSupported(kernels))
                        continue;
                    // Prepared and released once per table, so no table can pass on bytes another
                    // left in the buffer.
                    ASSERT_EQ(family::prepareSaveRows(plan, fast), StatusOk);
                    family::takeHamBase(plan, p.palette, fast);
                    // The second row is made in buffers already used by the first, which shows up
                    // bits that are merged into old contents and not written afresh.
                    for (uint32_t y = 0; y < 2; ++y) {
                        ASSERT_EQ(family::makeStoredRow(plan, ilbm::PlainKernels, p.rows[y].data(), plain),
                                  StatusOk);
                        ASSERT_EQ(family::makeStoredRow(plan, *kernels, p.rows[y].data(), fast), StatusOk);
                        const Bytes want(plain.stored, plain.stored + plan.storedRowBytes);
                        EXPECT_EQ(Bytes(fast.stored, fast.stored + plan.storedRowBytes), want)
                            << kernels->name;
                        if (kind == FamilyKindPalette) {
                            // Built apart from the pixel loops, so an error shared by all tables,
                            // the plain one included, is still found. Mask values follow the
                            // indices in the same row, at width + x, and any nonzero value sets
                            // the bit.
                            const auto bits = planarRows(
                                width, 1, p.planes, [&](uint32_t x, uint32_t) { return p.rows[y][x]; },
                                mask
                                    ? PixelFn([&](uint32_t x, uint32_t) { return p.rows[y][width + x] != 0; })
                                    : PixelFn());
                            // One stored row holds all planes and then the mask: at width 19 with
                            // 4 planes that is 4 times 4 bytes, plus 4 for the mask.
                            EXPECT_EQ(want, bits[0]);
                        }
                    }
                    family::releaseSaveRows(fast);
                }
                family::releaseSaveRows(plain);
            }
}

} // namespace
