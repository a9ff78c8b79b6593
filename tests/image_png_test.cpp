// SPDX-License-Identifier: MIT
// PNG reading and writing of the tool: every colour type and depth, interlacing, transparency, hostile files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "testutil.h"

namespace {

using cli::Image;
using imagefix::PngPicture;
using testutil::Bytes;
using namespace std::string_literals;

// colourType and bitDepth are the numbers stored in IHDR; the reader's result is a different kind
// of value, worked out by expectedFromPng.
struct PngReadCase {
    int colourType;
    int bitDepth;
    bool interlaced;
    uint32_t width;
    uint32_t height;
};

std::vector<PngReadCase> pngReadCases() {
    // These 15 pairs are the combinations PNG allows. With two interlace settings and four sizes
    // they make 120 cases.
    const std::pair<int, int> formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // 1x1 and 2x3 leave Adam7 passes empty; 13x7 and 9x17 give partial bytes and partial passes.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 3}, {13, 7}, {9, 17}};
    std::vector<PngReadCase> cases;
    for (auto [type, depth] : formats)
        for (bool interlaced : {false, true})
            for (auto [w, h] : sizes)
                cases.push_back({type, depth, interlaced, w, h});
    return cases;
}

std::string pngCaseName(const ::testing::TestParamInfo<PngReadCase> &info) {
    // The array is indexed by PNG colour type. Types 1 and 5 do not exist, so their empty strings
    // only keep the later names in place. Type 2 at depth 8, interlaced, 13 by 7, is named
    // "rgb8_interlaced_13x7".
    const char *types[] = {"grey", "", "rgb", "palette", "greyalpha", "", "rgba"};
    const PngReadCase &c = info.param;
    return std::string(types[c.colourType]) + std::to_string(c.bitDepth) +
           (c.interlaced ? "_interlaced_" : "_") + std::to_string(c.width) + "x" + std::to_string(c.height);
}

class ImagePngRead : public ::testing::TestWithParam<PngReadCase> {};

TEST_P(ImagePngRead, SamplesScaledAlphaDroppedIndicesKept) {
    const PngReadCase &c = GetParam();
    PngPicture p;
    p.width = c.width;
    p.height = c.height;
    p.colourType = c.colourType;
    p.bitDepth = c.bitDepth;
    p.interlaced = c.interlaced;
    // The seed leaves out the interlace flag, so both variants of a format and size start from the
    // same one.
    imagefix::fillRandom(p, c.width * 131 + c.height * 7 + c.bitDepth * 3 + c.colourType);
    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, imagefix::encodePng(p), image, error)) << error;
    // The expected image is derived from the picture's samples and not from the encoded bytes, so
    // decoding is checked against something that never went through the PNG reader.
    EXPECT_TRUE(imagefix::sameImage(imagefix::expectedFromPng(p), image));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ImagePngRead, ::testing::ValuesIn(pngReadCases()), pngCaseName);

// tRNS never changes what is read: palettes keep their colours, grey and RGB their samples.
struct TransparencyCase {
    const char *name;
    int colourType;
    int bitDepth;
    Bytes trns;
};

class ImagePngTransparency : public ::testing::TestWithParam<TransparencyCase> {};

TEST_P(ImagePngTransparency, IsIgnored) {
    const TransparencyCase &c = GetParam();
    PngPicture p;
    p.width = 11;
    p.height = 5;
    p.colourType = c.colourType;
    p.bitDepth = c.bitDepth;
    imagefix::fillRandom(p, 99);
    p.trns = c.trns;
    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, imagefix::encodePng(p), image, error)) << error;
    // The comparison is with the picture's own pixels, so a reader that turned the transparent
    // colour into alpha, or blended it away, would fail here.
    EXPECT_TRUE(imagefix::sameImage(imagefix::expectedFromPng(p), image));
}

// A palette's tRNS has one alpha byte per entry and may be shorter than the palette; three bytes
// leave the later entries opaque. Grey stores one 16-bit value and RGB three, even at 8 bits a
// sample. The leading zero byte in the palette case needs the s suffix to survive.
INSTANTIATE_TEST_SUITE_P(Cases, ImagePngTransparency,
                         ::testing::Values(TransparencyCase{"palette", 3, 4, "\x00\x80\xff"s},
                                           TransparencyCase{"grey8", 0, 8, testutil::be16(0)},
                                           TransparencyCase{"grey16", 0, 16, testutil::be16(65535)},
                                           TransparencyCase{"rgb8", 2, 8,
                                                            testutil::be16(1) + testutil::be16(2) +
                                                                testutil::be16(3)}),
                         [](const auto &info) { return std::string(info.param.name); });

