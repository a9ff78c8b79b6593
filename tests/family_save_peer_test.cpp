// SPDX-License-Identifier: MIT
// Files the family save writes, decoded by ffmpeg and by netpbm's ilbmtoppm where it reads the kind: the
// pixels and alpha saved, and no warning from ilbmtoppm. HAM rows are compared under each peer's rule:
// ilbmtoppm decodes them as this project does; ffmpeg starts every row from colour 0 and fills a modified
// component's low bits with the value's top bits (HamRule in the fixtures).
#include <functional>

#include "family_save_fixtures.h"

namespace {

using namespace familysave;

struct PeerCase {
    const char *name;
    std::function<Picture(uint32_t width)> make;
    uint32_t masking;
    int32_t format;
    bool ilbmtoppm;    // ilbmtoppm reads the kind (it refuses 32 planes)
    bool oddIlbmtoppm; // and odd widths of it (it reads PBM rows unpadded)
};
void PrintTo(const PeerCase &c, std::ostream *out) {
    *out << c.name;
}

const PeerCase peerCases[] = {
    {"pbm", [](uint32_t w) { return indexedPicture(FamilyKindPalette, 8, w, 5); }, 0, FormatFamilyPbm, true,
     false},
    {"ehb", [](uint32_t w) { return indexedPicture(FamilyKindEhb, 6, w, 5); }, 0, FormatFamilyIlbm, true,
     true},
    {"masked", [](uint32_t w) { return indexedPicture(FamilyKindPalette, 4, w, 5, true); }, 1,
     FormatFamilyIlbm, true, true},
    {"transparent", [](uint32_t w) { return indexedPicture(FamilyKindPalette, 5, w, 5); }, 2,
     FormatFamilyIlbm, true, true},
    {"rgba", [](uint32_t w) { return colourPicture(FamilyKindRgba, w, 5); }, 0, FormatFamilyIlbm, false,
     false},
    {"ham6", [](uint32_t w) { return colourPicture(FamilyKindHam6, w, 5, w); }, 0, FormatFamilyIlbm, true,
     true},
    {"ham8", [](uint32_t w) { return colourPicture(FamilyKindHam8, w, 5, w); }, 0, FormatFamilyIlbm, true,
     true},
};

constexpr uint32_t TransparentColour = 7;

class FamilySavePeer : public KernelTest, public ::testing::WithParamInterface<PeerCase> {
  protected:
    TempDir dir_;
};

// The mask ilbmtoppm writes with -maskfile (a PBM: 1, black, opaque) as alpha 255 or 0.
bool maskAlpha(const Bytes &pbm, uint32_t width, uint32_t height, std::vector<uint8_t> &alpha) {
    std::istringstream in(pbm);
    std::string magic;
    uint32_t w = 0, h = 0;
    in >> magic >> w >> h;
    if (!in || magic != "P4" || w != width || h != height)
        return false;
    const size_t at = size_t(in.tellg()) + 1, rowBytes = (width + 7) / 8;
    if (pbm.size() < at + rowBytes * height)
        return false;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            alpha.push_back((uint8_t(pbm[at + y * rowBytes + x / 8]) >> (7 - x % 8)) & 1 ? 255 : 0);
    return true;
}

TEST_P(FamilySavePeer, DecodesToThePixelsSaved) {
    const PeerCase &c = GetParam();
    const bool ffmpeg = haveCommand("ffmpeg"), netpbm = haveCommand("ilbmtoppm");
    if (!ffmpeg && !netpbm)
        GTEST_SKIP() << "neither ffmpeg nor ilbmtoppm is installed";
    for (uint32_t width : {16u, 17u, 33u})
        for (uint32_t compression : {0u, 1u}) {
            SCOPED_TRACE("width " + std::to_string(width) + " compression " + std::to_string(compression));
            const Picture p = c.make(width);
            Saving s;
            s.picture = &p;
            s.format = c.format;
            s.options.compression = compression;
            s.options.masking = c.masking == 2 ? 2 : 0;
            s.options.transparentColour = c.masking == 2 ? TransparentColour : 0;
            const std::string path = put(dir_, "picture.iff", saveBytes(s));
            const int32_t transparent = c.masking == 2 ? int32_t(TransparentColour) : -1;
            if (ffmpeg) {
                Rgba decoded;
                ASSERT_TRUE(ffmpegRgba(path, dir_.file("ffmpeg.rgba"), p.width, p.height, decoded));
                EXPECT_EQ(firstDifference(decoded, expectedPixels(p, HamRule::Replicate, transparent), true),
                          "");
            }
            if (!netpbm || !c.ilbmtoppm || (!c.oddIlbmtoppm && (width & 1)))
                continue;
            const std::string ppm = dir_.file("netpbm.ppm"), errors = dir_.file("netpbm.txt"),
                              mask = dir_.file("mask.pbm");
            const std::string command = "ilbmtoppm " +
                                        std::string(c.masking == 1 ? "-maskfile '" + mask + "' " : "") + "'" +
                                        path + "' > '" + ppm + "' 2> '" + errors + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << readFile(errors);
            EXPECT_EQ(readFile(errors).find("warning"), Bytes::npos) << readFile(errors);
            Rgba decoded;
            ASSERT_TRUE(ilbmtoppmRgba(path, dir_.file("quiet.ppm"), decoded));
            EXPECT_EQ(firstDifference(decoded, expectedPixels(p, HamRule::KeepLow)), "");
            if (c.masking == 1) {
                std::vector<uint8_t> alpha;
                ASSERT_TRUE(maskAlpha(readFile(mask), p.width, p.height, alpha));
                const Rgba want = expectedPixels(p);
                for (size_t i = 0; i < alpha.size(); ++i)
                    ASSERT_EQ(alpha[i], want.px[4 * i + 3]) << "pixel " << i;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FamilySavePeer, ::testing::ValuesIn(peerCases),
                         [](const ::testing::TestParamInfo<PeerCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
