// SPDX-License-Identifier: MIT
// The ILBM pictures the tool writes: the kind each image becomes (masks, transparent colours, RGBA, PBM,
// extra half-brite, HAM, quantised palettes), the chunks an ILBM page keeps, and what the peers read back.
#include <cmath>
#include <map>

#include "cli_helpers.h"
#include "family_fixtures.h"
#include "image_fixtures.h"
#include "write_ilbm.h"

namespace {

using clitest::CliTest;
using clitest::runTool;
using familytest::firstDifference;
using familytest::Rgba;
using testutil::Bytes;

// A chunk of a FORM as stored.
struct Chunk {
    std::string id;
    // The payload alone: the eight bytes of type and length and the pad byte after an odd length
    // are left out.
    Bytes data;
};
// One picture page. Chunks stay in file order and an id may occur more than once, as ANNO does, so
// tests that count or check order walk the vector instead of calling find.
struct Form {
    std::string type;
    std::vector<Chunk> chunks;
    // Gives the first chunk of that id, or null when there is none. The pointer leads into this
    // Form's vector, so it must not outlive the Form or a change to its chunks.
    const Chunk *find(const std::string &id) const {
        for (const Chunk &c : chunks)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

// Reads a big-endian 32-bit number; the caller makes sure four bytes are there. Each byte goes
// through uint8_t first because a char may be signed, and 0x88 would otherwise spread ones over
// the higher bits. The bytes 00 00 88 04 give 0x8804.
uint32_t be32At(const Bytes &b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

// The FORMs of a file: the file itself, or the members of a CAT.
std::vector<Form> formsOf(const Bytes &file) {
    std::vector<Form> forms;
    // Collects the chunks of one FORM lying in [start, end). The type is at start + 8 and the
    // first chunk at start + 12, after the FORM id, its length and the type.
    auto walkForm = [&](size_t start, size_t end) {
        Form f;
        f.type = file.substr(start + 8, 4);
        for (size_t p = start + 12; p + 8 <= end;) {
            const uint32_t size = be32At(file, p + 4);
            // A chunk that claims more bytes than the FORM has ends the walk. The chunks before it
            // are kept, so a truncated file shows up as a missing chunk and not as a read past the
            // end.
            if (p + 8 + size > end)
                break;
            f.chunks.push_back({file.substr(p, 4), file.substr(p + 8, size)});
            // IFF chunks start on even offsets, and the pad byte is not counted in the length. A
            // chunk of 5 bytes therefore moves p on by 8 + 5 + 1 = 14.
            p += 8 + size + (size & 1);
        }
        forms.push_back(f);
    };
    // Less than an id, a length and a type cannot hold a FORM, and the reads below count on those
    // 12 bytes.
    if (file.size() < 12)
        return forms;
    if (file.compare(0, 4, "CAT ") == 0) {
        // Members begin after the CAT's own id, length and type. The p + 12 bound guarantees that
        // walkForm can read a member's type.
        for (size_t p = 12; p + 12 <= file.size();) {
            const uint32_t size = be32At(file, p + 4);
            // Members of another kind are stepped over, so an index into the result counts FORMs
            // only.
            if (file.compare(p, 4, "FORM") == 0)
                walkForm(p, std::min(file.size(), p + 8 + size));
            p += 8 + size + (size & 1);
        }
    } else {
        // The stored length excludes the id and the length field, hence the 8. It is widened to
        // size_t before adding so that a huge length does not wrap in 32 bits, and then cut to the
        // real file size.
        walkForm(0, std::min<size_t>(file.size(), 8 + size_t(be32At(file, 4))));
    }
    return forms;
}

// The BMHD fields the tests look at. Masking 0 means none, 1 a mask plane stored with the picture
// and 2 a transparent colour index; compression 0 is raw and 1 is ByteRun1.
struct BmhdFields {
    unsigned planes = 0, masking = 0, compression = 0, transparent = 0, xAspect = 0, yAspect = 0;
};
// Picks the fields out of the 20-byte BMHD by offset: planes at 8, masking at 9, compression at
// 10, the big-endian transparent colour at 12 and the aspect pair at 14 and 15. With a missing or
// short BMHD everything stays 0, so checking the planes as well shows that a header was there.
BmhdFields headerOf(const Form &f) {
    BmhdFields h;
    if (const Chunk *b = f.find("BMHD"); b && b->data.size() >= 20) {
        const auto *d = reinterpret_cast<const uint8_t *>(b->data.data());
        h.planes = d[8];
        h.masking = d[9];
        h.compression = d[10];
        h.transparent = unsigned(d[12]) << 8 | d[13];
        h.xAspect = d[14];
        h.yAspect = d[15];
    }
    return h;
}
// The view mode of a page, or 0 when CAMG is absent or shorter than four bytes. Tests of a cleared
// bit thus also accept a page without CAMG.
uint32_t camgOf(const Form &f) {
    const Chunk *c = f.find("CAMG");
    return c && c->data.size() >= 4 ? be32At(c->data, 0) : 0;
}

// Builds the RGBA picture a test expects straight from the source image, without going through the
// tool. Kinds without alpha get 255.
Rgba rgbaOf(const cli::Image &image) {
    Rgba out;
    out.width = image.width;
    out.height = image.height;
    for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
        switch (image.kind) {
        case cli::Image::Kind::Rgba:
            out.px.insert(out.px.end(), image.pixels.begin() + 4 * i, image.pixels.begin() + 4 * i + 4);
            break;
        case cli::Image::Kind::Rgb:
            out.px.insert(out.px.end(), image.pixels.begin() + 3 * i, image.pixels.begin() + 3 * i + 3);
            out.px.push_back(255);
            break;
        case cli::Image::Kind::Indexed: {
            const auto &c = image.palette[image.pixels[i]];
            // The transparent entry keeps its palette colour and only its alpha becomes 0. A file
            // that loses such colours has to be compared through clearHidden.
            out.px.insert(out.px.end(), {c[0], c[1], c[2],
                                         uint8_t(int(image.pixels[i]) == image.transparentIndex ? 0 : 255)});
            break;
        }
        case cli::Image::Kind::Grey:
            out.px.insert(out.px.end(), {image.pixels[i], image.pixels[i], image.pixels[i], 255});
            break;
        }
    }
    return out;
}

// Transparent pixels compare as transparent whatever their colour.
Rgba clearHidden(Rgba image) {
    for (size_t i = 0; i < image.px.size(); i += 4)
        if (image.px[i + 3] == 0)
            image.px[i] = image.px[i + 1] = image.px[i + 2] = 0;
    return image;
}

// An RGBA image of w x h with `colours` distinct colours and alpha from alphaOf.
cli::Image rgbaImage(uint32_t w, uint32_t h, unsigned colours,
                     const std::function<uint8_t(uint32_t, uint32_t)> &alphaOf, uint32_t seed = 7) {
    cli::Image image;
    image.width = w;
    image.height = h;
    image.kind = cli::Image::Kind::Rgba;
    // Three bytes per pixel in row order, which is why the pixel at (x, y) starts at 3 * (y * w +
    // x).
    const std::vector<uint8_t> rgb = clitest::randomPixels(w, h, colours, seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = &rgb[3 * (size_t(y) * w + x)];
            image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], alphaOf(x, y)});
        }
    return image;
}