// Writing a PNG and reading it back gives the image again; Rgba comes back as its Rgb part.
struct PngWriteCase {
    const char *name;
    Image::Kind kind;
    int indexBits;      // Indexed only; 0 means the writer's choice of 8
    size_t paletteSize; // Indexed only
    int expectedDepth;  // IHDR bit depth
    int expectedType;   // IHDR colour type
    uint32_t width;
    uint32_t height;
};

class ImagePngRoundTrip : public ::testing::TestWithParam<PngWriteCase> {};

Image randomImage(const PngWriteCase &c, uint32_t seed) {
    std::mt19937 rng(seed);
    Image image;
    image.width = c.width;
    image.height = c.height;
    image.kind = c.kind;
    image.indexBits = c.indexBits;
    image.pixels.resize(size_t(c.width) * c.height * image.channels());
    if (c.kind == Image::Kind::Indexed) {
        image.palette.resize(c.paletteSize);
        for (auto &e : image.palette)
            e = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        // The index is kept below paletteSize, which must not be zero for an indexed image.
        for (auto &v : image.pixels)
            v = uint8_t(rng() % c.paletteSize);
        // The highest index is placed by hand because random choice might miss it. With 256
        // entries this is 255, which needs all 8 bits.
        image.pixels.back() = uint8_t(c.paletteSize - 1);
    } else {
        for (auto &v : image.pixels)
            v = uint8_t(rng());
    }
    return image;
}

// The data of the first chunk of the given type in a PNG file.
Bytes pngChunkData(const Bytes &file, const std::string &type) {
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte CRC, so 12 bytes is the smallest that can follow. IHDR at 8 has 13 data
    // bytes starting at 16, which puts the next chunk at 8 + 12 + 13 = 33.
    for (size_t pos = 8; pos + 12 <= file.size();) {
        // The length is big-endian. Each byte goes through uint8_t first, since a signed char of
        // 0x80 or more would otherwise extend its sign into the higher bits.
        uint32_t length = uint32_t(uint8_t(file[pos])) << 24 | uint32_t(uint8_t(file[pos + 1])) << 16 |
                          uint32_t(uint8_t(file[pos + 2])) << 8 | uint8_t(file[pos + 3]);
        if (file.compare(pos + 4, 4, type) == 0)
            return file.substr(pos + 8, length);
        pos += 12 + size_t(length);
    }
    // An absent chunk looks the same as an empty one. The test relies on this for images without a
    // palette, where PLTE is expected to have size zero.
    return Bytes();
}

TEST_P(ImagePngRoundTrip, ReadsBackTheSameImage) {
    const PngWriteCase &c = GetParam();
    Image image = randomImage(c, c.width * 17 + c.height + uint32_t(c.paletteSize));
    testutil::TempDir dir;
    std::string path = dir.file("out.png"), error;
    ASSERT_TRUE(cli::writePng(path, image, error)) << error;

    Bytes file = testutil::readFile(path);
    Bytes ihdr = pngChunkData(file, "IHDR");
    // This must stop the test when it fails, because the next lines index into the data. Width and
    // height fill bytes 0 to 7, then come the depth at 8 and the colour type at 9.
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(int(uint8_t(ihdr[8])), c.expectedDepth);
    EXPECT_EQ(int(uint8_t(ihdr[9])), c.expectedType);
    EXPECT_EQ(pngChunkData(file, "PLTE").size(), 3 * c.paletteSize);

    Image back;
    ASSERT_TRUE(cli::readImage(path, back, error)) << error;
    Image expected = image;
    // The depth asked of the writer is not expected back from the reader; IHDR has already shown
    // that it was honoured.
    expected.indexBits = 0;
    if (c.kind == Image::Kind::Rgba) {
        expected = Image();
        expected.width = image.width;
        expected.height = image.height;
        expected.kind = Image::Kind::Rgb;
        // Three of every four bytes are kept. The 6 by 11 case goes from 264 bytes to 198.
        for (size_t i = 0; i < image.pixels.size(); i += 4)
            expected.pixels.insert(expected.pixels.end(), image.pixels.begin() + i,
                                   image.pixels.begin() + i + 3);
    }
    EXPECT_TRUE(imagefix::sameImage(expected, back));
}

