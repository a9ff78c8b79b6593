// SPDX-License-Identifier: MIT
// The save entry for single pictures: checks before any callback, callback pairing, row order,
// round trips through the load entry, and every failure path.
#include "hosthelp.h"

namespace {

using namespace testutil;
using hosthelp::Picture;
using hosthelp::SaveArgs;
using hosthelp::SaveRun;

class SaveEntry : public KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(SaveEntry, RefusalsBeforeAnyCallback) {
    Picture p = hosthelp::randomPicture(4, 2, 4, 1);
    std::string path = dir_.file("r.iff");
    const struct {
        SaveArgs args;
        int32_t width;
        int32_t status;
    } cases[] = {
        {{FormatIlbm, 0, 0, 0, 1, 16, -1}, 4, StatusBadBitDepth},
        {{FormatIlbm, 0, 0, 0, 1, 32, -1}, 4, StatusBadBitDepth},
        {{FormatIlbm, 0, 0, 0, 1, 0, -1}, 4, StatusBadBitDepth},
        {{FormatIlbm, 0, 0, 0, 1, -1, 12}, 4, StatusBadBitDepth},
        {{FormatIlbm, 0, 0, 0, 1, -1, -1}, 65536, StatusOutOfRange},
    };
    for (const auto &c : cases) {
        Picture q = p;
        // Only the number changes while the pixel rows stay 4 wide. That does no harm as long as
        // the refusal comes before any row is fetched; 65536 is one more than a 16-bit width can
        // hold.
        q.width = uint32_t(c.width);
        SaveRun run;
        run.picture = &q;
        EXPECT_EQ(hosthelp::save(path, q, run, c.args), c.status);
        // No begin means no end either. Refusals that come later, such as an unknown format, do
        // call both.
        EXPECT_EQ(run.begins, 0);
        EXPECT_EQ(run.ends, 0);
        EXPECT_FALSE(fileExists(path));
    }
}

TEST_F(SaveEntry, WidestBitmapIsAccepted) {
    Picture p = hosthelp::randomPicture(65535, 1, 1, 2);
    std::string path = dir_.file("w.iff");
    EXPECT_EQ(hosthelp::save(path, p), StatusOk);
    Bytes file = readFile(path);
    // The width is the first field of BMHD, at 12 bytes of FORM header + 8 of chunk header = 20.
    EXPECT_EQ(file.substr(20, 2), be16(65535)) << "the width is written although readers refuse it";
}

TEST_F(SaveEntry, UnknownFormatsTouchNoFile) {
    Picture p = hosthelp::randomPicture(4, 2, 4, 1);
    std::string path = dir_.file("u.iff");
    SaveRun run;
    SaveArgs args;
    args.format = 113;
    EXPECT_EQ(hosthelp::save(path, p, run, args), StatusUnsupported);
    // The format is refused later than depth and width: the begin callback has already run, so the
    // end callback must follow, but the file has not been created yet.
    EXPECT_EQ(run.begins, 1);
    EXPECT_EQ(run.ends, 1);
    EXPECT_FALSE(fileExists(path));
}

TEST_F(SaveEntry, BeginCallbackRefusalStillCallsEndWithNullValues) {
    Picture p = hosthelp::randomPicture(4, 2, 4, 1);
    std::string path = dir_.file("b.iff");
    SaveRun run;
    run.beginStatus = 42;
    EXPECT_EQ(hosthelp::save(path, p, run), 42);
    // The end callback runs even though begin refused, so a caller's end must cope with values
    // that begin never filled in.
    EXPECT_EQ(run.ends, 1);
    EXPECT_TRUE(run.endSawNullsAfterFailedBegin);
    EXPECT_FALSE(fileExists(path));
}

TEST_F(SaveEntry, RowsAreFetchedTopFirstWhateverTheRowOrder) {
    Picture p = hosthelp::randomPicture(9, 4, 3, 5);
    std::string path = dir_.file("o.iff");
    SaveRun run;
    SaveArgs args;
    // With row order 0 the top row of the picture is the bitmap's last one. The file is written
    // top first, so the rows are asked for as 3, 2, 1, 0, and row y of the loaded picture is row 3
    // - y of the source.
    args.bitmapRowOrder = 0;
    ASSERT_EQ(hosthelp::save(path, p, run, args), StatusOk);
    EXPECT_EQ(run.asked, (std::vector<int32_t>{3, 2, 1, 0}));
    hosthelp::Loaded back = hosthelp::load(path);
    ASSERT_EQ(back.status, StatusOk);
    for (uint32_t y = 0; y < 4; ++y)
        EXPECT_EQ(back.rows[y], p.rows[3 - y]);
}

TEST_F(SaveEntry, DeepSavesSetTheFlagAndWriteNoPalette) {
    Picture p = hosthelp::randomPicture(640, 2, 24, 3);
    std::string path = dir_.file("d.iff");
    SaveRun run;
    ASSERT_EQ(hosthelp::save(path, p, run), StatusOk);
    EXPECT_TRUE(run.flagsSeen & 0x1000);
    Bytes file = readFile(path);
    // The FORM header takes 12 bytes and BMHD 8 + 20, so a BODY at 40 follows BMHD directly and
    // leaves no place for a CMAP.
    EXPECT_EQ(file.substr(40, 4), "BODY");
    EXPECT_EQ(file[28], 24) << "nPlanes";
}

TEST_F(SaveEntry, RowCallbackFailureStopsWithItsStatus) {
    Picture p = hosthelp::randomPicture(16, 8, 2, 4);
    std::string path = dir_.file("f.iff");
    SaveRun run;
    // Rows 0 to 5 are asked for, the failing one included, which makes the 6 expected below.
    run.failAtRow = 5;
    run.failStatus = -1234;
    EXPECT_EQ(hosthelp::save(path, p, run), -1234);
    EXPECT_EQ(run.asked.size(), 6u);
    EXPECT_EQ(run.ends, 1);
}

TEST_F(SaveEntry, HeightZeroWritesAnEmptyBody) {
    Picture p = hosthelp::randomPicture(5, 0, 1, 4);
    std::string path = dir_.file("z.iff");
    ASSERT_EQ(hosthelp::save(path, p), StatusOk);
    Bytes file = readFile(path);
    // FORM header 12, BMHD 28, CMAP header 8 with two colours of 3 bytes, and a BODY header of 8
    // with nothing after it: 62 bytes. The size field of the FORM leaves out its first 8 bytes and
    // holds 54.
    EXPECT_EQ(file.size(), 12u + 28 + 8 + 6 + 8);
    EXPECT_EQ(file.substr(file.size() - 8), "BODY" + be32(0));
    EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8)));
}

