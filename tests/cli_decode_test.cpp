// SPDX-License-Identifier: MIT
// Decoding with the tool: ILBM pictures of every kind to PNG, PPM and PAM, pages, extract, and failures that
// must leave no output behind.
#include <sys/stat.h>

#include "cli_helpers.h"

namespace {

using clitest::CliTest;
using clitest::lines;
using clitest::runTool;
using testutil::Bytes;

using Rgb = std::array<uint8_t, 3>;

// The colours of testutil::cmapRamp(n): entry i is (i, 2i, 3i) modulo 256.
Rgb rampColour(unsigned i) {
    // The casts do the modulo: entry 100 is (100, 200, 44), since 300 - 256 = 44.
    return {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)};
}

// The function returned gives the same value for the same x, y and seed. Tests rely on this: they
// build the picture with it and later call it again for the expected pixels.
std::function<uint32_t(uint32_t, uint32_t)> randomValues(unsigned bits, uint32_t seed) {
    auto values = std::make_shared<std::vector<uint32_t>>();
    return [=](uint32_t x, uint32_t y) {
        // Deterministic per pixel, independent of the order of calls.
        uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (seed * 0xC2B2AE3Du);
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        // Keeps the low bits, so 3 bits give 0 to 7. A shift by 32 is undefined for a 32-bit
        // value, so that width returns the whole hash.
        return bits >= 32 ? h : h & ((1u << bits) - 1);
    };
}

// The PAM file the tool writes for an image of the given tuple type.
Bytes pamFile(uint32_t w, uint32_t h, int depth, const char *tupleType, const std::vector<uint8_t> &samples) {
    // The samples follow the header directly, row by row with depth bytes per pixel, so the vector
    // must hold w * h * depth of them.
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + tupleType + "\nENDHDR\n" +
           Bytes(samples.begin(), samples.end());
}

// ---- Palette pictures ----

struct PaletteCase {
    unsigned planes;
    uint32_t width;
};
// GoogleTest finds this overload by argument type and uses it to describe the parameter of a
// failing case; without it the raw bytes would be shown.
void PrintTo(const PaletteCase &c, std::ostream *os) {
    *os << c.planes << " planes, width " << c.width;
}

class CliDecodePalette : public CliTest, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(CliDecodePalette, IndexedPngWithExactPaletteAndMatchingPpmPam) {
    const PaletteCase &c = GetParam();
    const uint32_t h = 5;
    // Widths stay below 100, so no two cases share a seed: 3 planes at width 17 give 317.
    auto value = randomValues(c.planes, c.planes * 100 + c.width);
    std::string file =
        put("pic.iff", clitest::rawPicture(c.width, h, c.planes, value, testutil::cmapRamp(1u << c.planes)));
    // Besides succeeding, each conversion must print nothing to stderr, so a stray warning fails
    // the test too.
    for (const char *ext : {"png", "ppm", "pam"}) {
        clitest::Run r = runTool({"convert", file, path(std::string("out.") + ext)});
        ASSERT_EQ(r.code, 0) << ext << ": " << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> indices;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < c.width; ++x) {
            // One byte per index is enough, as these cases stop at 8 planes. The colours expected
            // in PPM and PAM come from the same value, so all three outputs are checked against
            // one source.
            indices.push_back(uint8_t(value(x, y)));
            Rgb col = rampColour(value(x, y));
            rgb.insert(rgb.end(), col.begin(), col.end());
        }

    Bytes png = testutil::readFile(path("out.png"));
    clitest::PngLayout layout = clitest::pngLayout(png);
    // Indexed PNG allows only 1, 2, 4 or 8 bits per pixel, so the plane count is rounded up: 3
    // planes need 4 bits and 5 planes need 8.
    const int wantBits = c.planes == 1 ? 1 : c.planes == 2 ? 2 : c.planes <= 4 ? 4 : 8;
    EXPECT_EQ(layout.colourType, 3);
    EXPECT_EQ(layout.bitDepth, wantBits);
    // The palette must hold all 2^planes entries even if the picture does not use them: 5 planes
    // give 32.
    EXPECT_EQ(layout.paletteEntries, 1 << c.planes);
    cli::Image image = clitest::loadImage(path("out.png"));
    ASSERT_EQ(image.kind, cli::Image::Kind::Indexed);
    EXPECT_EQ(image.pixels, indices);
    ASSERT_EQ(image.palette.size(), size_t(1) << c.planes);
    for (unsigned i = 0; i < image.palette.size(); ++i)
        EXPECT_EQ(image.palette[i], rampColour(i)) << i;

