// SPDX-License-Identifier: MIT
// The colour quantiser: exact palettes for few colours, the same palette on every run and thread, the
// nearest search against its plain twin, Floyd-Steinberg dithering, extra half-brite and HAM base palettes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ilbm/host.h"
#include "quantise.h"

namespace {

using colours::Colour;
using colours::Palette;
using Pixels = std::vector<uint8_t>;

Pixels randomPixels(size_t pixels, uint32_t seed) {
    std::mt19937 rng(seed);
    Pixels out(3 * pixels);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// A smooth picture with fine grain: red across, green down, blue along the diagonal, plus or minus 8.
Pixels grainyGradient(uint32_t width, uint32_t height) {
    std::mt19937 rng(7);
    Pixels out;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const int base[3] = {int(x * 255 / (width - 1)), int(y * 255 / (height - 1)),
                                 int((x + y) * 255 / (width + height - 2))};
            for (int v : base)
                out.push_back(uint8_t(std::clamp(v + int(rng() % 17) - 8, 0, 255)));
        }
    return out;
}

double squaredError(const Pixels &rgb, const Palette &palette, const std::vector<uint8_t> &indices) {
    double sum = 0;
    for (size_t i = 0; i < indices.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            const double d = double(rgb[3 * i + size_t(k)]) - palette[indices[i]][size_t(k)];
            sum += d * d;
        }
    return sum;
}

std::vector<uint8_t> mapped(const Pixels &rgb, const Palette &palette) {
    std::vector<uint8_t> indices(rgb.size() / 3);
    colours::mapToPalette(rgb.data(), indices.size(), palette, indices.data());
    return indices;
}

// A picture of n distinct colours (spread over the cube, each repeated), asked for a palette of colours.
struct FewCase {
    unsigned distinct, colours;
};
class ExactPalette : public testing::TestWithParam<FewCase> {};

TEST_P(ExactPalette, EveryDistinctColourKept) {
    const FewCase c = GetParam();
    std::mt19937 rng(c.distinct);
    std::set<std::array<uint8_t, 3>> wanted;
    while (wanted.size() < c.distinct)
        wanted.insert({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    const std::vector<Colour> colours(wanted.begin(), wanted.end());
    Pixels rgb;
    for (unsigned i = 0; i < 5000; ++i) {
        const Colour &k = colours[rng() % colours.size()];
        rgb.insert(rgb.end(), k.begin(), k.end());
    }
    for (const Colour &k : colours) // every colour at least once
        rgb.insert(rgb.end(), k.begin(), k.end());
    const Palette palette = colours::choosePalette(rgb.data(), rgb.size() / 3, c.colours);
    EXPECT_EQ(palette, colours); // sorted, each once
    EXPECT_EQ(squaredError(rgb, palette, mapped(rgb, palette)), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Quantise, ExactPalette,
                         testing::Values(FewCase{1, 2}, FewCase{2, 2}, FewCase{5, 16}, FewCase{16, 16},
                                         FewCase{200, 256}, FewCase{256, 256}));

TEST(Quantise, ClustersFoundWhenThereAreMoreColoursThanEntries) {
    // 32 well-separated colours with noise of plus or minus 3: each pixel ends within the noise of its own.
    std::mt19937 rng(3);
    Pixels rgb;
    std::vector<Colour> centres;
    for (int i = 0; i < 32; ++i)
        centres.push_back(
            {uint8_t(20 + 70 * (i & 3)), uint8_t(20 + 30 * (i >> 2 & 7)), uint8_t(i & 1 ? 40 : 200)});
    for (int n = 0; n < 20000; ++n) {
        const Colour &c = centres[rng() % 32];
        for (uint8_t v : c)
            rgb.push_back(uint8_t(v + int(rng() % 7) - 3));
    }
    const Palette palette = colours::choosePalette(rgb.data(), rgb.size() / 3, 32);
    ASSERT_EQ(palette.size(), 32u);
    const auto indices = mapped(rgb, palette);
    for (size_t i = 0; i < indices.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_LE(std::abs(int(rgb[3 * i + size_t(k)]) - palette[indices[i]][size_t(k)]), 4) << i;
}

TEST(Quantise, SamePaletteOnEveryRunAndThread) {
    const Pixels rgb = grainyGradient(200, 150);
    const size_t pixels = rgb.size() / 3;
    for (unsigned colours : {16u, 256u}) {
        const Palette first = colours::choosePalette(rgb.data(), pixels, colours);
        EXPECT_EQ(first.size(), colours);
        // Fed in rows of any length, the histogram is the same.
        colours::ColourHistogram rows;
        for (size_t at = 0; at < pixels; at += 137)
            rows.add(rgb.data() + 3 * at, std::min<size_t>(137, pixels - at));
        EXPECT_EQ(colours::choosePalette(rows, colours), first);
        std::vector<Palette> results(4);
        std::vector<std::thread> threads;
        for (auto &r : results)
            threads.emplace_back([&] { r = colours::choosePalette(rgb.data(), pixels, colours); });
        for (auto &t : threads)
            t.join();
        for (const Palette &r : results)
            EXPECT_EQ(r, first);
    }
}

// A picture of more cells than the palette search takes (noise) is searched on a grid of half the steps:
// its palettes still fit it as well as a uniform palette of that size fits uniform noise (for 16 and 64
// colours about 18.6 and 21.6 dB; a misplaced coarse cell costs several dB).
TEST(Quantise, PalettesOfPicturesOfManyCells) {
    const Pixels rgb = randomPixels(300 * 300, 21);
    const size_t pixels = rgb.size() / 3;
    for (const auto &[colours, floor] : {std::pair{16u, 18.0}, std::pair{64u, 21.0}}) {
        const Palette palette = colours::choosePalette(rgb.data(), pixels, colours);
        ASSERT_EQ(palette.size(), colours);
        EXPECT_EQ(std::set<Colour>(palette.begin(), palette.end()).size(), colours);
        const auto indices = mapped(rgb, palette);
        double error = 0;
        for (size_t i = 0; i < pixels; ++i)
            for (size_t k = 0; k < 3; ++k) {
                const double d = double(rgb[3 * i + k]) - palette[indices[i]][k];
                error += d * d;
            }
        EXPECT_GT(10 * std::log10(255.0 * 255.0 / (error / double(3 * pixels))), floor) << colours;
    }
}

// The k-means passes that skip colours whose bounds show they keep their entry give the palette of
// searching every colour on every pass: smooth, grainy, noisy and few-coloured pictures, with and without
// the HAM weights, at sizes from 2 to 256 entries.
TEST(Quantise, BoundedPassesGiveThePaletteOfFullSearches) {
    Pixels blocks;
    for (uint32_t y = 0; y < 90; ++y)
        for (uint32_t x = 0; x < 120; ++x)
            blocks.insert(blocks.end(),
                          {uint8_t(x / 8 * 17), uint8_t(y / 9 * 25), uint8_t((x / 8 + y / 9) * 9)});
    const std::pair<Pixels, uint32_t> pictures[] = {
        {grainyGradient(160, 120), 160}, {randomPixels(150 * 100, 3), 150}, {blocks, 120}};
    for (const auto &[rgb, width] : pictures)
        for (const bool ham : {false, true}) {
            const colours::ColourHistogram h =
                colours::histogramOfRows(rgb.data(), rgb.size() / 3, width, ham, 1);
            for (unsigned colours : {2u, 16u, 64u, 256u})
                EXPECT_EQ(colours::choosePalette(h, colours), colours::choosePalettePlain(h, colours))
                    << width << (ham ? " weighted" : "") << ", " << colours << " colours";
        }
}

// Histograms counted in parts side by side and merged are those of one add over every pixel: the same
// cells in the same order, the same distinct colours (among them a picture whose parts each have few
// colours but which has more than 256 in all), weighted by the HAM rule or not.
TEST(Quantise, HistogramOfPartsIsTheHistogramOfTheWhole) {
    struct Picture {
        const char *name;
        Pixels rgb;
        uint32_t width;
    };
    Pixels banded;
    for (uint32_t y = 0; y < 60; ++y)
        for (uint32_t x = 0; x < 50; ++x)
            banded.insert(banded.end(), {uint8_t(x + 50 * (y / 10)), uint8_t(y / 10), 7});
    // Noise over 32768 grid places, each met about five times: past the cells where the table changes
    // form, and with places met again after it.
    Pixels repeated = randomPixels(400 * 400, 6);
    for (uint8_t &v : repeated)
        v &= 0x7F;
    const Picture pictures[] = {{"gradient", grainyGradient(97, 61), 97},
                                {"noise", randomPixels(300 * 200, 5), 300},
                                {"repeated noise", repeated, 400},
                                {"banded", banded, 50},
                                {"one row", randomPixels(40, 9), 40}};
    auto same = [](const colours::ColourHistogram &a, const colours::ColourHistogram &b) {
        if (a.distinct() != b.distinct() || a.cells().size() != b.cells().size())
            return false;
        for (size_t i = 0; i < a.cells().size(); ++i) {
            const auto &x = a.cells()[i], &y = b.cells()[i];
            if (x.count != y.count || x.grid != y.grid || !std::equal(x.sum, x.sum + 3, y.sum))
                return false;
        }
        return true;
    };
    for (const Picture &p : pictures) {
        const size_t pixels = p.rgb.size() / 3;
        // The HAM weight: what the best single modify from the left neighbour leaves, plus 1; a row's first
        // pixel, which only a base colour shows, its whole distance from black plus 1.
        std::vector<uint32_t> weights(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            int total = 0, most = 0;
            for (size_t k = 0; k < 3; ++k) {
                const int d = p.rgb[3 * i + k] - (i % p.width ? p.rgb[3 * i + k - 3] : 0);
                total += d * d;
                most = std::max(most, d * d);
            }
            weights[i] = uint32_t(i % p.width ? total - most : total) + 1;
        }
        colours::ColourHistogram plain, weighted;
        plain.add(p.rgb.data(), pixels);
        weighted.add(p.rgb.data(), pixels, weights.data());
        // The cells themselves: one a place of the 6-bit grid, in the order the places first appear, with
        // the pixels' counts and sums (a plain map as the reference).
        std::map<uint32_t, colours::ColourHistogram::Cell> byPlace;
        std::vector<uint32_t> order;
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t *c = p.rgb.data() + 3 * i;
            const uint32_t place = uint32_t(c[0] >> 2) << 12 | uint32_t(c[1] >> 2) << 6 | uint32_t(c[2] >> 2);
            auto [at, added] =
                byPlace.try_emplace(place, colours::ColourHistogram::Cell{0, {0, 0, 0}, place});
            if (added)
                order.push_back(place);
            at->second.count += weights[i];
            for (size_t k = 0; k < 3; ++k)
                at->second.sum[k] += uint64_t(weights[i]) * c[k];
        }
        ASSERT_EQ(weighted.cells().size(), order.size()) << p.name;
        for (size_t i = 0; i < order.size(); ++i) {
            const auto &got = weighted.cells()[i], &want = byPlace[order[i]];
            ASSERT_TRUE(got.grid == want.grid && got.count == want.count &&
                        std::equal(got.sum, got.sum + 3, want.sum))
                << p.name << ", cell " << i;
        }
        EXPECT_EQ(p.name == std::string("one row"), !plain.distinct().empty()) << p.name;
        for (unsigned parts : {1u, 2u, 3u, 7u, 0u}) {
            EXPECT_TRUE(same(colours::histogramOfRows(p.rgb.data(), pixels, p.width, false, parts), plain))
                << p.name << ", " << parts << " parts";
            EXPECT_TRUE(same(colours::histogramOfRows(p.rgb.data(), pixels, p.width, true, parts), weighted))
                << p.name << ", " << parts << " parts, weighted";
        }
    }
}

// The nearest search and its plain twin on random pixels: palettes of every size, with repeated entries
// (ties go to the lowest index) and entries of equal component sum.
TEST(Quantise, NearestSearchEqualsPlainSearch) {
    std::mt19937 rng(11);
    for (size_t size : {1u, 2u, 3u, 16u, 64u, 100u, 256u}) {
        Palette palette;
        for (size_t i = 0; i < size; ++i)
            palette.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
        if (size > 3) {
            palette[size - 1] = palette[0];                                                 // a repeat
            palette[size - 2] = {palette[1][1], palette[1][2], palette[1][0]};              // the same sum
            palette[size / 2] = {uint8_t(palette[1][0] ^ 1), palette[1][1], palette[1][2]}; // a neighbour
        }
        Pixels rgb = randomPixels(20000, uint32_t(size));
        // The palette's own colours and their neighbours, where ties lie.
        for (const Colour &c : palette)
            for (int d : {0, 1, -1})
                rgb.insert(rgb.end(), {uint8_t(c[0] + d), c[1], uint8_t(c[2] - d)});
        const size_t pixels = rgb.size() / 3;
        std::vector<uint8_t> fast(pixels), plain(pixels);
        colours::mapToPalette(rgb.data(), pixels, palette, fast.data());
        colours::mapToPalettePlain(rgb.data(), pixels, palette, plain.data());
        ASSERT_EQ(fast, plain) << size;
        colours::NearestColour nearest(palette);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t *c = rgb.data() + 3 * i;
            ASSERT_EQ(nearest.plain(c), plain[i]);
            // The nearest two: the same entry, its distance, and the least distance of any other entry.
            std::vector<int> distances;
            for (const Colour &e : palette)
                distances.push_back((c[0] - e[0]) * (c[0] - e[0]) + (c[1] - e[1]) * (c[1] - e[1]) +
                                    (c[2] - e[2]) * (c[2] - e[2]));
            int d = -1, other = -1;
            ASSERT_EQ(nearest.nearestTwo(c, d, other), plain[i]);
            ASSERT_EQ(d, distances[plain[i]]);
            distances[plain[i]] = std::numeric_limits<int>::max();
            ASSERT_EQ(other, *std::min_element(distances.begin(), distances.end()))
                << size << ", pixel " << i;
        }
    }
}

class Dither : public testing::TestWithParam<bool> {};

// A black-to-white gradient dithered to black and white: only those two entries, and every 16 x 16 block's
// mean within a few levels of the gradient's (nearest mapping would make each block all black or all white).
TEST_P(Dither, KeepsTheMeanOfEveryBlock) {
    constexpr uint32_t width = 256, height = 64;
    Pixels rgb;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {uint8_t(x), uint8_t(x), uint8_t(x)});
    const Palette palette{{0, 0, 0}, {255, 255, 255}, {255, 0, 0}};
    std::vector<uint8_t> indices(width * height, 0xEE);
    colours::ditherToPalette(rgb.data(), width, height, palette, GetParam(), indices.data());
    for (uint8_t i : indices)
        ASSERT_LT(i, 2); // grey pixels never take the red entry
    for (uint32_t by = 0; by < height; by += 16)
        for (uint32_t bx = 0; bx < width; bx += 16) {
            double want = 0, got = 0;
            for (uint32_t y = by; y < by + 16; ++y)
                for (uint32_t x = bx; x < bx + 16; ++x) {
                    want += rgb[3 * (y * width + x)];
                    got += palette[indices[y * width + x]][0];
                }
            EXPECT_NEAR(got / 256, want / 256, 6) << bx << "," << by;
        }
}

// Colours: the whole picture's mean colour stays within a level of the source's with a 16-colour palette.
TEST_P(Dither, KeepsTheMeanColour) {
    constexpr uint32_t width = 160, height = 100;
    const Pixels rgb = grainyGradient(width, height);
    const Palette palette = colours::choosePalette(rgb.data(), width * height, 16);
    std::vector<uint8_t> indices(width * height);
    colours::ditherToPalette(rgb.data(), width, height, palette, GetParam(), indices.data());
    for (int k = 0; k < 3; ++k) {
        double want = 0, got = 0;
        for (size_t i = 0; i < indices.size(); ++i) {
            ASSERT_LT(indices[i], palette.size());
            want += rgb[3 * i + size_t(k)];
            got += palette[indices[i]][size_t(k)];
        }
        EXPECT_NEAR(got / double(indices.size()), want / double(indices.size()), 1.0) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Quantise, Dither, testing::Bool(),
                         [](const auto &info) { return info.param ? "Serpentine" : "LeftToRight"; });

TEST(Quantise, HalfBriteEntriesAreTheBaseHalved) {
    Palette base;
    for (int i = 0; i < 32; ++i)
        base.push_back({uint8_t(8 * i + 7), uint8_t(255 - 8 * i), uint8_t(i * 37)});
    const Palette full = colours::halfBriteColours(base);
    ASSERT_EQ(full.size(), 64u);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(full[i], base[i]);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(full[32 + i][k], base[i][k] >> 1);
    }
}

// 32 colours and their halves: 64 colours that extra half-brite shows exactly, and 32 plain entries cannot.
TEST(Quantise, HalfBritePaletteFitsColoursAndTheirHalves) {
    std::mt19937 rng(5);
    Pixels rgb;
    std::vector<Colour> bright;
    for (int i = 0; i < 32; ++i)
        bright.push_back({uint8_t(64 + 6 * i), uint8_t(255 - 5 * i), uint8_t(rng() % 128 + 128)});
    for (int n = 0; n < 30000; ++n) {
        const Colour &c = bright[rng() % 32];
        const int shift = int(rng() & 1);
        rgb.insert(rgb.end(), {uint8_t(c[0] >> shift), uint8_t(c[1] >> shift), uint8_t(c[2] >> shift)});
    }
    const size_t pixels = rgb.size() / 3;
    const Palette base = colours::chooseEhbPalette(rgb.data(), pixels);
    ASSERT_EQ(base.size(), 32u);
    const Palette full = colours::halfBriteColours(base);
    const double ehb = squaredError(rgb, full, mapped(rgb, full));
    const Palette plain = colours::choosePalette(rgb.data(), pixels, 32);
    const double plainError = squaredError(rgb, plain, mapped(rgb, plain));
    EXPECT_LT(ehb * 20, plainError);
    EXPECT_LE(ehb / double(pixels), 1.0); // under a level of mean squared error a pixel
}

TEST(Quantise, HamBaseComponentsHaveConsistentLowBits) {
    const Pixels rgb = grainyGradient(160, 100);
    for (unsigned planes : {6u, 8u}) {
        const Palette base = colours::chooseHamPalette(rgb.data(), rgb.size() / 3, planes, 160);
        ASSERT_EQ(base.size(), planes == 8 ? 64u : 16u);
        const int lowBits = planes == 8 ? 2 : 4, valueBits = 8 - lowBits;
        for (const Colour &c : base)
            for (uint8_t v : c) {
                const int low = v & ((1 << lowBits) - 1), high = v >> lowBits;
                EXPECT_TRUE(low == 0 || low == high >> (valueBits - lowBits)) << planes << ": " << int(v);
            }
    }
}

TEST(Quantise, HamBaseOfAFewColouredPictureIsItsColours) {
    // Low bits that no snapping would keep: the colours come back as they are, the rest black.
    const Palette colours{{0x13, 0x57, 0x9B}, {0xFE, 0x01, 0x7F}, {0x42, 0x42, 0x43}};
    Pixels rgb;
    for (int i = 0; i < 300; ++i)
        rgb.insert(rgb.end(), colours[size_t(i) % 3].begin(), colours[size_t(i) % 3].end());
    for (unsigned planes : {6u, 8u}) {
        Palette want = colours;
        std::sort(want.begin(), want.end());
        want.resize(planes == 8 ? 64 : 16, Colour{0, 0, 0});
        EXPECT_EQ(colours::chooseHamPalette(rgb.data(), rgb.size() / 3, planes, 30), want) << planes;
    }
}

// The kernel's C interface to the quantiser: the same palettes and indices, packed red, green, blue, and
// the requests it refuses.
TEST(Quantise, KernelColourServices) {
    const Pixels rgb = grainyGradient(64, 48);
    const size_t pixels = rgb.size() / 3;
    auto packed = [](const Palette &p) {
        std::vector<uint8_t> out;
        for (const Colour &c : p)
            out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    std::vector<uint8_t> palette(3 * 256);
    uint32_t count = 0;
    ASSERT_EQ(ilbmChoosePalette(rgb.data(), pixels, 16, palette.data(), &count), StatusOk);
    ASSERT_EQ(count, 16u);
    EXPECT_EQ(std::vector<uint8_t>(palette.begin(), palette.begin() + 48),
              packed(colours::choosePalette(rgb.data(), pixels, 16)));
    ASSERT_EQ(ilbmChooseEhbPalette(rgb.data(), pixels, palette.data()), StatusOk);
    EXPECT_EQ(std::vector<uint8_t>(palette.begin(), palette.begin() + 192),
              packed(colours::halfBriteColours(colours::chooseEhbPalette(rgb.data(), pixels))));
    for (const uint32_t planes : {6u, 8u}) {
        ASSERT_EQ(ilbmChooseHamPalette(rgb.data(), pixels, 64, planes, palette.data()), StatusOk);
        EXPECT_EQ(std::vector<uint8_t>(palette.begin(), palette.begin() + (planes == 8 ? 192 : 48)),
                  packed(colours::chooseHamPalette(rgb.data(), pixels, planes, 64)));
    }
    const Palette entries = colours::choosePalette(rgb.data(), pixels, 8);
    const std::vector<uint8_t> bytes = packed(entries);
    std::vector<uint8_t> indices(pixels), expected(pixels);
    for (const int32_t dither : {0, 1}) {
        ASSERT_EQ(ilbmMapToPalette(rgb.data(), pixels, 64, bytes.data(), 8, dither, indices.data()),
                  StatusOk);
        if (dither)
            colours::ditherToPalette(rgb.data(), 64, 48, entries, false, expected.data());
        else
            colours::mapToPalette(rgb.data(), pixels, entries, expected.data());
        EXPECT_EQ(indices, expected) << "dither " << dither;
    }
    EXPECT_EQ(ilbmChoosePalette(rgb.data(), pixels, 0, palette.data(), &count), StatusBadFormat);
    EXPECT_EQ(ilbmChoosePalette(rgb.data(), pixels, 257, palette.data(), &count), StatusBadFormat);
    EXPECT_EQ(ilbmChoosePalette(nullptr, pixels, 16, palette.data(), &count), StatusBadFormat);
    EXPECT_EQ(ilbmChooseEhbPalette(rgb.data(), pixels, nullptr), StatusBadFormat);
    EXPECT_EQ(ilbmChooseHamPalette(rgb.data(), pixels, 64, 7, palette.data()), StatusBadFormat);
    EXPECT_EQ(ilbmChooseHamPalette(rgb.data(), pixels, 0, 6, palette.data()), StatusBadFormat);
    EXPECT_EQ(ilbmMapToPalette(rgb.data(), pixels, 64, bytes.data(), 0, 0, indices.data()), StatusBadFormat);
    EXPECT_EQ(ilbmMapToPalette(rgb.data(), pixels, 0, bytes.data(), 8, 1, indices.data()), StatusBadFormat);
}

} // namespace
