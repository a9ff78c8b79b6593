// SPDX-License-Identifier: MIT
// PNM (P1-P6) and PAM reading of the tool: plain and raw, every maxval width, comments, hostile files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "testutil.h"

namespace {

using cli::Image;
using testutil::Bytes;
using namespace std::string_literals;

// Generated netpbm files: random samples at a maxval, plain or raw, with a plain or a commented header.
struct PnmCase {
    // PBM, formats 1 and 4, has no maxval and is covered by ImagePbmRead below.
    int format; // 2, 3, 5 or 6
    // A raw sample takes one byte up to 255 and two bytes, high byte first, above that.
    uint32_t maxval;
    bool commentedHeader;
};

// Crosses 4 formats, 8 maxvals and 2 header styles into 64 cases. The pair 255 and 256 sits on
// either side of the step from one to two bytes per raw sample.
std::vector<PnmCase> pnmCases() {
    std::vector<PnmCase> cases;
    for (int format : {2, 3, 5, 6})
        for (uint32_t maxval : {1u, 2u, 15u, 100u, 255u, 256u, 1000u, 65535u})
            for (bool commented : {false, true})
                cases.push_back({format, maxval, commented});
    return cases;
}

// Builds the header up to the byte before the samples, which the caller appends directly. With the
// commented style, format 5, size 7 by 3 and maxval 255, the last line is "  255# last comment",
// and the newline that ends that comment is the last header byte.
Bytes pnmHeader(int format, uint32_t w, uint32_t h, uint32_t maxval, bool commented) {
    if (!commented)
        return "P" + std::to_string(format) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
               std::to_string(maxval) + "\n";
    // Comments between every token, tabs and CRs as white space, and a comment ending the header.
    return "P" + std::to_string(format) + "# made by hand\n\t" + std::to_string(w) + "\r\n#\n" +
           std::to_string(h) + " # the height\n  " + std::to_string(maxval) + "# last comment\n";
}

class ImagePnmRead : public ::testing::TestWithParam<PnmCase> {};

// Writes random samples to a file and compares what the reader returns with an image built here
// from the same samples. The expected side never goes through the reader, so a mistake in parsing
// can't cancel itself out.
TEST_P(ImagePnmRead, SamplesScaledToEightBits) {
    const PnmCase &c = GetParam();
    const uint32_t w = 7, h = 3;
    bool colour = c.format == 3 || c.format == 6;
    // Three samples a pixel for colour, one for grey: 63 or 21 for this 7 by 3 picture.
    size_t count = size_t(w) * h * (colour ? 3 : 1);
    // The last argument comes from maxval and format but not from the header style, so both styles
    // of a case are built from the same arguments.
    std::vector<uint32_t> samples = imagefix::randomSamples(count, c.maxval, c.maxval + c.format);
    // Formats 2 and 3 are the plain ones among those generated, so "format <= 3" asks for samples
    // as text and 5 and 6 get binary ones.
    Bytes file = pnmHeader(c.format, w, h, c.maxval, c.commentedHeader) +
                 imagefix::netpbmSamples(samples, c.maxval, c.format <= 3, 5);
    // The bilevel flag is left at its default, even at maxval 1: a PGM with two levels is still an
    // ordinary grey picture here.
    Image expected;
    expected.width = w;
    expected.height = h;
    expected.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    for (uint32_t v : samples)
        expected.pixels.push_back(imagefix::scaled(v, c.maxval));

    testutil::TempDir dir;
    Image image;
    std::string error;
    // A failed read ends the test with the reader's own message, since comparing pixels after it
    // would tell nothing more.
    ASSERT_TRUE(imagefix::readBytes(dir, file, image, error)) << error;
    EXPECT_TRUE(imagefix::sameImage(expected, image));
}

// GoogleTest needs a unique name of letters, digits and underscores for each case. The suffix
// keeps the two header styles apart, as in P5_maxval255 and P5_maxval255_comments.
INSTANTIATE_TEST_SUITE_P(Generated, ImagePnmRead, ::testing::ValuesIn(pnmCases()), [](const auto &info) {
    return "P" + std::to_string(info.param.format) + "_maxval" + std::to_string(info.param.maxval) +
           (info.param.commentedHeader ? "_comments" : "");
});

// PBM, plain and raw, at widths around the byte boundaries; raw rows pad with bits that must be ignored.
struct PbmCase {
    bool plain;
    uint32_t width;
};

class ImagePbmRead : public ::testing::TestWithParam<PbmCase> {};

// Draws one bit a pixel, packs the bits as text or as bytes, and expects 0 for a set bit and 255
// for a clear one. PBM counts ink, so 1 is black, the reverse of grey samples.
TEST_P(ImagePbmRead, BlackIsZeroWhiteIs255) {
    const PbmCase &c = GetParam();
    const uint32_t h = 4;
    // Seeded by the width alone, so the P1 and P4 cases of widths 1 and 9 hold the same bits in
    // two encodings.
    std::mt19937 rng(c.width);
    std::vector<int> bits(size_t(c.width) * h);
    for (auto &b : bits)
        b = int(rng() & 1);
    Bytes file =
        std::string(c.plain ? "P1" : "P4") + "\n" + std::to_string(c.width) + " " + std::to_string(h) + "\n";
    // A blank follows every third digit, so the file mixes digits that touch with digits set
    // apart. At width 1 one run of three digits covers three rows, so rows can't be told from the
    // white space.
    if (c.plain) {
        // Plain PBM digits may run together.
        for (size_t i = 0; i < bits.size(); ++i)
            file += (bits[i] ? "1" : "0") + std::string(i % 3 == 2 ? " " : "");
    } else {
        // Each row starts on a new byte. A row of width 9 takes two bytes, the second holding one
        // pixel in its top bit and seven bits of padding.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x0 = 0; x0 < c.width; x0 += 8) {
                // Starting from all ones and clearing the white pixels leaves the padding set, so
                // a reader that took padding for pixels would see black ones. With width 9 and a
                // white last pixel, the second byte is 0x7f.
                unsigned byte = 0xff; // padding bits set
                // The second bound stops at the row's end. Without it the last byte of a row would
                // pick up bits of the next row, or read past the vector in the last one.
                for (uint32_t x = x0; x < x0 + 8 && x < c.width; ++x)
                    if (!bits[y * c.width + x])
                        byte &= ~(0x80u >> (x - x0));
                file.push_back(char(byte));
            }
    }
    Image expected;
    expected.width = c.width;
    expected.height = h;
    expected.kind = Image::Kind::Grey;
    // PBM pictures are marked as two-level, apart from their pixels being stored as ordinary grey
    // bytes.
    expected.bilevel = true;
    for (int b : bits)
        expected.pixels.push_back(b ? 0 : 255);

    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, file, image, error)) << error;
    EXPECT_TRUE(imagefix::sameImage(expected, image));
}