    EXPECT_EQ(testutil::readFile(path("out.ppm")), clitest::ppm(c.width, h, rgb));
    EXPECT_EQ(testutil::readFile(path("out.pam")), pamFile(c.width, h, 3, "RGB", rgb));
}

std::vector<PaletteCase> paletteCases() {
    std::vector<PaletteCase> cases;
    // ILBM rows are padded to 16-bit words. Widths 1 and 7 use part of one byte, 17 just spills
    // into a second word and 33 into a third, so mistakes in the row length or in the last bits
    // show up. Eight depths by four widths make 32 cases.
    for (unsigned planes = 1; planes <= 8; ++planes)
        for (uint32_t width : {1u, 7u, 17u, 33u})
            cases.push_back({planes, width});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Depths, CliDecodePalette, ::testing::ValuesIn(paletteCases()));

class CliDecode : public CliTest {};

TEST_F(CliDecode, PaletteIsCutOrPaddedWithBlackToTwoToThePlanes) {
    // {4, 3} pads 3 entries to 16, {5, 1} pads 1 to 32, {2, 32} cuts 32 down to 4, and {1, 2} fits
    // exactly.
    const struct { unsigned planes, cmapEntries; } cases[] = {{4, 3}, {2, 32}, {5, 1}, {1, 2}};
    for (const auto &c : cases) {
        auto value = randomValues(c.planes, c.cmapEntries);
        std::string file =
            put("pic.iff", clitest::rawPicture(9, 3, c.planes, value, testutil::cmapRamp(c.cmapEntries)));
        ASSERT_EQ(runTool({"convert", file, path("out.png")}).code, 0);
        ASSERT_EQ(runTool({"convert", file, path("out.ppm")}).code, 0);
        EXPECT_EQ(clitest::pngLayout(testutil::readFile(path("out.png"))).paletteEntries, 1 << c.planes);
        cli::Image image = clitest::loadImage(path("out.png"));
        ASSERT_EQ(image.palette.size(), size_t(1) << c.planes);
        std::vector<uint8_t> rgb;
        for (unsigned i = 0; i < image.palette.size(); ++i)
            EXPECT_EQ(image.palette[i], (i < c.cmapEntries ? rampColour(i) : Rgb{0, 0, 0}))
                << c.planes << "/" << i;
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 9; ++x) {
                // Pixels may point past the entries the file gives: with 4 planes and 3 entries,
                // values 3 to 15 must come out black and not cause an error.
                unsigned v = value(x, y);
                Rgb col = v < c.cmapEntries ? rampColour(v) : Rgb{0, 0, 0};
                rgb.insert(rgb.end(), col.begin(), col.end());
            }
        EXPECT_EQ(testutil::readFile(path("out.ppm")), clitest::ppm(9, 3, rgb))
            << c.planes << "/" << c.cmapEntries;
    }
}

