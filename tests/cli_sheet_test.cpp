// SPDX-License-Identifier: MIT
// Contact sheets: cell fitting, grid layout, area-average scaling and labels, then `ilbm extract --sheet` on
// multi-page files of solid and split colours, failing pages and usage errors.
#include <cmath>
#include <functional>
#include <random>

#include "cli_helpers.h"
#include "sheet.h"

namespace {

using cli::Rgb;
using cli::Size;
using clitest::CliTest;
using clitest::runTool;
using testutil::Bytes;

// ---- Fitting a picture into a cell ----

struct FitCase {
    const char *name;
    Size picture, cell, shown;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FitCase. Without it a failing case would be reported as a dump of the struct's bytes instead
// of its name.
void PrintTo(const FitCase &c, std::ostream *os) {
    *os << c.name;
}

class CliSheetFit : public ::testing::TestWithParam<FitCase> {};

// The tighter of the two ratios sets the scale, and the other side follows it. For 200x400 in
// 160x120 the ratios are 0.8 and 0.3, so the height decides and the width becomes 200 x 0.3 = 60.
TEST_P(CliSheetFit, ShownSize) {
    const FitCase &c = GetParam();
    Size shown = cli::fitInCell(c.picture, c.cell);
    EXPECT_EQ(shown.width, c.shown.width);
    EXPECT_EQ(shown.height, c.shown.height);
}

// The near-miss rows pin down the rounding. 161x120 is scaled by 160/161, which makes the height
// 119.25 and so 119. 161x121 is bound by its height, which makes the width 161 x 120/121 = 159.67;
// cutting off the fraction would give 159 where 160 is wanted. The line and column rows show the
// lower limit: 3 x 0.12 = 0.36 would round to nothing, so one column is kept.
INSTANTIATE_TEST_SUITE_P(Cases, CliSheetFit,
                         ::testing::ValuesIn(std::vector<FitCase>{
                             {"smaller is never enlarged", {40, 30}, {160, 120}, {40, 30}},
                             {"exactly the cell", {160, 120}, {160, 120}, {160, 120}},
                             {"twice the cell", {320, 240}, {160, 120}, {160, 120}},
                             {"wide: width decides", {320, 60}, {160, 120}, {160, 30}},
                             {"tall: height decides", {200, 400}, {160, 120}, {60, 120}},
                             {"one pixel too wide", {161, 120}, {160, 120}, {160, 119}},
                             {"other side rounds to nearest", {161, 121}, {160, 120}, {160, 120}},
                             {"a line keeps one row", {1000, 1}, {160, 120}, {160, 1}},
                             {"a column keeps one column", {3, 1000}, {160, 120}, {1, 120}},
                             {"fits one way only", {100, 300}, {160, 120}, {40, 120}},
                             {"square cell", {640, 480}, {32, 32}, {32, 24}},
                         }));

// ---- Grid layout ----

struct LayoutCase {
    const char *name;
    uint32_t pages;
    Size cell;
    // Zero leaves the number of columns to the layout. The rows with 0 expect the smallest count
    // whose square holds all the pages, such as 2 for 3 pages and 4 for 10. A count above the
    // number of pages is cut to it, so 5 asked for 3 pages gives 3.
    uint32_t columnsAsked;
    uint32_t columns, rows;
    Size tile, sheet;
};
void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class CliSheetLayout : public ::testing::TestWithParam<LayoutCase> {};

// Gap 8 around and between tiles; a tile is the cell plus a 22-pixel label strip (4 + 7 x 2 + 4), and at
// least as wide as the page number: 10 pixels a digit plus 2 between digits.
TEST_P(CliSheetLayout, GridAndSizes) {
    const LayoutCase &c = GetParam();
    // These are the tool's own layout numbers, which the command tests below reuse to find tiles
    // on a finished sheet. A mistake here would therefore shift the places those tests look at as
    // well.
    cli::SheetLayout layout = cli::sheetLayout(c.pages, c.cell, c.columnsAsked);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.tile, c.tile);
    EXPECT_EQ(layout.sheet, c.sheet);
    // Tiles lie inside the sheet without overlapping; cells are centred in their tiles.
    for (uint32_t i = 0; i < c.pages; ++i) {
        // The trailing gap is part of the bound, so a tile that touched the sheet's edge would
        // fail even though it still lay inside.
        EXPECT_LE(layout.tileX(i) + layout.tile.width + cli::kSheetGap, layout.sheet.width) << i;
        EXPECT_LE(layout.tileY(i) + layout.tile.height + cli::kSheetGap, layout.sheet.height) << i;
        // Only a tile widened by its label leaves room beside the cell. With 100 pages and 8-pixel
        // cells, the three digits need 3 x 10 + 2 x 2 = 34 pixels, so the cell starts (34 - 8) / 2
        // = 13 pixels into the tile.
        EXPECT_EQ(layout.cellX(i) - layout.tileX(i), (layout.tile.width - c.cell.width) / 2) << i;
        // A tile that isn't first in its row is measured against its left neighbour. The first
        // tile of a later row is measured against the tile before it, the last one of the row
        // above, whose top is that row's top. Tile 0 has no predecessor, and the else-if keeps i -
        // 1 from wrapping round.
        if (i % layout.columns) {
            EXPECT_EQ(layout.tileX(i), layout.tileX(i - 1) + layout.tile.width + cli::kSheetGap) << i;
        } else if (i) {
            EXPECT_EQ(layout.tileY(i), layout.tileY(i - 1) + layout.tile.height + cli::kSheetGap) << i;
        }
    }
}

// The sheet sizes follow from the gap rule. Five pages in 3 columns and 2 rows give a width of 8 +
// 3 x (160 + 8) = 512 and a height of 8 + 2 x (142 + 8) = 308. In the ten-page case the two-digit
// label, 10 + 2 + 10 = 22 pixels, is wider than the 10-pixel cell and sets the tile width.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliSheetLayout,
    ::testing::ValuesIn(std::vector<LayoutCase>{
        {"one page", 1, {160, 120}, 0, 1, 1, {160, 142}, {176, 158}},
        {"two pages side by side", 2, {160, 120}, 0, 2, 1, {160, 142}, {344, 158}},
        {"three pages: 2 columns, 2 rows", 3, {160, 120}, 0, 2, 2, {160, 142}, {344, 308}},
        {"four pages square", 4, {160, 120}, 0, 2, 2, {160, 142}, {344, 308}},
        {"five pages: 3 columns", 5, {160, 120}, 0, 3, 2, {160, 142}, {512, 308}},
        {"nine pages square", 9, {10, 10}, 0, 3, 3, {10, 32}, {62, 128}},
        {"ten pages: 4 columns, 3 rows", 10, {10, 10}, 0, 4, 3, {22, 32}, {128, 128}},
        {"columns asked", 3, {160, 120}, 1, 1, 3, {160, 142}, {176, 458}},
        {"columns beyond the pages", 3, {160, 120}, 5, 3, 1, {160, 142}, {512, 158}},
        {"label wider than a narrow cell", 100, {8, 8}, 0, 10, 10, {34, 30}, {428, 388}},
    }));

