// SPDX-License-Identifier: MIT
// The tool's own logic, without the module: the outer-size walk of the forgiving read, and the choice of
// depth and palette when encoding.
#include <cstring>

#include "args.h"
#include "cli_helpers.h"
#include "encode.h"
#include "ilbm_source.h"

namespace {

using testutil::Bytes;
using testutil::chunk;

// ---- The forgiving read: where the view ends ----

struct OuterCase {
    const char *name;
    Bytes data;
    cli::OuterKind kind;
    // Whether the stored outer size accounts for the data exactly to its end; one stray byte
    // behind the picture already makes it false.
    bool sizeMatches;
    uint64_t viewLength; // 0: not helped
};
// googletest finds this by the argument's type and prints the case name on failure in place of the
// raw bytes.
void PrintTo(const OuterCase &c, std::ostream *os) {
    *os << c.name;
}

// The outer size is the big-endian number in bytes 4 to 7, behind the four-letter group type. The
// data is taken by value, so the caller's picture stays as it was.
Bytes withStoredSize(Bytes data, uint32_t size) {
    Bytes be = testutil::be32(size);
    data.replace(4, 4, be);
    return data;
}

// A FORM is helped when its chunks are complete, so a cut BODY gives 0 even though the BMHD before
// it is whole. A CAT can lose its damaged last page and keep the ones before: cut inside page two,
// the view ends at 12 + page1.size(), which is the group header and the first page.
std::vector<OuterCase> outerCases() {
    const Bytes pic = testutil::simplePicture(20, 3, 2);
    const size_t n = pic.size();
    // A picture whose BODY has an odd size: the pad byte follows it, and a writer that left it out of the
    // outer size stored one less.
    Bytes oddBody = testutil::form(testutil::bmhd(8, 1, 1) + chunk("BODY", Bytes(3, '\x55')));
    // A correct outer size is the file size less the 8 bytes of type and size. Here the file has
    // 12 + 28 + 12 = 52 bytes, so 44 would be correct and 43 is stored, one short by the pad byte.
    // The view must still take in all 52.
    Bytes oddOuter = withStoredSize(oddBody, uint32_t(oddBody.size() - 9));
    const Bytes page1 = testutil::simplePicture(16, 2, 1), page2 = testutil::simplePicture(9, 4, 3);
    // A CAT of two pages of different size and depth, so the end of the first page can be told
    // from the end of the whole.
    const Bytes twoPages = testutil::cat(page1 + page2);
    const Bytes pbm = testutil::form(testutil::bmhd(8, 1, 8) + chunk("BODY", Bytes(8, '\0')), "PBM ");
    return {
        {"exact FORM", pic, cli::OuterKind::Form, true, 0},
        {"thirteen junk bytes", pic + "junkjunk12345", cli::OuterKind::Form, false, n},
        {"one stray byte", pic + Bytes(1, '\0'), cli::OuterKind::Form, false, n},
        {"transfer padding of 0x1A", pic + Bytes(92, '\x1a'), cli::OuterKind::Form, false, n},
        {"zero padding is not a chunk", pic + Bytes(16, '\0'), cli::OuterKind::Form, false, n},
        {"odd outer size without its pad byte", oddOuter, cli::OuterKind::Form, false, oddOuter.size()},
        {"CAT size 4 too small", withStoredSize(twoPages, uint32_t(twoPages.size() - 12)),
         cli::OuterKind::Cat, false, twoPages.size()},
        {"outer size too large, chunks complete", withStoredSize(pic, uint32_t(n + 100)),
         cli::OuterKind::Form, false, n},
        {"cut short inside BODY", pic.substr(0, n - 5), cli::OuterKind::Form, false, 0},
        {"cut short inside a chunk header", pic.substr(0, 12 + 28 + 4), cli::OuterKind::Form, false, 0},
        {"CAT cut short inside its second page: its first page is whole",
         twoPages.substr(0, twoPages.size() - 3), cli::OuterKind::Cat, false, 12 + page1.size()},
        {"CAT cut short inside its first page", twoPages.substr(0, 30), cli::OuterKind::Cat, false, 0},
        {"FORM of another type is not helped", pbm + "xx", cli::OuterKind::Form, false, 0},
        {"LIST is not helped", testutil::group("LIST", "ILBM", page1) + "xx", cli::OuterKind::List, false, 0},
        {"no whole chunk at all", pic.substr(0, 12) + "junk", cli::OuterKind::Form, false, 0},
        {"not IFF", Bytes("\x89PNG\r\n\x1a\n0000000000", 18), cli::OuterKind::NotIff, false, 0},
        {"shorter than a group header", Bytes("FORM\0\0\0\2IL", 10), cli::OuterKind::NotIff, false, 0},
    };
}

class CliOuterCheck : public ::testing::TestWithParam<OuterCase> {};

// Feeds each layout to inspectOuter through a reader over memory, so no file is needed.
TEST_P(CliOuterCheck, ViewEndsAfterTheLastWholeChunk) {
    const OuterCase &c = GetParam();
    const Bytes &d = c.data;
    cli::OuterCheck check = cli::inspectOuter(d.size(), [&](uint64_t offset, uint8_t *buffer, size_t count) {
        // A read that passes the end fails as a whole and copies nothing; the truncated cases
        // depend on this to show where the data stops.
        if (offset + count > d.size())
            return false;
        std::memcpy(buffer, d.data() + offset, count);
        return true;
    });
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.sizeMatches, c.sizeMatches);
    // 0 also stands for the exact FORM, which needs no shortened view; sizeMatches tells that case
    // from the ones that cannot be helped.
    EXPECT_EQ(check.viewLength, c.viewLength);
    // The length is that of all the data, junk included, even where the view is shorter.
    EXPECT_EQ(check.length, d.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CliOuterCheck, ::testing::ValuesIn(outerCases()));

// ---- Encoding: depth and palette ----

cli::Image rgbImage(uint32_t w, uint32_t h, const std::vector<uint8_t> &rgb) {
    cli::Image img;
    img.width = w;
    img.height = h;
    img.kind = cli::Image::Kind::Rgb;
    // Three bytes a pixel. The caller must pass w * h * 3 values, as the sizes are not compared
    // here.
    img.pixels = rgb;
    return img;
}

// A one-row RGB image with n distinct colours (colour i = (i, 255 - i % 256, i / 256)), then repeats.
cli::Image coloursImage(unsigned n) {
    std::vector<uint8_t> rgb;
    // The three extra pixels repeat earlier colours, so a count of pixels instead of distinct
    // colours would show: n = 2 gives colours 0, 1, 0, 1, 0, and n = 16 has 19 pixels but must
    // still fit 4 bits.
    for (unsigned i = 0; i < n + 3; ++i) {
        unsigned k = i < n ? i : i % n;
        // The third byte keeps colours apart beyond 256: number 0 is (0, 255, 0) and number 256 is
        // (0, 255, 1).
        rgb.insert(rgb.end(), {uint8_t(k), uint8_t(255 - k % 256), uint8_t(k / 256)});
    }
    return rgbImage(n + 3, 1, rgb);
}

// A one-row picture whose palette entries differ in their first byte for up to 256 entries. The
// indices are not checked against paletteSize, so callers must keep them below it.
cli::Image indexedImage(size_t paletteSize, std::vector<uint8_t> indices) {
    cli::Image img;
    img.width = uint32_t(indices.size());
    img.height = 1;
    img.kind = cli::Image::Kind::Indexed;
    img.pixels = std::move(indices);
    for (size_t i = 0; i < paletteSize; ++i)
        img.palette.push_back({uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    return img;
}

// A one-row grey picture. bilevel only sets the flag and does not alter the levels, so callers
// pass just 0 and 255 with it.
cli::Image greyImage(std::vector<uint8_t> levels, bool bilevel = false) {
    cli::Image img;
    img.width = uint32_t(levels.size());
    img.height = 1;
    img.kind = cli::Image::Kind::Grey;
    img.pixels = std::move(levels);
    img.bilevel = bilevel;
    return img;
}

struct DepthCase {
    const char *name;
    cli::Image image;
    // 0 leaves the choice of depth to planEncoding.
    int requested;
    int depth;         // expected, or 0 when refused
    const char *error; // expected message when refused
};
void PrintTo(const DepthCase &c, std::ostream *os) {
    *os << c.name;
}

// With no depth asked, RGB gets the smallest one whose palette holds its colours: 16 fit 4 bits,
// 17 need 5, and 257 go to 24 bits. Indexed pictures go by palette size, so 200 entries give 8
// bits even if few are used. Grey takes 8 bits, bilevel 1.
std::vector<DepthCase> depthCases() {
    // With a depth asked, what the pixels use decides. In a palette of 200 entries, indices up to
    // 3 fit 2 bits, while index 37 needs 6, since 32 is too few and 64 enough. Grey counts
    // distinct levels: 200, 17, 200, 90 are three and fit 2 bits.
    return {
        {"2 colours", coloursImage(2), 0, 1, ""},
        {"3 colours", coloursImage(3), 0, 2, ""},
        {"5 colours", coloursImage(5), 0, 3, ""},
        {"16 colours", coloursImage(16), 0, 4, ""},
        {"17 colours", coloursImage(17), 0, 5, ""},
        {"256 colours", coloursImage(256), 0, 8, ""},
        {"257 colours become 24 bits", coloursImage(257), 0, 24, ""},
        {"one colour", coloursImage(1), 0, 1, ""},
        {"16 colours asked 8 bits", coloursImage(16), 8, 8, ""},
        {"20 colours refused at 4 bits", coloursImage(20), 4, 0,
         "20 colours do not fit a 4-bit palette; use --depth 5, or --quantise to reduce them"},
        {"3127 colours refused at 4 bits", coloursImage(3127), 4, 0,
         "3127 colours do not fit a 4-bit palette; use --depth 24, or --quantise to reduce them"},
        {"300 colours refused at 8 bits", coloursImage(300), 8, 0,
         "300 colours do not fit an 8-bit palette; use --depth 24, or --quantise to reduce them"},
        {"indexed 5 entries", indexedImage(5, {0, 4, 2}), 0, 3, ""},
        {"indexed 2 entries", indexedImage(2, {1, 0}), 0, 1, ""},
        {"indexed 200 entries", indexedImage(200, {0, 199}), 0, 8, ""},
        {"indexed 200 entries, low indices, 2 bits", indexedImage(200, {0, 3, 1}), 2, 2, ""},
        {"indexed index 37 refused at 4 bits", indexedImage(200, {0, 37}), 4, 0,
         "palette index 37 is used, which a 4-bit palette cannot hold; use --depth 6 or more"},
        {"indexed 4 entries asked 6 bits", indexedImage(4, {3}), 6, 6, ""},
        {"grey", greyImage({0, 17, 255}), 0, 8, ""},
        {"grey 3 levels at 2 bits", greyImage({200, 17, 200, 90}), 2, 2, ""},
        {"grey 3 levels refused at 1 bit", greyImage({200, 17, 90}), 1, 0,
         "3 grey levels do not fit a 1-bit palette; use --depth 2"},
        {"bilevel", greyImage({255, 0, 0, 255}, true), 0, 1, ""},
        {"bilevel at 3 bits", greyImage({255, 0}, true), 3, 3, ""},
        {"indexed asked 24 bits", indexedImage(3, {2, 1}), 24, 24, ""},
        {"grey asked 24 bits", greyImage({5, 6}), 24, 24, ""},
    };
}

class CliPlanEncoding : public ::testing::TestWithParam<DepthCase> {};

TEST_P(CliPlanEncoding, ChoosesDepthOrRefuses) {
    const DepthCase &c = GetParam();
    cli::EncodePlan plan;
    std::string error;
    bool ok = cli::planEncoding(c.image, c.requested, plan, error);
    // A refused case ends here: its message is compared and the plan is not looked at.
    if (!c.depth) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(plan.depth, c.depth);
    const size_t pixels = size_t(c.image.width) * c.image.height;
    // Whatever the depth, the plan's pixels must give back the image's colours.
    std::vector<uint8_t> expected = cli::toRgb(c.image).pixels;
    std::vector<uint8_t> got;
    // At 24 bits the plan has no palette and its pixels are RGB triples, also for indexed and grey
    // input.
    if (plan.depth == 24) {
        EXPECT_TRUE(plan.palette.empty());
        got.assign(plan.pixels, plan.pixels + pixels * 3);
    } else {
        // The palette is filled up to the full power of two: 3 colours at depth 2 still give 4
        // entries.
        ASSERT_EQ(plan.palette.size(), size_t(1) << plan.depth);
        for (size_t i = 0; i < pixels; ++i) {
            // Must stop the test on failure, because the next line uses the index to look up the
            // palette.
            ASSERT_LT(plan.pixels[i], plan.palette.size());
            const auto &col = plan.palette[plan.pixels[i]];
            got.insert(got.end(), col.begin(), col.end());
        }
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Images, CliPlanEncoding, ::testing::ValuesIn(depthCases()));

// The five pixels hold three colours, numbered as they first appear: (9, 9, 9) is 0, (1, 2, 3) is
// 1 and (200, 100, 50) is 2. Three colours need 2 bits, which leaves a fourth entry for black.
TEST(CliPlanEncodingPalette, ColoursInOrderOfFirstAppearancePaddedWithBlack) {
    cli::Image img = rgbImage(5, 1, {9, 9, 9, 1, 2, 3, 9, 9, 9, 200, 100, 50, 1, 2, 3});
    cli::EncodePlan plan;
    std::string error;
    ASSERT_TRUE(cli::planEncoding(img, 0, plan, error)) << error;
    ASSERT_EQ(plan.depth, 2);
    using C = std::array<uint8_t, 3>;
    EXPECT_EQ(plan.palette, (std::vector<C>{{9, 9, 9}, {1, 2, 3}, {200, 100, 50}, {0, 0, 0}}));
    EXPECT_EQ(std::vector<uint8_t>(plan.pixels, plan.pixels + 5), (std::vector<uint8_t>{0, 1, 0, 2, 1}));
}

// Only entries 0, 3 and 4 are used, yet nothing is renumbered or dropped. Five entries need 3
// bits, so entries 5 to 7 are added as black.
TEST(CliPlanEncodingPalette, IndexedKeepsIndicesAndPaletteExactly) {
    cli::Image img = indexedImage(5, {4, 0, 3, 3});
    cli::EncodePlan plan;
    std::string error;
    ASSERT_TRUE(cli::planEncoding(img, 0, plan, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(plan.pixels, plan.pixels + 4), img.pixels);
    ASSERT_EQ(plan.palette.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(plan.palette[i], i < 5 ? img.palette[i] : (std::array<uint8_t, 3>{0, 0, 0})) << i;
}

TEST(CliPlanEncodingPalette, GreyKeepsLevelsAsIndicesAndBilevelMeansWhiteZero) {
    cli::EncodePlan plan;
    std::string error;
    // The plan borrows the pixels of the image it was made from.
    const cli::Image grey = greyImage({0, 128, 255}), bilevel = greyImage({255, 0, 255}, true);
    ASSERT_TRUE(cli::planEncoding(grey, 0, plan, error));
    EXPECT_EQ(std::vector<uint8_t>(plan.pixels, plan.pixels + 3), (std::vector<uint8_t>{0, 128, 255}));
    EXPECT_EQ(plan.palette[128], (std::array<uint8_t, 3>{128, 128, 128}));

    // The same plan is filled a second time, so entries 0 and 1 must be replaced by white and
    // black. Level 255 becomes index 0 and level 0 becomes index 1.
    ASSERT_TRUE(cli::planEncoding(bilevel, 0, plan, error));
    EXPECT_EQ(std::vector<uint8_t>(plan.pixels, plan.pixels + 3), (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(plan.palette[0], (std::array<uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(plan.palette[1], (std::array<uint8_t, 3>{0, 0, 0}));
}

// ---- Option values ----

TEST(CliOptionValues, PageNumbersAndDepths) {
    // Both parsers take plain decimal digits and refuse signs, spaces, trailing letters and empty
    // text. Depths are limited to 1 to 8 and 24. A page number too large for 32 bits is not
    // refused but becomes 0xFFFFFFFF.
    struct {
        const char *text;
        std::optional<uint32_t> page;
        std::optional<int> depth;
    } cases[] = {
        {"0", 0u, std::nullopt},
        {"1", 1u, 1},
        {"8", 8u, 8},
        {"9", 9u, std::nullopt},
        {"24", 24u, 24},
        {"32", 32u, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+3", std::nullopt, std::nullopt},
        {"2x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 4", std::nullopt, std::nullopt},
        {"99999999999999999999", 0xFFFFFFFFu, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::parsePageNumber(c.text), c.page) << "'" << c.text << "'";
        EXPECT_EQ(cli::parseDepth(c.text), c.depth) << "'" << c.text << "'";
    }
}

} // namespace