TEST_F(CliDecode, PictureWithoutPaletteUsesTheKernelDefaultPalette) {
    // No CMAP is passed to rawPicture here, so the colours have to come from the kernel's own
    // palette for that depth.
    for (unsigned planes : {1u, 3u, 8u}) {
        auto value = randomValues(planes, planes);
        std::string file = put("pic.iff", clitest::rawPicture(10, 2, planes, value));
        ASSERT_EQ(runTool({"convert", file, path("out.ppm")}).code, 0);
        auto *palette = static_cast<const uint8_t *>(kernelMakeDefaultPalette(planes));
        ASSERT_NE(palette, nullptr);
        std::vector<uint8_t> rgb;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 10; ++x) {
                // Entries are 4 bytes apart, so value 5 starts at byte 20. The order is reversed
                // when copied, because PPM wants red first.
                const uint8_t *e = palette + 4 * value(x, y); // blue, green, red, 0
                rgb.insert(rgb.end(), {e[2], e[1], e[0]});
            }
        // The test owns the palette and gives it back only after the last read; rgb holds copies.
        // The u"" in front turns __FILE__ into a UTF-16 literal by joining the two.
        kernelFree(const_cast<uint8_t *>(palette), __LINE__, u"" __FILE__);
        EXPECT_EQ(testutil::readFile(path("out.ppm")), clitest::ppm(10, 2, rgb)) << planes;
    }
}

// ---- Deep pictures ----

TEST_F(CliDecode, TwentyFourPlanesAreRgb) {
    auto value = randomValues(24, 24);
    std::string file = put("rgb.iff", clitest::rawPicture(13, 4, 24, value));
    ASSERT_EQ(runTool({"convert", file, path("out.ppm")}).code, 0);
    ASSERT_EQ(runTool({"convert", file, path("out.png")}).code, 0);
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 13; ++x) {
            // A value of 0x0A0B0C is red 0x0C, green 0x0B and blue 0x0A: the lowest plane is the
            // lowest bit of red.
            uint32_t v = value(x, y); // red in planes 0-7, green 8-15, blue 16-23
            rgb.insert(rgb.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        }
    EXPECT_EQ(testutil::readFile(path("out.ppm")), clitest::ppm(13, 4, rgb));
    // PNG colour type 2 is plain RGB without a palette or alpha.
    EXPECT_EQ(clitest::pngLayout(testutil::readFile(path("out.png"))).colourType, 2);
    EXPECT_EQ(clitest::rgbOf(clitest::loadImage(path("out.png"))), rgb);
}

TEST_F(CliDecode, ThirtyTwoPlanesKeepAlphaInPngAndPamButNotPpm) {
    auto value = randomValues(32, 32);
    std::string file = put("deep.iff", clitest::rawPicture(11, 3, 32, value));
    // PPM has no place for a fourth channel. The expected samples below are the unchanged colour
    // bytes, so alpha must be dropped and not blended in.
    for (const char *out : {"out.ppm", "out.png", "out.pam"})
        ASSERT_EQ(runTool({"convert", file, path(out)}).code, 0) << out;
    std::vector<uint8_t> rgb, rgba;
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 11; ++x) {
            uint32_t v = value(x, y); // red, green, blue, alpha in planes 0-7, 8-15, 16-23, 24-31
            rgb.insert(rgb.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
            rgba.insert(rgba.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        }
    EXPECT_EQ(testutil::readFile(path("out.ppm")), clitest::ppm(11, 3, rgb));
    EXPECT_EQ(testutil::readFile(path("out.pam")), pamFile(11, 3, 4, "RGB_ALPHA", rgba));
    clitest::PngLayout layout = clitest::pngLayout(testutil::readFile(path("out.png")));
    // Colour type 6 is RGB with alpha at 8 bits per channel. The comparison of pixels below covers
    // only the colours; the alpha values themselves are checked through the PAM file.
    EXPECT_EQ(layout.colourType, 6);
    EXPECT_EQ(layout.bitDepth, 8);
    EXPECT_EQ(clitest::rgbOf(clitest::loadImage(path("out.png"))), rgb);
}

TEST_F(CliDecode, OtherDeepPlaneCountsAreRefusedByName) {
    for (unsigned planes : {12u, 20u, 28u}) {
        std::string file = put("deep.iff", testutil::simplePicture(4, 2, uint8_t(planes)));
        clitest::Run r = runTool({"convert", file, path("out.png")});
        EXPECT_EQ(r.code, 1);
        // The whole message is compared, so any change to the tool's wording has to be made here
        // too. The folder check after it shows that a refused picture leaves no output file, not
        // even an empty one.
        EXPECT_EQ(r.err,
                  "ilbm: " + file + ": a picture of " + std::to_string(planes) +
                      " planes without a palette cannot be rendered (only 24 and 32 planes carry colours "
                      "the tool knows)\n");
        EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"deep.iff"});
    }
}