// The raw widths 1, 7 and 8 take one byte a row, 9 takes two and 17 takes three.
INSTANTIATE_TEST_SUITE_P(Widths, ImagePbmRead,
                         ::testing::Values(PbmCase{true, 1}, PbmCase{true, 9}, PbmCase{false, 1},
                                           PbmCase{false, 7}, PbmCase{false, 8}, PbmCase{false, 9},
                                           PbmCase{false, 17}),
                         [](const auto &info) {
                             return std::string(info.param.plain ? "P1_" : "P4_") +
                                    std::to_string(info.param.width);
                         });

// Small files written out by hand, with their pixels worked out by hand.
struct TextCase {
    // Doubles as the test's name, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char *name;
    // A string built from a bare literal ends at its first zero byte. Cases here whose raster
    // holds zeros therefore carry the s suffix, which keeps the full length.
    Bytes file;
    Image::Kind kind;
    uint32_t width;
    uint32_t height;
    // One byte a sample after scaling to 0..255, row by row, so width * height entries for grey
    // and three times as many for RGB.
    std::vector<uint8_t> pixels;
    // True for the P1 cases and for PAM BLACKANDWHITE at maxval 1. Having just two levels isn't
    // enough: the P3 case with maxval 1 expects false.
    bool bilevel;
};