// ---- Area-average scaling ----

cli::Image rgbImage(uint32_t w, uint32_t h, const std::vector<uint8_t> &pixels) {
    // The pixels are three bytes each, rows top first with no padding. Nothing checks their number
    // against w and h, so a caller that passes an empty vector must fill it with w x h x 3 bytes
    // before the image is used.
    cli::Image image;
    image.kind = cli::Image::Kind::Rgb;
    image.width = w;
    image.height = h;
    image.pixels = pixels;
    return image;
}
// One channel repeated as grey.
std::vector<uint8_t> grey(const std::vector<uint8_t> &levels) {
    // Writing the level to all three channels lets the scaling tables list one number per pixel,
    // while a comparison still covers every byte of the RGB result.
    std::vector<uint8_t> out;
    for (uint8_t v : levels)
        out.insert(out.end(), {v, v, v});
    return out;
}

struct ScaleCase {
    const char *name;
    Size from;
    std::vector<uint8_t> levels; // grey source, rows top first
    Size to;
    std::vector<uint8_t> want;
};
void PrintTo(const ScaleCase &c, std::ostream *os) {
    *os << c.name;
}

class CliSheetScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(CliSheetScale, AreaAverage) {
    const ScaleCase &c = GetParam();
    // The expected levels go through the same grey expansion as the source, so a scaler that mixed
    // up channels or returned surplus bytes would fail the vector comparison.
    cli::Image out = cli::scaleArea(rgbImage(c.from.width, c.from.height, grey(c.levels)), c.to);
    EXPECT_EQ(out.width, c.to.width);
    EXPECT_EQ(out.height, c.to.height);
    EXPECT_EQ(out.pixels, grey(c.want));
}

