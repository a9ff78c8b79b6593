// SPDX-License-Identifier: MIT
// Encoding with the tool: PPM, PGM, PBM and PNG images to ILBM at the depth the image calls for, round trips
// back to the same pixels, and refusals that leave no file behind.
#include <set>

#include "cli_helpers.h"
#include "image_fixtures.h"

namespace {

using clitest::CliTest;
using clitest::jsonInt;
using clitest::jsonText;
using clitest::runTool;
using testutil::Bytes;

// Packs each RGB triple into one 24-bit key, so the size of the set is the colour count. The bound
// `i + 2` skips an incomplete triple at the end, and an empty vector gives 0.
size_t distinctColours(const std::vector<uint8_t> &rgb) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        seen.insert((uint32_t(rgb[i]) << 16) | (uint32_t(rgb[i + 1]) << 8) | rgb[i + 2]);
    return seen.size();
}

// The smallest palette depth whose 2^d entries hold the colours: 5 colours give 3 (4 < 5 <= 8) and
// 200 give 8. One colour still needs a plane, so the count starts at 1.
int depthHolding(size_t colours) {
    int d = 1;
    while (d < 8 && (size_t(1) << d) < colours)
        ++d;
    // The loop stops at 8 even when 256 entries are too few, so larger counts have to be turned
    // into 24 here.
    return colours > 256 ? 24 : d;
}

// ---- PPM round trips ----

struct RoundTripCase {
    unsigned colours; // 0: noise
    uint32_t width;
    bool raw;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case with it instead of
// as raw bytes, so it has to stay in the namespace of RoundTripCase.
void PrintTo(const RoundTripCase &c, std::ostream *os) {
    *os << (c.colours ? std::to_string(c.colours) + " colours" : std::string("noise")) << ", width "
        << c.width << (c.raw ? ", raw" : ", ByteRun1");
}

class CliEncodeRoundTrip : public CliTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Encodes a PPM, checks what `info` reports about the result, then decodes it and compares with
// the source. The expected depth comes from the pixels made, not from c.colours: at width 1 the
// picture has 6 pixels, so a 200-colour case can hold at most 6 colours and needs at most 3 bits.
TEST_P(CliEncodeRoundTrip, PpmToIlbmAndBack) {
    const RoundTripCase &c = GetParam();
    const uint32_t h = 6;
    // c.raw is not among the arguments, so the raw and the ByteRun1 case of one width and colour
    // count ask for the picture with the same values.
    std::vector<uint8_t> rgb = c.colours
                                   ? clitest::randomPixels(c.width, h, c.colours, c.width * 31 + c.colours)
                                   : clitest::noisePixels(c.width, h, c.width);
    std::string src = put("src.ppm", clitest::ppm(c.width, h, rgb));
    std::vector<std::string> args = {"convert", src, path("pic.iff")};
    // Options go right after the command word, giving "convert --raw src pic.iff"; the tests below
    // add --depth the same way.
    if (c.raw)
        args.insert(args.begin() + 1, "--raw");
    clitest::Run enc = runTool(args);
    ASSERT_EQ(enc.code, 0) << enc.err;
    EXPECT_TRUE(enc.err.empty()) << enc.err;

    clitest::Run info = runTool({"info", "--json", path("pic.iff")});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(jsonInt(info.out, "format"), 111);
    EXPECT_EQ(jsonInt(info.out, "width"), c.width);
    EXPECT_EQ(jsonInt(info.out, "height"), h);
    EXPECT_EQ(jsonInt(info.out, "bits_per_pixel"), depthHolding(distinctColours(rgb)));
    EXPECT_EQ(jsonText(info.out, "compression"), c.raw ? "No Compression" : "Run Length");

    ASSERT_EQ(runTool({"convert", path("pic.iff"), path("back.ppm")}).code, 0);
    // Whole files are compared, so the header the tool writes has to match the one from
    // clitest::ppm as well as the pixels.
    EXPECT_EQ(testutil::readFile(path("back.ppm")), testutil::readFile(src));
    // The folder has to hold exactly these names, so a temporary file left by either conversion
    // fails the test.
    EXPECT_EQ(clitest::folderEntries(dir.path()), (std::set<std::string>{"src.ppm", "pic.iff", "back.ppm"}));
}

// Every combination of 7 colour counts, 5 widths and 2 compressions: 70 cases. No width is a
// multiple of 16, so every plane row ends in padding bits; width 17, for example, takes two 16-bit
// words with 15 bits unused.
std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    for (unsigned colours : {1u, 2u, 5u, 16u, 200u, 256u, 0u})
        for (uint32_t width : {1u, 7u, 17u, 33u, 641u})
            for (bool raw : {false, true})
                cases.push_back({colours, width, raw});
    return cases;
}