class ImageNetpbmText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ImageNetpbmText, GivesThePixels) {
    const TextCase &c = GetParam();
    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, c.file, image, error)) << error;
    Image expected;
    expected.width = c.width;
    expected.height = c.height;
    expected.kind = c.kind;
    expected.pixels = c.pixels;
    expected.bilevel = c.bilevel;
    EXPECT_TRUE(imagefix::sameImage(expected, image));
}

const Image::Kind kGrey = Image::Kind::Grey;
const Image::Kind kRgb = Image::Kind::Rgb;

// At maxval 15 a sample is multiplied by 17, so 0 1 8 15 gives 0 17 136 255. PBM and PAM disagree
// about black: the P1 bits 0 1 0 give 255 0 255, while the PAM BLACKANDWHITE samples 1 0 1 give
// the same pixels. In the case with a comment after maxval, the newline ending the comment
// separates header and raster, and the later 0x0a is a sample of value 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageNetpbmText,
    ::testing::Values(
        TextCase{"plain_pbm_comment",
                 "P1\n# a comment\n3 2\n0 1 0\n1 1 0\n",
                 kGrey,
                 3,
                 2,
                 {255, 0, 255, 0, 0, 255},
                 true},
        TextCase{"plain_pbm_run_together", "P1 3 2 010110", kGrey, 3, 2, {255, 0, 255, 0, 0, 255}, true},
        TextCase{"plain_pgm_maxval15", "P2 2 2 15 0 1 8 15", kGrey, 2, 2, {0, 17, 136, 255}, false},
        // 1 * 255 / 2 = 127.5 rounds up.
        TextCase{"plain_pgm_half_rounds_up", "P2 1 1 2 1", kGrey, 1, 1, {128}, false},
        TextCase{"plain_ppm_maxval1", "P3 2 1 1 1 0 1 0 1 0", kRgb, 2, 1, {255, 0, 255, 0, 255, 0}, false},
        TextCase{"raw_pgm_comment_after_maxval", "P5 2 1 255#note\n\x01\x0a"s, kGrey, 2, 1, {1, 10}, false},
        // A raster byte that looks like white space right after the one separating byte.
        TextCase{"raw_pgm_raster_starts_with_space", "P5 2 1 255\n\x20\x0a"s, kGrey, 2, 1, {32, 10}, false},
        // 0x8000 * 255 / 65535 = 127.502 and 1 * 255 / 65535 = 0.004.
        TextCase{
            "raw_ppm_16bit", "P6\n1 1\n65535\n\xff\xff\x80\x00\x00\x01"s, kRgb, 1, 1, {255, 128, 0}, false},
        // Bytes after the raster (a second image of a multi-image file) are left alone.
        TextCase{"raw_pgm_trailing_bytes", "P5 1 1 255\n\x07P5 1 1 255\n\x08"s, kGrey, 1, 1, {7}, false},
        TextCase{"pam_blackandwhite",
                 "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"
                 "\x01\x00\x01"s,
                 kGrey,
                 3,
                 1,
                 {255, 0, 255},
                 true},
        TextCase{"pam_comments_and_blank_lines",
                 "P7\n# comment\n\nWIDTH 2\n  HEIGHT\t1  \nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
                 "\x01\x02\x03\x04\x05\x06",
                 kRgb,
                 2,
                 1,
                 {1, 2, 3, 4, 5, 6},
                 false}),
    [](const auto &info) { return std::string(info.param.name); });

// Generated PAM files of every tuple type read, with and without TUPLTYPE, at several maxvals.
struct PamCase {
    const char *tupleType; // empty: no TUPLTYPE line
    // Samples a pixel in the file, alpha included.
    uint32_t depth;
    uint32_t maxval;
};

