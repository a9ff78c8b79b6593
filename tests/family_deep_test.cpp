// SPDX-License-Identifier: MIT
// FORM DEEP through the family module: DPEL layouts of 3 and 4 elements, raw, in runs of pixels across
// rows and TVDC, against the pixels written and ffmpeg; unknown elements refused, a short body flagged.
#include "family_fixtures.h"

namespace {

using namespace familytest;

Bytes dpel(const std::vector<uint16_t> &types, uint16_t depth = 8) {
    Bytes d = be32(uint32_t(types.size()));
    for (uint16_t t : types)
        d += be16(t) + be16(depth);
    return chunk("DPEL", d);
}
Bytes deep(uint16_t w, uint16_t h, uint16_t compression, const Bytes &elements, const Bytes &body,
           const Bytes &extra = "") {
    return form(chunk("DGBL", be16(w) + be16(h) + be16(compression) + Bytes{'\1', '\1'}) + elements +
                    chunk("DLOC", be16(w) + be16(h) + be32(0)) + extra + chunk("DBOD", body),
                "DEEP");
}

class FamilyDeep : public KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(FamilyDeep, ElementLayoutsRawAndInRuns) {
    const uint16_t w = 10, h = 4;
    struct Layout {
        const char *name;
        std::vector<uint16_t> types;
        int component[4]; // the element of red, green, blue, alpha, or -1
    };
    const Layout layouts[] = {{"rgb", {1, 2, 3}, {0, 1, 2, -1}},
                              {"rgba", {1, 2, 3, 4}, {0, 1, 2, 3}},
                              {"argb", {17, 1, 2, 3}, {1, 2, 3, 0}},
                              {"bgra", {3, 2, 1, 4}, {2, 1, 0, 3}}};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const uint32_t e = uint32_t(layout.types.size());
        // Rows 0-1: a run of one pixel across the row end; rows 2-3: literal pixels, a run a row.
        std::vector<Bytes> pixels;
        for (uint32_t i = 0; i < uint32_t(w) * h; ++i) {
            Bytes px;
            for (uint32_t k = 0; k < e; ++k)
                px.push_back(char(i < 2u * w ? 0x40 + 7 * k : (i * 13 + k * 29) & 0xFF));
            pixels.push_back(px);
        }
        Bytes raw, runs;
        for (const Bytes &px : pixels)
            raw += px;
        runs += Bytes(1, char(1 - 2 * w)) + pixels[0];
        for (uint32_t y = 2; y < h; ++y) {
            runs.push_back(char(w - 1));
            for (uint32_t x = 0; x < w; ++x)
                runs += pixels[y * w + x];
        }
        for (const auto &[compression, body] : {std::pair{uint16_t(0), raw}, std::pair{uint16_t(1), runs}}) {
            SCOPED_TRACE(compression);
            const Bytes file = deep(w, h, compression, dpel(layout.types), body);
            const Loaded l = loadBytes(file);
            ASSERT_EQ(l.status, StatusOk);
            const bool alpha = layout.component[3] >= 0;
            ASSERT_EQ(l.bitmap.bitsPerPixel, alpha ? 32 : 24);
            EXPECT_EQ(l.bitmap.colourOrder, alpha ? int32_t(ColourOrderRgba) : int32_t(ColourOrderRgb));
            const Rgba got = toRgba(l);
            for (uint32_t i = 0; i < uint32_t(w) * h; ++i)
                for (uint32_t c = 0; c < 4; ++c) {
                    const int at = layout.component[c];
                    const uint8_t want = at >= 0 ? uint8_t(pixels[i][size_t(at)]) : 255;
                    ASSERT_EQ(got.px[4 * i + c], want) << "pixel " << i << " component " << c;
                }
            if (e != 4 || !haveCommand("ffmpeg"))
                continue;
            Rgba peer;
            ASSERT_TRUE(ffmpegRgba(put(dir_, "d.deep", file), dir_.file("d.raw"), w, h, peer));
            // ffmpeg's alpha of raw red, green, blue, alpha pixels is not the stored one: colours only.
            const bool peerAlpha = !(compression == 0 && std::string(layout.name) == "rgba");
            EXPECT_EQ(firstDifference(got, peer, peerAlpha), "");
        }
    }
}

