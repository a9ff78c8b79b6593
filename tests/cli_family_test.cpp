// SPDX-License-Identifier: MIT
// The tool on every IFF picture kind: info's KIND, alpha and transparent colours in each output format,
// runs across rows, animations, pages of other kinds in a CAT, and the corpus against the peers.
#include <array>

#include "cli_helpers.h"
#include "family_fixtures.h"
#include "ilbm/host.h"

namespace {

using clitest::CliTest;
using clitest::runShell;
using clitest::runTool;
using familytest::firstDifference;
using familytest::Rgba;
using testutil::be16;
using testutil::be32;
using testutil::bmhd;
using testutil::Bytes;
using testutil::chunk;
using testutil::form;

// Colours are 0xRRGGBB, and all four differ, so a pixel decoded to the wrong index shows up as a
// wrong colour. The pictures built on this palette keep their indices within 0-3, mostly through &
// 3.
const std::vector<uint32_t> fourColours = {0x102030, 0xF08010, 0x20C040, 0x8080FF};

// Pixels given by a palette and an index a pixel, alpha from alphaOf.
Rgba indexedRgba(uint32_t w, uint32_t h, const std::vector<uint32_t> &palette,
                 const std::function<uint32_t(uint32_t, uint32_t)> &index,
                 const std::function<uint8_t(uint32_t, uint32_t)> &alphaOf = nullptr) {
    // This builds the expected image without the tool, so a decoder error can't hide in both sides
    // of a comparison. Pixels are appended row by row, four bytes each, which is the order the
    // comparisons rely on.
    Rgba out;
    out.width = w;
    out.height = h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The lookup has no bounds check, so index must stay below palette.size(). The shifts
            // split the colour: 0x102030 becomes the bytes 0x10, 0x20, 0x30, followed by 255 when
            // no alphaOf is given.
            const uint32_t c = palette[index(x, y)];
            out.px.insert(out.px.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c),
                                         alphaOf ? alphaOf(x, y) : uint8_t(255)});
        }
    return out;
}

// The samples after a PAM header, and its tuple type.
struct Pam {
    std::string tupleType;
    Bytes samples;
};
// A file without either marker gives an empty Pam rather than an error. The callers' check of
// tupleType then fails, which is how a broken header is reported.
Pam readPam(const std::string &path) {
    const Bytes data = testutil::readFile(path);
    Pam pam;
    // The first match is taken, so sample bytes that happen to spell the marker later in the data
    // do no harm. The header ends with this line, and the 7 added below is the marker's length
    // including its newline.
    const size_t end = data.find("ENDHDR\n");
    const size_t type = data.find("TUPLTYPE ");
    if (end == Bytes::npos || type == Bytes::npos)
        return pam;
    // The tag is 9 characters with its space, and the value runs from there up to the end of its
    // line.
    pam.tupleType = data.substr(type + 9, data.find('\n', type) - type - 9);
    pam.samples = data.substr(end + 7);
    return pam;
}

// Flattens the expected image into the byte order of a PAM or PPM body. With alpha false the
// fourth byte of each pixel is skipped, so 19x3 pixels give 171 bytes instead of 228.
Bytes samplesOf(const Rgba &image, bool alpha) {
    Bytes out;
    for (size_t i = 0; i < image.px.size(); i += 4)
        out.append(reinterpret_cast<const char *>(image.px.data() + i), alpha ? 4 : 3);
    return out;
}

// The alphas of a PNG's tRNS chunk (empty without one).
Bytes pngTransparency(const Bytes &png) {
    // The walk starts after the 8-byte PNG signature. The condition guarantees that the length and
    // type of the next chunk can be read before either is touched.
    for (size_t p = 8; p + 8 <= png.size();) {
        const uint32_t len = ilbmtest::readBe32(reinterpret_cast<const uint8_t *>(png.data()) + p);
        if (png.substr(p + 4, 4) == "tRNS")
            return png.substr(p + 8, len);
        // A chunk is 4 bytes of length, 4 of type, its data and 4 of CRC, so 12 bytes come on top
        // of the data length.
        p += 12 + len;
    }
    return {};
}

// A 2-plane ILBM picture with a CMAP of fourColours and the given masking; a mask plane when mask.
Bytes maskedPicture(uint16_t w, uint16_t h, uint8_t masking, const familytest::PixelFn &index,
                    const familytest::PixelFn &mask = nullptr, uint16_t transparent = 0) {
    // masking and mask are passed on separately and not checked against each other: masking 1
    // needs a mask function, since the header then announces an extra plane in each row, while
    // masking 2 goes with transparent and no mask plane.
    return form(familytest::bmhdWith(w, h, 2, masking, 0, transparent) + familytest::cmapOf(fourColours) +
                chunk("BODY", familytest::joined(familytest::planarRows(w, h, 2, index, mask))));
}