// The depth follows indexBits and not the number of colours: 5 entries stay at 4 bits, 20 at 8,
// and the default case writes 6 entries at 8. Widths such as 17 at 1 bit leave a single pixel in
// the last byte of a row, and the one-entry palette covers the smallest size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePngRoundTrip,
    ::testing::Values(PngWriteCase{"indexed1_two", Image::Kind::Indexed, 1, 2, 1, 3, 17, 5},
                      PngWriteCase{"indexed1_one", Image::Kind::Indexed, 1, 1, 1, 3, 9, 2},
                      PngWriteCase{"indexed2_three", Image::Kind::Indexed, 2, 3, 2, 3, 7, 3},
                      PngWriteCase{"indexed2_four", Image::Kind::Indexed, 2, 4, 2, 3, 1, 1},
                      PngWriteCase{"indexed4_sixteen", Image::Kind::Indexed, 4, 16, 4, 3, 13, 4},
                      PngWriteCase{"indexed4_five", Image::Kind::Indexed, 4, 5, 4, 3, 3, 9},
                      PngWriteCase{"indexed8_full", Image::Kind::Indexed, 8, 256, 8, 3, 31, 9},
                      PngWriteCase{"indexed8_twenty", Image::Kind::Indexed, 8, 20, 8, 3, 5, 5},
                      PngWriteCase{"indexed_default_depth", Image::Kind::Indexed, 0, 6, 8, 3, 10, 3},
                      PngWriteCase{"grey", Image::Kind::Grey, 0, 0, 8, 0, 19, 7},
                      PngWriteCase{"rgb", Image::Kind::Rgb, 0, 0, 8, 2, 23, 6},
                      PngWriteCase{"rgba", Image::Kind::Rgba, 0, 0, 8, 6, 6, 11}),
    [](const auto &info) { return std::string(info.param.name); });

// Every cut-short PNG fails cleanly: before the signature is complete it is not a PNG at all, after it
// the reader says the data is truncated (whichever chunk the cut lands in).
struct TruncationCase {
    const char *name;
    int colourType;
    int bitDepth;
    bool interlaced;
};