// A smooth, photo-like RGB picture: gradients with a little texture.
cli::Image photoImage(uint32_t w, uint32_t h) {
    cli::Image image;
    image.width = w;
    image.height = h;
    image.kind = cli::Image::Kind::Rgb;
    // The fixed seed gives the same texture on every run, so the PSNR limits in the tests are
    // measured against the same picture.
    std::mt19937 rng(5);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // From -4 to 4, added to all three channels of the pixel alike.
            const int n = int(rng() % 9) - 4;
            // Red grows from left to right. The clamp comes before the narrowing to a byte: at x =
            // 0 a texture of -4 would otherwise wrap to 252 and leave a bright speck in the dark
            // edge.
            image.pixels.push_back(uint8_t(std::clamp(int(255 * fx) + n, 0, 255)));
            image.pixels.push_back(
                uint8_t(std::clamp(int(128 + 120 * std::sin(6 * fy + 3 * fx)) + n, 0, 255)));
            image.pixels.push_back(uint8_t(std::clamp(int(255 * (1 - fy)) + n, 0, 255)));
        }
    return image;
}

// Peak signal-to-noise ratio in dB over red, green and blue; alpha is left out. The second image
// needs at least as many pixels as the first. If every channel is off by exactly 1, the result is
// 10 * log10(255 * 255), about 48.1.
double psnr(const Rgba &a, const Rgba &b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.px.size(); i += 4)
        for (size_t c = 0; c < 3; ++c, ++n) {
            const double d = double(a.px[i + c]) - double(b.px[i + c]);
            sum += d * d;
        }
    // Equal pictures would divide by zero, so they get 99, above every limit used here.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

class CliWrite : public CliTest {
  protected:
    // Writes the image into the test's folder and returns its path, ready to stand in a runTool
    // call. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string png(const std::string &name, const cli::Image &image) {
        std::string error;
        const std::string p = path(name);
        EXPECT_TRUE(cli::writePng(p, image, error)) << error;
        return p;
    }
    // The tool's decode of an ILBM as RGBA.
    Rgba decoded(const std::string &iff) {
        // Each call overwrites the same decoded.png, but the pixels are in memory before it
        // returns, so two calls in one expression do not disturb each other.
        const clitest::Run r = runTool({"convert", iff, path("decoded.png")});
        EXPECT_EQ(r.code, 0) << r.err;
        Rgba out;
        EXPECT_TRUE(familytest::pngRgba(path("decoded.png"), out));
        return out;
    }
    Form form(const std::string &file, size_t index = 0) {
        // An index past the last page gives an empty Form. The checks on its type or planes then
        // fail with a message instead of reading out of range.
        const std::vector<Form> forms = formsOf(testutil::readFile(file));
        return index < forms.size() ? forms[index] : Form{};
    }
};