// A PBM picture (a byte a pixel, rows of even length) with a CMAP of fourColours.
Bytes pbmPicture(uint16_t w, uint16_t h, const familytest::PixelFn &index) {
    Bytes body;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x)
            body.push_back(char(index(x, y)));
        // A 9-pixel row takes 10 bytes. Without the pad byte a reader would start the second row
        // one byte too late and shift every row after it.
        if (w & 1)
            body.push_back('\0');
    }
    return form(bmhd(w, h, 8) + familytest::cmapOf(fourColours) + chunk("BODY", body), "PBM ");
}

// Temporary files come from the base fixture's put and path. The helpers here wrap the two
// commands used most, while tests that care about the exit code or the messages call runTool
// themselves.
class CliFamily : public CliTest {
  protected:
    // The tool's PNG of input as RGBA; empty when the conversion fails.
    Rgba toolPng(const std::string &input, const std::vector<std::string> &options = {}) {
        // Options go between the command and the file names. The output is the same tool.png on
        // each call, so a test that also wants the raw PNG must read it before converting the next
        // picture.
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        args.push_back(path("tool.png"));
        const clitest::Run r = runTool(args);
        // EXPECT rather than ASSERT, because an ASSERT needs a function returning void. A failure
        // is recorded, and the caller goes on with whatever image was read.
        EXPECT_EQ(r.code, 0) << r.err;
        Rgba out;
        EXPECT_TRUE(familytest::pngRgba(path("tool.png"), out));
        return out;
    }
    // Returns the whole standard output, one line per page with --all-pages. The exit code and the
    // error text are not looked at, so a failing command shows up as a text that doesn't match.
    std::string infoLine(const std::string &file, const std::vector<std::string> &options = {}) {
        std::vector<std::string> args = {"info"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file);
        return runTool(args).out;
    }
};