// Eight types at four maxvals and three black-and-white cases make 35. The untyped rows cover
// depths 1 to 4, where the depth alone has to tell grey from colour and whether there is alpha.
std::vector<PamCase> pamCases() {
    std::vector<PamCase> cases;
    const std::pair<const char *, uint32_t> types[] = {
        {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2}, {"RGB", 3}, {"RGB_ALPHA", 4}, {"", 1}, {"", 2}, {"", 3},
        {"", 4}};
    for (auto [type, depth] : types)
        for (uint32_t maxval : {1u, 255u, 1000u, 65535u})
            cases.push_back({type, depth, maxval});
    // Alpha doesn't stop a picture from being bilevel: the flag is expected here as it is for the
    // type without alpha.
    cases.push_back({"BLACKANDWHITE_ALPHA", 2, 1});
    // Bilevel only at maxval 1; a wider maxval reads as plain grey levels.
    cases.push_back({"BLACKANDWHITE", 1, 1});
    // Same type and depth as the case before, but 256 levels, so the bilevel flag must be off.
    cases.push_back({"BLACKANDWHITE", 1, 255});
    return cases;
}

class ImagePamRead : public ::testing::TestWithParam<PamCase> {};

TEST_P(ImagePamRead, AlphaDroppedSamplesScaled) {
    const PamCase &c = GetParam();
    const uint32_t w = 5, h = 4;
    // Alpha samples are drawn like the others, so 5 by 4 pixels at depth 4 need 80 samples. Random
    // alpha makes it show if one slips into the pixels.
    std::vector<uint32_t> samples =
        imagefix::randomSamples(size_t(w) * h * c.depth, c.maxval, c.depth * 7 + c.maxval);
    // An empty type leaves out the whole TUPLTYPE line rather than writing one without a value.
    // The raster starts right after the newline behind ENDHDR.
    Bytes file = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                 std::to_string(c.depth) + "\nMAXVAL " + std::to_string(c.maxval) + "\n" +
                 (*c.tupleType ? "TUPLTYPE " + std::string(c.tupleType) + "\n" : "") + "ENDHDR\n" +
                 imagefix::netpbmSamples(samples, c.maxval, false, 1);
    // Depths 3 and 4 are colour, 1 and 2 grey; the even depths carry alpha as their last sample.
    bool colour = c.depth >= 3;
    Image expected;
    expected.width = w;
    expected.height = h;
    expected.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    // A search with rfind limited to position 0 is a prefix test, so it accepts BLACKANDWHITE and
    // BLACKANDWHITE_ALPHA. An untyped file of maxval 1 isn't expected to be bilevel.
    expected.bilevel = std::string(c.tupleType).rfind("BLACKANDWHITE", 0) == 0 && c.maxval == 1;
    // Takes the first one or three samples of each group of depth samples. At depth 4, pixel 1
    // uses samples 4, 5 and 6 and skips the alpha in 7.
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (uint32_t k = 0; k < (colour ? 3u : 1u); ++k)
            expected.pixels.push_back(imagefix::scaled(samples[i * c.depth + k], c.maxval));

    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, file, image, error)) << error;
    EXPECT_TRUE(imagefix::sameImage(expected, image));
}

// Untyped cases need a word of their own, since their type is empty: untyped_depth2_maxval255 next
// to RGB_ALPHA_depth4_maxval1000.
INSTANTIATE_TEST_SUITE_P(Generated, ImagePamRead, ::testing::ValuesIn(pamCases()), [](const auto &info) {
    return (*info.param.tupleType ? std::string(info.param.tupleType) : "untyped") + "_depth" +
           std::to_string(info.param.depth) + "_maxval" + std::to_string(info.param.maxval);
});

// Broken or hostile netpbm files: each fails with the message given, and nothing is allocated for the
// sizes claimed by a file too short to hold them.
struct BadCase {
    const char *name;
    Bytes file;
    const char *message; // expected part of the error
};

class ImageNetpbmHostile : public ::testing::TestWithParam<BadCase> {};