// The number at the end of a test's name is the position in roundTripCases(), where raw changes
// fastest, then width. Number 11 is therefore 2 colours, width 1, raw (1 * 10 + 0 * 2 + 1), and
// odd numbers are the raw cases.
INSTANTIATE_TEST_SUITE_P(Images, CliEncodeRoundTrip, ::testing::ValuesIn(roundTripCases()));

// ---- Depth choices for other inputs ----

class CliEncode : public CliTest {
  protected:
    // Uses EXPECT because an ASSERT macro needs a function returning void. After a failed write
    // the path is still returned, and the test goes on.
    std::string writePng(const std::string &name, const cli::Image &image) {
        std::string p = path(name), error;
        EXPECT_TRUE(cli::writePng(p, image, error)) << error;
        return p;
    }
    // The depth is read back through the tool's own `info --json`, so the checks on it depend on
    // that command working as well as on the encoder.
    long long bitsOf(const std::string &file) {
        clitest::Run r = runTool({"info", "--json", file});
        EXPECT_EQ(r.code, 0) << r.err;
        return jsonInt(r.out, "bits_per_pixel");
    }
};

// Builds a picture with a repeatable pattern of indices in 0..maxIndex. The caller has to keep
// maxIndex below paletteSize and within indexBits, since nothing here checks it.
cli::Image indexedImage(uint32_t w, uint32_t h, size_t paletteSize, int indexBits, unsigned maxIndex) {
    cli::Image img;
    img.width = w;
    img.height = h;
    img.kind = cli::Image::Kind::Indexed;
    img.indexBits = indexBits;
    // The bytes wrap at 256 (16 * 16 becomes 0), but 255 - i differs for each i up to 255, so no
    // two entries are equal and a swapped pair would be noticed.
    for (size_t i = 0; i < paletteSize; ++i)
        img.palette.push_back({uint8_t(7 * i), uint8_t(255 - i), uint8_t(i * i)});
    // The modulo keeps indices in range, but a small picture need not reach maxIndex. With 9 x 2
    // pixels and maxIndex 37 it does: pixel 7 is 7 * 5 + 7 / 3 = 37.
    for (size_t i = 0; i < size_t(w) * h; ++i)
        img.pixels.push_back(uint8_t((i * 5 + i / 3) % (maxIndex + 1)));
    return img;
}

// Indices have to come back unchanged, not just the colours, so the encoder may not reorder or
// merge entries. The case of 200 entries at depth 2 passes because its pixels use only indices 0
// to 3.
TEST_F(CliEncode, IndexedPngKeepsIndicesAndPalette) {
    const struct {
        size_t paletteSize;
        int indexBits;
        unsigned maxIndex;
        const char *depth; // "" for none
        int bits;
    } cases[] = {
        {2, 1, 1, "", 1},   {3, 2, 2, "", 2},     {5, 4, 4, "", 3},     {16, 4, 15, "", 4},
        {17, 8, 16, "", 5}, {200, 8, 199, "", 8}, {256, 8, 255, "", 8}, {200, 8, 3, "2", 2},
        {4, 2, 3, "6", 6},  {5, 4, 4, "8", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.paletteSize) + " entries, depth '" + c.depth + "'");
        cli::Image src = indexedImage(19, 4, c.paletteSize, c.indexBits, c.maxIndex);
        std::string png = writePng("src.png", src);
        std::vector<std::string> args = {"convert", png, path("pic.iff")};
        if (*c.depth)
            args.insert(args.begin() + 1, {"--depth", c.depth});
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(bitsOf(path("pic.iff")), c.bits);
        ASSERT_EQ(runTool({"convert", path("pic.iff"), path("back.png")}).code, 0);
        cli::Image back = clitest::loadImage(path("back.png"));
        ASSERT_EQ(back.kind, cli::Image::Kind::Indexed);
        EXPECT_EQ(back.pixels, src.pixels);
        ASSERT_EQ(back.palette.size(), size_t(1) << c.bits);
        // The decoded palette has 2^bits entries whatever the source had. Five entries at depth 3
        // come back as 8, the last three black; 200 entries at depth 2 come back as the first 4.
        for (size_t i = 0; i < back.palette.size(); ++i)
            EXPECT_EQ(back.palette[i],
                      (i < src.palette.size() ? src.palette[i] : std::array<uint8_t, 3>{0, 0, 0}))
                << i;
    }
}