// ---- Failures leave nothing behind ----

TEST_F(CliDecode, RowFailureReportsWhereAndLeavesNoOutput) {
    // BODY claims three raw rows but holds two: the third row's read comes back short.
    Bytes rows = clitest::planarBody(16, 3, 2, randomValues(2, 7));
    // The chunk is put together by hand because its size must disagree with its data. A row takes
    // 2 bytes for each of 2 planes, so three rows are 12 bytes: the header says 12, but only 12 *
    // 2 / 3 = 8 follow.
    Bytes body = "BODY" + testutil::be32(uint32_t(rows.size())) + rows.substr(0, rows.size() * 2 / 3);
    std::string file =
        put("short.iff", testutil::form(testutil::bmhd(16, 3, 2) + testutil::cmapRamp(4) + body));
    for (const char *out : {"out.png", "out.ppm", "out.pam"}) {
        clitest::Run r = runTool({"convert", file, path(out)});
        EXPECT_EQ(r.code, 1);
        // The first two rows decode, so the message names row 2 as the last good one.
        EXPECT_EQ(r.err, "ilbm: " + file + ": StatusBadFormat (-9): " + ilbmStatusMessage(StatusBadFormat) +
                             "; decoding stopped after row 2 of 3\n");
        EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"short.iff"}) << out;
    }
    // An existing output stays as it was.
    std::string existing = put("keep.ppm", "old contents");
    // The failure comes after two good rows, so this holds only if decoded rows do not reach an
    // existing file before the whole picture has succeeded.
    EXPECT_EQ(runTool({"convert", file, existing}).code, 1);
    EXPECT_EQ(testutil::readFile(existing), "old contents");
}

TEST_F(CliDecode, OverwritesOutputKeepingItsPermissions) {
    std::string file =
        put("pic.iff", clitest::rawPicture(5, 2, 2, randomValues(2, 1), testutil::cmapRamp(4)));
    std::string out = put("out.ppm", "something else");
    // The mode is set explicitly so that the check below does not depend on the umask the test
    // runs under.
    chmod(out.c_str(), 0640);
    ASSERT_EQ(runTool({"convert", file, out}).code, 0);
    // P6 is the magic of a binary PPM. It proves that the old text was replaced, since the
    // permissions alone would also match an untouched file.
    EXPECT_EQ(testutil::readFile(out).substr(0, 2), "P6");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    ASSERT_EQ(runTool({"convert", file, path("new.ppm")}).code, 0);
    // umask can only be read by setting it, so it is cleared and put back at once. With a mask of
    // 022 a new file should get 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path("new.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    // The exact listing also shows that no temporary file stays behind after a success.
    EXPECT_EQ(clitest::folderEntries(dir.path()), (std::set<std::string>{"pic.iff", "out.ppm", "new.ppm"}));
}

// ---- Pages ----

Bytes threePages() {
    // The pages differ in size, depth and palette, so a mix-up shows in the output. They are 6x2
    // with 1 plane, 7x3 with 2 and 8x4 with 3, and 2u << i gives the matching 2, 4 and 8 palette
    // entries.
    Bytes pages;
    for (unsigned i = 0; i < 3; ++i)
        pages +=
            clitest::rawPicture(6 + i, 2 + i, 1 + i, randomValues(1 + i, i), testutil::cmapRamp(2u << i));
    return testutil::cat(pages);
}