// Uses checks that don't stop the test, so a wrong result, a wrong message and leftover pixels are
// all reported in one run.
TEST_P(ImageNetpbmHostile, FailsWithMessage) {
    const BadCase &c = GetParam();
    testutil::TempDir dir;
    Image image;
    std::string error;
    EXPECT_FALSE(imagefix::readBytes(dir, c.file, image, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Matters most when the failure comes late. In plain_sample_above_maxval the 10 is read before
    // the 300 is refused, yet no part of the picture may be handed back.
    EXPECT_TRUE(image.pixels.empty());
}

// Completes a PAM header whose start gives the width, with two raster bytes. Width 2 would fit
// exactly, and width 3 is one byte short, which pam_short_raster uses.
const char kPamTail[] = "HEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01\x02";

// The short files miss by one byte: 3 by 2 RGB needs 18 bytes and gets 17, two samples at maxval
// 256 need 4 and get 3, and two P4 rows of width 9 need 4 and get 3. In size_beyond_byte_limit the
// claimed size is about 5.5e19 bytes, more than 64 bits hold, so a wrapped product could look
// small. In raw16_sample_above_maxval the bytes 03 e9 are 1001, one above the maxval.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageNetpbmHostile,
    ::testing::Values(
        BadCase{"magic_only", "P6", "truncated PNM header"},
        BadCase{"no_height", "P6 3", "truncated PNM header"},
        BadCase{"no_byte_after_maxval", "P6 3 2 255", "truncated PNM header"},
        BadCase{"comment_runs_to_end", "P5 1 1 255#no newline", "truncated PNM header"},
        BadCase{"raw_short_by_one", "P6 3 2 255\n" + Bytes(17, '\x01'), "truncated PNM data"},
        BadCase{"raw16_short_by_one", "P5 2 1 256\n" + Bytes(3, '\x00'), "truncated PNM data"},
        BadCase{"pbm_raw_short", "P4 9 2\n" + Bytes(3, '\x00'), "truncated PNM data"},
        BadCase{"plain_short", "P2 2 1 255 10", "truncated PNM data"},
        BadCase{"plain_pbm_short", "P1 2 2 010", "truncated PNM data"},
        BadCase{"maxval_zero", "P5 1 1 0\n\x00", "maxval must be at least 1"},
        BadCase{"maxval_65536", "P5 1 1 65536\n\x00\x00", "maxval too large"},
        BadCase{"width_zero", "P5 0 1 255\n", "width and height must be at least 1"},
        BadCase{"width_not_a_number", "P5 x 1 255\n\x00", "expected the width"},
        BadCase{"height_not_a_number", "P5 1 -1 255\n\x00", "expected the height"},
        BadCase{"width_beyond_32_bits", "P5 99999999999 1 255\n", "width too large"},
        BadCase{"size_beyond_byte_limit", "P6 4294967295 4294967295 255\n", "image too large"},
        BadCase{"huge_claim_tiny_file", "P5 20000 20000 255\n\x01\x02", "truncated PNM data"},
        BadCase{"plain_huge_claim_tiny_file", "P2 20000 20000 255\n1 2 3", "truncated PNM data"},
        BadCase{"header_glued_to_raster", "P5 1 1 255x", "no white space after the last number"},
        BadCase{"plain_sample_above_maxval", "P2 2 1 255 10 300", "exceeds maxval"},
        BadCase{"plain_sample_not_a_number", "P2 2 1 255 10 x", "expected a number"},
        BadCase{"plain_pbm_bad_digit", "P1 2 1 0 2", "expected 0 or 1"},
        BadCase{"raw_sample_above_maxval", "P5 1 1 15\n\x10"s, "sample 16 exceeds maxval 15"},
        BadCase{"raw16_sample_above_maxval", "P5 1 1 1000\n\x03\xe9"s, "sample 1001 exceeds maxval 1000"},
        BadCase{"pam_no_endhdr", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "truncated PAM header"},
        BadCase{"pam_magic_only", "P7", "truncated PAM header"},
        BadCase{"pam_xv_thumbnail", "P7 332\n#END_OF_COMMENTS\n", "text after P7"},
        BadCase{"pam_no_width", std::string("P7\n") + kPamTail, "no WIDTH"},
        BadCase{"pam_no_maxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n\x01", "no MAXVAL"},
        BadCase{"pam_unknown_line", std::string("P7\nWIDTH 2\nCOLOURS 3\n") + kPamTail,
                "unknown line COLOURS"},
        BadCase{"pam_width_not_a_number", std::string("P7\nWIDTH two\n") + kPamTail, "WIDTH is not a number"},
        BadCase{"pam_width_zero", std::string("P7\nWIDTH 0\n") + kPamTail,
                "WIDTH and HEIGHT must be at least 1"},
        BadCase{"pam_maxval_zero", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\nENDHDR\n\x01",
                "MAXVAL must be 1 to 65535"},
        BadCase{"pam_maxval_65536", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 65536\nENDHDR\n\x01",
                "MAXVAL must be 1 to 65535"},
        BadCase{"pam_unsupported_type",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n1234",
                "unsupported PAM tuple type CMYK"},
        BadCase{"pam_depth_mismatch",
                "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n1234",
                "PAM depth 4 does not suit tuple type RGB"},
        BadCase{"pam_untyped_depth5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345",
                "PAM of depth 5 without a tuple type"},
        BadCase{"pam_short_raster", std::string("P7\nWIDTH 3\n") + kPamTail, "truncated PAM data"},
        BadCase{"pam_sample_above_maxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 9\nENDHDR\n\x0a",
                "PAM sample 10 exceeds maxval 9"},
        BadCase{"pam_huge_claim", "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 2\nMAXVAL 255\nENDHDR\n\x01",
                "truncated PAM data"},
        BadCase{"empty_file", "", "empty file"},
        BadCase{"text_file", "hello, world\n", "not a PNG, PNM or PAM image"},
        BadCase{"p8_is_not_netpbm", "P8 1 1 255\n\x00", "not a PNG, PNM or PAM image"},
        BadCase{"iff_file", testutil::simplePicture(4, 2, 1), "IFF"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every prefix of a raw netpbm file fails cleanly with a truncation message.
struct SweepCase {
    const char *name;
    // Must be valid and end with the last raster byte. Bytes after the raster are ignored by the
    // reader, so with extra ones the longest prefixes would succeed and fail the test.
    Bytes file;
};

class ImageNetpbmTruncated : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ImageNetpbmTruncated, EveryPrefixSaysTruncated) {
    const Bytes &file = GetParam().file;
    testutil::TempDir dir;
    Image whole;
    std::string error;
    // Reading the whole file first proves that the failures below come from the cut and not from a
    // mistake in the file.
    ASSERT_TRUE(imagefix::readBytes(dir, file, whole, error)) << error;
    // Starts at two bytes, because a shorter prefix lacks the full magic and can't be known as
    // netpbm; an empty file has its own message. The last prefix lacks just the final byte.
    for (size_t n = 2; n < file.size(); ++n) {
        Image image;
        // Keeps a message from the round before from satisfying the search below.
        error.clear();
        ASSERT_FALSE(imagefix::readBytes(dir, file.substr(0, n), image, error)) << "prefix of " << n;
        EXPECT_NE(error.find("truncated"), std::string::npos) << "prefix of " << n << ": " << error;
    }
}

// The rasters are exactly as long as the headers claim: 2 rows of 2 bytes for P4 at width 10, 3 *
// 2 * 2 = 12 for 16-bit P5, 2 * 2 * 3 = 12 for P6 and 2 * 2 * 4 = 16 for PAM.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageNetpbmTruncated,
    ::testing::Values(SweepCase{"P4", "P4\n# c\n10 2\n" + Bytes(4, '\x55')},
                      SweepCase{"P5_16bit", "P5 3 2 65535\n" + Bytes(12, '\x21')},
                      SweepCase{"P6", "P6\n2 2\n255\n" + Bytes(12, '\x7f')},
                      SweepCase{"PAM",
                                "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                                    Bytes(16, '\x33')}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
