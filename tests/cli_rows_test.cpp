// SPDX-License-Identifier: MIT
// The tool's row sources and row writers for every kind: grey and RGBA rows written, plain PNM, PAM and
// 16-bit inputs read a row at a time, alpha kept when asked for, and an image in memory as a source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixtures.h"
#include "rows.h"
#include "testutil.h"

namespace {

using cli::Image;
using testutil::Bytes;
using namespace std::string_literals;
using Pixels = std::vector<uint8_t>;

// Every row of a source, read from the start; false (with the message) at a row that fails.
bool readRows(cli::RowSource &source, Pixels &rows, std::string &error) {
    rows.clear();
    if (!source.rewind(error))
        return false;
    const cli::Image &h = source.header();
    for (uint32_t y = 0; y < h.height; ++y) {
        if (!source.next(error))
            return false;
        rows.insert(rows.end(), source.pixels(), source.pixels() + size_t(h.width) * h.channels());
    }
    return true;
}

// ---- Writers ----

struct WriterCase {
    const char *name;
    Image::Kind kind;
    int indexBits; // Indexed: the PNG bit depth asked for
};

const WriterCase kWriterCases[] = {
    {"grey", Image::Kind::Grey, 0},
    {"rgba", Image::Kind::Rgba, 0},
    {"indexed_1bit", Image::Kind::Indexed, 1},
    {"indexed_2bits", Image::Kind::Indexed, 2},
    {"indexed_4bits", Image::Kind::Indexed, 4},
};

Image writerImage(const WriterCase &c) {
    Image image;
    image.width = 7;
    image.height = 3;
    image.kind = c.kind;
    image.indexBits = c.indexBits;
    const size_t entries = c.indexBits ? size_t(1) << c.indexBits : 0;
    for (size_t i = 0; i < entries; ++i)
        image.palette.push_back({uint8_t(i * 40), uint8_t(255 - i * 9), uint8_t(i * 7 + 1)});
    image.pixels.resize(size_t(image.width) * image.height * image.channels());
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = uint8_t(entries ? (i * 5 + 1) % entries : i * 37 + 3);
    return image;
}

class RowWriterKinds : public ::testing::TestWithParam<WriterCase> {};

// PPM and PAM give the image's RGB (PAM with alpha for RGBA rows, PPM without); a PNG read back keeps the
// kind, the palette at the bit depth asked for, and the alpha when the source is asked to keep it.
TEST_P(RowWriterKinds, WriteEveryKind) {
    const Image image = writerImage(GetParam());
    const bool alpha = image.kind == Image::Kind::Rgba;
    const Image rgb = cli::toRgb(image, false);
    const Bytes rgbBytes(rgb.pixels.begin(), rgb.pixels.end());
    const Bytes samples =
        alpha ? Bytes(image.pixels.begin(), image.pixels.end()) : Bytes(rgb.pixels.begin(), rgb.pixels.end());
    testutil::TempDir dir;
    std::string error;
    for (cli::FileKind kind : {cli::FileKind::Ppm, cli::FileKind::Pam, cli::FileKind::Png}) {
        const std::string path = dir.file("out");
        const cli::RowFormat format = cli::rowFormatOf(image);
        std::unique_ptr<cli::RowWriter> writer = cli::makeRowWriter(kind);
        ASSERT_TRUE(writer->begin(path, format, error)) << error;
        const size_t stride = size_t(image.width) * image.channels();
        for (uint32_t y = 0; y < image.height; ++y)
            ASSERT_TRUE(writer->writeRow(image.pixels.data() + y * stride, error)) << error;
        ASSERT_TRUE(writer->finish(error)) << error;
        const Bytes written = testutil::readFile(path);
        if (kind == cli::FileKind::Ppm) {
            EXPECT_EQ(written, "P6\n7 3\n255\n" + rgbBytes);
            continue;
        }
        if (kind == cli::FileKind::Pam) {
            EXPECT_EQ(written, "P7\nWIDTH 7\nHEIGHT 3\nDEPTH "s + (alpha ? "4" : "3") +
                                   "\nMAXVAL 255\nTUPLTYPE " + (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n" +
                                   samples);
            continue;
        }
        // IHDR's bit depth byte.
        ASSERT_GT(written.size(), 24u);
        EXPECT_EQ(int(uint8_t(written[24])), image.indexBits ? image.indexBits : 8);
        std::unique_ptr<cli::RowSource> source = cli::openRowSource(path, error, true);
        ASSERT_NE(source, nullptr) << error;
        EXPECT_EQ(source->header().kind, image.kind);
        EXPECT_EQ(source->header().palette, image.palette);
        Pixels rows;
        ASSERT_TRUE(readRows(*source, rows, error)) << error;
        EXPECT_EQ(rows, image.pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RowWriterKinds, ::testing::ValuesIn(kWriterCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Sources ----

struct SourceCase {
    const char *name;
    Bytes file;
    bool keepAlpha;
    Image::Kind kind;
    uint32_t width;
    Pixels pixels;
    bool bilevel;
};

Bytes pngOf(uint32_t w, uint32_t h, int colourType, int bitDepth, const std::vector<uint16_t> &samples,
            bool interlaced = false) {
    return imagefix::encodePng({.width = w,
                                .height = h,
                                .colourType = colourType,
                                .bitDepth = bitDepth,
                                .interlaced = interlaced,
                                .samples = samples,
                                .palette = {},
                                .trns = {}});
}

std::vector<SourceCase> sourceCases() {
    const auto s = [](uint32_t v, uint32_t maxval) { return imagefix::scaled(v, maxval); };
    const Bytes rgbaPam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"s +
                          "\x01\x02\x03\x80\xfa\xfb\xfc\x00"s;
    const Bytes greyAlphaPam =
        "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 1000\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"s +
        "\x00\x00\x03\xe8\x01\xf4\x00\x00\x03\xe8\x01\xf4"s;
    const Bytes rgbaPng = pngOf(2, 1, 6, 8, {10, 20, 30, 40, 50, 60, 70, 80});
    const Bytes greyAlphaPng = pngOf(2, 1, 4, 16, {0, 65535, 32768, 0});
    return {
        {"plain_pbm",
         "P1\n# c\n3 2\n010\n1 1 0\n",
         false,
         Image::Kind::Grey,
         3,
         {255, 0, 255, 0, 0, 255},
         true},
        {"plain_pgm_maxval15", "P2 3 1 15 0 15 7", false, Image::Kind::Grey, 3, {0, 255, s(7, 15)}, false},
        {"plain_ppm_maxval1000",
         "P3\n2 1\n1000\n1000 0 500\n# c\n1 999 250\n",
         false,
         Image::Kind::Rgb,
         2,
         {255, 0, s(500, 1000), s(1, 1000), s(999, 1000), s(250, 1000)},
         false},
        {"raw_pgm_16bit",
         "P5 3 1 65535\n\x00\x00\xff\xff\x80\x00"s,
         false,
         Image::Kind::Grey,
         3,
         {0, 255, s(32768, 65535)},
         false},
        {"raw_ppm_maxval3",
         "P6 1 2 3\n\x00\x01\x02\x03\x03\x00"s,
         false,
         Image::Kind::Rgb,
         1,
         {0, 85, 170, 255, 255, 0},
         false},
        {"pam_rgb_alpha_dropped", rgbaPam, false, Image::Kind::Rgb, 2, {1, 2, 3, 250, 251, 252}, false},
        {"pam_rgb_alpha_kept", rgbaPam, true, Image::Kind::Rgba, 2, {1, 2, 3, 128, 250, 251, 252, 0}, false},
        {"pam_grey_alpha_dropped", greyAlphaPam, false, Image::Kind::Grey, 3, {0, s(500, 1000), 255}, false},
        {"pam_grey_alpha_kept",
         greyAlphaPam,
         true,
         Image::Kind::Rgba,
         3,
         {0, 0, 0, 255, s(500, 1000), s(500, 1000), s(500, 1000), 0, 255, 255, 255, s(500, 1000)},
         false},
        {"pam_blackandwhite",
         "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x00\x01"s,
         false,
         Image::Kind::Grey,
         3,
         {255, 0, 255},
         true},
        {"png_rgba_dropped", rgbaPng, false, Image::Kind::Rgb, 2, {10, 20, 30, 50, 60, 70}, false},
        {"png_rgba_kept", rgbaPng, true, Image::Kind::Rgba, 2, {10, 20, 30, 40, 50, 60, 70, 80}, false},
        {"png_grey_alpha_16bit_kept",
         greyAlphaPng,
         true,
         Image::Kind::Rgba,
         2,
         {0, 0, 0, 255, s(32768, 65535), s(32768, 65535), s(32768, 65535), 0},
         false},
        {"png_grey_2bit_interlaced",
         pngOf(3, 3, 0, 2, {0, 1, 2, 3, 3, 2, 1, 0, 1}, true),
         false,
         Image::Kind::Grey,
         3,
         {0, 85, 170, 255, 255, 170, 85, 0, 85},
         false},
    };
}

class RowSourceKinds : public ::testing::TestWithParam<SourceCase> {};

// The header and every row, twice over (a rewind in between), and what readImage copies of them.
TEST_P(RowSourceKinds, GivesEveryRow) {
    const SourceCase &c = GetParam();
    testutil::TempDir dir;
    const std::string path = dir.file("in");
    testutil::writeFile(path, c.file);
    std::string error;
    std::unique_ptr<cli::RowSource> source = cli::openRowSource(path, error, c.keepAlpha);
    ASSERT_NE(source, nullptr) << error;
    const Image &h = source->header();
    EXPECT_EQ(imagefix::kindName(h.kind), std::string(imagefix::kindName(c.kind)));
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.bilevel, c.bilevel);
    for (int pass = 0; pass < 2; ++pass) {
        Pixels rows;
        ASSERT_TRUE(readRows(*source, rows, error)) << error;
        EXPECT_EQ(rows, c.pixels) << "pass " << pass;
    }
    if (!c.keepAlpha) {
        Image whole;
        ASSERT_TRUE(cli::readImage(path, whole, error)) << error;
        EXPECT_EQ(whole.pixels, c.pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RowSourceKinds, ::testing::ValuesIn(sourceCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// An image in memory: its rows as they are, an RGBA image's without alpha unless it is kept, and no row
// after the last.
TEST(ImageRowSource, GivesTheImagesRows) {
    for (Image::Kind kind : {Image::Kind::Indexed, Image::Kind::Grey, Image::Kind::Rgb, Image::Kind::Rgba})
        for (bool keepAlpha : {false, true}) {
            SCOPED_TRACE(std::string(imagefix::kindName(kind)) + (keepAlpha ? ", alpha kept" : ""));
            const Image image = writerImage({"", kind, kind == Image::Kind::Indexed ? 4 : 0});
            std::unique_ptr<cli::RowSource> source = cli::imageRowSource(image, keepAlpha);
            const bool dropped = kind == Image::Kind::Rgba && !keepAlpha;
            EXPECT_EQ(source->header().kind, dropped ? Image::Kind::Rgb : kind);
            EXPECT_EQ(source->header().palette, image.palette);
            EXPECT_TRUE(source->header().pixels.empty());
            Pixels rows;
            std::string error;
            ASSERT_TRUE(readRows(*source, rows, error)) << error;
            EXPECT_EQ(rows, dropped ? cli::toRgb(image, false).pixels : image.pixels);
            EXPECT_FALSE(source->next(error));
            EXPECT_EQ(error, "no row after the image's 3");
        }
}

} // namespace
