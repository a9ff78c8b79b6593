// SPDX-License-Identifier: MIT
// Chunky pictures (FORM PBM) through the family module: a byte a pixel, rows of even length, raw or
// ByteRun1, against the indices written and against ilbmtoppm (even widths) or ffmpeg (odd ones).
#include "family_fixtures.h"

namespace {

using namespace familytest;

struct ChunkyCase {
    uint16_t width, height;
    uint8_t planes, compression;
    bool withCmap;
};

class FamilyChunky : public KernelTest, public ::testing::WithParamInterface<ChunkyCase> {
  protected:
    TempDir dir_;
};

TEST_P(FamilyChunky, IndicesAsStored) {
    const ChunkyCase &c = GetParam();
    const uint32_t stored = c.width + (c.width & 1u);
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < c.height; ++y) {
        Bytes row(stored, '\0');
        for (uint32_t x = 0; x < c.width; ++x)
            row[x] = char(((x / 3) * 5 + y * 11) & ((1u << c.planes) - 1));
        row[stored - 1] = c.width & 1 ? char(0x5A) : row[stored - 1]; // the pad byte is not a pixel
        rows.push_back(row);
    }
    const Bytes cmap = c.withCmap ? cmapOf(coloursOf(1u << c.planes)) : Bytes();
    const Bytes file = form(bmhd(c.width, c.height, c.planes, 0, c.compression) + cmap +
                                chunk("BODY", c.compression ? packedRows(rows) : joined(rows)),
                            "PBM ");
    FileInfoRecord record{};
    ASSERT_EQ(infoBytes(file, record), StatusOk);
    EXPECT_EQ(record.format, FormatFamilyPbm);
    EXPECT_EQ(record.bitsPerPixel, 8u);
    EXPECT_EQ(record.colourOrder, c.withCmap ? ColourOrderRgb : ColourOrderDefault);
    const Loaded l = loadBytes(file);
    ASSERT_EQ(l.status, StatusOk);
    ASSERT_EQ(l.rows.size(), c.height);
    EXPECT_EQ(l.bitmap.paletteCount, 1u << c.planes);
    for (uint32_t y = 0; y < c.height; ++y) {
        EXPECT_EQ(Bytes(l.rows[y].begin(), l.rows[y].begin() + c.width), rows[y].substr(0, c.width)) << y;
        EXPECT_EQ(l.flags[y] & (RowFlagFirst | RowFlagLast),
                  (y == 0 ? uint32_t(RowFlagFirst) : 0u) | (y + 1 == c.height ? uint32_t(RowFlagLast) : 0u));
    }
    // ilbmtoppm reads rows of odd width without their pad byte, ffmpeg does so for packed rows: no peer
    // reads a packed odd width as stored, ffmpeg reads a raw one so.
    const bool odd = c.width & 1;
    if (!c.withCmap || (odd && c.compression))
        return;
    const char *peerName = odd ? "ffmpeg" : "ilbmtoppm";
    if (!haveCommand(peerName))
        GTEST_SKIP() << peerName << " is not installed";
    Rgba peer;
    const std::string path = put(dir_, "p.lbm", file);
    ASSERT_TRUE(odd ? ffmpegRgba(path, dir_.file("p.raw"), c.width, c.height, peer)
                    : ilbmtoppmRgba(path, dir_.file("p.ppm"), peer));
    EXPECT_EQ(firstDifference(toRgba(l), peer), "");
}

const ChunkyCase chunkyCases[] = {
    {1, 1, 8, 0, true},  {3, 4, 8, 1, true},   {4, 4, 8, 1, true},  {112, 5, 8, 1, true},
    {17, 3, 4, 0, true}, {255, 2, 8, 0, true}, {6, 2, 2, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, FamilyChunky, ::testing::ValuesIn(chunkyCases), [](const auto &info) {
    const ChunkyCase &c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "p" + std::to_string(c.planes) +
           (c.compression ? "Packed" : "Raw") + (c.withCmap ? "" : "NoCmap");
});

} // namespace