// One picture goes to three formats: PNG and PAM must keep the mask as alpha, while PPM must still
// succeed but warn. The width of 19 is no multiple of 16, so the plane rows carry padding bits
// that must not turn into pixels.
TEST_F(CliFamily, MaskPlaneGivesRgbaPngAndPamAndPpmSaysItDropsAlpha) {
    const uint16_t w = 19, h = 3;
    auto index = [](uint32_t x, uint32_t y) { return (x + 2 * y) & 3; };
    // The mask repeats every 3 pixels and the index every 4, so alpha can't be mistaken for
    // something derived from the colour. In row 0, pixel 0 is clear and pixels 1 and 2 are opaque.
    auto mask = [](uint32_t x, uint32_t y) { return uint32_t((x + y) % 3 != 0); };
    const std::string file = put("mask.iff", maskedPicture(w, h, 1, index, mask));
    // The mask plane, decoded by hand: opaque where its bit is set.
    const Rgba want = indexedRgba(w, h, fourColours, index,
                                  [&](uint32_t x, uint32_t y) { return uint8_t(mask(x, y) ? 255 : 0); });
    EXPECT_EQ(infoLine(file),
              file + ": ILBM 19x3, 32 bits, \"No Compression\", RGBA, page 1 of 1, mask plane, colours 4\n");
    const Rgba png = toolPng(file);
    // Colour type 6 is RGB with alpha. A mask can make two pixels of the same index differ in
    // opacity, which a palette's transparency can't express. The file read here was left by
    // toolPng on the line above.
    EXPECT_EQ(clitest::pngLayout(testutil::readFile(path("tool.png"))).colourType, 6);
    EXPECT_EQ(firstDifference(png, want, true), "");

    clitest::Run r = runTool({"convert", file, path("out.pam")});
    ASSERT_EQ(r.code, 0) << r.err;
    // PAM loses nothing, so even a warning would be wrong here.
    EXPECT_EQ(r.err, "");
    const Pam pam = readPam(path("out.pam"));
    EXPECT_EQ(pam.tupleType, "RGB_ALPHA");
    EXPECT_TRUE(pam.samples == samplesOf(want, true));

    r = runTool({"convert", file, path("out.ppm")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        clitest::lines(r.err),
        std::vector<std::string>{"ilbm: " + path("out.ppm") +
                                 ": warning: PPM keeps no transparency; the alpha is dropped (write PNG "
                                 "or PAM to keep it)"});
    // The colours under clear pixels are expected as they are in the picture: dropping alpha must
    // not blacken or blend them.
    clitest::Ppm ppm;
    ASSERT_TRUE(clitest::parsePpm(testutil::readFile(path("out.ppm")), ppm));
    EXPECT_TRUE(Bytes(ppm.rgb.begin(), ppm.rgb.end()) == samplesOf(want, false));
}

TEST_F(CliFamily, TransparentColourGivesTrnsAndPamAlpha) {
    const uint16_t w = 13, h = 4;
    auto index = [](uint32_t x, uint32_t y) { return (x * 3 + y) & 3; };
    // These cover the first palette entry, one in the middle and the last. Entry 0 matters because
    // a zero could be taken for "no transparent colour".
    for (uint16_t transparent : {0, 2, 3}) {
        SCOPED_TRACE(transparent);
        const std::string file = put("clear.iff", maskedPicture(w, h, 2, index, nullptr, transparent));
        EXPECT_EQ(infoLine(file),
                  file + ": ILBM 13x4, 2 bits, \"No Compression\", palette from CMAP, page 1 of 1, " +
                      "transparent colour " + std::to_string(transparent) + ", colours 4\n");
        // Transparency follows the index here, not the position: each pixel of the chosen index is
        // clear and the others are opaque.
        const Rgba want = indexedRgba(w, h, fourColours, index, [&](uint32_t x, uint32_t y) {
            return uint8_t(index(x, y) == transparent ? 0 : 255);
        });
        const Rgba png = toolPng(file);
        const Bytes pngBytes = testutil::readFile(path("tool.png"));
        const clitest::PngLayout layout = clitest::pngLayout(pngBytes);
        // Colour type 3 is a palette PNG. One clear index fits its tRNS chunk, so the picture
        // needn't grow to RGBA as the mask plane's does.
        EXPECT_EQ(layout.colourType, 3);
        EXPECT_EQ(layout.paletteEntries, 4);
        // tRNS holds one alpha per palette entry and may stop early, the remaining entries being
        // opaque. For transparent 2 the expected bytes are 255, 255, 0; for 0 it is a single zero.
        Bytes alphas(transparent + 1u, char(255));
        alphas[transparent] = '\0';
        EXPECT_TRUE(pngTransparency(pngBytes) == alphas);
        EXPECT_EQ(firstDifference(png, want, true), "");

        ASSERT_EQ(runTool({"convert", file, path("out.pam")}).code, 0);
        const Pam pam = readPam(path("out.pam"));
        // PAM has no palette, so the clear index has to become a full alpha sample for each pixel.
        EXPECT_EQ(pam.tupleType, "RGB_ALPHA");
        EXPECT_TRUE(pam.samples == samplesOf(want, true));
        const clitest::Run r = runTool({"convert", file, path("out.ppm")});
        ASSERT_EQ(r.code, 0);
        EXPECT_NE(r.err.find("warning: PPM keeps no transparency"), std::string::npos) << r.err;
    }
}

// Three bodies tell two readings apart: a run crossing row ends is accepted, the same kind of
// stream cut short is filled up with a warning, and a cut stream whose runs respect the rows
// fails.
TEST_F(CliFamily, RunsAcrossRowsAreReadAgainAndMissingRowsNamed) {
    const uint16_t w = 16, h = 4;
    const uint32_t prb = ilbm::planeRowBytesFor(w);
    // Every pixel index 3: one run of 0xFF bytes over the whole body, across every row end (ffmpeg ends a
    // run at the end of each plane row, so the pixels are checked against their indices).
    const Bytes whole(size_t(prb) * 2 * h, char(0xFF));
    auto picture = [&](const Bytes &body) {
        return form(bmhd(w, h, 2, 0, 1) + familytest::cmapOf(fourColours) + chunk("BODY", body));
    };
    const std::string across = put("across.iff", picture(familytest::packed(whole)));
    const Rgba all3 = indexedRgba(w, h, fourColours, [](uint32_t, uint32_t) { return 3u; });
    clitest::Run r = runTool({"convert", across, path("across.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    // All the rows are present, so reading the body this second way must leave no warning.
    EXPECT_EQ(r.err, "");
    Rgba got;
    ASSERT_TRUE(familytest::pngRgba(path("across.png"), got));
    EXPECT_EQ(firstDifference(got, all3), "");

    // The stream ends after two rows: the other two are zeros, named in one warning.
    const std::string cut = put("cut.iff", picture(familytest::packed(whole.substr(0, size_t(prb) * 4))));
    r = runTool({"convert", cut, path("cut.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    // The warning counts rows from 1, so the rows with y = 2 and y = 3 are named 3-4. The exit
    // code stays 0 because a picture is still written.
    EXPECT_EQ(
        clitest::lines(r.err),
        std::vector<std::string>{"ilbm: " + cut +
                                 ": warning: rows 3-4 are missing from the file and are filled with zeros"});
    ASSERT_TRUE(familytest::pngRgba(path("cut.png"), got));
    // Zeros in the planes mean index 0, so the filled rows show the first palette colour 0x102030
    // and not black.
    EXPECT_EQ(firstDifference(
                  got, indexedRgba(w, h, fourColours, [](uint32_t, uint32_t y) { return y < 2 ? 3u : 0u; })),
              "");

    // Runs that keep to their rows, cut short: the ILBM module's failure, as before.
    const Bytes rows =
        familytest::packedRows(familytest::planarRows(w, h, 2, [](uint32_t, uint32_t) { return 3u; }));
    // packedRows packs each plane row by itself, so no run gives a reason to read across rows, and
    // half the bytes is plain truncation.
    const std::string shortRows = put("short.iff", picture(rows.substr(0, rows.size() / 2)));
    r = runTool({"convert", shortRows, path("short.png")});
    EXPECT_EQ(r.code, 1);
    // The fill-up warning must not appear, and no output file may remain, so a failed conversion
    // can't be taken for a finished one.
    EXPECT_EQ(r.err.find("missing from the file"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(path("short.png")));
}

TEST_F(CliFamily, ExtraHalfBriteOf32ColoursAsIlbmtoppmShowsIt) {
    const uint16_t w = 64, h = 3;
    // With a width of 64 each row goes through all 64 indices once, and the 7 * y shift starts
    // each row at another one.
    auto index = [](uint32_t x, uint32_t y) { return (x + 7 * y) & 63; };
    const Bytes picture =
        form(bmhd(w, h, 6) + familytest::cmapOf(familytest::coloursOf(32)) + testutil::camg(0x80) +
             chunk("BODY", familytest::joined(familytest::planarRows(w, h, 6, index))));
    const std::string file = put("ehb.iff", picture);
    EXPECT_EQ(infoLine(file),
              file + ": ILBM 64x3, 6 bits, \"No Compression\", palette from CMAP, page 1 of 1, modes EHB, " +
                  "colours 32\n");
    // Indices 32-63 show the colours of 0-31 at half their brightness.
    std::vector<uint32_t> palette = familytest::coloursOf(32);
    // The shift moves the low bit of one component into the top of the next, and the mask clears
    // it. For example 0x010101 >> 1 is 0x008080, and the mask makes it 0, which is each component
    // halved on its own.
    for (uint32_t i = 0; i < 32; ++i)
        palette.push_back((palette[i] >> 1) & 0x7F7F7F);
    const Rgba ours = toolPng(file);
    EXPECT_EQ(firstDifference(ours, indexedRgba(w, h, palette, index)), "");
    // The check against the computed palette comes first, so it runs even where the peer is
    // missing and the rest is skipped.
    if (!testutil::haveCommand("ilbmtoppm"))
        GTEST_SKIP() << "ilbmtoppm is not installed";
    Rgba peer;
    ASSERT_TRUE(familytest::ilbmtoppmRgba(file, path("peer.ppm"), peer));
    EXPECT_EQ(firstDifference(ours, peer), "");
}

TEST_F(CliFamily, VerticalWordRunsAsFfmpegShowsThem) {
    const uint16_t w = 32, h = 4;
    // A VDAT a plane: the command count (with its own two bytes), the commands, then the words, column
    // after column down the picture. Plane 0: column 0 four times 0xFF00; column 1 four words as they
    // come. Plane 1: both columns 0x0F0F, eight times.
    auto vdat = [](const Bytes &commands, const std::vector<uint16_t> &words) {
        // The count covers its own two bytes: plane 0 has 2 commands and stores 4, plane 1 has 1
        // and stores 3. A reader finds the start of the words from it.
        Bytes data = be16(uint16_t(commands.size() + 2)) + commands;
        for (uint16_t word : words)
            data += be16(word);
        return chunk("VDAT", data);
    };
    // Command 4 repeats the next word four times and -4 copies four words as they are. Command 1
    // takes its count from the words instead, so 8 and 0x0F0F fill 2 columns of 4 rows and the run
    // passes from one column to the next.
    const Bytes planes = vdat(Bytes{'\4', char(-4)}, {0xFF00, 0x8001, 0x4002, 0x2004, 0x1008}) +
                         vdat(Bytes{'\1'}, {8, 0x0F0F});
    const std::string file = put(
        "vertical.iff", form(bmhd(w, h, 2, 0, 2) + familytest::cmapOf(fourColours) + chunk("BODY", planes)));
    auto index = [](uint32_t x, uint32_t y) {
        const uint16_t p0 =
            x < 16 ? uint16_t(0xFF00) : std::array<uint16_t, 4>{0x8001, 0x4002, 0x2004, 0x1008}[y];
        // The leftmost pixel is the highest bit of a word. At x = 4, y = 0, bit 11 is set in both
        // 0xFF00 and 0x0F0F, giving index 3; at x = 16, y = 0, bit 15 is set in 0x8001 alone,
        // giving index 1.
        const uint32_t bit = 15 - (x & 15);
        return ((p0 >> bit) & 1) | (((0x0F0Fu >> bit) & 1) << 1);
    };
    const Rgba ours = toolPng(file);
    EXPECT_EQ(firstDifference(ours, indexedRgba(w, h, fourColours, index)), "");
    if (!testutil::haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    Rgba peer;
    // The raw output carries no dimensions, so the width and height have to be handed over.
    ASSERT_TRUE(familytest::ffmpegRgba(file, path("peer.raw"), w, h, peer));
    EXPECT_EQ(firstDifference(ours, peer), "");
}

// A 2-frame ANIM of a 1-plane 16x4 picture: frame 2 sets the first byte of row 0 (operation 5).
Bytes twoFrameAnimation() {
    const uint16_t w = 16, h = 4;
    // animPixel repeats this pattern for the expected pixels, so the two formulas must change
    // together.
    auto first = [](uint32_t x, uint32_t y) { return uint32_t((x + y) % 5 == 0); };
    const Bytes frame1 = form(bmhd(w, h, 1) + familytest::cmapOf({0x000000, 0xFFFFFF}) +
                              chunk("BODY", familytest::joined(familytest::planarRows(w, h, 1, first))));
    // The first byte names operation 5. The fields add up to the 40 bytes of an ANHD chunk, so the
    // zero filler at the end is part of the layout.
    const Bytes anhd = chunk("ANHD", Bytes{'\5', '\0'} + be16(w) + be16(h) + be32(0) + be32(0) + be32(1) +
                                         Bytes{'\0', '\0'} + be32(0) + Bytes(16, '\0'));
    // Plane 0's operations from offset 64: column 0 copies one row (0xFF), column 1 is left.
    Bytes pointers = be32(64);
    for (int i = 1; i < 16; ++i)
        pointers += be32(0);
    // A width of 16 gives two byte columns. Column 0 has 1 operation, where 0x81 is the copy flag
    // with a count of 1 followed by the byte 0xFF; column 1 has 0 operations.
    const Bytes ops = Bytes{'\1', char(0x81), char(0xFF), '\0'};
    return form(frame1 + form(anhd + chunk("DLTA", pointers + ops)), "ANIM");
}

uint32_t animPixel(uint32_t x, uint32_t y, uint32_t frame) {
    // Frames count from 1. The delta's 0xFF byte covers x 0-7 of row 0, so (1, 0) is 0 in frame 1
    // and 1 in frame 2, and everything else carries over from the first frame.
    return frame == 2 && y == 0 && x < 8 ? 1u : uint32_t((x + y) % 5 == 0);
}

TEST_F(CliFamily, AnimationFramesArePages) {
    const std::string file = put("two.anim", twoFrameAnimation());
    EXPECT_EQ(infoLine(file, {"--all-pages"}),
              file + ": ANIM 16x4, 1 bit, \"No Compression\", palette from CMAP, page 1 of 2, colours 2\n" +
                  file +
                  ": ANIM 16x4, 1 bit, \"No Compression\", palette from CMAP, page 2 of 2, colours 2\n");
    const clitest::Run json = runTool({"info", "--json", "--page", "2", file});
    EXPECT_EQ(clitest::jsonText(json.out, "form"), "ANIM");
    EXPECT_EQ(clitest::jsonInt(json.out, "format"), 111);
    EXPECT_EQ(clitest::jsonInt(json.out, "page"), 2);
    const std::vector<uint32_t> bw = {0x000000, 0xFFFFFF};
    // Frame 2 is asked for directly in its own run of the tool, so the tool must apply the delta
    // to frame 1 even though only page 2 is wanted.
    for (uint32_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const Rgba want = indexedRgba(16, 4, bw, [k](uint32_t x, uint32_t y) { return animPixel(x, y, k); });
        EXPECT_EQ(firstDifference(toolPng(file, {"--page", std::to_string(k)}), want), "");
    }
    ASSERT_EQ(runTool({"extract", file, path("frames")}).code, 0);
    // The whole folder is compared, so a surplus file fails the test as much as a missing one.
    EXPECT_EQ(clitest::folderEntries(path("frames")),
              (std::set<std::string>{"page-001.png", "page-002.png"}));
    Rgba second;
    ASSERT_TRUE(familytest::pngRgba(path("frames/page-002.png"), second));
    EXPECT_EQ(firstDifference(
                  second, indexedRgba(16, 4, bw, [](uint32_t x, uint32_t y) { return animPixel(x, y, 2); })),
              "");
    // join takes every frame as a page.
    ASSERT_EQ(runTool({"join", path("frames.iff"), file}).code, 0);
    // The joined file has to hold full pictures: page 2 must show the changed row without
    // depending on the animation it came from.
    for (uint32_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const Rgba want = indexedRgba(16, 4, bw, [k](uint32_t x, uint32_t y) { return animPixel(x, y, k); });
        EXPECT_EQ(firstDifference(toolPng(path("frames.iff"), {"--page", std::to_string(k)}), want), "");
    }
    EXPECT_EQ(clitest::lines(runTool({"pages", path("frames.iff")}).out).size(), 2u);
    if (!testutil::haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // passthrough keeps ffmpeg from repeating or dropping frames to suit a frame rate. The output
    // is then the two frames back to back, 256 bytes each, compared with both extracted PNGs in
    // order.
    const clitest::Run peer = runShell("ffmpeg -v error -i " + clitest::shellQuote(file) +
                                       " -vsync passthrough -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(peer.code, 0) << peer.err;
    Rgba first;
    ASSERT_TRUE(familytest::pngRgba(path("frames/page-001.png"), first));
    EXPECT_TRUE(peer.out ==
                Bytes(first.px.begin(), first.px.end()) + Bytes(second.px.begin(), second.px.end()));
}

TEST_F(CliFamily, CatPagesOfEveryKindAndPagesAddedFromThem) {
    auto index = [](uint32_t x, uint32_t y) { return (x + y) & 3; };
    const Bytes pbm = pbmPicture(9, 2, index);
    const Bytes ilbmPage = maskedPicture(10, 2, 0, index);
    // The PBM page sits between two ILBM pages and has another width, so an answer for the wrong
    // page shows in its size as well as in its kind.
    const std::string file = put("mixed.iff", testutil::cat(ilbmPage + pbm + ilbmPage));
    EXPECT_EQ(
        infoLine(file, {"--all-pages"}),
        file + ": ILBM CAT 10x2, 2 bits, \"No Compression\", palette from CMAP, page 1 of 3, colours 4\n" +
            file + ": PBM CAT 9x2, 8 bits, \"No Compression\", palette from CMAP, page 2 of 3, colours 4\n" +
            file +
            ": ILBM CAT 10x2, 2 bits, \"No Compression\", palette from CMAP, page 3 of 3, colours 4\n");
    const clitest::Run json = runTool({"info", "--json", "--page", "2", file});
    EXPECT_EQ(clitest::jsonText(json.out, "form"), "PBM CAT");
    EXPECT_EQ(clitest::jsonInt(json.out, "format"), 112);
    ASSERT_EQ(runTool({"extract", file, path("pages")}).code, 0);
    Rgba page2;
    ASSERT_TRUE(familytest::pngRgba(path("pages/page-002.png"), page2));
    EXPECT_EQ(firstDifference(page2, indexedRgba(9, 2, fourColours, index)), "");

    // Stray bytes after a CAT whose first page the family module reads: the forgiving view all the same.
    const std::string stray = put("stray.iff", testutil::cat(pbm + ilbmPage) + "junk");
    const clitest::Run listed = runTool({"pages", stray});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(clitest::lines(listed.out).size(), 2u) << listed.out;
    EXPECT_EQ(clitest::lines(listed.err),
              std::vector<std::string>{
                  "ilbm: " + stray +
                  ": warning: outer size does not match the file (4 bytes after the "
                  "last chunk, outer size 4 bytes too small); reading the chunks that are there"});

    // join and add take a page of any kind, written as ILBM; a mask plane stays one.
    const std::string single = put("single.pbm.iff", pbm);
    const std::string masked =
        put("masked.iff", maskedPicture(10, 2, 1, index, [](uint32_t x, uint32_t) { return x & 1; }));
    ASSERT_EQ(runTool({"join", path("joined.iff"), single, masked}).code, 0);
    // mixed.iff has three pages, yet the result below has 3 in all: without a page option, add
    // takes just the first one. In the animation test join takes both frames of its input.
    ASSERT_EQ(runTool({"add", path("joined.iff"), file}).code, 0);
    // The pages come out as ILBM with run-length packing whatever they were before. The PBM page
    // keeps its 8 bits and now lists 256 colours although its CMAP had four; the masked page keeps
    // its mask plane and reads as RGBA.
    EXPECT_EQ(infoLine(path("joined.iff"), {"--all-pages"}),
              path("joined.iff") + ": ILBM CAT 9x2, 8 bits, \"Run Length\", palette from CMAP, page 1 of 3" +
                  ", colours 256\n" + path("joined.iff") +
                  ": ILBM CAT 10x2, 32 bits, \"Run Length\", RGBA, page 2 of 3, mask plane, colours 4\n" +
                  path("joined.iff") +
                  ": ILBM CAT 10x2, 2 bits, \"Run Length\", palette from CMAP, page 3 of 3, colours 4\n");
    // Colours under transparent pixels are not kept.
    auto hidden = [](Rgba image) {
        for (size_t i = 0; i < image.px.size(); i += 4)
            if (image.px[i + 3] == 0)
                image.px[i] = image.px[i + 1] = image.px[i + 2] = 0;
        return image;
    };
    for (uint32_t page : {1u, 2u}) {
        SCOPED_TRACE(page);
        // Page 1 is fully opaque, so hidden changes nothing there. On page 2 the mask is x & 1,
        // which makes the even columns clear.
        const Rgba want = page == 1 ? indexedRgba(9, 2, fourColours, index)
                                    : indexedRgba(10, 2, fourColours, index, [](uint32_t x, uint32_t) {
                                          return uint8_t(x & 1 ? 255 : 0);
                                      });
        EXPECT_EQ(firstDifference(hidden(toolPng(path("joined.iff"), {"--page", std::to_string(page)})),
                                  hidden(want), true),
                  "");
    }
    // A FORM of a type no module reads is refused as before.
    const std::string sound = put("sound.iff", form(chunk("VHDR", Bytes(20, '\0')), "8SVX"));
    const clitest::Run refused = runTool({"info", sound});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("StatusBadFormat (-9): "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("it is a FORM of type '8SVX'"), std::string::npos) << refused.err;
}

// The corpus through the tool, every pixel against a peer that applies the picture's feature.
enum class Peer { Ilbmtoppm, Ffmpeg, Png };
// One row of the table below: a file, the peer to compare it with, and what info must say about
// it.
struct CorpusCase {
    const char *file;
    const char *kind; // what the file holds, for the counts
    Peer peer;
    // Expected both as the JSON "form" and right after the file name in the plain info line.
    const char *infoKind;
    // The depth info reports, which is not always the file's plane count: the HAM5, PCHG and SHAM
    // rows expect 24. A value of 32 also brings alpha into the pixel comparison.
    uint32_t bits;
    int transparentIndex; // -1: none
};
// GoogleTest finds this by argument-dependent lookup and prints the file name for a parameter,
// where it would otherwise dump the struct's bytes.
void PrintTo(const CorpusCase &c, std::ostream *os) {
    *os << c.file;
}

// Paths are relative to the corpus folder. The test name is made from the path, and GoogleTest
// needs unique names, so a file can't be listed twice. A row with Peer::Png needs a reference PNG
// beside the file.
const CorpusCase corpusCases[] = {
    {"haraldk__TwelveMonkeys/ASH.PBM", "PBM", Peer::Ilbmtoppm, "PBM", 8, -1},
    {"mdoege__IFFshow/stone_circle.lbm", "PBM", Peer::Ilbmtoppm, "PBM", 8, -1},
    {"KDE__kimageformats/testcard_pbm.iff", "PBM", Peer::Ilbmtoppm, "PBM", 8, -1},
    {"KDE__kimageformats/testcard_rlepbm.iff", "PBM", Peer::Ilbmtoppm, "PBM", 8, -1},
    {"KDE__kimageformats/testcard_acbm.iff", "ACBM", Peer::Ffmpeg, "ACBM", 8, -1},
    {"haraldk__TwelveMonkeys/Bryce.iff", "EHB", Peer::Ffmpeg, "ILBM", 6, -1},
    {"mdoege__IFFshow/clipper.iff", "EHB", Peer::Ffmpeg, "ILBM", 6, -1},
    {"mdoege__IFFshow/rt64.iff", "EHB", Peer::Ffmpeg, "ILBM", 6, -1},
    {"haraldk__TwelveMonkeys/AmigaAmiga.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 3, 0},
    {"haraldk__TwelveMonkeys/GoldPorsche.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 5, 0},
    {"mdoege__IFFshow/starflight.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 5, 0},
    {"mriale__PyDPainter/Amiga-ball.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 5, 0},
    {"mriale__PyDPainter/Amiga4ever-txt.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 5, 0},
    {"mriale__PyDPainter/blueball2.iff", "transparent colour", Peer::Ilbmtoppm, "ILBM", 5, 0},
    {"KDE__kimageformats/ham5.iff", "HAM5", Peer::Png, "ILBM", 24, -1},
    {"KDE__kimageformats/aga_pchg_amiga_16cl.iff", "PCHG", Peer::Ilbmtoppm, "ILBM", 24, -1},
    {"KDE__kimageformats/ocs_pchg_amiga_64cl.iff", "PCHG", Peer::Ilbmtoppm, "ILBM", 24, -1},
    {"haraldk__TwelveMonkeys/Manhattan.PCHG", "PCHG", Peer::Ilbmtoppm, "ILBM", 24, -1},
    {"haraldk__TwelveMonkeys/Somnambulist-2.SHAM", "SHAM", Peer::Ilbmtoppm, "ILBM", 24, -1},
    {"haraldk__TwelveMonkeys/arch.deep", "DEEP", Peer::Ffmpeg, "DEEP", 32, -1},
    {"haraldk__TwelveMonkeys/glowsphere2.rgb8", "RGB8", Peer::Ilbmtoppm, "RGB8", 24, -1},
    {"haraldk__TwelveMonkeys/tunnel04-adpro-cross-boundary-runs.rgb8", "RGB8", Peer::Ilbmtoppm, "RGB8", 24,
     -1},
};

class CliFamilyCorpus : public CliTest, public ::testing::WithParamInterface<CorpusCase> {};

TEST_P(CliFamilyCorpus, PixelsAsThePeerDecodesThem) {
    // Checked before anything is built from the corpus path, so a machine without the samples
    // skips these tests instead of failing them.
    if (!testutil::haveCorpus())
        GTEST_SKIP() << "no sample corpus (ILBM_CORPUS_DIR is empty)";
    const CorpusCase &c = GetParam();
    const std::string file = testutil::corpusDir() + "/" + c.file;
    const clitest::Run json = runTool({"info", "--json", file});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(clitest::jsonText(json.out, "form"), c.infoKind);
    EXPECT_EQ(clitest::jsonInt(json.out, "format"), 111);
    EXPECT_EQ(clitest::jsonInt(json.out, "bits_per_pixel"), c.bits);
    // rfind with position 0 can match at the start alone, so this is a "starts with" test; the
    // rest of the line varies from file to file and is left open.
    EXPECT_EQ(runTool({"info", file}).out.rfind(file + ": " + c.infoKind + " ", 0), 0u);

    const clitest::Run r = runTool({"convert", file, path("ours.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    Rgba ours;
    ASSERT_TRUE(familytest::pngRgba(path("ours.png"), ours));
    // The transparent-colour rows go to ilbmtoppm, whose PPM has no alpha, so their transparency
    // is checked here in the PNG itself. For index 0 the expected tRNS is one zero byte.
    if (c.transparentIndex >= 0) {
        Bytes alphas(c.transparentIndex + 1u, char(255));
        alphas[c.transparentIndex] = '\0';
        EXPECT_TRUE(pngTransparency(testutil::readFile(path("ours.png"))) == alphas);
    }
    Rgba peer;
    const std::string scratch = path("peer.out");
    // GTEST_SKIP returns from the test, so a missing peer costs the pixel comparison alone; the
    // checks above have already run.
    switch (c.peer) {
    case Peer::Ilbmtoppm:
        if (!testutil::haveCommand("ilbmtoppm"))
            GTEST_SKIP() << "ilbmtoppm is not installed";
        ASSERT_TRUE(familytest::ilbmtoppmRgba(file, scratch, peer));
        break;
    case Peer::Ffmpeg:
        if (!testutil::haveCommand("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        // ours supplies the size for the raw peer data, so it must have been read before this
        // point.
        ASSERT_TRUE(familytest::ffmpegRgba(file, scratch, ours.width, ours.height, peer));
        break;
    case Peer::Png: {
        std::string png = file;
        // This swaps the last four characters, turning ham5.iff into ham5.png, and so relies on an
        // extension of three letters.
        png.replace(png.size() - 4, 4, ".png");
        ASSERT_TRUE(familytest::pngRgba(png, peer));
        break;
    }
    }
    // The reference PNG of HAM5 repeats a modified component's 4 bits into its low bits, where the HAM6
    // rule keeps the previous colour's: the top 4 bits must agree.
    EXPECT_EQ(firstDifference(ours, peer, c.bits == 32, c.peer == Peer::Png ? 0xF0 : 0xFF), "");
}

// Each table row becomes a test of its own, named after its file, so one sample can be run or fail
// without the others.
INSTANTIATE_TEST_SUITE_P(Files, CliFamilyCorpus, ::testing::ValuesIn(corpusCases),
                         [](const auto &info) { return familytest::corpusTestName(info.param.file); });

} // namespace
