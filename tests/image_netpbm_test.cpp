// SPDX-License-Identifier: MIT
// Cross-checks of the tool's PNG, PPM and PAM code against netpbm's converters, where netpbm is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "testutil.h"

namespace {

using cli::Image;
using testutil::Bytes;

// Any > in the command is handled by the shell, and the tool's own messages are thrown away. A
// missing program or a non-zero exit status both give false.
bool run(const std::string &command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// A netpbm file whose PNG from pnmtopng must read as the same pixels as the file itself: the PNG
// reader's 16-bit, low-depth, palette and interlaced paths against the netpbm reader.
struct SourceCase {
    // The format is the digit after the P in the file's magic. P4 files carry no maxval, so for
    // them the field only feeds the random seed.
    const char *name;
    int format; // 4, 5 or 6
    uint32_t maxval;
    unsigned colours; // 0: random samples; otherwise that many distinct colours (pnmtopng makes a palette)
    bool interlace;
};

class ImageNetpbmPngSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ImageNetpbmPngSource, PnmtopngOutputReadsAsItsSource) {
    // A machine without netpbm skips the test and does not fail it.
    if (!testutil::haveCommand("pnmtopng"))
        GTEST_SKIP() << "pnmtopng is not installed";
    const SourceCase &c = GetParam();
    // A width of 21 is no multiple of 8, so bitmap rows and low-depth PNG rows end in a partly
    // used byte.
    const uint32_t w = 21, h = 13;
    bool colour = c.format == 6;
    size_t count = size_t(w) * h * (colour ? 3 : 1);
    Bytes file = "P" + std::to_string(c.format) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    // The seed comes from the case itself, so a failure can be repeated.
    std::mt19937 rng(c.maxval + c.colours);
    if (c.format == 4) {
        // Each P4 row fills whole bytes: 21 pixels take 3 bytes, 39 for the 13 rows. The 3 spare
        // bits of a row are random too, so both the reader and pnmtopng have to ignore them.
        for (size_t i = 0; i < size_t((w + 7) / 8) * h; ++i)
            file.push_back(char(rng()));
    } else {
        file += std::to_string(c.maxval) + "\n";
        std::vector<uint32_t> samples = imagefix::randomSamples(count, c.maxval, c.maxval);
        // Every pixel copies one whole row of a small colour table, which keeps the number of
        // different colours at or below c.colours. The loop works in groups of three samples, so a
        // case with colours must use format 6.
        if (c.colours) {
            std::vector<uint32_t> table = imagefix::randomSamples(3 * c.colours, c.maxval, 7);
            for (size_t i = 0; i < count / 3; ++i) {
                size_t k = rng() % c.colours;
                for (size_t j = 0; j < 3; ++j)
                    samples[3 * i + j] = table[3 * k + j];
            }
        }
        file += imagefix::netpbmSamples(samples, c.maxval, false, 1);
    }
    testutil::TempDir dir;
    std::string source = dir.file("source.pnm"), png = dir.file("out.png");
    testutil::writeFile(source, file);
    ASSERT_TRUE(run("pnmtopng " + std::string(c.interlace ? "-interlace " : "") + source + " > " + png));

