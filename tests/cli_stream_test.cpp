// SPDX-License-Identifier: MIT
// The tool's row-streamed paths: decoded rows written as they arrive, encodes read from the file row by row.
#include <gtest/gtest.h>

#include <random>

#include "cli_helpers.h"
#include "decode.h"
#include "encode.h"
#include "image_fixtures.h"
#include "pixel_convert.h"
#include "pixels.h"
#include "rows.h"

namespace {

using clitest::CliTest;
using clitest::runTool;
using testutil::Bytes;

// ---- Decoding ----

struct DecodeCase {
    const char *name;
    uint32_t width, height;
    unsigned planes;
    uint32_t camg; // 0: no CAMG chunk
    bool cmap;
};

// None of the widths is a multiple of 8, so every plane row ends in a partly used byte followed by
// padding, where a row reader is most likely to go wrong. The modes 0x800 (hold-and-modify) and
// 0x80 (extra half-brite) make a pixel's colour depend on more than a plain palette lookup.
const DecodeCase kDecodeCases[] = {
    {"p1_w37", 37, 5, 1, 0, true},     {"p2_w13", 13, 4, 2, 0, true},
    {"p3_w11", 11, 3, 3, 0, true},     {"p4_w29", 29, 6, 4, 0, true},
    {"p5_w7", 7, 2, 5, 0, true},       {"p8_w33", 33, 4, 8, 0, true},
    {"p8_nocmap", 17, 3, 8, 0, false}, {"p6_ham", 21, 4, 6, 0x800, true},
    {"p8_ham", 19, 3, 8, 0x800, true}, {"p24_w9", 9, 3, 24, 0, false},
    {"p32_w5", 5, 2, 32, 0, false},    {"p4_halfbrite", 15, 3, 6, 0x80, true},
};

uint32_t patternValue(uint32_t x, uint32_t y, unsigned planes) {
    uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (x << 7);
    // Folding the high bits down matters because the mask below keeps only the lowest ones. Pixel
    // (1, 0) starts as 0x9E377931 and becomes 0x9E33888A, so with 4 planes its value is 10.
    h ^= h >> 13;
    // Shifting a 32-bit one by 32 places is undefined, so 32 planes take the whole hash and skip
    // the mask.
    return planes >= 32 ? h : h & ((uint32_t(1) << planes) - 1);
}

Bytes decodeFixture(const DecodeCase &c) {
    Bytes extra;
    if (c.camg)
        extra += testutil::camg(c.camg);
    // The palette has one entry for each value the planes can hold, up to 256. Six planes get 64
    // entries.
    if (c.cmap)
        extra += testutil::cmapRamp(1u << std::min(c.planes, 8u));
    const unsigned planes = c.planes;
    return clitest::rawPicture(
        c.width, c.height, planes, [planes](uint32_t x, uint32_t y) { return patternValue(x, y, planes); },
        extra);
}

// CliTest already is a GoogleTest fixture, so only the parameter interface is added. Deriving from
// TestWithParam would bring in a second Test base.
class StreamDecode : public CliTest, public ::testing::WithParamInterface<DecodeCase> {};

// Every output the tool streams is byte for byte what the whole-image writers give for the decoded image.
TEST_P(StreamDecode, SameBytesAsWholeImageWriters) {
    const DecodeCase &c = GetParam();
    std::string input = put("in.iff", decodeFixture(c));
    expectStreamedAsWhole(input);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Depths, StreamDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A load that fails part way leaves neither the output nor a temporary file, and an existing output stays.
TEST_F(CliTest, StreamedDecodeFailingMidPictureLeavesNothing) {
    const DecodeCase c{"p8", 64, 40, 8, 0, true};
    Bytes whole = decodeFixture(c);
    // Cut inside the BODY, half the rows in: the FORM size no longer matches either.
    Bytes cut = whole.substr(0, whole.size() - whole.size() / 3);
    std::string input = put("cut.iff", cut);
    // The extension selects the output format, and each format has to clean up after a failure of
    // its own.
    for (const char *ext : {"png", "ppm", "pam"}) {
        testutil::TempDir out;
        std::string fresh = out.file(std::string("new.") + ext);
        clitest::Run r = runTool({"convert", input, fresh});
        EXPECT_EQ(r.code, 1) << ext;
        // The failure gives exactly one line on standard error, and the search from position 0
        // below checks that this line starts with the tool's name.
        EXPECT_EQ(clitest::lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("ilbm: ", 0), 0u) << r.err;
        EXPECT_TRUE(clitest::folderEntries(out.path()).empty()) << ext << ": something left behind";

        // The second run has a file at the output path already. It must still be the only entry
        // afterwards, with its old contents, so rows may not be written straight into the target.
        std::string kept = out.file(std::string("kept.") + ext);
        testutil::writeFile(kept, "old contents");
        r = runTool({"convert", input, kept});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(testutil::readFile(kept), "old contents") << ext;
        EXPECT_EQ(clitest::folderEntries(out.path()).size(), 1u);
    }
}

// Every page extract writes goes through the streamed writers too.
TEST_F(CliTest, StreamedExtractMatchesWholeImage) {
    Bytes pages;
    // The pages differ only in depth. They are joined in this order and extracted as pages 1 to 3.
    for (unsigned planes : {1u, 5u, 8u})
        pages += decodeFixture({"", 23, 3, planes, 0, true});
    std::string input = put("pages.iff", testutil::cat(pages));
    clitest::Run r = runTool({"extract", "--format", "ppm", input, path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    cli::IlbmSource source(input);
    for (uint32_t page = 1; page <= 3; ++page) {
        cli::Image image;
        FileInfoRecord info{};
        ASSERT_TRUE(cli::decodeIlbm(source, page, false, image, info));
        // The comparison file is written anew for each page by the whole-image writer, from an
        // image decoded separately from the tool's run.
        std::string error, expected = path("whole.ppm");
        ASSERT_TRUE(cli::writePpm(expected, image, error)) << error;
        char name[32];
        // Page numbers are padded to three digits, so page 1 is page-001.ppm.
        std::snprintf(name, sizeof name, "out/page-%03u.ppm", page);
        EXPECT_EQ(testutil::readFile(path(name)), testutil::readFile(expected)) << name;
    }
}

// The table unpacking gives what the bit-by-bit unpacking gives, for every width's tail.
TEST(StreamRows, FastUnpackMatchesBitByBit) {
    std::mt19937 rng(7);
    // Up to 70 pixels gives every possible tail after several full bytes. At 1 bit, 70 pixels are
    // 8 whole bytes and 6 pixels of a ninth.
    for (unsigned bits = 1; bits <= 8; ++bits)
        for (uint32_t width = 1; width <= 70; ++width) {
            size_t rowBytes = cli::packedRowBytes(width, bits);
            std::vector<uint8_t> row(rowBytes);
            // The padding bits after the last pixel are random too, so neither way of unpacking
            // may let them reach the result.
            for (auto &b : row)
                b = uint8_t(rng());
            // The fast row gets 16 spare bytes with a known value. A write past the end then lands
            // in memory the vector owns and shows up as a changed byte instead of corrupting the
            // heap.
            std::vector<uint8_t> slow(width, 0xAA), fast(width + 16, 0xAA);
            cli::unpackRow(row.data(), rowBytes, bits, width, slow.data());
            cli::unpackRowFast(row.data(), rowBytes, bits, width, fast.data());
            ASSERT_EQ(std::vector<uint8_t>(fast.begin(), fast.begin() + width), slow)
                << bits << " bits, width " << width;
            ASSERT_EQ(fast[width], 0xAA) << "wrote past the row: " << bits << " bits, width " << width;
        }
}

// ---- Encoding ----

Bytes pbm(uint32_t w, uint32_t h, uint32_t seed, bool junkPadding) {
    std::mt19937 rng(seed);
    Bytes data = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    size_t rowBytes = (w + 7) / 8;
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < rowBytes; ++i) {
            uint8_t b = uint8_t(rng());
            // PBM puts the leftmost pixel in a byte's highest bit, so the padding is at the low
            // end. At width 37 the last byte holds 5 pixels, and the mask 0xFF << 3 = 0xF8 clears
            // the 3 bits after them. With junkPadding those bits stay random, and a reader has to
            // ignore them.
            if (!junkPadding && i + 1 == rowBytes && (w & 7))
                b &= uint8_t(0xFF << (8 - (w & 7)));
            data.push_back(char(b));
        }
    return data;
}

Bytes pgm(uint32_t w, uint32_t h, uint32_t maxval, unsigned levels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> samples(size_t(w) * h);
    for (auto &s : samples)
        s = (rng() % levels) * maxval / std::max(1u, levels - 1);
    return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n" +
           imagefix::netpbmSamples(samples, maxval, false, 1);
}

Bytes pngOf(uint32_t w, uint32_t h, int colourType, int bitDepth, uint32_t seed, unsigned paletteSize = 0) {
    imagefix::PngPicture p;
    p.width = w;
    p.height = h;
    p.colourType = colourType;
    p.bitDepth = bitDepth;
    imagefix::fillRandom(p, seed);
    if (paletteSize) {
        // A palette larger than the indices used, to exercise cutting it down.
        std::mt19937 rng(seed);
        // The palette only ever grows. One that is already large enough, or a paletteSize of 0,
        // leaves it as it was filled.
        while (p.palette.size() < paletteSize)
            p.palette.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    }
    return imagefix::encodePng(p);
}

struct EncodeCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table may not capture anything. The input is
    // built when its test runs, not when the table is set up.
    Bytes (*make)();
    std::vector<int> depths; // 0: let the image decide
};

const EncodeCase kEncodeCases[] = {
    {"pbm_w37", [] { return pbm(37, 9, 1, true); }, {0, 1, 2, 8, 24}},
    {"pbm_w64", [] { return pbm(64, 3, 2, false); }, {0, 1, 4}},
    {"pgm255_4levels", [] { return pgm(21, 7, 255, 4, 3); }, {0, 1, 2, 3, 8, 24}},
    {"pgm15", [] { return pgm(19, 5, 15, 16, 4); }, {0, 3, 4, 8}},
    {"ppm_12colours",
     [] { return clitest::ppm(23, 6, clitest::randomPixels(23, 6, 12, 5)); },
     {0, 3, 4, 8, 24}},
    {"ppm_300colours",
     [] { return clitest::ppm(40, 20, clitest::randomPixels(40, 20, 300, 6)); },
     {0, 8, 24}},
    {"ppm_noise", [] { return clitest::ppm(31, 9, clitest::noisePixels(31, 9, 7)); }, {0, 24}},
    {"png_palette1", [] { return pngOf(45, 5, 3, 1, 8); }, {0, 1, 4}},
    {"png_palette2", [] { return pngOf(13, 5, 3, 2, 9, 4); }, {0, 1, 2, 8}},
    {"png_palette4", [] { return pngOf(17, 6, 3, 4, 10, 16); }, {0, 2, 4, 24}},
    {"png_palette8", [] { return pngOf(11, 7, 3, 8, 11, 200); }, {0, 5, 8}},
    {"png_grey1", [] { return pngOf(29, 4, 0, 1, 12); }, {0, 1, 2}},
    {"png_grey4", [] { return pngOf(9, 8, 0, 4, 13); }, {0, 3, 4, 8}},
    {"png_grey8", [] { return pngOf(15, 3, 0, 8, 14); }, {0, 8, 24}},
    {"png_grey_alpha", [] { return pngOf(7, 3, 4, 8, 15); }, {0, 8}},
    {"png_rgb", [] { return pngOf(6, 4, 2, 8, 16); }, {0, 5, 24}},
    {"png_rgba", [] { return pngOf(5, 5, 6, 8, 17); }, {0, 5, 24}},
};

class StreamEncode : public CliTest, public ::testing::WithParamInterface<EncodeCase> {};

// For every depth asked for, the tool writes exactly the file (or refusal) the whole-image encoder gives
// (which drops alpha, as --strip does).
TEST_P(StreamEncode, SameFileAsWholeImageEncode) {
    const EncodeCase &c = GetParam();
    std::string input = put("in.img", c.make());
    cli::Image image;
    std::string error;
    ASSERT_TRUE(cli::readImage(input, image, error)) << error;
    for (int depth : c.depths) {
        for (bool raw : {false, true}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + (raw ? " raw" : ""));
            cli::EncodePlan plan;
            std::string planError;
            // The plan made from the fully read image decides what is expected of the tool: the
            // same file, or a refusal with the same message.
            bool fits = cli::planEncoding(image, depth, plan, planError);
            std::string expected = path("whole.iff"), streamed = path("out.iff");
            // The path is used again for every depth and mode. A file left from the previous round
            // would make a refused encode look as if it had written output.
            std::remove(streamed.c_str());
            std::vector<std::string> args = {"convert", "--strip"};
            // Depth 0 is expressed by leaving the option out, so the tool chooses for itself.
            if (depth)
                args.insert(args.end(), {"--depth", std::to_string(depth)});
            if (raw)
                args.push_back("--raw");
            args.insert(args.end(), {input, streamed});
            clitest::Run r = runTool(args);
            if (!fits) {
                EXPECT_EQ(r.code, 1);
                // The whole text is compared, so a refusal must carry the planner's own message
                // after the input path and nothing more.
                EXPECT_EQ(r.err, "ilbm: " + input + ": " + planError + "\n");
                EXPECT_FALSE(testutil::fileExists(streamed));
                continue;
            }
            ASSERT_EQ(cli::saveIlbm(plan, expected.c_str(), raw ? FormatIlbmRaw : FormatIlbm, 0, nullptr),
                      StatusOk);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(testutil::readFile(streamed), testutil::readFile(expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Inputs the row reader leaves to the whole-image reader, and broken inputs: the tool's answer is the
// whole-image reader's, and a broken input leaves no output.
TEST_F(CliTest, StreamEncodeFallsBackToWholeReader) {
    // An interlaced PNG stores its pixels in several passes over the picture, so finished rows
    // don't arrive one after another from the top.
    imagefix::PngPicture interlaced;
    interlaced.width = 9;
    interlaced.height = 9;
    interlaced.colourType = 3;
    interlaced.bitDepth = 4;
    interlaced.interlaced = true;
    imagefix::fillRandom(interlaced, 21);
    // Random pixels hardly compress, so dropping the last 200 bytes takes away image data and not
    // only the closing chunk.
    Bytes good = pngOf(40, 30, 2, 8, 22);
    // The unreadable inputs fail in different places. One has a sample of 32 where the maximum is
    // 15, one has 40 bytes in all where the samples alone need 48, and two claim 100000 x 100000
    // pixels. At three bytes a pixel that is 30 GB, which must be refused with an ordinary error
    // although only a few bytes follow.
    const struct {
        const char *name;
        Bytes data;
        bool readable;
    } cases[] = {
        {"interlaced.png", imagefix::encodePng(interlaced), true},
        {"plain.pgm", "P2\n3 2\n255\n0 10 20\n30 40 255\n", true},
        {"comment.pgm", Bytes("P5\n2 1\n255#c\n") + Bytes("\x05\x06", 2), true},
        {"over_maxval.pgm", Bytes("P5\n2 1\n15\n") + Bytes("\x05\x20", 2), false},
        {"short.ppm", clitest::ppm(4, 4, clitest::noisePixels(4, 4, 1)).substr(0, 40), false},
        {"cut.png", good.substr(0, good.size() - 200), false},
        {"huge_claim.png",
         imagefix::kPngSignature + imagefix::pngIhdr(100000, 100000, 8, 2, false) +
             imagefix::pngChunk("IDAT", imagefix::zlibStored(Bytes(4, '\0'))) +
             imagefix::pngChunk("IEND", ""),
         false},
        {"huge_claim.ppm", Bytes("P6\n100000 100000\n255\n") + Bytes(64, '\x10'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = put(c.name, c.data);
        cli::Image image;
        std::string error;
        // Besides checking the case itself, this fills in the image or the error text that the
        // tool's run is compared with below.
        ASSERT_EQ(cli::readImage(input, image, error), c.readable) << error;
        testutil::TempDir out;
        // Each case writes to a folder of its own, where an empty listing proves that a failed run
        // left neither output nor temporary file.
        clitest::Run r = runTool({"convert", "--depth", "8", input, out.file("out.iff")});
        if (!c.readable) {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, "ilbm: " + input + ": " + error + "\n");
            EXPECT_TRUE(clitest::folderEntries(out.path()).empty());
            continue;
        }
        cli::EncodePlan plan;
        ASSERT_TRUE(cli::planEncoding(image, 8, plan, error)) << error;
        std::string expected = path("whole.iff");
        ASSERT_EQ(cli::saveIlbm(plan, expected.c_str(), FormatIlbm, 0, nullptr), StatusOk);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(testutil::readFile(out.file("out.iff")), testutil::readFile(expected));
    }
}

// libpng's warnings (here an ancillary chunk with a bad CRC, which it drops) never reach standard error:
// the tool's diagnostics are its own lines only.
TEST_F(CliTest, StreamEncodeKeepsLibpngWarningsQuiet) {
    Bytes png = pngOf(12, 4, 3, 4, 31);
    // The length is given because the chunk data holds a zero byte between keyword and text, where
    // a plain literal would end.
    Bytes text = imagefix::pngChunk("tEXt", Bytes("Comment\0x", 9));
    // A PNG chunk ends with its CRC, so changing the last byte breaks the checksum and leaves the
    // text intact.
    text.back() = char(text.back() ^ 0x55);
    // The header chunk takes 25 bytes: 4 for the length, 4 for the type, 13 of data and 4 of CRC.
    // The damaged chunk therefore goes in right after it, before the palette, where a text chunk
    // is allowed.
    const size_t afterHeader = imagefix::kPngSignature.size() + 25;
    std::string input = put("warn.png", png.substr(0, afterHeader) + text + png.substr(afterHeader));
    clitest::Run r = runTool({"convert", "--depth", "4", input, path("out.iff")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A quiet run isn't enough. The picture must also be unharmed by the dropped chunk, so the
    // output is compared with the file made through the whole-image reader.
    cli::Image image;
    std::string error;
    ASSERT_TRUE(cli::readImage(input, image, error)) << error;
    cli::EncodePlan plan;
    ASSERT_TRUE(cli::planEncoding(image, 4, plan, error)) << error;
    ASSERT_EQ(cli::saveIlbm(plan, path("whole.iff").c_str(), FormatIlbm, 0, nullptr), StatusOk);
    EXPECT_EQ(testutil::readFile(path("out.iff")), testutil::readFile(path("whole.iff")));
}

} // namespace
