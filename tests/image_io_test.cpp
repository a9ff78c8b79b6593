// SPDX-License-Identifier: MIT
// The tool's file kinds by extension and content, the PPM and PAM writers, expansion to RGB, write errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "testutil.h"

namespace {

using cli::ContentKind;
using cli::FileKind;
using cli::Image;
using testutil::Bytes;
using namespace std::string_literals;

// None of these paths is created on disk, so the kind has to come from the text of the path alone.
struct ExtensionCase {
    const char *path;
    FileKind kind;
};

class ImageExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ImageExtension, MapsToKind) {
    EXPECT_EQ(cli::kindFromExtension(GetParam().path), GetParam().kind);
}

// Matching ignores case and looks only at what follows the last dot of the last path component:
// "archive.tar.ppm" is Ppm, "pic.png.bak" is Unknown, and the dot in "dir.png/file" belongs to the
// directory. A bare trailing dot, a longer extension such as "pngx" and an empty path are Unknown
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageExtension,
    ::testing::Values(
        ExtensionCase{"a.png", FileKind::Png}, ExtensionCase{"A.PNG", FileKind::Png},
        ExtensionCase{"x.ppm", FileKind::Ppm}, ExtensionCase{"x.Pgm", FileKind::Pgm},
        ExtensionCase{"x.pbm", FileKind::Pbm}, ExtensionCase{"x.pnm", FileKind::Pnm},
        ExtensionCase{"x.pAm", FileKind::Pam}, ExtensionCase{"dir/pic.iff", FileKind::Iff},
        ExtensionCase{"pic.ILBM", FileKind::Iff}, ExtensionCase{"pic.lbm", FileKind::Iff},
        ExtensionCase{"archive.tar.ppm", FileKind::Ppm}, ExtensionCase{"noext", FileKind::Unknown},
        ExtensionCase{"photo.jpg", FileKind::Unknown}, ExtensionCase{"pic.png.bak", FileKind::Unknown},
        ExtensionCase{"dir.png/file", FileKind::Unknown}, ExtensionCase{"pic.", FileKind::Unknown},
        ExtensionCase{"pic.pngx", FileKind::Unknown}, ExtensionCase{"", FileKind::Unknown}));

// name becomes the suffix of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
struct SniffCase {
    const char *name;
    Bytes head;
    ContentKind kind;
};

class ImageSniff : public ::testing::TestWithParam<SniffCase> {};

// The bytes go into a file called input.dat, whose extension names no image kind, so the result
// can only come from the content.
TEST_P(ImageSniff, RecognisesContent) {
    testutil::TempDir dir;
    std::string path = dir.file("input.dat");
    testutil::writeFile(path, GetParam().head);
    EXPECT_EQ(cli::sniffContent(path), GetParam().kind);
}

// Literals with embedded zero bytes need the s suffix, since conversion from a plain char pointer
// would stop at the first zero. The two bad signatures are near misses: one lacks the eighth byte,
// the other ends in \r instead of \n. A netpbm magic counts only when whitespace or a '#' comment
// follows it, so "P61 1 255" is Unknown although it begins with "P6".
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageSniff,
    ::testing::Values(SniffCase{"form", testutil::simplePicture(2, 2, 1), ContentKind::Iff},
                      SniffCase{"cat", testutil::cat(testutil::simplePicture(2, 2, 1)), ContentKind::Iff},
                      SniffCase{"list", "LIST\0\0\0\4ILBM"s, ContentKind::Iff},
                      SniffCase{"png", imagefix::kPngSignature + "\0\0\0\rIHDR"s, ContentKind::Png},
                      SniffCase{"png_signature_cut", "\x89PNG\r\n\x1a"s, ContentKind::Unknown},
                      SniffCase{"png_signature_bad", "\x89PNG\r\n\x1a\r"s, ContentKind::Unknown},
                      SniffCase{"p1", "P1\n1 1\n0\n", ContentKind::Pnm},
                      SniffCase{"p4_space", "P4 8 1\n\xff"s, ContentKind::Pnm},
                      SniffCase{"p6_comment", "P6#x\n1 1 255\n\1\2\3"s, ContentKind::Pnm},
                      SniffCase{"p7", "P7\nWIDTH 1\n", ContentKind::Pam},
                      SniffCase{"p8", "P8\n", ContentKind::Unknown},
                      SniffCase{"p0", "P0\n", ContentKind::Unknown},
                      SniffCase{"p6_glued", "P61 1 255\n", ContentKind::Unknown},
                      SniffCase{"lowercase_form", "form\0\0\0\4ILBM"s, ContentKind::Unknown},
                      SniffCase{"empty", "", ContentKind::Unknown}),
    [](const auto &info) { return std::string(info.param.name); });