TEST_F(CliEncode, IndexedPngWithAnIndexBeyondTheDepthIsRefused) {
    // The pixels begin 0, 5, 10, 16, so 16 is the first index too large for 4 bits, yet the
    // message has to name 37, the largest one used. From that follows the advice of --depth 6,
    // which holds 0 to 63.
    std::string png = writePng("src.png", indexedImage(9, 2, 64, 8, 37));
    clitest::Run r = runTool({"convert", "--depth", "4", png, path("pic.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ilbm: " + png +
                         ": palette index 37 is used, which a 4-bit palette cannot hold; use --depth 6 "
                         "or more\n");
    EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"src.png"});
}

TEST_F(CliEncode, GreyImagesGetTheGreyPaletteAndPbmWhiteZeroBlackOne) {
    // 21 different levels, 0 to 240 in steps of 12. That is too many for 4 bits (16) and fits 5
    // (32), which the depth 5 case and the refusal at the end rely on.
    std::vector<uint8_t> levels;
    for (unsigned i = 0; i < 7 * 3; ++i)
        levels.push_back(uint8_t(i * 12));
    const Bytes pgm = "P5\n7 3\n255\n" + Bytes(levels.begin(), levels.end());
    // 0 1 1 0 0 1 1 | 1 0 0 0 0 0 0 (1 is black)
    const Bytes pbm = Bytes("P4\n7 2\n") + Bytes("\x66\x80", 2);
    cli::Image greyPng;
    greyPng.width = 7;
    greyPng.height = 3;
    greyPng.kind = cli::Image::Kind::Grey;
    greyPng.pixels = levels;

    const struct {
        std::string source;
        const char *depth;
        int bits;
    } cases[] = {
        {put("g.pgm", pgm), "", 8},   {writePng("g.png", greyPng), "", 8}, {put("b.pbm", pbm), "", 1},
        {put("b2.pbm", pbm), "4", 4}, {put("g2.pgm", pgm), "24", 24},      {put("g3.pgm", pgm), "5", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source + " depth '" + c.depth + "'");
        std::vector<std::string> args = {"convert", c.source, path("pic.iff")};
        if (*c.depth)
            args.insert(args.begin() + 1, {"--depth", c.depth});
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(bitsOf(path("pic.iff")), c.bits);
        ASSERT_EQ(runTool({"convert", path("pic.iff"), path("back.png")}).code, 0);
        // Compared as RGB because the kinds differ: a source may be grey while the result has a
        // palette, or none at depth 24.
        cli::Image src = clitest::loadImage(c.source), back = clitest::loadImage(path("back.png"));
        EXPECT_EQ(clitest::rgbOf(back), clitest::rgbOf(src));
        // Only the PGM and grey PNG cases end at 8 bits. A PBM case added at depth 8 would enter
        // this branch and be compared with the wrong pixels.
        if (c.bits == 8) {
            // index = grey level, palette 0..255
            EXPECT_EQ(back.pixels, levels);
            for (unsigned i = 0; i < 256; ++i)
                EXPECT_EQ(back.palette[i], (std::array<uint8_t, 3>{uint8_t(i), uint8_t(i), uint8_t(i)}));
        }
        // Picks the PBM cases by file name, so a new one needs ".pbm" in its name. The depth 4
        // case is checked too: more planes must not change which index is white.
        if (c.source.find(".pbm") != std::string::npos) {
            EXPECT_EQ(back.pixels, (std::vector<uint8_t>{0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(back.palette[0], (std::array<uint8_t, 3>{255, 255, 255}));
            EXPECT_EQ(back.palette[1], (std::array<uint8_t, 3>{0, 0, 0}));
        }
    }
    clitest::Run r = runTool({"convert", "--depth", "4", put("g4.pgm", pgm), path("no.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "ilbm: " + path("g4.pgm") + ": 21 grey levels do not fit a 4-bit palette; use --depth 5\n");
    EXPECT_FALSE(testutil::fileExists(path("no.iff")));
}

// A grey PNG of black and white, however many bits it has, gives the file its PBM gives (white 0, black
// 1, a byte-for-byte match), with or without a depth for a 1-bit PNG, and with its text kept.
TEST_F(CliEncode, BlackAndWhitePngsBecomeOnePlaneAsTheirPbmDoes) {
    // 0 1 1 0 0 1 1 | 1 0 0 0 0 0 0 (1 is black)
    const std::string pbm = put("b.pbm", Bytes("P4\n7 2\n") + Bytes("\x66\x80", 2));
    // The same picture as in the PBM, one entry per pixel. P4 pads each row to a whole byte, so
    // the eighth bit of each 7-pixel row has no entry here.
    const std::vector<int> black = {0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    // Encodes that picture as a PNG of the given colour type and bit depth, so that each variant
    // has the same black and white pixels.
    const auto png = [&](int colourType, int bitDepth, bool interlaced) {
        imagefix::PngPicture p{7, 2, colourType, bitDepth, interlaced, {}, {}, {}};
        // White is the largest sample of the depth: 1, 3, 255 or 65535 for 1, 2, 8 or 16 bits.
        const uint16_t white = uint16_t((1u << bitDepth) - 1);
        for (int b : black) {
            p.samples.push_back(b ? 0 : white);
            // Colour type 4 is grey with alpha, so each pixel needs a second sample. 255 means
            // opaque at 8 bits only, the one depth used with this type here.
            if (colourType == 4)
                p.samples.push_back(255);
        }
        return imagefix::encodePng(p);
    };
    // Only the 1-bit pictures are tried with a depth. A deeper grey PNG given a depth keeps index
    // = level, as the next test shows, and so would not match its PBM.
    const struct {
        const char *name;
        Bytes png;
        std::vector<const char *> depths;
    } cases[] = {
        {"1 bit", png(0, 1, false), {"", "1", "4", "8"}},
        {"1 bit interlaced", png(0, 1, true), {"", "3"}},
        {"2 bits", png(0, 2, false), {""}},
        {"8 bits", png(0, 8, false), {""}},
        {"16 bits", png(0, 16, true), {""}},
        {"8 bits with opaque alpha, stripped", png(4, 8, false), {""}},
    };
    for (const auto &c : cases) {
        for (const char *depth : c.depths) {
            SCOPED_TRACE(std::string(c.name) + " depth '" + depth + "'");
            // --strip is needed for the case with alpha, which would otherwise be kept as a mask
            // and make the file differ from the PBM's.
            std::vector<std::string> args = {"convert", "--strip", put("bw.png", c.png), path("png.iff")};
            std::vector<std::string> pbmArgs = {"convert", "--strip", pbm, path("pbm.iff")};
            if (*depth) {
                args.insert(args.begin() + 1, {"--depth", depth});
                pbmArgs.insert(pbmArgs.begin() + 1, {"--depth", depth});
            }
            clitest::Run r = runTool(args);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(runTool(pbmArgs).code, 0);
            EXPECT_EQ(bitsOf(path("png.iff")), *depth ? std::stoi(depth) : 1);
            EXPECT_TRUE(testutil::readFile(path("png.iff")) == testutil::readFile(path("pbm.iff")));
        }
    }
    // The peers read the picture as the tool does.
    if (clitest::havePeers()) {
        // png.iff is overwritten in every round, so this reads the file of the last case, the one
        // with alpha stripped.
        ASSERT_EQ(runTool({"convert", path("png.iff"), path("png.ppm")}).code, 0);
        clitest::Run peer =
            clitest::runShell("ilbmtoppm " + clitest::shellQuote(path("png.iff")) + " 2>/dev/null");
        ASSERT_EQ(peer.code, 0);
        EXPECT_EQ(peer.out, testutil::readFile(path("png.ppm")));
    }
    // Through the writer that keeps a PNG's text: still 1 plane, the text as a NAME.
    const Bytes plain = png(0, 8, false);
    // A PNG ends with an IEND chunk of 12 bytes (length, type and CRC, no data), and the text
    // chunk has to go in front of it. The length 8 is given because the text contains a zero byte,
    // where a plain C string would end.
    const Bytes titled = plain.substr(0, plain.size() - 12) +
                         imagefix::pngChunk("tEXt", Bytes("Title\0bw", 8)) + plain.substr(plain.size() - 12);
    ASSERT_EQ(runTool({"convert", put("titled.png", titled), path("titled.iff")}).code, 0);
    EXPECT_EQ(bitsOf(path("titled.iff")), 1);
    ASSERT_EQ(runTool({"convert", path("titled.iff"), path("titled.ppm")}).code, 0);
    ASSERT_EQ(runTool({"convert", pbm, path("pbm.iff")}).code, 0);
    ASSERT_EQ(runTool({"convert", path("pbm.iff"), path("pbm.ppm")}).code, 0);
    // Pixels are compared here and not the ILBM files, since titled.iff also carries the text.
    EXPECT_EQ(testutil::readFile(path("titled.ppm")), testutil::readFile(path("pbm.ppm")));
}

// Two grey levels of any kind are 1 plane, the lighter first; a third level, a depth asked for or a PGM
// keep the grey palette (index = level).
TEST_F(CliEncode, GreyPngsOfAtMostTwoLevelsBecomeOnePlane) {
    // An 8-bit grey PNG one pixel high, with one pixel per level in the order given.
    const auto greyPng = [](std::vector<uint8_t> levels) {
        imagefix::PngPicture p{uint32_t(levels.size()), 1, 0, 8, false, {}, {}, {}};
        p.samples.assign(levels.begin(), levels.end());
        return imagefix::encodePng(p);
    };
    using Entry = std::array<uint8_t, 3>;
    // With a single level the second entry is made up so that the lighter still comes first: 100
    // is paired with white and gets index 1, 128 is paired with black and gets index 0.
    const struct {
        const char *name;
        Bytes file;
        const char *depth;
        int bits;
        std::vector<Entry> palette; // the first entries, for 1 bit
    } cases[] = {
        {"two levels", greyPng({17, 200, 200, 17, 17}), "", 1, {{200, 200, 200}, {17, 17, 17}}},
        {"the darker first", greyPng({3, 2, 3}), "", 1, {{3, 3, 3}, {2, 2, 2}}},
        {"one dark level", greyPng({100, 100}), "", 1, {{255, 255, 255}, {100, 100, 100}}},
        {"one light level", greyPng({128, 128}), "", 1, {{128, 128, 128}, {0, 0, 0}}},
        {"three levels", greyPng({17, 200, 18}), "", 8, {}},
        {"two levels at a depth asked for", greyPng({17, 200}), "8", 8, {}},
        {"a PGM of two levels", "P5\n3 1\n255\n\x11\xc8\x11", "", 8, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // PNG and PGM sources share the name src.img, so the tool has to tell them apart by
        // content.
        std::string src = put("src.img", c.file);
        std::vector<std::string> args = {"convert", src, path("pic.iff")};
        if (*c.depth)
            args.insert(args.begin() + 1, {"--depth", c.depth});
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(bitsOf(path("pic.iff")), c.bits);
        ASSERT_EQ(runTool({"convert", path("pic.iff"), path("back.png")}).code, 0);
        cli::Image in = clitest::loadImage(src), back = clitest::loadImage(path("back.png"));
        EXPECT_EQ(clitest::rgbOf(back), clitest::rgbOf(in));
        if (c.bits == 1) {
            ASSERT_EQ(back.palette.size(), 2u);
            EXPECT_EQ(back.palette, c.palette);
        } else {
            EXPECT_EQ(back.pixels, in.pixels); // index = grey level
        }
    }
}

// The expected counts are taken from the pixels themselves. The noise exceeds 256 colours, so the
// advice is 24 bits, while about 20 colours in the second picture call for 5, as 16 < 20 <= 32.
TEST_F(CliEncode, TooManyColoursForTheDepthIsRefusedWithTheCount) {
    std::vector<uint8_t> noise = clitest::noisePixels(64, 50, 9);
    std::string src = put("photo.ppm", clitest::ppm(64, 50, noise));
    for (const char *depth : {"4", "8"}) {
        clitest::Run r = runTool({"convert", "--depth", depth, src, path("photo.iff")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "ilbm: " + src + ": " + std::to_string(distinctColours(noise)) +
                             " colours do not fit " + (std::string(depth) == "8" ? "an 8" : "a 4") +
                             "-bit palette; use --depth 24, or --quantise to reduce them\n");
        // A refusal leaves neither an output file nor a temporary one; only the source remains.
        EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"photo.ppm"});
    }
    std::vector<uint8_t> twenty = clitest::randomPixels(30, 30, 20, 2);
    std::string few = put("few.ppm", clitest::ppm(30, 30, twenty));
    clitest::Run r = runTool({"convert", "--depth", "4", few, path("few.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "ilbm: " + few + ": " + std::to_string(distinctColours(twenty)) +
                  " colours do not fit a 4-bit palette; use --depth 5, or --quantise to reduce them\n");
}

TEST_F(CliEncode, DepthOptionWidensWithoutChangingPixels) {
    // Three colours need 2 bits, so the list of depths starts at the smallest that fits and goes
    // up to one without a palette.
    std::vector<uint8_t> rgb = clitest::randomPixels(21, 5, 3, 4);
    std::string src = put("src.ppm", clitest::ppm(21, 5, rgb));
    for (const char *depth : {"2", "3", "7", "8", "24"}) {
        ASSERT_EQ(runTool({"convert", "--depth", depth, src, path("pic.iff")}).code, 0) << depth;
        EXPECT_EQ(bitsOf(path("pic.iff")), std::stoi(depth));
        ASSERT_EQ(runTool({"convert", path("pic.iff"), path("back.ppm")}).code, 0);
        EXPECT_EQ(testutil::readFile(path("back.ppm")), testutil::readFile(src)) << depth;
    }
}

TEST_F(CliEncode, PngColourAndAlphaAndIlbmInputs) {
    // RGBA PNG: alpha dropped with --strip (kept as a mask otherwise).
    cli::Image rgba;
    rgba.width = 5;
    rgba.height = 2;
    rgba.kind = cli::Image::Kind::Rgba;
    // No pixel is fully opaque (alpha runs from 0 to 225), so the comparison below shows that
    // --strip drops alpha without blending: pixel 1 keeps red 20 although its alpha is 25.
    for (unsigned i = 0; i < 10; ++i)
        rgba.pixels.insert(rgba.pixels.end(),
                           {uint8_t(i * 20), uint8_t(255 - i), uint8_t(i), uint8_t(i * 25)});
    std::string png = writePng("a.png", rgba);
    ASSERT_EQ(runTool({"convert", "--strip", png, path("a.iff")}).code, 0);
    ASSERT_EQ(runTool({"convert", path("a.iff"), path("a.ppm")}).code, 0);
    std::vector<uint8_t> rgb;
    for (unsigned i = 0; i < 10; ++i)
        rgb.insert(rgb.end(), {uint8_t(i * 20), uint8_t(255 - i), uint8_t(i)});
    EXPECT_EQ(testutil::readFile(path("a.ppm")), clitest::ppm(5, 2, rgb));

    // An ILBM input is decoded and saved again.
    ASSERT_EQ(runTool({"convert", "--raw", "--depth", "24", path("a.iff"), path("b.iff")}).code, 0);
    // Ten colours would fit a 4-bit palette, so 24 has to come from the --depth option.
    EXPECT_EQ(bitsOf(path("b.iff")), 24);
    ASSERT_EQ(runTool({"convert", path("b.iff"), path("b.ppm")}).code, 0);
    EXPECT_EQ(testutil::readFile(path("b.ppm")), clitest::ppm(5, 2, rgb));
}

// text.ppm has the right extension but no picture signature; short.ppm has a valid header that
// promises 4 * 4 * 3 = 48 bytes and brings 3.
TEST_F(CliEncode, InputsThatAreNotPicturesAreRefused) {
    const struct {
        const char *name;
        Bytes data;
        const char *message;
    } cases[] = {
        {"text.ppm", "just some text", "not a picture the tool reads (ILBM, PNG, PNM or PAM)"},
        {"short.ppm", "P6\n4 4\n255\nabc", "truncated"},
    };
    for (const auto &c : cases) {
        std::string file = put(c.name, c.data);
        clitest::Run r = runTool({"convert", file, path("out.iff")});
        EXPECT_EQ(r.code, 1);
        // rfind with position 0 matches only at the start, so the message has to begin with the
        // tool's name and the file.
        EXPECT_EQ(r.err.rfind("ilbm: " + file + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(clitest::lines(r.err).size(), 1u);
        EXPECT_FALSE(testutil::fileExists(path("out.iff")));
    }
    // A PNG cannot become a PPM: the command writes ILBM from images.
    std::string ppm = put("x.ppm", clitest::ppm(1, 1, {1, 2, 3}));
    // The input is a valid picture and the output name is what is refused, which gives exit code 2
    // where the bad inputs above give 1.
    EXPECT_EQ(runTool({"convert", ppm, path("x.png")}).code, 2);
}

} // namespace
