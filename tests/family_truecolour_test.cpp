// SPDX-License-Identifier: MIT
// True-colour pictures with repeat counts (FORM RGB8, FORM RGBN) through the family module: counts of
// every width, runs across rows, a stream that ends early; against the pixels written and ilbmtoppm.
#include "family_fixtures.h"

namespace {

using namespace familytest;

struct PixelRun {
    uint32_t colour; // red, green, blue (RGBN: 4 bits each, the high nibbles)
    uint32_t count;
};

// One record: the count in the record when it fits, else a byte after it, else a 16-bit word.
Bytes record(uint32_t type, const PixelRun &r) {
    const uint32_t inline_ = type == 8 ? 127 : 7;
    const uint32_t field = r.count <= inline_ ? r.count : 0;
    Bytes s;
    if (type == 8) {
        s += Bytes{char(r.colour >> 16), char(r.colour >> 8), char(r.colour), char(field)};
    } else {
        const uint32_t v = ((r.colour >> 20) & 0xF) << 12 | ((r.colour >> 12) & 0xF) << 8 |
                           ((r.colour >> 4) & 0xF) << 4 | field;
        s += be16(uint16_t(v));
    }
    if (field == 0 && r.count <= 255)
        s.push_back(char(r.count));
    else if (field == 0)
        s += Bytes{'\0'} + be16(uint16_t(r.count));
    return s;
}

class FamilyTrueColour : public KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(FamilyTrueColour, RunsOfEveryCountWidth) {
    const uint16_t w = 50, h = 12;
    const std::vector<PixelRun> runs = {{0xF01020, 1},   {0x30A0F0, 7},   {0x808080, 8}, {0x10F0E0, 127},
                                        {0xE0E010, 128}, {0x402010, 255}, {0x20D040, 3}, {0x9010A0, 20}};
    for (uint32_t type : {8u, 4u}) {
        SCOPED_TRACE(type);
        Bytes body;
        std::vector<uint32_t> pixels;
        for (const PixelRun &r : runs) {
            body += record(type, r);
            const uint32_t c = type == 8 ? r.colour : ((r.colour >> 4) & 0x0F0F0F) * 17;
            pixels.insert(pixels.end(), r.count, c);
        }
        // The rest of the picture in one 16-bit count.
        const uint32_t rest = uint32_t(w) * h - uint32_t(pixels.size());
        body += record(type, {0x60C030, rest});
        pixels.insert(pixels.end(), rest, type == 8 ? 0x60C030 : 0x66CC33);
        const Bytes file =
            form(bmhd(w, h, type == 8 ? 25 : 13, 0, 4) + chunk("BODY", body), type == 8 ? "RGB8" : "RGBN");
        const Loaded l = loadBytes(file);
        ASSERT_EQ(l.status, StatusOk);
        ASSERT_EQ(l.bitmap.bitsPerPixel, 24);
        const Rgba got = toRgba(l);
        for (uint32_t i = 0; i < pixels.size(); ++i) {
            const uint8_t want[3] = {uint8_t(pixels[i] >> 16), uint8_t(pixels[i] >> 8), uint8_t(pixels[i])};
            ASSERT_EQ(std::memcmp(got.px.data() + 4 * size_t(i), want, 3), 0) << "pixel " << i;
        }
        for (uint32_t f : l.flags)
            EXPECT_EQ(f & RowFlagMissing, 0u);

        // Without its last record the stream ends inside row 10: rows 10 and 11 come zero-filled and flagged.
        const Loaded cut =
            loadBytes(form(bmhd(w, h, 25, 0, 4) +
                               chunk("BODY", body.substr(0, body.size() - record(type, {0, rest}).size())),
                           type == 8 ? "RGB8" : "RGBN"));
        ASSERT_EQ(cut.status, StatusOk);
        for (uint32_t y = 0; y < h; ++y)
            EXPECT_EQ((cut.flags[y] & RowFlagMissing) != 0, y >= 10u) << y;

        if (!haveCommand("ilbmtoppm"))
            continue;
        Rgba peer;
        ASSERT_TRUE(ilbmtoppmRgba(put(dir_, "t.iff", file), dir_.file("t.ppm"), peer));
        EXPECT_EQ(firstDifference(got, peer), "");
    }
}

} // namespace
