// SPDX-License-Identifier: MIT
// Cross-checks with peer programs: pictures netpbm writes decode to what netpbm decodes, and pictures the
// tool writes decode in netpbm and ffmpeg to the source pixels.
#include "cli_helpers.h"

namespace {

using clitest::CliTest;
using clitest::jsonInt;
using clitest::runShell;
using clitest::runTool;
using clitest::shellQuote;

struct PeerCase {
    std::string options; // ppmtoilbm options
    unsigned colours;    // of the source image; 0: noise
    int bits;            // what info must report
    uint32_t width;
};
// GoogleTest finds this by argument-dependent lookup and prints it for a failing case, so it has
// to stay in the namespace of PeerCase.
void PrintTo(const PeerCase &c, std::ostream *os) {
    *os << "ppmtoilbm " << c.options << ", width " << c.width;
}

class CliNetpbm : public CliTest, public ::testing::WithParamInterface<PeerCase> {};

// ppmtoilbm writes the picture, then this tool and ilbmtoppm each decode that same file and the
// two results are compared. The source pixels are not the reference, so lossy HAM cases can be
// checked too.
TEST_P(CliNetpbm, DecodesAsIlbmtoppmDoes) {
    if (!clitest::havePeers())
        GTEST_SKIP() << "netpbm (ppmtoilbm, ilbmtoppm) is not installed";
    const PeerCase &c = GetParam();
    const uint32_t h = 9;
    std::vector<uint8_t> rgb = c.colours ? clitest::randomPixels(c.width, h, c.colours, c.width + c.colours)
                                         : clitest::noisePixels(c.width, h, c.width);
    std::string src = put("src.ppm", clitest::ppm(c.width, h, rgb));
    std::string iff = path("peer.iff");
    clitest::Run made = runShell("ppmtoilbm " + c.options + " " + shellQuote(src));
    // ppmtoilbm sends the picture to standard output, so made.out is the file's content; a failed
    // run has to stop here, before it is saved as input.
    ASSERT_EQ(made.code, 0) << made.err;
    testutil::writeFile(iff, made.out);

    clitest::Run info = runTool({"info", "--json", iff});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(jsonInt(info.out, "width"), c.width);
    EXPECT_EQ(jsonInt(info.out, "height"), h);
    EXPECT_EQ(jsonInt(info.out, "bits_per_pixel"), c.bits);

    clitest::Run ours = runTool({"convert", iff, path("ours.ppm")});
    ASSERT_EQ(ours.code, 0) << ours.err;
    clitest::Run peer = runShell("ilbmtoppm " + shellQuote(iff));
    ASSERT_EQ(peer.code, 0) << peer.err;
    // The whole files are compared, so the PPM header must match netpbm's byte for byte as well as
    // the pixels.
    EXPECT_EQ(testutil::readFile(path("ours.ppm")), peer.out);
}

std::vector<PeerCase> peerCases() {
    std::vector<PeerCase> cases;
    // ILBM pads each plane row to 16 bits, and every width here leaves the last word partly used:
    // 17 pixels take 4 bytes, 641 take 82.
    for (uint32_t width : {1u, 7u, 17u, 33u, 641u}) {
        // The colours follow the planes, 2 for one plane and 128 for seven, capped at 200 for
        // eight, which still needs all eight. Width 1 has only 9 pixels, so -fixplanes is what
        // keeps the plane count at the expected bits.
        for (int planes = 1; planes <= 8; ++planes)
            for (const char *method : {"none", "byterun1"})
                cases.push_back({"-fixplanes " + std::to_string(planes) + " -cmethod " + method,
                                 std::min(1u << planes, 200u), planes, width});
        cases.push_back({"-24force -cmethod byterun1", 0, 24, width});
        cases.push_back({"-24force -cmethod none", 0, 24, width});
        // HAM stores 6 or 8 planes but yields full RGB colours, hence 24 as the expected bits.
        cases.push_back({"-ham6 -cmethod byterun1", 0, 24, width});
        cases.push_back({"-ham8 -cmethod byterun1", 0, 24, width});
        cases.push_back({"-ham8 -cmethod none", 0, 24, width});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pictures, CliNetpbm, ::testing::ValuesIn(peerCases()));

struct OursCase {
    unsigned colours; // 0: noise, saved at 24 bits
    uint32_t width;
    bool raw;
};
void PrintTo(const OursCase &c, std::ostream *os) {
    *os << c.colours << " colours, width " << c.width << (c.raw ? ", raw" : "");
}

class CliPeersRead : public CliTest, public ::testing::WithParamInterface<OursCase> {};

TEST_P(CliPeersRead, OurFilesDecodeToTheSourcePixels) {
    const OursCase &c = GetParam();
    const uint32_t h = 7;
    std::vector<uint8_t> rgb = c.colours
                                   ? clitest::randomPixels(c.width, h, c.colours, c.width * 3 + c.colours)
                                   : clitest::noisePixels(c.width, h, c.width + 1);
    std::string src = put("src.ppm", clitest::ppm(c.width, h, rgb));
    std::string iff = path("ours.iff");
    std::vector<std::string> args = {"convert", src, iff};
    // The option goes right after the subcommand, giving convert --raw src iff.
    if (c.raw)
        args.insert(args.begin() + 1, "--raw");
    // This runs before any peer is looked for, so a failed conversion is reported even where the
    // test would then be skipped.
    ASSERT_EQ(runTool(args).code, 0);
    // Either peer is enough: each one installed does its own check, and the test is skipped only
    // if both are missing.
    bool checked = false;
    if (testutil::haveCommand("ilbmtoppm")) {
        clitest::Run peer = runShell("ilbmtoppm " + shellQuote(iff));
        ASSERT_EQ(peer.code, 0) << peer.err;
        EXPECT_EQ(peer.out, testutil::readFile(src)) << "ilbmtoppm";
        checked = true;
    }
    // Raw video carries no header, so the output is compared with the bare RGB bytes: 17 by 7
    // pixels give 357.
    if (testutil::haveCommand("ffmpeg")) {
        clitest::Run peer =
            runShell("ffmpeg -v error -i " + shellQuote(iff) + " -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(peer.code, 0) << peer.err;
        EXPECT_EQ(peer.out, std::string(rgb.begin(), rgb.end())) << "ffmpeg";
        checked = true;
    }
    if (!checked)
        GTEST_SKIP() << "neither netpbm nor ffmpeg is installed";
}

std::vector<OursCase> oursCases() {
    std::vector<OursCase> cases;
    // 7 and 100 leave part of the palette range unused, 256 fills eight bits, and 0 selects noise.
    for (unsigned colours : {2u, 4u, 7u, 16u, 32u, 100u, 256u, 0u})
        for (uint32_t width : {1u, 7u, 17u, 33u, 641u})
            for (bool raw : {false, true})
                cases.push_back({colours, width, raw});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pictures, CliPeersRead, ::testing::ValuesIn(oursCases()));

} // namespace