class ImagePngTruncated : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(ImagePngTruncated, EveryPrefixFailsWithAMessage) {
    const TruncationCase &c = GetParam();
    PngPicture p;
    p.width = 6;
    p.height = 5;
    p.colourType = c.colourType;
    p.bitDepth = c.bitDepth;
    p.interlaced = c.interlaced;
    imagefix::fillRandom(p, 5);
    Bytes file = imagefix::encodePng(p);
    testutil::TempDir dir;
    // The loop stops one short of the full length, so even a file lacking only the last byte of
    // its final CRC has to be refused.
    for (size_t n = 0; n < file.size(); ++n) {
        // A new image and error for each prefix keep one round's result from hiding the next
        // one's.
        Image image;
        std::string error;
        ASSERT_FALSE(imagefix::readBytes(dir, file.substr(0, n), image, error)) << "prefix of " << n;
        // With fewer than 8 bytes the signature is incomplete and the file is not taken for a PNG,
        // so the message is the general one for unknown content.
        if (n < 8) {
            EXPECT_NE(error.find("not a PNG, PNM or PAM image"), std::string::npos) << n << ": " << error;
        } else {
            EXPECT_EQ(error, "truncated PNG data") << "prefix of " << n;
        }
        EXPECT_TRUE(image.pixels.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImagePngTruncated,
                         ::testing::Values(TruncationCase{"palette2", 3, 2, false},
                                           TruncationCase{"rgb16_interlaced", 2, 16, true},
                                           TruncationCase{"greyalpha8", 4, 8, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Broken or hostile PNG files: each fails with a message saying what is wrong, without a crash and
// without the reader allocating what the header claims.
struct HostilePngCase {
    const char *name;
    Bytes file;
    const char *message; // expected part of the error
};

// A well-formed file from which several of the broken ones are cut; the fixed seed makes it the
// same on each run.
Bytes smallRgbPng() {
    PngPicture p;
    p.width = 4;
    p.height = 3;
    p.colourType = 2;
    imagefix::fillRandom(p, 11);
    return imagefix::encodePng(p);
}

Bytes withByteFlipped(Bytes file, size_t at) {
    // Exclusive or with a non-zero value always changes the byte, whatever it held before.
    file[at] = char(file[at] ^ 0x40);
    return file;
}

// A PNG whose IHDR claims the size given and whose IDAT is a few bytes.
Bytes claimingPng(uint32_t w, uint32_t h, int depth, int colourType) {
    // The 64 zero bytes are properly wrapped as zlib data, so the claimed size is what is out of
    // proportion.
    return imagefix::kPngSignature + imagefix::pngIhdr(w, h, depth, colourType, false) +
           imagefix::pngChunk("IDAT", imagefix::zlibStored(Bytes(64, '\0'))) + imagefix::pngChunk("IEND", "");
}

std::vector<HostilePngCase> hostilePngCases() {
    // Cutting at 33 removes the signature and the old IHDR chunk, 8 + 25 bytes, so that another
    // header can be put in front of the remaining chunks.
    Bytes good = smallRgbPng();
    // Bytes 8-11 hold the IHDR length, 12-15 its type, 16-28 its data, 29-32 its CRC.
    Bytes badDepth = imagefix::kPngSignature + imagefix::pngIhdr(4, 3, 3, 2, false) + good.substr(33);
    // Colour type 3 needs a PLTE chunk, and the RGB file's remaining chunks do not supply one.
    Bytes noPalette = imagefix::kPngSignature + imagefix::pngIhdr(4, 3, 8, 3, false) + good.substr(33);
    Bytes zeroWidth = imagefix::kPngSignature + imagefix::pngIhdr(0, 3, 8, 2, false) + good.substr(33);
    Bytes idatGarbage = imagefix::kPngSignature + imagefix::pngIhdr(4, 3, 8, 2, false) +
                        imagefix::pngChunk("IDAT", Bytes(40, '\x5a')) + imagefix::pngChunk("IEND", "");
    // The header calls for 3 rows of one filter byte and 12 sample bytes, 39 in all, but the
    // stream unpacks to only 20.
    Bytes shortIdat = imagefix::kPngSignature + imagefix::pngIhdr(4, 3, 8, 2, false) +
                      imagefix::pngChunk("IDAT", imagefix::zlibStored(Bytes(20, '\0'))) +
                      imagefix::pngChunk("IEND", "");
    // Depth 3 is not allowed for any colour type. The first huge claim would need 1.2 billion
    // bytes of pixels, and 60000 by 60000 at 8 bytes a pixel would need 28.8 billion. A width of
    // 0x80000000 is one more than PNG permits.
    return {
        {"ihdr_crc", withByteFlipped(good, 30), "bad PNG: "},
        {"ihdr_bit_depth", badDepth, "bad PNG: "},
        {"palette_type_without_plte", noPalette, "bad PNG: "},
        {"zero_width", zeroWidth, "bad PNG: "},
        {"idat_not_zlib", idatGarbage, "bad PNG: "},
        {"idat_too_short", shortIdat, "bad PNG: "},
        {"garbage_after_signature", imagefix::kPngSignature + Bytes(100, '\x07'), "bad PNG: "},
        // 20000 x 20000 RGB fits the byte limit but not a file of a hundred bytes.
        {"huge_claim_tiny_file", claimingPng(20000, 20000, 8, 2), "truncated PNG data"},
        {"beyond_byte_limit", claimingPng(60000, 60000, 16, 6), "image too large (60000x60000)"},
        {"beyond_png_limit", claimingPng(0x80000000u, 1, 8, 0), "bad PNG: "},
    };
}

class ImagePngHostile : public ::testing::TestWithParam<HostilePngCase> {};

TEST_P(ImagePngHostile, FailsWithMessage) {
    const HostilePngCase &c = GetParam();
    testutil::TempDir dir;
    Image image;
    std::string error;
    EXPECT_FALSE(imagefix::readBytes(dir, c.file, image, error));
    // For the "bad PNG: " cases only the prefix is checked, so the wording of the detail after it
    // may change.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // A failed read must leave no partly decoded pixels for the caller to mistake for a picture.
    EXPECT_TRUE(image.pixels.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ImagePngHostile, ::testing::ValuesIn(hostilePngCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A palette index beyond PLTE is kept as read; expanded, it shows black.
TEST(ImagePngPalette, IndexBeyondPaletteIsKeptAndExpandsToBlack) {
    PngPicture p;
    p.width = 3;
    p.height = 1;
    p.colourType = 3;
    p.bitDepth = 8;
    // The two entries make 0 and 1 the valid indices, so the 200 among the samples points far past
    // the end.
    p.palette = {{{10, 20, 30}}, {{40, 50, 60}}};
    p.samples = {1, 200, 0};
    testutil::TempDir dir;
    Image image;
    std::string error;
    ASSERT_TRUE(imagefix::readBytes(dir, imagefix::encodePng(p), image, error)) << error;
    // Reading succeeds and does not clamp the index. Writing such an image as a PNG is refused, so
    // it cannot simply be saved again in its indexed form.
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{1, 200, 0}));
    EXPECT_EQ(image.palette, p.palette);
    Image rgb = cli::toRgb(image);
    // Index 1 gives 40, 50, 60, index 200 gives three zeros and index 0 gives 10, 20, 30, so the
    // bad pixel still takes its place and its neighbours do not shift.
    EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{40, 50, 60, 0, 0, 0, 10, 20, 30}));
}

} // namespace