// Each wanted level is the mean of the source weighted by covered area, rounded to nearest with
// halves going up. In "down only" an output row covers 2.5 source rows: the first is (10 + 20 +
// 30/2) / 2.5 = 18 and the second (30/2 + 40 + 50) / 2.5 = 42. The rows ending in 4 and 5 give 4/3
// and 5/3, one on each side of a half.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliSheetScale,
    ::testing::ValuesIn(std::vector<ScaleCase>{
        {"same size is a copy", {3, 2}, {1, 2, 3, 250, 251, 252}, {3, 2}, {1, 2, 3, 250, 251, 252}},
        // Output pixel 0 covers source 0 and half of 1, pixel 1 the other half of 1 and all of 2.
        {"3 to 2: partial coverage", {3, 1}, {0, 90, 180}, {2, 1}, {30, 150}},
        {"2x2 blocks",
         {4, 4},
         {0, 4, 100, 200, 8, 12, 50, 150, 1, 1, 1, 1, 3, 3, 1, 1},
         {2, 2},
         {6, 125, 2, 1}},
        {"half way rounds up", {2, 1}, {0, 255}, {1, 1}, {128}},
        {"just under half rounds down", {3, 1}, {0, 0, 4}, {1, 1}, {1}},
        {"two thirds round up", {3, 1}, {0, 0, 5}, {1, 1}, {2}},
        {"down only", {1, 5}, {10, 20, 30, 40, 50}, {1, 2}, {18, 42}},
        {"everything into one pixel", {3, 3}, {9, 9, 9, 9, 0, 9, 9, 9, 9}, {1, 1}, {8}},
    }));

// Coverage computed in floating point, straight from the areas: the reference the integer weights must meet.
uint8_t referenceAverage(const cli::Image &src, Size to, uint32_t ox, uint32_t oy, int channel) {
    // Source pixels per output pixel along each axis. Going from 17 to 5 columns gives 3.4, so
    // output column 0 takes source columns 0 to 2 whole and 0.4 of column 3.
    const double sx = double(src.width) / to.width, sy = double(src.height) / to.height;
    double total = 0, area = 0;
    for (uint32_t y = 0; y < src.height; ++y) {
        // The height shared by source row y, which spans y to y + 1, and the output row, which
        // spans oy x sy to (oy + 1) x sy. The result is zero or negative when the two don't meet.
        double cy = std::min<double>(y + 1, (oy + 1) * sy) - std::max<double>(y, oy * sy);
        // Rows without overlap must be skipped, not added: a negative height times a negative
        // width would count as positive area.
        if (cy <= 0)
            continue;
        for (uint32_t x = 0; x < src.width; ++x) {
            double cx = std::min<double>(x + 1, (ox + 1) * sx) - std::max<double>(x, ox * sx);
            if (cx <= 0)
                continue;
            total += cx * cy * src.pixels[(size_t(y) * src.width + x) * 3 + size_t(channel)];
            area += cx * cy;
        }
    }
    // Dividing by the area summed up in the loops, rather than by sx x sy, makes the weights add
    // up to one whatever rounding the overlaps picked up. lround takes halves upwards for these
    // values, which are never negative.
    return uint8_t(std::lround(total / area));
}

TEST(CliSheetScaleReference, RandomImagesMatchTheAreaIntegral) {
    // The fixed seed gives the same images on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Source size, then target size. The pairs mix uneven ratios on both axes with cases where one
    // axis keeps its size, such as 64 to 64 columns while 48 rows shrink to one.
    const Size sizes[][2] = {
        {{17, 13}, {5, 4}}, {{64, 48}, {64, 1}}, {{31, 7}, {30, 7}}, {{9, 100}, {2, 33}}};
    for (const auto &pair : sizes) {
        cli::Image src = rgbImage(pair[0].width, pair[0].height, {});
        src.pixels.resize(size_t(src.width) * src.height * 3);
        for (uint8_t &b : src.pixels)
            b = uint8_t(rng());
        cli::Image out = cli::scaleArea(src, pair[1]);
        // The loops below index the result by the target size, so a wrong pixel count has to end
        // the test here.
        ASSERT_EQ(out.pixels.size(), size_t(pair[1].width) * pair[1].height * 3);
        // Only the largest difference over all pixels and channels is kept, so a broken scaler
        // gives one message per size pair instead of thousands.
        int worst = 0;
        for (uint32_t y = 0; y < pair[1].height; ++y)
            for (uint32_t x = 0; x < pair[1].width; ++x)
                for (int c = 0; c < 3; ++c)
                    worst =
                        std::max(worst, std::abs(int(out.pixels[(size_t(y) * pair[1].width + x) * 3 + c]) -
                                                 int(referenceAverage(src, pair[1], x, y, c))));
        // Only an exact half may round the other way in floating point.
        EXPECT_LE(worst, 1) << pair[0].width << "x" << pair[0].height;
    }
    // A solid colour stays exactly that colour at any ratio.
    cli::Image solid = rgbImage(7, 5, {});
    // 35 is 7 x 5, one colour for every source pixel. Shrinking to 3x2 uses ratios of 7/3 and 5/2,
    // so the partial weights have to add up exactly for the colour to come out unchanged.
    for (int i = 0; i < 35; ++i)
        solid.pixels.insert(solid.pixels.end(), {12, 200, 77});
    cli::Image out = cli::scaleArea(solid, {3, 2});
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(Bytes(out.pixels.begin() + 3 * i, out.pixels.begin() + 3 * i + 3),
                  Bytes({12, char(200), 77}));
}