// sniffContent has no error output, so a file that is not there gives the same answer as
// unrecognised content, whatever its extension promises.
TEST(ImageSniffFile, MissingFileIsUnknown) {
    testutil::TempDir dir;
    EXPECT_EQ(cli::sniffContent(dir.file("missing.png")), ContentKind::Unknown);
}

// A 3x2 image of each kind, and what its pixels are in RGB.
Image smallImage(Image::Kind kind) {
    // Width and height differ so that a writer swapping them is caught. The pixel buffer must
    // match the kind: 6 bytes for Indexed and Grey, 18 for Rgb, 24 for Rgba.
    Image image;
    image.width = 3;
    image.height = 2;
    image.kind = kind;
    switch (kind) {
    case Image::Kind::Indexed:
        // Three entries need 2 bits, and the pixels use each entry twice. The error cases below
        // rely on this palette having exactly three entries.
        image.palette = {{{1, 2, 3}}, {{200, 100, 50}}, {{9, 8, 7}}};
        image.pixels = {0, 1, 2, 2, 1, 0};
        image.indexBits = 2;
        break;
    case Image::Kind::Grey:
        // Both ends of the range, 0 and 255, are included along with values next to them.
        image.pixels = {0, 17, 255, 128, 1, 254};
        break;
    case Image::Kind::Rgb:
        // The values run from 1 to 222 without repeating, so a swapped channel or pixel shows up.
        for (int i = 0; i < 18; ++i)
            image.pixels.push_back(uint8_t(i * 13 + 1));
        break;
    case Image::Kind::Rgba:
        // The last value, 23 * 11 + 5 = 258, wraps to 2 in the cast. The values stay distinct, and
        // the alpha bytes vary from pixel to pixel, so alpha that is lost or misplaced is noticed.
        for (int i = 0; i < 24; ++i)
            image.pixels.push_back(uint8_t(i * 11 + 5));
        break;
    }
    return image;
}

// The RGB bytes of an image, worked out from its definition.
Bytes rgbOf(const Image &image, bool keepAlpha) {
    // This does not call cli::toRgb, so it can serve as the expected value for that function as
    // well as for the writers. keepAlpha matters only for Rgba.
    Bytes out;
    // Widening width first makes the product a size_t calculation rather than a 32-bit one.
    size_t n = size_t(image.width) * image.height;
    for (size_t i = 0; i < n; ++i) {
        switch (image.kind) {
        case Image::Kind::Indexed:
            // The index is used unchecked, so each pixel must lie inside the palette. With
            // smallImage, pixel value 2 gives the bytes 9, 8, 7.
            for (int c = 0; c < 3; ++c)
                out.push_back(char(image.palette[image.pixels[i]][c]));
            break;
        case Image::Kind::Grey:
            // One grey level becomes three equal samples: 17 gives 17, 17, 17.
            out += Bytes(3, char(image.pixels[i]));
            break;
        case Image::Kind::Rgb:
            out.append(reinterpret_cast<const char *>(image.pixels.data()) + 3 * i, 3);
            break;
        case Image::Kind::Rgba:
            // The source always advances by four bytes a pixel; without keepAlpha only the first
            // three are copied and the alpha byte is stepped over.
            out.append(reinterpret_cast<const char *>(image.pixels.data()) + 4 * i, keepAlpha ? 4 : 3);
            break;
        }
    }
    return out;
}

struct KindCase {
    const char *name;
    Image::Kind kind;
};
// Shared by the PPM, PAM and toRgb suites, so a kind added here is tested in all three and also
// needs a branch in smallImage and rgbOf.
const KindCase kKinds[] = {{"indexed", Image::Kind::Indexed},
                           {"grey", Image::Kind::Grey},
                           {"rgb", Image::Kind::Rgb},
                           {"rgba", Image::Kind::Rgba}};

class ImagePpmWrite : public ::testing::TestWithParam<KindCase> {};