    Image fromPnm, fromPng;
    std::string error;
    ASSERT_TRUE(cli::readImage(source, fromPnm, error)) << error;
    ASSERT_TRUE(cli::readImage(png, fromPng, error)) << error;
    // The PNG may hold a palette where the source held RGB, so both are expanded before comparing.
    EXPECT_TRUE(imagefix::sameImage(cli::toRgb(fromPnm), cli::toRgb(fromPng)));
    if (c.colours) {
        // Without this check the case would still pass if pnmtopng had chosen plain RGB, and the
        // palette path would go untested.
        EXPECT_EQ(fromPng.kind, Image::Kind::Indexed) << "pnmtopng was expected to write a palette";
    }
}

// The maxval steers the depth pnmtopng picks: 3 suits 2-bit grey, 15 suits 4-bit, and 65535 needs
// two bytes a sample. The palette cases stay at or below 256 colours, the most a PNG palette can
// hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageNetpbmPngSource,
    ::testing::Values(SourceCase{"ppm8", 6, 255, 0, false}, SourceCase{"ppm8_interlaced", 6, 255, 0, true},
                      SourceCase{"ppm16", 6, 65535, 0, false},
                      SourceCase{"ppm16_interlaced", 6, 65535, 0, true}, SourceCase{"pgm8", 5, 255, 0, false},
                      SourceCase{"pgm2bit", 5, 3, 0, false}, SourceCase{"pgm4bit_interlaced", 5, 15, 0, true},
                      SourceCase{"pgm16", 5, 65535, 0, false}, SourceCase{"pbm", 4, 1, 0, false},
                      SourceCase{"pbm_interlaced", 4, 1, 0, true}, SourceCase{"palette5", 6, 255, 5, false},
                      SourceCase{"palette200_interlaced", 6, 255, 200, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Our PNG decoded by pngtopnm gives byte for byte the PPM we write for the same image; PAM the same
// through pngtopam -alphapam, which keeps the alpha.
struct WrittenCase {
    const char *name;
    Image::Kind kind;
    int indexBits;
    size_t paletteSize;
};

class ImageNetpbmPngWritten : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(ImageNetpbmPngWritten, PngtopnmAgreesWithOurPpm) {
    if (!testutil::haveCommand("pngtopnm") || !testutil::haveCommand("pngtopam"))
        GTEST_SKIP() << "pngtopnm or pngtopam is not installed";
    const WrittenCase &c = GetParam();
    std::mt19937 rng(c.paletteSize * 3 + c.indexBits);
    Image image;
    image.width = 19;
    image.height = 11;
    image.kind = c.kind;
    image.indexBits = c.indexBits;
    // The kind has to be set before channels() is asked, because the buffer length depends on it.
    image.pixels.resize(size_t(image.width) * image.height * image.channels());
    image.palette.resize(c.paletteSize);
    for (auto &e : image.palette)
        e = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    // Indices are reduced to the palette's size because writePng refuses an index past its end. A
    // size of zero takes the other branch, which avoids dividing by zero and uses the full byte
    // range.
    for (auto &v : image.pixels)
        v = uint8_t(c.paletteSize ? rng() % c.paletteSize : rng());

    testutil::TempDir dir;
    std::string png = dir.file("ours.png"), ppm = dir.file("ours.ppm"), pam = dir.file("ours.pam");
    std::string theirs = dir.file("theirs.ppm"), theirsPam = dir.file("theirs.pam"), error;
    ASSERT_TRUE(cli::writePng(png, image, error)) << error;
    ASSERT_TRUE(cli::writePpm(ppm, image, error)) << error;
    ASSERT_TRUE(cli::writePam(pam, image, error)) << error;

    // Our PPM has three samples per pixel and pngtopnm's PGM has one, so the files cannot match
    // byte for byte. The PGM is read back and compared as an image.
    if (c.kind == Image::Kind::Grey) {
        // pngtopnm writes grey as PGM: compare the levels.
        ASSERT_TRUE(run("pngtopnm " + png + " > " + theirs));
        Image back;
        ASSERT_TRUE(cli::readImage(theirs, back, error)) << error;
        EXPECT_TRUE(imagefix::sameImage(image, back));
        return;
    }
    ASSERT_TRUE(run("pngtopnm " + png + " > " + theirs));
    // This compares headers as well as samples, so our PPM header must be laid out exactly as
    // netpbm lays out its own.
    EXPECT_EQ(testutil::readFile(theirs), testutil::readFile(ppm));
    // The comparison above covers only the colours, since a PPM has no alpha. The PAM pair checks
    // the fourth channel.
    if (c.kind == Image::Kind::Rgba) {
        ASSERT_TRUE(run("pngtopam -alphapam " + png + " > " + theirsPam));
        EXPECT_EQ(testutil::readFile(theirsPam), testutil::readFile(pam));
    }
}

// At a width of 19 the 1, 2 and 4-bit rows take 19, 38 and 76 bits, so each ends in a partly
// filled byte. Three entries at 2 bits leave one code unused, while the other palettes fill their
// depth completely.
INSTANTIATE_TEST_SUITE_P(Cases, ImageNetpbmPngWritten,
                         ::testing::Values(WrittenCase{"indexed1", Image::Kind::Indexed, 1, 2},
                                           WrittenCase{"indexed2", Image::Kind::Indexed, 2, 3},
                                           WrittenCase{"indexed4", Image::Kind::Indexed, 4, 16},
                                           WrittenCase{"indexed8", Image::Kind::Indexed, 8, 256},
                                           WrittenCase{"grey", Image::Kind::Grey, 0, 0},
                                           WrittenCase{"rgb", Image::Kind::Rgb, 0, 0},
                                           WrittenCase{"rgba", Image::Kind::Rgba, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// netpbm reads our PAM as we meant it: pamtopnm of an RGB PAM is our PPM.
TEST(ImageNetpbmPam, PamtopnmReadsOurPam) {
    // pamtopnm is looked for separately, so this test can run even where the PNG converters are
    // absent.
    if (!testutil::haveCommand("pamtopnm"))
        GTEST_SKIP() << "pamtopnm is not installed";
    Image image;
    image.width = 7;
    image.height = 5;
    image.kind = Image::Kind::Rgb;
    std::mt19937 rng(3);
    for (int i = 0; i < 7 * 5 * 3; ++i)
        image.pixels.push_back(uint8_t(rng()));
    testutil::TempDir dir;
    std::string pam = dir.file("ours.pam"), ppm = dir.file("ours.ppm"), theirs = dir.file("theirs.ppm"),
                error;
    ASSERT_TRUE(cli::writePam(pam, image, error)) << error;
    ASSERT_TRUE(cli::writePpm(ppm, image, error)) << error;
    // An independent reader has to accept the PAM header we write. Comparing with our own PPM then
    // shows that size, channel order and samples were all understood the same way.
    ASSERT_TRUE(run("pamtopnm " + pam + " > " + theirs));
    EXPECT_EQ(testutil::readFile(theirs), testutil::readFile(ppm));
}

} // namespace
