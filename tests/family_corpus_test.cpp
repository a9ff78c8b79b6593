// SPDX-License-Identifier: MIT
// The shared sample pictures through the family module, every pixel against a peer's decode or a
// reference PNG: chunky, contiguous planes, extra half-brite, transparent colours, HAM5, true colour.
#include "family_fixtures.h"

namespace {

using namespace familytest;

// Runs a table of sample files through the info and load calls and compares the outcome with the
// table and with a second decode of the same picture. Info comes first, since its width and height
// serve later steps; the load is then checked for status, row count, row flags and palette marks.
// The peer named in the table fills an Rgba, and the two pictures are compared at the end. An
// absent corpus skips the test at once, an absent tool only after the checks that need no peer.
enum class Peer { Ilbmtoppm, Ffmpeg, Png };

struct CorpusCase {
    const char *file;
    Peer peer;
    int32_t format;
    // The depth as reported, which is the decoded one for HAM pictures (24). A value of 32 also
    // turns on the comparison of alpha.
    uint32_t bits;
    int32_t transparentIndex; // the palette entry marked, or -1
};
// Makes GoogleTest show the file's path in a failure instead of the bytes of the struct.
void PrintTo(const CorpusCase &c, std::ostream *os) {
    *os << c.file;
}

// Paths are relative to corpusDir(). An entry with Peer::Png needs its reference picture in the
// same directory, under the same name with the extension .png.
const CorpusCase corpusCases[] = {
    {"haraldk__TwelveMonkeys/ASH.PBM", Peer::Ilbmtoppm, FormatFamilyPbm, 8, -1},
    {"mdoege__IFFshow/stone_circle.lbm", Peer::Ilbmtoppm, FormatFamilyPbm, 8, -1},
    {"KDE__kimageformats/testcard_pbm.iff", Peer::Ilbmtoppm, FormatFamilyPbm, 8, -1},
    {"KDE__kimageformats/testcard_rlepbm.iff", Peer::Ilbmtoppm, FormatFamilyPbm, 8, -1},
    {"KDE__kimageformats/testcard_acbm.iff", Peer::Ffmpeg, FormatFamilyAcbm, 8, -1},
    {"haraldk__TwelveMonkeys/Bryce.iff", Peer::Ffmpeg, FormatFamilyIlbm, 6, -1},
    {"mdoege__IFFshow/clipper.iff", Peer::Ffmpeg, FormatFamilyIlbm, 6, -1},
    {"mdoege__IFFshow/rt64.iff", Peer::Ffmpeg, FormatFamilyIlbm, 6, -1},
    {"haraldk__TwelveMonkeys/AmigaAmiga.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 3, 0},
    {"haraldk__TwelveMonkeys/GoldPorsche.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 5, 0},
    {"mdoege__IFFshow/starflight.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 5, 0},
    {"mriale__PyDPainter/Amiga-ball.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 5, 0},
    {"mriale__PyDPainter/Amiga4ever-txt.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 5, 0},
    {"mriale__PyDPainter/blueball2.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 5, 0},
    {"KDE__kimageformats/ham5.iff", Peer::Png, FormatFamilyIlbm, 24, -1},
    {"KDE__kimageformats/ham8.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"mdoege__IFFshow/fashion.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"haraldk__TwelveMonkeys/survivor.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"haraldk__TwelveMonkeys/test.iff", Peer::Ffmpeg, FormatFamilyIlbm, 32, -1},
    {"KDE__kimageformats/aga_pchg_amiga_16cl.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"KDE__kimageformats/ocs_pchg_amiga_64cl.iff", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"haraldk__TwelveMonkeys/Manhattan.PCHG", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"haraldk__TwelveMonkeys/Somnambulist-2.SHAM", Peer::Ilbmtoppm, FormatFamilyIlbm, 24, -1},
    {"haraldk__TwelveMonkeys/arch.deep", Peer::Ffmpeg, FormatFamilyDeep, 32, -1},
    {"haraldk__TwelveMonkeys/glowsphere2.rgb8", Peer::Ilbmtoppm, FormatFamilyRgb8, 24, -1},
    {"haraldk__TwelveMonkeys/tunnel04-adpro-cross-boundary-runs.rgb8", Peer::Ilbmtoppm, FormatFamilyRgb8, 24,
     -1},
};

class FamilyCorpus : public KernelTest, public ::testing::WithParamInterface<CorpusCase> {
  protected:
    // Holds the peer's output, so nothing is written beside the samples.
    TempDir dir_;
};

TEST_P(FamilyCorpus, EveryPixelAsThePeerDecodesIt) {
    if (!haveCorpus())
        GTEST_SKIP() << "no sample corpus (ILBM_CORPUS_DIR is empty)";
    const CorpusCase &c = GetParam();
    const std::string path = corpusDir() + "/" + c.file;
    FileInfoRecord record{};
    ASSERT_EQ(ilbmtest::info(path, record), StatusOk);
    EXPECT_EQ(record.format, c.format);
    EXPECT_EQ(record.bitsPerPixel, c.bits);
    const Loaded ours = ilbmtest::load(path);
    ASSERT_EQ(ours.status, StatusOk);
    ASSERT_EQ(ours.rows.size(), record.height);
    // StatusOk alone does not prove a complete picture: a DEEP body cut short also loads with it
    // and only flags the rows it lacks.
    for (uint32_t flags : ours.flags)
        EXPECT_EQ(flags & RowFlagMissing, 0u);
    // The mark is the fourth byte of a palette entry. The named entry must carry it and the others
    // must hold 0; with -1 the palette is not looked at.
    if (c.transparentIndex >= 0) {
        ASSERT_GT(ours.bitmap.paletteCount, uint32_t(c.transparentIndex));
        for (uint32_t i = 0; i < ours.bitmap.paletteCount; ++i)
            EXPECT_EQ(ours.bitmap.palette[i][3],
                      int32_t(i) == c.transparentIndex ? FAMILY_TRANSPARENT_MARK : 0u);
    }
    Rgba peer;
    const std::string scratch = dir_.file("peer.out");
    switch (c.peer) {
    case Peer::Ilbmtoppm:
        if (!haveCommand("ilbmtoppm"))
            GTEST_SKIP() << "ilbmtoppm is not installed";
        ASSERT_TRUE(ilbmtoppmRgba(path, scratch, peer));
        break;
    case Peer::Ffmpeg:
        if (!haveCommand("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        // ffmpeg's helper is given the size from our own record, which the other two helpers do
        // without.
        ASSERT_TRUE(ffmpegRgba(path, scratch, record.width, record.height, peer));
        break;
    case Peer::Png: {
        std::string png = path;
        // Swaps the last four characters, ham5.iff becoming ham5.png, so this works only for an
        // extension of three letters.
        png.replace(png.size() - 4, 4, ".png");
        ASSERT_TRUE(pngRgba(png, peer));
        break;
    }
    }
    // The reference PNG of HAM5 repeats a modified component's 4 bits into its low bits, where the HAM6
    // rule keeps the previous colour's: the top 4 bits must agree.
    EXPECT_EQ(firstDifference(toRgba(ours, false), peer, c.bits == 32, c.peer == Peer::Png ? 0xF0 : 0xFF),
              "");
}

// The paths hold slashes, dots and hyphens, which GoogleTest does not accept in test names, hence
// the conversion. Two files must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Files, FamilyCorpus, ::testing::ValuesIn(corpusCases),
                         [](const auto &info) { return corpusTestName(info.param.file); });

} // namespace