struct RoundTrip {
    uint32_t bits;
    uint32_t width;
    uint32_t height;
    int32_t format;
};

// Nine depths, eight widths and two formats give 144 cases. The widths lie around the 16-pixel
// unit to which rows are padded: 16 fills it exactly, while 17 and 33 go one pixel beyond.
std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    for (uint32_t bits : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 24u})
        for (uint32_t width : {0u, 1u, 2u, 7u, 16u, 17u, 33u, 640u})
            for (int32_t format : {FormatIlbm, FormatIlbmRaw})
                cases.push_back({bits, width, width == 640 ? 3u : 5u, format});
    return cases;
}

class SaveRoundTrip : public KernelTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(SaveRoundTrip, LoadGivesTheSavedPixels) {
    const RoundTrip &c = GetParam();
    TempDir dir;
    std::string path = dir.file("rt.iff");
    // The last argument differs for each pair of depth and width, for example 4017 for 4 bits and
    // width 17, while both formats of a pair get the same picture.
    Picture p = hosthelp::randomPicture(c.width, c.height, c.bits, c.bits * 1000 + c.width);
    SaveArgs args;
    args.format = c.format;
    ASSERT_EQ(hosthelp::save(path, p, args), StatusOk);
    Bytes file = readFile(path);
    // Chunks are padded to an even length, so an odd file size would mean a missing pad byte.
    EXPECT_EQ(file.size() % 2, 0u);
    EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8)));
    hosthelp::Loaded back = hosthelp::load(path);
    ASSERT_EQ(back.status, StatusOk);
    ASSERT_EQ(back.rows.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y)
        ASSERT_EQ(back.rows[y], p.rows[y]) << "row " << y;
    // Deep pictures carry no palette. For the others only the three colour bytes of an entry are
    // compared, not the fourth.
    if (c.bits <= 8) {
        ASSERT_EQ(back.bitmap.paletteCount, 1u << c.bits);
        for (uint32_t i = 0; i < (1u << c.bits); ++i)
            EXPECT_EQ(std::memcmp(back.bitmap.palette[i], p.palette.entries[i], 3), 0);
    }
}

// Gives names such as b4w17rle; depth, width and format together keep them unique, as the test
// framework requires.
INSTANTIATE_TEST_SUITE_P(Depths, SaveRoundTrip, ::testing::ValuesIn(roundTrips()), [](const auto &info) {
    return "b" + std::to_string(info.param.bits) + "w" + std::to_string(info.param.width) +
           (info.param.format == FormatIlbm ? "rle" : "raw");
});

// Every allocation, write and seek of a save, made to fail: a failure status, callbacks in pairs,
// nothing left allocated or open.
TEST_F(SaveEntry, FaultSweep) {
    for (uint32_t bits : {4u, 24u}) {
        for (int32_t format : {FormatIlbm, FormatIlbmRaw}) {
            Picture p = hosthelp::randomPicture(37, 4, bits, 11);
            std::string path = dir_.file("fs.iff");
            SaveArgs args;
            args.format = format;
            for (KernelFaultKind kind :
                 {KernelFaultAlloc, KernelFaultWrite, KernelFaultSeek, KernelFaultOpen}) {
                for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
                    // A call cut short is tried for writes only; the other kinds are just made to
                    // fail.
                    if (mode == KernelFaultShort && kind != KernelFaultWrite)
                        continue;
                    // Call k fails in pass k, and the first pass with fewer than k calls ends the
                    // loop with a save that must succeed.
                    for (uint32_t k = 1;; ++k) {
                        // A new run for each pass, so that the begin and end counts compared below
                        // belong to this save alone.
                        SaveRun run;
                        kernelFaultInject(kind, k, mode);
                        int32_t st = hosthelp::save(path, p, run, args);
                        uint32_t calls = kernelFaultCalls(kind);
                        kernelFaultReset();
                        ASSERT_EQ(kernelLiveBlocks(), blocks_) << ledger();
                        ASSERT_EQ(kernelOpenHandles(), handles_);
                        EXPECT_EQ(run.begins, run.ends);
                        if (calls < k) {
                            EXPECT_EQ(st, StatusOk);
                            break;
                        }
                        // StatusOk is not accepted once a fault has fired, which is stricter than
                        // the load sweep: a save must not report success after a write, seek, open
                        // or allocation went wrong.
                        EXPECT_TRUE(st == StatusNoMemory || st == StatusNoBufferMemory ||
                                    st == StatusWriteFailed || st == StatusSeekFailed ||
                                    st == StatusOpenWriteFailed)
                            << "kind " << kind << " mode " << mode << " call " << k << " gave " << st;
                    }
                }
            }
        }
    }
}

} // namespace