TEST_F(CliWrite, EachImageBecomesTheKindThatKeepsItsAlpha) {
    // Two alpha patterns: half clears the four leftmost columns and has no values in between,
    // while soft runs through partial values, such as 37 at (1, 0) and 148 at (4, 0).
    auto half = [](uint32_t x, uint32_t) { return uint8_t(x < 4 ? 0 : 255); };
    auto soft = [](uint32_t x, uint32_t y) { return uint8_t((x * 37 + y * 11) % 256); };
    // Every colour used and a transparent pixel: no entry is free for a transparent colour.
    cli::Image full =
        rgbaImage(16, 17, 256, [](uint32_t x, uint32_t y) { return uint8_t(x + y == 0 ? 0 : 255); });
    {
        // The 256 colours all appear among the opaque pixels.
        for (size_t i = 1; i < 257; ++i) {
            uint8_t *p = &full.pixels[4 * i];
            // Red runs from 0 to 255 over pixels 1 to 256, so these pixels alone hold 256 distinct
            // colours and fill an 8-plane palette. Pixel 0 stays the transparent one.
            p[0] = uint8_t(i - 1), p[1] = uint8_t(255 - (i - 1)), p[2] = uint8_t((i - 1) * 7);
        }
    }
    cli::Image indexed;
    indexed.width = 9;
    indexed.height = 3;
    indexed.kind = cli::Image::Kind::Indexed;
    // Five entries need three planes, since two planes give only four.
    indexed.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    for (uint32_t i = 0; i < 27; ++i)
        indexed.pixels.push_back(uint8_t(i % 5));
    // The index itself must survive: the case below expects 2 in the BMHD, not just some
    // transparent colour.
    indexed.transparentIndex = 2;

    // One input and the page it must become. The planes and masking expected here follow from the
    // number of colours and the alpha: 6 colours fit 3 planes, 200 need 8.
    struct Case {
        const char *name;
        cli::Image image;
        std::vector<std::string> options;
        std::string formType;
        unsigned planes, masking;
        int transparent; // -1: not checked
        bool warns;      // partial alpha rounded
    };
    const std::vector<Case> cases = {
        {"few colours, binary alpha: a mask plane", rgbaImage(13, 5, 6, half), {}, "ILBM", 3, 1, -1, false},
        {"partial alpha on few colours is rounded", rgbaImage(13, 5, 6, soft), {}, "ILBM", 3, 1, -1, true},
        {"partial alpha all above half: no mask",
         rgbaImage(13, 5, 6, [](uint32_t, uint32_t) { return uint8_t(200); }),
         {},
         "ILBM",
         3,
         0,
         -1,
         true},
        {"8 planes: a transparent colour", rgbaImage(40, 20, 200, half), {}, "ILBM", 8, 2, -1, false},
        {"every entry used: RGBA", full, {}, "ILBM", 32, 0, -1, false},
        {"true colour with alpha: RGBA", rgbaImage(40, 40, 1000, soft), {}, "ILBM", 32, 0, -1, false},
        {"an indexed image's transparent index", indexed, {}, "ILBM", 3, 2, 2, false},
        {"PBM with alpha: a transparent colour",
         rgbaImage(13, 5, 6, half),
         {"--form", "pbm"},
         "PBM ",
         8,
         2,
         -1,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = png("in.png", c.image);
        const std::string out = path("out.iff");
        // The options have to stand between the command and the two paths, so the argument list is
        // put together in place for each case.
        const clitest::Run r = runTool([&] {
            std::vector<std::string> args = {"convert"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {in, out});
            return args;
        }());
        ASSERT_EQ(r.code, 0) << r.err;
        // Compared as a bool, so a warning that appears for clean binary alpha fails the case just
        // as a missing one does.
        EXPECT_EQ(r.err.find("warning: partly transparent") != std::string::npos, c.warns) << r.err;
        const Form f = form(out);
        EXPECT_EQ(f.type, c.formType);
        const BmhdFields h = headerOf(f);
        EXPECT_EQ(h.planes, c.planes);
        EXPECT_EQ(h.masking, c.masking);
        if (c.transparent >= 0) {
            EXPECT_EQ(h.transparent, unsigned(c.transparent));
        }
        Rgba want = rgbaOf(c.image);
        // The expected picture gets the same rounding as the tool's: 128 and above become opaque,
        // the rest transparent. An alpha of 200 everywhere turns into 255 everywhere, which is why
        // that case expects no masking at all.
        if (c.warns)
            for (size_t i = 3; i < want.px.size(); i += 4)
                want.px[i] = want.px[i] >= 128 ? 255 : 0;
        // Colours under transparent pixels are kept only where the picture stores them (RGBA).
        const bool exact = c.planes == 32;
        EXPECT_EQ(firstDifference(exact ? decoded(out) : clearHidden(decoded(out)),
                                  exact ? want : clearHidden(want), true),
                  "");
        // ffmpeg reads the alpha of every kind but a mask plane beside other than 8 or 24 planes.
        if (testutil::haveCommand("ffmpeg") && c.masking != 1) {
            Rgba peer;
            ASSERT_TRUE(familytest::ffmpegRgba(out, path("peer.raw"), c.image.width, c.image.height, peer));
            EXPECT_EQ(
                firstDifference(exact ? peer : clearHidden(peer), exact ? want : clearHidden(want), true),
                "");
        }
    }
}

TEST_F(CliWrite, StripDropsAlphaAndChunks) {
    const std::string in =
        png("in.png", rgbaImage(13, 5, 6, [](uint32_t x, uint32_t) { return uint8_t(x & 1 ? 0 : 255); }));
    ASSERT_EQ(runTool({"convert", "--strip", in, path("out.iff")}).code, 0);
    const Form f = form(path("out.iff"));
    EXPECT_EQ(headerOf(f).masking, 0u);
    std::vector<std::string> ids;
    for (const Chunk &c : f.chunks)
        ids.push_back(c.id);
    // Comparing the whole list checks the order and also that nothing else, a CAMG for example,
    // was written.
    EXPECT_EQ(ids, (std::vector<std::string>{"BMHD", "CMAP", "BODY"}));
}

TEST_F(CliWrite, PbmReadsBackInThePeers) {
    // ilbmtoppm reads the rows of a PBM unpadded, so it is asked only about an even width.
    for (const auto &[raw, width] : {std::pair{false, 33u}, {true, 33u}, {false, 32u}, {true, 32u}}) {
        SCOPED_TRACE(std::to_string(width) + (raw ? " raw" : " ByteRun1"));
        cli::Image image;
        image.width = width;
        image.height = 7;
        image.kind = cli::Image::Kind::Rgb;
        image.pixels = clitest::randomPixels(width, 7, 40, 3);
        const std::string in = png("in.png", image);
        std::vector<std::string> args = {"convert", "--form", "pbm", in, path("out.iff")};
        if (raw)
            args.insert(args.begin() + 1, "--raw");
        ASSERT_EQ(runTool(args).code, 0);
        const Form f = form(path("out.iff"));
        EXPECT_EQ(f.type, "PBM ");
        // Without this check a tool that ignored --raw would still pass, since the pixels read
        // back alike either way.
        EXPECT_EQ(headerOf(f).compression, raw ? 0u : 1u);
        const Rgba want = rgbaOf(image);
        EXPECT_EQ(firstDifference(decoded(path("out.iff")), want), "");
        if (testutil::haveCommand("ffmpeg")) {
            Rgba peer;
            ASSERT_TRUE(familytest::ffmpegRgba(path("out.iff"), path("peer.raw"), width, 7, peer));
            EXPECT_EQ(firstDifference(peer, want), "");
        }
        if (testutil::haveCommand("ilbmtoppm") && width % 2 == 0) {
            Rgba peer;
            ASSERT_TRUE(familytest::ilbmtoppmRgba(path("out.iff"), path("peer.ppm"), peer));
            EXPECT_EQ(firstDifference(peer, want), "");
        }
    }
    // More than 256 colours do not fit.
    cli::Image many = photoImage(64, 64);
    // Only the refusal is tested here: exit code 1 and a message that names the option that would
    // help.
    const clitest::Run r = runTool({"convert", "--form", "pbm", png("many.png", many), path("many.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("use --quantise"), std::string::npos) << r.err;
}

TEST_F(CliWrite, ExtraHalfBriteFromColoursThatFitIt) {
    // 20 colours and the halves of 10 of them.
    cli::Image image;
    image.width = 30;
    image.height = 4;
    image.kind = cli::Image::Kind::Rgb;
    // In extra half-brite the upper 32 colours are the lower 32 with each component halved. The
    // first colour here is (40, 200, 1), and its half, added below, is (20, 100, 0): the shift
    // drops the odd bit.
    std::vector<std::array<uint8_t, 3>> colours;
    for (unsigned i = 0; i < 20; ++i)
        colours.push_back({uint8_t(40 + i * 9), uint8_t(200 - i * 7), uint8_t(i * 12 + 1)});
    for (unsigned i = 0; i < 10; ++i)
        colours.push_back(
            {uint8_t(colours[i][0] >> 1), uint8_t(colours[i][1] >> 1), uint8_t(colours[i][2] >> 1)});
    // 120 pixels make 4 rows of 30, so each row shows all 30 colours once. Changing the number of
    // colours means changing the width and the divisor too.
    for (uint32_t p = 0; p < 120; ++p)
        image.pixels.insert(image.pixels.end(), colours[p % 30].begin(), colours[p % 30].end());
    const std::string in = png("in.png", image);
    clitest::Run r = runTool({"convert", "--ehb", in, path("ehb.iff")});
    ASSERT_EQ(r.code, 0) << r.err;
    const Form f = form(path("ehb.iff"));
    EXPECT_EQ(headerOf(f).planes, 6u);
    // 0x80 is the half-brite bit of CAMG and 0x800 the HAM bit. Masking with both shows that the
    // first is set and the second is not.
    EXPECT_EQ(camgOf(f) & 0x880, 0x80u);
    ASSERT_NE(f.find("CMAP"), nullptr);
    // 32 entries of 3 bytes: the halved colours are implied by the mode and not stored in the
    // palette.
    EXPECT_EQ(f.find("CMAP")->data.size(), 96u);
    const Rgba want = rgbaOf(image);
    EXPECT_EQ(firstDifference(decoded(path("ehb.iff")), want), "");
    if (testutil::haveCommand("ffmpeg")) {
        Rgba peer;
        ASSERT_TRUE(familytest::ffmpegRgba(path("ehb.iff"), path("peer.raw"), 30, 4, peer));
        EXPECT_EQ(firstDifference(peer, want), "");
    }
    if (testutil::haveCommand("ilbmtoppm")) {
        Rgba peer;
        ASSERT_TRUE(familytest::ilbmtoppmRgba(path("ehb.iff"), path("peer.ppm"), peer));
        EXPECT_EQ(firstDifference(peer, want), "");
    }
    // Written again, an extra half-brite page stays one.
    ASSERT_EQ(runTool({"convert", path("ehb.iff"), path("again.iff")}).code, 0);
    EXPECT_EQ(camgOf(form(path("again.iff"))) & 0x80, 0x80u);
    EXPECT_EQ(headerOf(form(path("again.iff"))).planes, 6u);

    // A photo does not fit without quantising.
    const std::string photo = png("photo.png", photoImage(40, 30));
    r = runTool({"convert", "--ehb", photo, path("photo.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--quantise"), std::string::npos) << r.err;
    r = runTool({"convert", "--ehb", "--quantise", photo, path("photo.iff")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(camgOf(form(path("photo.iff"))) & 0x80, 0x80u);
}

TEST_F(CliWrite, QuantisingIsAskedForAndKeepsToThePalette) {
    const cli::Image photo = photoImage(64, 48);
    const std::string in = png("photo.png", photo);
    // Four planes hold 16 colours, far fewer than the photo has. The tool must refuse rather than
    // lose colours without being asked.
    clitest::Run r = runTool({"convert", "--depth", "4", in, path("q.iff")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--quantise"), std::string::npos) << r.err;
    for (const char *option : {"--quantise", "--dither"}) {
        SCOPED_TRACE(option);
        r = runTool({"convert", "--depth", "4", option, in, path("q.iff")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(headerOf(form(path("q.iff"))).planes, 4u);
        const Rgba back = decoded(path("q.iff"));
        // Packing each pixel into one 24-bit number lets the set count distinct colours. Four
        // planes allow at most 2^4 = 16 of them.
        std::set<uint32_t> used;
        for (size_t i = 0; i < back.px.size(); i += 4)
            used.insert(uint32_t(back.px[i]) << 16 | uint32_t(back.px[i + 1]) << 8 | back.px[i + 2]);
        EXPECT_LE(used.size(), 16u);
        // Dithering spreads the error rather than lowering it.
        EXPECT_GT(psnr(back, rgbaOf(photo)), std::string(option) == "--dither" ? 16.0 : 20.0);
        // Without a depth, to 256 colours; a depth of 24 keeps true colour.
        r = runTool({"convert", option, in, path("q8.iff")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(headerOf(form(path("q8.iff"))).planes, 8u);
        EXPECT_GT(psnr(decoded(path("q8.iff")), rgbaOf(photo)), 30.0);
        r = runTool({"convert", option, "--depth", "24", in, path("q24.iff")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(headerOf(form(path("q24.iff"))).planes, 24u);
    }
}

TEST_F(CliWrite, HamPicturesDecodeAlikeInTheToolAndThePeers) {
    // A width of 97 is no multiple of 16, so each plane's row is padded to 112 pixels and the last
    // word is mostly padding.
    const cli::Image photo = photoImage(97, 40);
    const std::string in = png("photo.png", photo);
    for (const char *mode : {"--ham6", "--ham8"}) {
        SCOPED_TRACE(mode);
        const clitest::Run r = runTool({"convert", mode, in, path("ham.iff")});
        ASSERT_EQ(r.code, 0) << r.err;
        const Form f = form(path("ham.iff"));
        const bool six = std::string(mode) == "--ham6";
        EXPECT_EQ(headerOf(f).planes, six ? 6u : 8u);
        EXPECT_EQ(camgOf(f) & 0x800, 0x800u);
        const Rgba ours = decoded(path("ham.iff"));
        // HAM6 carries 4 bits per component and HAM8 carries 6, so the second must come closer to
        // the photo.
        EXPECT_GT(psnr(ours, rgbaOf(photo)), six ? 30.0 : 36.0);
        if (testutil::haveCommand("ffmpeg")) {
            Rgba peer;
            ASSERT_TRUE(familytest::ffmpegRgba(path("ham.iff"), path("peer.raw"), 97, 40, peer));
            // ffmpeg fills a modified component's low bits with its value's high bits where the HAM
            // decoder keeps the old ones: the two agree in the bits a modify sets.
            EXPECT_EQ(firstDifference(peer, ours, false, six ? 0xF0 : 0xFC), "");
        }
        if (testutil::haveCommand("ilbmtoppm")) {
            Rgba peer;
            ASSERT_TRUE(familytest::ilbmtoppmRgba(path("ham.iff"), path("peer.ppm"), peer));
            EXPECT_EQ(firstDifference(peer, ours), "");
        }
        // Written again without a HAM option, the picture is true colour and its CAMG says no HAM.
        ASSERT_EQ(runTool({"convert", path("ham.iff"), path("again.iff")}).code, 0);
        const Form again = form(path("again.iff"));
        EXPECT_EQ(headerOf(again).planes, 24u);
        EXPECT_EQ(camgOf(again) & 0x800, 0u);
        // Compared with the HAM decode and not with the photo: the loss happened in the first
        // conversion, and the second must add none.
        EXPECT_EQ(firstDifference(decoded(path("again.iff")), ours), "");
    }
}

TEST_F(CliWrite, KeptChunksFollowThePictureWritten) {
    // Packs the id big-endian into the 32-bit code a StoredChunk carries, so "CAMG" becomes
    // 0x43414D47.
    auto chunk = [](const char *id, Bytes data) {
        const uint32_t code = uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 |
                              uint32_t(uint8_t(id[2])) << 8 | uint8_t(id[3]);
        return cli::StoredChunk{code, std::vector<uint8_t>(data.begin(), data.end())};
    };
    // The lengths are given because these payloads contain zero bytes, at which a plain C string
    // would end.
    const std::vector<cli::StoredChunk> chunks = {
        chunk("CAMG", Bytes("\0\0\x88\x04", 4)),       chunk("CRNG", Bytes(8, '\1')),  chunk("NAME", "pic"),
        chunk("DEST", Bytes("\x05\0\0\0\0\0\0\0", 8)), chunk("CCRT", Bytes(14, '\2')), chunk("ANNO", "x")};
    struct Case {
        bool paletteKept;
        int planes;
        std::vector<std::string> kept;
    };
    // CRNG and CCRT refer to palette entries and go when the palette is not kept. DEST, whose
    // first byte here says 5 planes, stays with a picture of 5 planes and goes with one of 8,
    // whatever happens to the palette.
    const Case cases[] = {
        {true, 5, {"CRNG", "NAME", "DEST", "CCRT", "ANNO"}},
        {false, 5, {"NAME", "DEST", "ANNO"}},
        {true, 8, {"CRNG", "NAME", "CCRT", "ANNO"}},
    };
    for (const Case &c : cases) {
        uint32_t mode = 0;
        std::vector<std::string> ids;
        for (const cli::StoredChunk &k : cli::keptChunks(chunks, c.paletteKept, c.planes, &mode))
            ids.push_back(std::string{char(k.id >> 24), char(k.id >> 16), char(k.id >> 8), char(k.id)});
        EXPECT_EQ(ids, c.kept) << c.planes;
        // CAMG is not in any kept list; its value comes back through the mode argument instead.
        // The bytes 00 00 88 04 read as 0x8804.
        EXPECT_EQ(mode, 0x8804u);
    }
    cli::PictureText text;
    text.name = "Caf\xC3\xA9";
    text.author = "A";
    text.annotations = {"one", "two \xE2\x82\xAC"};
    const std::vector<cli::StoredChunk> made = cli::textChunks(text);
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(std::string(made[0].data.begin(), made[0].data.end()), "Caf\xE9") << "Latin-1 where it fits";
    // The euro sign does not exist in Latin-1, so this text stays in its UTF-8 bytes, whereas the
    // é of the name shrinks from C3 A9 to E9.
    EXPECT_EQ(std::string(made[3].data.begin(), made[3].data.end()), "two \xE2\x82\xAC");
}

TEST_F(CliWrite, CorpusPagesKeepTheirChunksByteForByte) {
    const std::string corpus = std::string(ILBM_SHARED_DIR) + "/corpus/";
    for (const char *name : {"haraldk__TwelveMonkeys/Lion.iff", "mriale__PyDPainter/cycles.iff"}) {
        SCOPED_TRACE(name);
        const std::string file = corpus + name;
        if (!std::filesystem::exists(file))
            GTEST_SKIP() << file << " is not there";
        const clitest::Run r = runTool({"convert", file, path("copy.iff")});
        ASSERT_EQ(r.code, 0) << r.err;
        const Form before = form(file), after = form(path("copy.iff"));
        size_t compared = 0;
        for (const char *id :
             {"CAMG", "CRNG", "CCRT", "DRNG", "NAME", "AUTH", "(c) ", "ANNO", "TEXT", "DPI ", "GRAB"}) {
            const Chunk *b = before.find(id);
            // An id the source does not have is passed over, so one list serves both files. For an
            // id that occurs several times, find compares only the first.
            if (!b)
                continue;
            const Chunk *a = after.find(id);
            ASSERT_NE(a, nullptr) << id;
            EXPECT_TRUE(a->data == b->data) << id;
            ++compared;
        }
        // Guards against a pass in which no listed chunk was found and nothing was compared.
        EXPECT_GT(compared, 0u);
        EXPECT_EQ(firstDifference(decoded(path("copy.iff")), decoded(file)), "");
        // --strip keeps none of them.
        ASSERT_EQ(runTool({"convert", "--strip", file, path("bare.iff")}).code, 0);
        // CAMG may remain besides the picture's own three chunks, since it holds the view mode.
        // Looping over a data member of the returned Form is valid because the reference keeps the
        // whole temporary alive.
        for (const Chunk &c : form(path("bare.iff")).chunks)
            EXPECT_TRUE(c.id == "BMHD" || c.id == "CMAP" || c.id == "BODY" || c.id == "CAMG") << c.id;
        // Colour ranges go with a palette that is not kept index for index.
        if (before.find("CRNG")) {
            // With 24 planes the pixels hold their colours directly, so there are no palette
            // entries left for a range to cycle through.
            ASSERT_EQ(runTool({"convert", "--depth", "24", file, path("deep.iff")}).code, 0);
            EXPECT_EQ(form(path("deep.iff")).find("CRNG"), nullptr);
        }
    }
}

TEST_F(CliWrite, PagesAddedAndJoinedKeepTheirKind) {
    const cli::Image brush =
        rgbaImage(13, 5, 6, [](uint32_t x, uint32_t) { return uint8_t(x < 3 ? 0 : 255); });
    const std::string masked = png("masked.png", brush);
    cli::Image plain;
    plain.width = 8;
    plain.height = 2;
    plain.kind = cli::Image::Kind::Rgb;
    plain.pixels = clitest::randomPixels(8, 2, 3, 1);
    const std::string flat = png("plain.png", plain);
    // Join takes the output first and then the pages in order, so the book starts as plain,
    // masked.
    ASSERT_EQ(runTool({"join", path("book.iff"), flat, masked}).code, 0);
    // Pages count from 1. Adding at 1 puts the brush before the plain page, giving masked, plain,
    // masked; the HAM page added next without a position goes to the end.
    ASSERT_EQ(runTool({"add", "--at", "1", path("book.iff"), masked}).code, 0);
    ASSERT_EQ(runTool({"add", "--ham6", path("book.iff"), png("photo.png", photoImage(20, 6))}).code, 0);
    const std::vector<Form> pages = formsOf(testutil::readFile(path("book.iff")));
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(headerOf(pages[0]).masking, 1u);
    EXPECT_EQ(headerOf(pages[1]).masking, 0u);
    EXPECT_EQ(headerOf(pages[2]).masking, 1u);
    EXPECT_EQ(camgOf(pages[3]) & 0x800, 0x800u);
    const Rgba want = clearHidden(rgbaOf(brush));
    // Page 1 is the brush that was inserted, so its transparency must have come through the
    // rewriting of the book.
    const clitest::Run r = runTool({"convert", "--page", "1", path("book.iff"), path("p1.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    Rgba p1;
    ASSERT_TRUE(familytest::pngRgba(path("p1.png"), p1));
    EXPECT_EQ(firstDifference(clearHidden(p1), want, true), "");
}

} // namespace

namespace {

TEST_F(CliWrite, PngToIlbmToPngKeepsPixelShapeAndText) {
    cli::Image image;
    image.width = 12;
    image.height = 5;
    image.kind = cli::Image::Kind::Rgb;
    image.pixels = clitest::randomPixels(12, 5, 7, 2);
    // An aspect other than 1:1 is needed here, or a value lost on the way could not be told from
    // the default.
    image.meta.xAspect = 10;
    image.meta.yAspect = 11;
    image.meta.text.name = "Caf\xC3\xA9";
    image.meta.text.author = "An Artist";
    image.meta.text.copyright = "2026";
    image.meta.text.annotations = {"first", "second"};
    const std::string in = png("in.png", image);
    clitest::Run r = runTool({"convert", in, path("mid.iff")});
    ASSERT_EQ(r.code, 0) << r.err;
    const Form f = form(path("mid.iff"));
    EXPECT_EQ(headerOf(f).xAspect, 10u);
    EXPECT_EQ(headerOf(f).yAspect, 11u);
    ASSERT_NE(f.find("NAME"), nullptr);
    EXPECT_EQ(f.find("NAME")->data, "Caf\xE9");
    ASSERT_NE(f.find("AUTH"), nullptr);
    EXPECT_EQ(f.find("AUTH")->data, "An Artist");
    ASSERT_NE(f.find("(c) "), nullptr);
    // Counted by hand because find stops at the first ANNO; each true comparison adds one.
    size_t annotations = 0;
    for (const Chunk &c : f.chunks)
        annotations += c.id == "ANNO";
    EXPECT_EQ(annotations, 2u);

    r = runTool({"convert", path("mid.iff"), path("out.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string error;
    // Opened as a row source rather than through decoded, because the Rgba that returns carries no
    // aspect or text.
    const std::unique_ptr<cli::RowSource> back = cli::openRowSource(path("out.png"), error);
    ASSERT_TRUE(back) << error;
    const cli::PictureMeta &meta = back->header().meta;
    EXPECT_EQ(meta.xAspect, 10);
    EXPECT_EQ(meta.yAspect, 11);
    EXPECT_EQ(meta.text.name, image.meta.text.name);
    EXPECT_EQ(meta.text.author, image.meta.text.author);
    EXPECT_EQ(meta.text.copyright, image.meta.text.copyright);
    EXPECT_EQ(meta.text.annotations, image.meta.text.annotations);
    EXPECT_EQ(firstDifference(decoded(path("mid.iff")), rgbaOf(image)), "");

    // Square pixels need no pHYs, and ffprobe sees them square.
    image.meta = cli::PictureMeta{};
    ASSERT_EQ(runTool({"convert", png("square.png", image), path("square.iff")}).code, 0);
    EXPECT_EQ(headerOf(form(path("square.iff"))).xAspect, 1u);
    if (testutil::haveCommand("ffprobe")) {
        const clitest::Run probe =
            clitest::runShell("ffprobe -v error -show_entries stream=sample_aspect_ratio "
                              "-of csv=p=0 " +
                              clitest::shellQuote(path("square.iff")));
        EXPECT_EQ(probe.out, "1:1\n");
    }
}

} // namespace

namespace {

// Sides beyond 64000 pixels, which the readers refuse, are refused by every command that writes an ILBM,
// through either module, before anything is written; 64000 is written and read back.
TEST_F(CliWrite, PicturesWiderOrTallerThanTheReadersTakeAreNotWritten) {
    // P4 packs eight pixels into a byte and rounds each row up to a whole byte: 64001 pixels take
    // 8001 bytes, and a picture one pixel wide takes one byte per row.
    const auto pbm = [](uint32_t w, uint32_t h) {
        return "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
               Bytes(size_t((w + 7) / 8) * h, '\0');
    };
    // The bytes cycle through 0, 40 and so on up to 240. As 7 is no multiple of 3, each pixel
    // starts at a different place in the cycle, which gives seven colours.
    const auto ppm = [](uint32_t w, uint32_t h) {
        Bytes rgb(size_t(w) * h * 3, '\0');
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = char(i % 7 * 40);
        return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + rgb;
    };
    ASSERT_EQ(runTool({"join", path("cat.iff"), put("small.pbm", pbm(8, 2))}).code, 0);
    // The bytes of a good one-page file, kept to show after each refused command that it was not
    // touched.
    const Bytes cat = testutil::readFile(path("cat.iff"));
    // The add and join cases name cat.iff as their output, so a refusal there must also leave an
    // existing file as it was. In the joined case a page that fits comes before the one that does
    // not.
    const struct {
        const char *name;
        Bytes file;
        std::vector<std::string> command; // the input, then OUTPUT, follow
    } cases[] = {
        {"64001 wide", pbm(64001, 1), {"convert"}},
        {"64001 tall", pbm(1, 64001), {"convert"}},
        {"65535 wide, a PNG",
         imagefix::encodePng({65535, 1, 0, 8, false, std::vector<uint16_t>(65535), {}, {}}),
         {"convert"}},
        {"as a PBM picture", pbm(64001, 1), {"convert", "--form", "pbm"}},
        {"as HAM", ppm(64001, 1), {"convert", "--ham6"}},
        {"as extra half-brite", ppm(1, 64001), {"convert", "--ehb", "--quantise"}},
        {"appended", pbm(64001, 1), {"add", path("cat.iff")}},
        {"a new multi-page file", pbm(64001, 1), {"add", "--new", path("cat.iff")}},
        {"joined", pbm(1, 64001), {"join", path("cat.iff"), path("small.pbm")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = put("big.img", c.file);
        const bool adds = c.command[0] != "convert";
        std::vector<std::string> args = c.command;
        if (adds)
            args.push_back(input);
        else
            args.insert(args.end(), {input, path("big.iff")});
        // Taken after the input is stored, so any difference later comes from the tool.
        const std::set<std::string> before = clitest::folderEntries(dir.path());
        clitest::Run r = runTool(args);
        EXPECT_EQ(r.code, 1);
        cli::Image image;
        std::string error;
        // The input itself can be read at this size, which shows that the refusal belongs to the
        // writing. Its sides are then used to build the exact message.
        ASSERT_TRUE(cli::readImage(input, image, error)) << error;
        EXPECT_EQ(r.err, "ilbm: " + input + ": image too large to write as ILBM (" +
                             std::to_string(image.width) + "x" + std::to_string(image.height) +
                             "): ILBM readers take at most 64000 x 64000 pixels\n");
        // No output and no temporary file may be left behind.
        EXPECT_EQ(clitest::folderEntries(dir.path()), before);
        EXPECT_TRUE(testutil::readFile(path("cat.iff")) == cat);
        if (c.command[0] == "convert") {
            // The batch form too: that file fails, the others go on.
            std::vector<std::string> batch = c.command;
            // The batch options go right after the command name, before any option the case
            // already has.
            batch.insert(batch.begin() + 1, {"--to", "iff", "-o", path("out")});
            batch.insert(batch.end(), {input, path("small.pbm")});
            r = runTool(batch);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("ilbm: " + input + ": image too large to write as ILBM"), std::string::npos)
                << r.err;
            EXPECT_EQ(clitest::folderEntries(path("out")), std::set<std::string>{"small.iff"});
            // Without this the small.iff of one case would still be there for the next and could
            // hide a batch that wrote nothing.
            std::filesystem::remove_all(path("out"));
        }
    }
    // At the limit, through both modules.
    for (const auto &[file, options] :
         std::vector<std::pair<Bytes, std::vector<std::string>>>{{pbm(64000, 1), {}},
                                                                 {pbm(1, 64000), {}},
                                                                 {ppm(64000, 1), {"--ham6"}},
                                                                 {pbm(64000, 1), {"--form", "pbm"}}}) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {put("limit.img", file), path("limit.iff")});
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        clitest::Run info = runTool({"info", "--json", path("limit.iff")});
        ASSERT_EQ(info.code, 0) << info.err;
        // The other side is 1, so the product is 64000 for the wide and the tall pictures alike.
        EXPECT_EQ(clitest::jsonInt(info.out, "width") * clitest::jsonInt(info.out, "height"), 64000);
        ASSERT_EQ(runTool({"convert", path("limit.iff"), path("limit.ppm")}).code, 0);
    }
}

} // namespace