TEST_P(ImagePpmWrite, IsAPlainEightBitP6) {
    Image image = smallImage(GetParam().kind);
    testutil::TempDir dir;
    std::string path = dir.file("out.ppm"), error;
    ASSERT_TRUE(cli::writePpm(path, image, error)) << error;
    // The whole file is compared, so the header's exact spacing counts: 11 header bytes and 18
    // sample bytes, 29 in all. Rgba loses its alpha here because P6 has no place for it.
    EXPECT_EQ(testutil::readFile(path), "P6\n3 2\n255\n" + rgbOf(image, false));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImagePpmWrite, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

class ImagePamWrite : public ::testing::TestWithParam<KindCase> {};

TEST_P(ImagePamWrite, IsRgbOrRgbAlpha) {
    Image image = smallImage(GetParam().kind);
    bool alpha = image.kind == Image::Kind::Rgba;
    testutil::TempDir dir;
    std::string path = dir.file("out.pam"), error;
    ASSERT_TRUE(cli::writePam(path, image, error)) << error;
    // Only Rgba gets a fourth channel. Indexed and Grey are expanded, so their files have DEPTH 3
    // and the RGB tuple type as well.
    Bytes header = alpha ? "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                         : "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    EXPECT_EQ(testutil::readFile(path), header + rgbOf(image, true));

    // Read back, the alpha of RGB_ALPHA is dropped.
    Image back;
    ASSERT_TRUE(cli::readImage(path, back, error)) << error;
    Bytes rgb = rgbOf(image, false);
    // Whatever kind was written, the reader is expected to return Rgb, so an indexed or grey image
    // does not come back as its original kind.
    Image expected;
    expected.width = 3;
    expected.height = 2;
    expected.kind = Image::Kind::Rgb;
    expected.pixels.assign(rgb.begin(), rgb.end());
    EXPECT_TRUE(imagefix::sameImage(expected, back));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImagePamWrite, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

class ImageToRgb : public ::testing::TestWithParam<KindCase> {};

// The result is always three or four channels a pixel, with alpha surviving only where the source
// had it.
TEST_P(ImageToRgb, ExpandsPaletteAndGreyKeepsAlpha) {
    Image image = smallImage(GetParam().kind);
    Image rgb = cli::toRgb(image);
    bool alpha = image.kind == Image::Kind::Rgba;
    EXPECT_EQ(rgb.kind, alpha ? Image::Kind::Rgba : Image::Kind::Rgb);
    EXPECT_EQ(rgb.width, image.width);
    EXPECT_EQ(rgb.height, image.height);
    // After expansion the pixels are colours and no longer indices, so no palette may remain.
    EXPECT_TRUE(rgb.palette.empty());
    Bytes expected = rgbOf(image, true);
    EXPECT_EQ(Bytes(rgb.pixels.begin(), rgb.pixels.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageToRgb, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// Images the writers refuse, and what they say. Each writer is tried; none may leave a file behind
// when the image itself is at fault.
struct WriteErrorCase {
    const char *name;
    Image image;
    const char *message;
    bool pngOnly; // a fault only a palette PNG has
};

// Resizes the buffer without touching width and height, which is how the mismatched images are
// made. The image is taken by value, so the caller's copy stays as it was.
Image withPixels(Image image, size_t count) {
    image.pixels.resize(count);
    return image;
}
Image withSize(Image image, uint32_t w, uint32_t h) {
    image.width = w;
    image.height = h;
    return image;
}
// Growing the palette adds black entries; the pixels keep their indices.
Image withPalette(Image image, size_t entries, int bits) {
    image.palette.resize(entries);
    image.indexBits = bits;
    return image;
}

std::vector<WriteErrorCase> writeErrorCases() {
    Image indexed = smallImage(Image::Kind::Indexed);
    Image rgb = smallImage(Image::Kind::Rgb);
    Image beyond = indexed;
    // The value 3 fits in 2 bits but the palette ends at index 2, so the palette's size is what
    // rules it out, not the depth.
    beyond.pixels[4] = 3;
    // The zero-sized images also have empty buffers, so their size is the only thing wrong with
    // them. For size_overflow, the squared side still fits in 64 bits but three times that does
    // not, so a plain multiplication would wrap. Three entries would fit in 3 bits, but PNG
    // palettes allow only depths 1, 2, 4 and 8. Two bits address four entries, one fewer than the
    // five given.
    return {
        {"zero_width", withPixels(withSize(rgb, 0, 2), 0), "image has no pixels (0x2)", false},
        {"zero_height", withPixels(withSize(rgb, 3, 0), 0), "image has no pixels (3x0)", false},
        {"buffer_short", withPixels(rgb, 17), "image buffer holds 17 bytes, not the 18", false},
        {"buffer_long", withPixels(rgb, 19), "image buffer holds 19 bytes, not the 18", false},
        {"size_overflow", withSize(rgb, 0xffffffffu, 0xffffffffu), "image too large", false},
        {"empty_palette", withPalette(indexed, 0, 2), "palette of 0 entries", false},
        {"palette_257", withPalette(indexed, 257, 8), "palette of 257 entries", false},
        {"bit_depth_3", withPalette(indexed, 3, 3), "PNG palette bit depth 3", true},
        {"palette_beyond_depth", withPalette(indexed, 5, 2), "palette of 5 entries does not fit 2 bits",
         true},
        {"index_beyond_palette", beyond, "pixel index 3 beyond the palette of 3 entries", true},
    };
}

class ImageWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(ImageWriteError, RefusedWithMessage) {
    const WriteErrorCase &c = GetParam();
    testutil::TempDir dir;
    using Writer = bool (*)(const std::string &, const Image &, std::string &);
    // The writers share one signature, which lets a single loop put the same image through each of
    // them.
    const std::pair<const char *, Writer> writers[] = {
        {"png", cli::writePng}, {"ppm", cli::writePpm}, {"pam", cli::writePam}};
    for (auto [ext, write] : writers) {
        std::string path = dir.file(std::string("out.") + ext), error;
        bool ok = write(path, c.image, error);
        // PPM and PAM store expanded colours and have no palette depth, so these images must be
        // written successfully there, including the one whose index lies past the palette.
        if (c.pngOnly && std::string(ext) != "png") {
            EXPECT_TRUE(ok) << ext << ": " << error;
            continue;
        }
        EXPECT_FALSE(ok) << ext;
        EXPECT_NE(error.find(c.message), std::string::npos) << ext << ": " << error;
        // Each writer has its own path in a fresh directory, so a file found here could only have
        // been left by the refused call.
        EXPECT_FALSE(testutil::fileExists(path)) << ext;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageWriteError, ::testing::ValuesIn(writeErrorCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Files that cannot be opened, read or written give the system's reason.
TEST(ImageFileErrors, ReadAndWriteFailuresAreReported) {
    testutil::TempDir dir;
    // The image starts out filled, so the check after the first read shows that a failed read
    // empties it.
    Image image = smallImage(Image::Kind::Rgb);
    std::string error;

    EXPECT_FALSE(cli::readImage(dir.file("missing.png"), image, error));
    EXPECT_EQ(error, "cannot open file: No such file or directory");
    EXPECT_TRUE(image.pixels.empty());

    // On Linux a directory can be opened for reading and fails only at the first read, hence
    // "cannot read" where the missing file gave "cannot open".
    EXPECT_FALSE(cli::readImage(dir.path(), image, error));
    EXPECT_EQ(error, "cannot read file: Is a directory");

    // The failed reads have cleared the image. It is filled again so that the writers get past
    // their checks on the image and reach the file system.
    image = smallImage(Image::Kind::Rgb);
    // The writers do not create missing parent directories.
    EXPECT_FALSE(cli::writePng(dir.file("no/such/dir/out.png"), image, error));
    EXPECT_EQ(error, "cannot create file: No such file or directory");
    EXPECT_FALSE(cli::writePpm(dir.file("no/such/dir/out.ppm"), image, error));
    EXPECT_EQ(error, "cannot create file: No such file or directory");

    // On Linux this device accepts being opened but fails writes with "no space left". Where it
    // does not exist, this part is left out.
    if (std::filesystem::exists("/dev/full")) {
        // Buffered writes succeed; the failure shows when the data is flushed.
        using Writer = bool (*)(const std::string &, const Image &, std::string &);
        for (Writer write : {Writer(cli::writePng), Writer(cli::writePpm), Writer(cli::writePam)}) {
            EXPECT_FALSE(write("/dev/full", image, error));
            EXPECT_EQ(error, "cannot write file: No space left on device");
        }
    }
}

} // namespace