// TVDC: every element of a row as nibbles, a delta from the table each, or 0 and a repeat count; each
// element's nibbles start on a byte.
TEST_F(FamilyDeep, TvdcNibbleDeltas) {
    const int16_t table[16] = {0, 1, 2, 4, 8, 16, 32, 64, -1, -2, -4, -8, -16, -32, -64, 3};
    Bytes tvdc;
    for (int16_t d : table)
        tvdc += be16(uint16_t(d));
    const uint16_t w = 23, h = 5;
    std::vector<uint8_t> want(size_t(w) * h * 4);
    std::vector<uint8_t> nibbles;
    uint32_t seed = 7;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t e = 0; e < 4; ++e) {
            uint8_t value = 0;
            for (uint32_t x = 0; x < w;) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t r = seed >> 16;
                uint32_t count = 1;
                if (r % 5 == 0 && x > 0) {
                    count = std::min<uint32_t>(1 + (r >> 4) % 6, w - x);
                    nibbles.push_back(0);
                    nibbles.push_back(uint8_t(count - 1));
                } else {
                    const uint8_t n = uint8_t(1 + (r >> 4) % 15);
                    value = uint8_t(value + table[n]);
                    nibbles.push_back(n);
                }
                // Elements alpha, red, green, blue; the pixels red, green, blue, alpha.
                for (; count; --count, ++x)
                    want[4 * (size_t(y) * w + x) + (e + 3) % 4] = value;
            }
            if (nibbles.size() & 1)
                nibbles.push_back(0);
        }
    Bytes body;
    for (size_t i = 0; i < nibbles.size(); i += 2)
        body.push_back(char(nibbles[i] << 4 | nibbles[i + 1]));
    const Bytes file = deep(w, h, 5, dpel({17, 1, 2, 3}), body, chunk("TVDC", tvdc));
    const Loaded l = loadBytes(file);
    ASSERT_EQ(l.status, StatusOk);
    const Rgba got = toRgba(l);
    EXPECT_EQ(got.px, want);
    for (uint32_t f : l.flags)
        EXPECT_EQ(f & RowFlagMissing, 0u);
    // Without its table TVDC cannot be read; cut short, the rows from there on are flagged.
    EXPECT_EQ(loadBytes(deep(w, h, 5, dpel({17, 1, 2, 3}), body)).status, StatusUnsupported);
    const Loaded cut =
        loadBytes(deep(w, h, 5, dpel({17, 1, 2, 3}), body.substr(0, body.size() / 2), chunk("TVDC", tvdc)));
    ASSERT_EQ(cut.status, StatusOk);
    EXPECT_EQ(cut.flags[0] & RowFlagMissing, 0u);
    EXPECT_NE(cut.flags[h - 1] & RowFlagMissing, 0u);
    if (!haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    Rgba peer;
    ASSERT_TRUE(ffmpegRgba(put(dir_, "t.deep", file), dir_.file("t.raw"), w, h, peer));
    EXPECT_EQ(firstDifference(got, peer, true), "");
}

TEST_F(FamilyDeep, UnknownElementsAndShortBodies) {
    const Bytes body(4 * 3 * 2, '\x11');
    for (const Bytes &elements : {dpel({1, 2, 14}), dpel({1, 2, 0}), dpel({1, 2, 3}, 16), dpel({})}) {
        FileInfoRecord record{};
        EXPECT_EQ(infoBytes(deep(4, 2, 0, elements, body), record), StatusUnsupported);
    }
    EXPECT_EQ(loadBytes(deep(4, 2, 5, dpel({1, 2, 3}), body)).status, StatusUnsupported);
    // Cut in row 1: row 1 keeps its first pixels, both rows from there are flagged.
    const Loaded cut = loadBytes(deep(4, 3, 0, dpel({1, 2, 3}), body.substr(0, 3 * 6)));
    ASSERT_EQ(cut.status, StatusOk);
    ASSERT_EQ(cut.flags.size(), 3u);
    EXPECT_EQ(cut.flags[0] & RowFlagMissing, 0u);
    EXPECT_NE(cut.flags[1] & RowFlagMissing, 0u);
    EXPECT_NE(cut.flags[2] & RowFlagMissing, 0u);
    EXPECT_EQ(cut.rows[1][3], 0x11);
    EXPECT_EQ(cut.rows[1][6], 0);
}

} // namespace