// ---- Labels ----

// The pixels a label lights on a blank image, as a set of (x, y).
std::set<std::pair<uint32_t, uint32_t>> labelPixels(uint32_t number, uint32_t x = 0, uint32_t width = 64) {
    // Twenty black rows are enough for a label drawn from row 3: its glyphs are 7 font pixels at
    // scale 2, so they end at row 16.
    cli::Image image = rgbImage(width, 20, std::vector<uint8_t>(size_t(width) * 20 * 3, 0));
    cli::drawLabel(image, x, 3, number, {255, 255, 255});
    std::set<std::pair<uint32_t, uint32_t>> lit;
    // Reading the first channel is enough to tell lit from blank, because the label is drawn in
    // white on black.
    for (uint32_t py = 0; py < image.height; ++py)
        for (uint32_t px = 0; px < image.width; ++px)
            if (image.pixels[(size_t(py) * width + px) * 3])
                lit.insert({px, py});
    return lit;
}

TEST(CliSheetLabel, DigitsAreDistinctAndInTheirBox) {
    std::vector<std::set<std::pair<uint32_t, uint32_t>>> digits;
    for (uint32_t d = 0; d < 10; ++d) {
        auto lit = labelPixels(d);
        EXPECT_FALSE(lit.empty()) << d;
        for (auto [x, y] : lit) {
            EXPECT_LT(x, cli::labelWidth(d)) << d;
            EXPECT_GE(y, 3u) << d;
            EXPECT_LT(y, 3 + cli::kGlyphHeight * cli::kLabelScale) << d;
        }
        // Each digit is compared with those stored before it, and is stored only afterwards. Every
        // pair is thus checked once and no digit is compared with itself.
        for (size_t other = 0; other < digits.size(); ++other)
            EXPECT_NE(lit, digits[other]) << d << " looks like " << other;
        digits.push_back(lit);
    }
}

TEST(CliSheetLabel, NumbersReadLeftToRight) {
    // A number's label is its digits' labels side by side, the most significant first, one font pixel
    // apart; its width reaches to the end of the last digit.
    const uint32_t advance = cli::labelWidth(0) + cli::kLabelScale;
    // The numbers cover repeated use of the same digits in different places, such as 17 and 70,
    // and a zero inside a number. The seven digits of 9081726 take 6 x 12 + 10 = 82 pixels, which
    // is why these labels are drawn on an image 128 wide and not on the default 64.
    for (uint32_t number : {10u, 17u, 70u, 305u, 1234u, 9081726u}) {
        const std::string digits = std::to_string(number);
        std::set<std::pair<uint32_t, uint32_t>> joined;
        for (size_t k = 0; k < digits.size(); ++k)
            for (auto [x, y] : labelPixels(uint32_t(digits[k] - '0')))
                joined.insert({x + uint32_t(k) * advance, y});
        EXPECT_EQ(labelPixels(number, 0, 128), joined) << number;
        EXPECT_EQ(cli::labelWidth(number), uint32_t(digits.size() - 1) * advance + cli::labelWidth(0))
            << number;
    }
    // A label running off the image is clipped, not written past it.
    auto clipped = labelPixels(888, 50, 60);
    for (auto [x, y] : clipped)
        EXPECT_LT(x, 60u);
    // The label of 888 is 34 pixels wide and starts at x = 50 on an image 60 wide, so about the
    // first digit fits. Clipping has to keep that part and not drop the whole label.
    EXPECT_FALSE(clipped.empty());
}

// ---- --cell values ----