TEST_F(CliDecode, PageBeyondTheCountGivesTheLastPageWithAWarning) {
    std::string file = put("three.iff", threePages());
    // Page 3 asked for by its right number is the reference for the request that goes too far.
    ASSERT_EQ(runTool({"convert", "--page", "3", file, path("p3.ppm")}).code, 0);
    clitest::Run r = runTool({"convert", "--page", "7", file, path("p7.ppm")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "ilbm: " + file + ": warning: page 7 asked for, but the file has 3 pages; converting page 3\n");
    EXPECT_EQ(testutil::readFile(path("p7.ppm")), testutil::readFile(path("p3.ppm")));
    clitest::Run quiet = runTool({"convert", "--page", "2", file, path("p2.ppm")});
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    // Makes sure that the pages really give different files; otherwise the comparison of p7 with
    // p3 would prove nothing.
    EXPECT_NE(testutil::readFile(path("p2.ppm")), testutil::readFile(path("p3.ppm")));
    // Page 0 means page 1, with no warning.
    ASSERT_EQ(runTool({"convert", file, path("p1.ppm")}).code, 0);
    clitest::Run zero = runTool({"convert", "--page", "0", file, path("p0.ppm")});
    EXPECT_TRUE(zero.err.empty()) << zero.err;
    EXPECT_EQ(testutil::readFile(path("p0.ppm")), testutil::readFile(path("p1.ppm")));
}

TEST_F(CliDecode, ExtractWritesEveryPage) {
    std::string file = put("three.iff", threePages());
    for (const char *format : {"png", "ppm", "pam"}) {
        // Each format gets a folder of its own, which the test does not create; the tool has to do
        // it. This also keeps the listing below free of files from the other formats.
        std::string outDir = path(std::string("pages-") + format);
        clitest::Run r = runTool({"extract", "--format", format, file, outDir});
        ASSERT_EQ(r.code, 0) << r.err;
        std::set<std::string> want;
        for (int p = 1; p <= 3; ++p) {
            // The names carry three digits, so the fixed "00" works for pages 1 to 9 only.
            std::string name = "page-00" + std::to_string(p) + "." + format;
            want.insert(name);
            std::string single = path(std::string("single.") + format);
            ASSERT_EQ(runTool({"convert", "--page", std::to_string(p), file, single}).code, 0);
            // An extracted page must be byte for byte what convert writes for the same page, so
            // extract needs no expected pixels of its own. The file single is overwritten in each
            // round.
            EXPECT_EQ(testutil::readFile(outDir + "/" + name), testutil::readFile(single)) << name;
        }
        // Comparing the whole listing catches extra pages as well as missing ones.
        EXPECT_EQ(clitest::folderEntries(outDir), want);
    }
    // The default format is PNG; a single picture has one page.
    std::string single = put("one.iff", testutil::simplePicture(3, 3, 1));
    ASSERT_EQ(runTool({"extract", single, path("one")}).code, 0);
    EXPECT_EQ(clitest::folderEntries(path("one")), std::set<std::string>{"page-001.png"});
}

TEST_F(CliDecode, NotAPictureIsOneClearLine) {
    // The field error is a fragment that must occur somewhere in the message. The rest of the line
    // is checked for its prefix only, so the text after the status code may vary.
    const struct {
        const char *name;
        Bytes data;
        const char *error;
    } cases[] = {
        {"text.iff", "hello, world", "not a picture the tool reads"},
        // A picture type no module reads (RGB8 and the other family types are read now).
        {"yuvn.iff",
         testutil::form(testutil::bmhd(4, 1, 25) + testutil::chunk("BODY", Bytes(8, '\0')), "YUVN"),
         "StatusBadFormat (-9): "},
    };
    for (const auto &c : cases) {
        std::string file = put(c.name, c.data);
        clitest::Run r = runTool({"convert", file, path("out.png")});
        EXPECT_EQ(r.code, 1);
        // An unreadable file must give exactly one line, which starts with the tool's name and the
        // file. A second line, such as a follow-up error, fails the test.
        auto err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("ilbm: " + file + ": ", 0), 0u);
        EXPECT_NE(err[0].find(c.error), std::string::npos) << err[0];
        // Both cases use the same output name, which works because neither may create it.
        EXPECT_FALSE(testutil::fileExists(path("out.png")));
    }
}

} // namespace