TEST(CliSheetCellOption, Parsing) {
    // Both sides must be plain decimal digits with a value from 1 to 4096, joined by one x of
    // either case. Leading zeros don't change the base, so 0080 is 80. Signs, spaces, a missing
    // side, a third number and a value too large for 32 bits are all refused.
    const struct {
        const char *text;
        bool ok;
        Size size;
    } cases[] = {
        {"160x120", true, {160, 120}},
        {"1x1", true, {1, 1}},
        {"4096x4096", true, {4096, 4096}},
        {"80X60", true, {80, 60}},
        {"0080x060", true, {80, 60}},
        {"4097x10", false, {}},
        {"10x4097", false, {}},
        {"0x5", false, {}},
        {"5x0", false, {}},
        {"x5", false, {}},
        {"5x", false, {}},
        {"5", false, {}},
        {"5x5x5", false, {}},
        {"-5x5", false, {}},
        {"+5x5", false, {}},
        {" 5x5", false, {}},
        {"5 x5", false, {}},
        {"99999999999x5", false, {}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        auto size = cli::parseCellSize(c.text);
        EXPECT_EQ(size.has_value(), c.ok) << "'" << c.text << "'";
        // The check above doesn't stop the test, so the size is read only when there is one;
        // dereferencing an empty optional would be undefined.
        if (size && c.ok) {
            EXPECT_EQ(*size, c.size) << c.text;
        }
    }
}

// ---- The command ----

using Painter = std::function<Rgb(uint32_t x, uint32_t y)>;

// The painter is called row by row from the top and left to right within a row, which is the order
// the PPM samples are stored in.
Bytes ppmOf(uint32_t w, uint32_t h, const Painter &paint) {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Rgb c = paint(x, y);
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    return clitest::ppm(w, h, rgb);
}

Rgb pixelAt(const cli::Image &image, uint32_t x, uint32_t y) {
    // The position isn't checked against the image, so callers compare the sheet's size with the
    // expected one first, using assertions that end the test.
    const uint8_t *p = image.pixels.data() + (size_t(y) * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

// Pixels of a rectangle that are not the expected colour (the painter gets coordinates inside the rectangle).
size_t mismatches(const cli::Image &image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                  const Painter &want) {
    // Counting the differing pixels gives one number to compare with zero, and also lets a caller
    // expect a given number of differences.
    size_t bad = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            bad += pixelAt(image, x0 + x, y0 + y) != want(x, y);
    return bad;
}
Painter solid(Rgb c) {
    // The colour is captured by value because the painter outlives this call and its parameter.
    return [c](uint32_t, uint32_t) { return c; };
}

// The three channel values differ within each colour, so a sheet written with its channels swapped
// can't pass for the right one.
constexpr Rgb kRed{200, 30, 40}, kGreen{20, 180, 60}, kBlue{30, 50, 210}, kYellow{230, 220, 10},
    kPurple{120, 20, 130};

class CliSheet : public CliTest {
  protected:
    // A three-page file: a solid page smaller than a cell, a wide page split left/right, a tall page split
    // top/bottom, the splits falling on whole sheet pixels once scaled.
    std::string threePages() {
        // At the default cell of 160x120 this page stays 64x48. The second is halved to 160x60,
        // moving its split from x = 160 to 80, and the third is scaled by 0.4 to 40x120, moving
        // its split from y = 150 to 60. No output pixel then mixes two colours, so the tests can
        // compare exactly.
        put("p1.ppm", ppmOf(64, 48, solid(kRed)));
        put("p2.ppm", ppmOf(320, 120, [](uint32_t x, uint32_t) { return x < 160 ? kGreen : kBlue; }));
        put("p3.ppm", ppmOf(100, 300, [](uint32_t, uint32_t y) { return y < 150 ? kYellow : kPurple; }));
        // The inputs are joined in the order given, and the tests rely on that order for pages 1
        // to 3.
        clitest::Run r = runTool({"join", path("book.iff"), path("p1.ppm"), path("p2.ppm"), path("p3.ppm")});
        // This can't be an assertion that ends the test, since those return without a value and
        // this function returns a string.
        EXPECT_EQ(r.code, 0) << r.err;
        return path("book.iff");
    }
    // The label pixels of tile i: where the label colour lies in its label strip.
    static std::vector<bool> labelMask(const cli::Image &sheet, const cli::SheetLayout &layout, uint32_t i) {
        // The mask runs row by row over the full tile width. Masks of two tiles on one sheet
        // therefore have the same length and can be compared directly.
        std::vector<bool> mask;
        for (uint32_t y = 0; y < cli::kLabelHeight; ++y)
            for (uint32_t x = 0; x < layout.tile.width; ++x)
                mask.push_back(pixelAt(sheet, layout.tileX(i) + x, layout.labelY(i) + y) ==
                               cli::kLabelColour);
        return mask;
    }
};

TEST_F(CliSheet, ThreePagesScaledIntoAGrid) {
    std::string book = threePages();
    std::string sheetPath = path("sheet.png");
    clitest::Run r = runTool({"extract", "--sheet", sheetPath, book});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(clitest::pngLayout(testutil::readFile(sheetPath)).colourType, 2); // RGB
    cli::Image sheet = clitest::loadImage(sheetPath);
    ASSERT_EQ(sheet.kind, cli::Image::Kind::Rgb);
    // Two columns and two rows of 160x120 cells (the default), each with its label strip.
    ASSERT_EQ(sheet.width, 8u + 2 * (160 + 8));
    ASSERT_EQ(sheet.height, 8u + 2 * (120 + 22 + 8));
    const cli::SheetLayout layout = cli::sheetLayout(3, {160, 120}, 0);

    const struct {
        Size shown;
        Painter colour;
    } pages[] = {
        {{64, 48}, solid(kRed)},
        {{160, 60}, [](uint32_t x, uint32_t) { return x < 80 ? kGreen : kBlue; }},
        {{40, 120}, [](uint32_t, uint32_t y) { return y < 60 ? kYellow : kPurple; }},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const Size shown = pages[i].shown;
        const uint32_t cx = layout.cellX(i), cy = layout.cellY(i);
        // Page pictures are centred in the cell. The 40x120 page leaves 120 spare columns, so it
        // starts 60 pixels in and at the cell's top row.
        const uint32_t px = cx + (160 - shown.width) / 2, py = cy + (120 - shown.height) / 2;
        EXPECT_EQ(mismatches(sheet, px, py, shown.width, shown.height, pages[i].colour), 0u);
        // Around the picture, the rest of the cell is cell background.
        size_t background = 0;
        for (uint32_t y = 0; y < 120; ++y)
            for (uint32_t x = 0; x < 160; ++x) {
                bool inside =
                    cx + x >= px && cx + x < px + shown.width && cy + y >= py && cy + y < py + shown.height;
                // Only pixels outside the picture can be counted. For the first page the total
                // must be 19200 - 64 x 48 = 16128, so a single stray pixel around the picture
                // fails the comparison.
                background += !inside && pixelAt(sheet, cx + x, cy + y) == cli::kCellBackground;
            }
        EXPECT_EQ(background, size_t(160) * 120 - size_t(shown.width) * shown.height);
        std::vector<bool> mask = labelMask(sheet, layout, i);
        // A mask that is nearly empty would also differ from its neighbours, so a minimum number
        // of lit pixels is asked for before the labels are compared with each other.
        EXPECT_GT(std::count(mask.begin(), mask.end(), true), 20) << "no label";
    }
    // Each page has its own label; the fourth place of the grid stays empty.
    EXPECT_NE(labelMask(sheet, layout, 0), labelMask(sheet, layout, 1));
    EXPECT_NE(labelMask(sheet, layout, 1), labelMask(sheet, layout, 2));
    EXPECT_NE(labelMask(sheet, layout, 0), labelMask(sheet, layout, 2));
    // Index 3 is past the last page but still a place in the 2x2 grid. The whole tile, cell area
    // included, must show the sheet background and not the cell background.
    EXPECT_EQ(mismatches(sheet, layout.tileX(3), layout.tileY(3), layout.tile.width, layout.tile.height,
                         solid(cli::kSheetBackground)),
              0u);
    // Nothing but the labels is drawn in the label colour (no page holds it).
    size_t labelled = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<bool> mask = labelMask(sheet, layout, i);
        labelled += size_t(std::count(mask.begin(), mask.end(), true));
    }
    // The count covers the whole sheet, so the difference from its size is the number of pixels in
    // the label colour. If that equals the number found in the three strips, there are none
    // anywhere else.
    EXPECT_EQ(mismatches(sheet, 0, 0, sheet.width, sheet.height, solid(cli::kLabelColour)),
              size_t(sheet.width) * sheet.height - labelled);
    // Besides the sheet and its inputs the folder must hold nothing, so a temporary file left over
    // from writing would show up here.
    EXPECT_EQ(clitest::folderEntries(dir.path()),
              (std::set<std::string>{"book.iff", "p1.ppm", "p2.ppm", "p3.ppm", "sheet.png"}));
}

TEST_F(CliSheet, CellAndColumnsOptions) {
    std::string book = threePages();
    const struct {
        std::vector<std::string> options;
        Size sheet;
        uint32_t columns;
        Size cell;
        // The expected picture sizes come from fitting each page into the cell. For 32x32 the
        // third page is bound by its height, and 100 x 32/300 = 10.67 gives 11 columns. In a
        // 320x300 cell the second and third pages fit at full size.
        Size shown[3];
    } cases[] = {
        {{"--cell", "32x32", "--columns", "3"},
         {8 + 3 * (32 + 8), 8 + 32 + 22 + 8},
         3,
         {32, 32},
         {{32, 24}, {32, 12}, {11, 32}}},
        {{"--columns", "1"},
         {8 + 160 + 8, 8 + 3 * (120 + 22 + 8)},
         1,
         {160, 120},
         {{64, 48}, {160, 60}, {40, 120}}},
        {{"--cell=320x300"},
         {8 + 2 * (320 + 8), 8 + 2 * (300 + 22 + 8)},
         2,
         {320, 300},
         {{64, 48}, {320, 120}, {100, 300}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0]);
        // One output path serves all the cases, so later runs also replace an existing sheet. The
        // options go before the input file.
        std::vector<std::string> args = {"extract", "--sheet", path("s.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(book);
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        cli::Image sheet = clitest::loadImage(path("s.png"));
        ASSERT_EQ(sheet.width, c.sheet.width);
        ASSERT_EQ(sheet.height, c.sheet.height);
        // The number of columns is passed in, even in the last case where the tool was left to
        // choose. That case thereby checks that three pages get 2 columns by default.
        const cli::SheetLayout layout = cli::sheetLayout(3, c.cell, c.columns);
        for (uint32_t i = 0; i < 3; ++i) {
            const Size shown = c.shown[i];
            const uint32_t px = layout.cellX(i) + (c.cell.width - shown.width) / 2;
            const uint32_t py = layout.cellY(i) + (c.cell.height - shown.height) / 2;
            // Page 1 is solid; the split pages' far corners hold their two colours.
            Rgb first = i == 0 ? kRed : i == 1 ? kGreen : kYellow;
            Rgb last = i == 0 ? kRed : i == 1 ? kBlue : kPurple;
            EXPECT_EQ(pixelAt(sheet, px, py), first) << i;
            EXPECT_EQ(pixelAt(sheet, px + shown.width - 1, py + shown.height - 1), last) << i;
            // A picture that reaches the cell's left edge has no cell background beside it; the
            // pixel there belongs to the tile or the gap. The same holds for the top edge below.
            if (px > layout.cellX(i)) {
                EXPECT_EQ(pixelAt(sheet, px - 1, py), cli::kCellBackground) << i;
            }
            if (py > layout.cellY(i)) {
                EXPECT_EQ(pixelAt(sheet, px, py - 1), cli::kCellBackground) << i;
            }
        }
    }
}

// Pages of every kind the tool decodes, built by hand: a palette page, a 24-plane page, a 32-plane page
// whose alpha is dropped, and a single picture; also a file with bytes after its outer chunk.
TEST_F(CliSheet, EveryKindOfPageAndTheForgivingRead) {
    // Four palette entries of three bytes, matching two planes. Every pixel of the page has the
    // value 1, so the page shows the second entry, 250, 100, 5.
    Bytes palette = testutil::chunk("CMAP", Bytes({0, 0, 0, char(250), char(100), 5, 0, 0, 0, 0, 0, 0}));
    Bytes palettePage = clitest::rawPicture(
        6, 4, 2, [](uint32_t, uint32_t) { return 1u; }, palette);
    // Red is in the lowest byte of the pixel value, so 0x3060C0 has to come out as C0, 60, 30. In
    // the 32-plane page below the top byte, 0x40, is alpha and must not affect the colour.
    Bytes rgbPage = clitest::rawPicture(5, 5, 24, [](uint32_t, uint32_t) { return 0x3060C0u; });
    Bytes rgbaPage = clitest::rawPicture(7, 3, 32, [](uint32_t, uint32_t) { return 0x40102030u; });
    const struct {
        const char *name;
        Bytes file;
        std::vector<Rgb> colours;
        bool warning;
    } cases[] = {
        {"single.iff", palettePage, {{250, 100, 5}}, false},
        {"kinds.iff",
         testutil::cat(palettePage + rgbPage + rgbaPage),
         {{250, 100, 5}, {0xC0, 0x60, 0x30}, {0x30, 0x20, 0x10}},
         false},
        {"trailing.iff",
         testutil::cat(rgbPage + palettePage) + Bytes(6, '\0'),
         {{0xC0, 0x60, 0x30}, {250, 100, 5}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = put(c.name, c.file);
        std::string sheetPath = path(std::string(c.name) + ".png");
        clitest::Run r = runTool({"extract", "--sheet", sheetPath, "--cell", "16x16", file});
        ASSERT_EQ(r.code, 0) << r.err;
        // The comparison works both ways: a missing warning on the file with trailing bytes and an
        // unexpected one on a clean file both fail. The run has to succeed in either case.
        EXPECT_EQ(r.err.find("warning: outer size does not match the file") != std::string::npos, c.warning)
            << r.err;
        cli::Image sheet = clitest::loadImage(sheetPath);
        const uint32_t pages = uint32_t(c.colours.size());
        const cli::SheetLayout layout = cli::sheetLayout(pages, {16, 16}, 0);
        ASSERT_EQ(sheet.width, layout.sheet.width);
        ASSERT_EQ(sheet.height, layout.sheet.height);
        // None of the pages is larger than the 16x16 cell, so they are shown at their own size,
        // and the pixel at 8, 8 lies inside each of them. The smallest height is 3, which puts
        // that page on rows 6 to 8 of the cell.
        for (uint32_t i = 0; i < pages; ++i)
            EXPECT_EQ(pixelAt(sheet, layout.cellX(i) + 8, layout.cellY(i) + 8), c.colours[i]) << i;
    }
}

TEST_F(CliSheet, AFailingPageWritesNoSheet) {
    Bytes good = testutil::simplePicture(8, 4, 2);
    // BODY holds one row of the two the header promises.
    Bytes shortBody = testutil::form(testutil::bmhd(16, 2, 1) + testutil::cmapRamp(2) +
                                     testutil::chunk("BODY", Bytes(2, '\x55')));
    // The bad page stands second, last or alone, so the failure is met with good pages already
    // decoded as well as on the very first page. The last input isn't an IFF file at all.
    const struct {
        const char *name;
        Bytes file;
        const char *error;
    } cases[] = {
        {"deep page 2", testutil::cat(good + testutil::simplePicture(4, 2, 12) + good),
         "a picture of 12 planes without a palette cannot be rendered"},
        {"short last page", testutil::cat(good + good + shortBody), "decoding stopped after row 1 of 2"},
        {"short single picture", shortBody, "decoding stopped after row 1 of 2"},
        {"not a picture", Bytes("this is not an IFF file"), "StatusBadFormat (-9)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case makes an exact comparison of its contents possible.
        testutil::TempDir folder;
        std::string file = folder.file("in.iff");
        testutil::writeFile(file, c.file);
        clitest::Run r = runTool({"extract", "--sheet", folder.file("sheet.png"), file});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(clitest::folderEntries(folder.path()), std::set<std::string>{"in.iff"});
        // A sheet already there is left as it was.
        testutil::writeFile(folder.file("sheet.png"), "old sheet");
        // The second run repeats the failure with a file already at the output path. Its contents
        // must survive, so the tool may not open or truncate the target before all the pages have
        // been decoded.
        EXPECT_EQ(runTool({"extract", "--sheet", folder.file("sheet.png"), file}).code, 1);
        EXPECT_EQ(testutil::readFile(folder.file("sheet.png")), "old sheet");
        EXPECT_EQ(clitest::folderEntries(folder.path()), (std::set<std::string>{"in.iff", "sheet.png"}));
    }
}

TEST_F(CliSheet, UsageErrors) {
    // The input is a valid file, so a refusal can come only from the arguments.
    std::string book = put("book.iff", testutil::cat(testutil::simplePicture(8, 4, 2)));
    const std::string sheet = path("s.png");
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--sheet", sheet, book, path("out")}, "with --sheet, give CATFILE only"},
        {{"--sheet", sheet}, "CATFILE is needed"},
        {{"--sheet", path("s.jpg"), book}, "a contact sheet is written as a .png file"},
        {{"--sheet", path("s.ppm"), book}, "a contact sheet is written as a .png file"},
        {{"--sheet", sheet, "--format", "png", book}, "--format and --sheet cannot be used together"},
        {{"--sheet", sheet, "--cell", "160", book}, "--cell takes WxH, each 1 to 4096, not '160'"},
        {{"--sheet", sheet, "--cell", "0x10", book}, "--cell takes WxH"},
        {{"--sheet", sheet, "--cell", "5000x10", book}, "--cell takes WxH"},
        {{"--sheet", sheet, "--columns", "0", book}, "--columns takes a whole number of 1 or more, not '0'"},
        {{"--sheet", sheet, "--columns", "two", book}, "--columns takes"},
        {{"--cell", "10x10", book, path("out")}, "--cell and --columns go with --sheet"},
        {{"--columns", "2", book, path("out")}, "--cell and --columns go with --sheet"},
        {{"--sheet"}, "needs a value"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"extract"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        clitest::Run r = runTool(args);
        // Misuse of the command exits with 2, while an input that can't be processed exits with 1.
        EXPECT_EQ(r.code, 2) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(see 'ilbm extract --help')"), std::string::npos) << r.err;
        // Neither the sheet nor the folder named "out" may exist afterwards, so the arguments have
        // to be checked before anything is created.
        EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"book.iff"}) << c.error;
    }
}

} // namespace
