// SPDX-License-Identifier: MIT
// The HAM row encoder: its model of the decoder against the module's decoder, the beam search's one-state
// twin against the greedy encoder, the fast beam against the plain one, exact rows, and the quality on a
// fixed gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ham_encode.h"
#include "ilbm_internal.h"
#include "quantise.h"

namespace {

using ByteVector = std::vector<uint8_t>;

ByteVector randomBytes(size_t n, std::mt19937 &rng) {
    ByteVector out(n);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// The module's decoder on codes of a byte each: packed planes bits a pixel, the base as blue, green, red, 0.
ByteVector moduleDecode(const ByteVector &codes, const ByteVector &base, uint32_t planes) {
    const uint32_t width = uint32_t(codes.size());
    ByteVector packed((size_t(width) * planes + 7) / 8, 0);
    size_t bit = 0;
    for (uint8_t code : codes)
        for (uint32_t b = planes; b-- > 0; ++bit)
            if (code >> b & 1)
                packed[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    ByteVector palette;
    for (size_t i = 0; i + 2 < base.size(); i += 3)
        palette.insert(palette.end(), {base[i + 2], base[i + 1], base[i], 0});
    ByteVector rgb(3 * size_t(width));
    std::vector<uint8_t *> pixels(width);
    for (uint32_t x = 0; x < width; ++x)
        pixels[x] = rgb.data() + 3 * size_t(x);
    ilbm::hamRowPlain(packed.data(), width, planes, palette.data(), uint32_t(palette.size() / 4),
                      pixels.data(), nullptr);
    return rgb;
}

ByteVector modelDecode(const ByteVector &codes, const ByteVector &base, uint32_t planes) {
    ByteVector rgb(3 * codes.size());
    family::hamModelRow(codes.data(), uint32_t(codes.size()), base.data(), planes, rgb.data());
    return rgb;
}

double squaredError(const ByteVector &a, const ByteVector &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum;
}

class HamEncode : public testing::TestWithParam<uint32_t> {};

// Random codes of every control, and the codes both encoders choose for random rows: the encoder's model
// gives the module's pixels.
TEST_P(HamEncode, ModelEqualsTheModulesDecoder) {
    const uint32_t planes = GetParam();
    std::mt19937 rng(planes);
    for (uint32_t width : {1u, 7u, 64u, 333u, 1000u}) {
        const ByteVector base = randomBytes(3 * (1u << (planes - 2)), rng);
        ByteVector codes = randomBytes(width, rng);
        for (auto &c : codes)
            c &= uint8_t((1u << planes) - 1);
        ASSERT_EQ(modelDecode(codes, base, planes), moduleDecode(codes, base, planes)) << width;
        const ByteVector rgb = randomBytes(3 * size_t(width), rng);
        family::hamEncodeRow(rgb.data(), width, base.data(), planes, codes.data());
        ASSERT_EQ(modelDecode(codes, base, planes), moduleDecode(codes, base, planes)) << width;
        family::hamEncodeRowGreedy(rgb.data(), width, base.data(), planes, codes.data());
        ASSERT_EQ(modelDecode(codes, base, planes), moduleDecode(codes, base, planes)) << width;
    }
}

// The beam search kept to one state is the greedy encoder, code for code, on random and smooth rows of widths
// around the search's stretch of 256 pixels and up to the largest.
TEST_P(HamEncode, OneStateBeamIsTheGreedyEncoder) {
    const uint32_t planes = GetParam();
    std::mt19937 rng(planes + 100);
    for (uint32_t width : {0u, 1u, 2u, 255u, 256u, 257u, 700u, 65535u}) {
        const ByteVector base = randomBytes(3 * (1u << (planes - 2)), rng);
        ByteVector rgb = randomBytes(3 * size_t(width), rng);
        if (width % 2)
            for (size_t i = 0; i < rgb.size(); ++i)
                rgb[i] = uint8_t(i / 7 + (rng() & 3));
        ByteVector greedy(width + 1, 0xEE), beam(width + 1, 0xEE);
        family::hamEncodeRowGreedy(rgb.data(), width, base.data(), planes, greedy.data());
        family::hamEncodeRowBeam(rgb.data(), width, base.data(), planes, beam.data(), 1);
        ASSERT_EQ(beam, greedy) << width;
        EXPECT_EQ(beam[width], 0xEE); // nothing written past the row
    }
}

// A row made of base colours and single modifies of them comes back exactly. Its first pixel is a base
// colour, as every row the encoder writes starts with one.
TEST_P(HamEncode, ReachableRowsComeBackExactly) {
    const uint32_t planes = GetParam();
    std::mt19937 rng(planes + 200);
    const ByteVector base = randomBytes(3 * (1u << (planes - 2)), rng);
    ByteVector codes = randomBytes(2000, rng);
    for (auto &c : codes)
        c &= uint8_t((1u << planes) - 1);
    codes[0] &= uint8_t((1u << (planes - 2)) - 1);
    const ByteVector rgb = moduleDecode(codes, base, planes);
    ByteVector encoded(codes.size());
    family::hamEncodeRow(rgb.data(), uint32_t(codes.size()), base.data(), planes, encoded.data());
    EXPECT_EQ(moduleDecode(encoded, base, planes), rgb);
    EXPECT_EQ(encoded[0] >> (planes - 2), 0) << "the row starts with a base colour";
}

// On a fixed grainy gradient with its chosen base palette: the PSNR of every row encoded and decoded stays
// above the figure measured when the encoder was written (less 0.2 dB), and the beam beats the greedy one.
TEST_P(HamEncode, QualityOnAGradient) {
    const uint32_t planes = GetParam();
    constexpr uint32_t width = 320, height = 200;
    std::mt19937 rng(9);
    ByteVector rgb;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int v :
                 {int(x * 255 / (width - 1)), int(y * 255 / (height - 1)), int((x + 2 * y) * 255 / 719)})
                rgb.push_back(uint8_t(std::clamp(v + int(rng() % 9) - 4, 0, 255)));
    const colours::Palette palette = colours::chooseHamPalette(rgb.data(), width * height, planes, width);
    ByteVector base;
    for (const auto &c : palette)
        base.insert(base.end(), c.begin(), c.end());
    double beamError = 0, greedyError = 0;
    ByteVector codes(width);
    for (uint32_t y = 0; y < height; ++y) {
        const ByteVector row(rgb.begin() + 3 * y * width, rgb.begin() + 3 * (y + 1) * width);
        family::hamEncodeRow(row.data(), width, base.data(), planes, codes.data());
        beamError += squaredError(moduleDecode(codes, base, planes), row);
        family::hamEncodeRowGreedy(row.data(), width, base.data(), planes, codes.data());
        greedyError += squaredError(moduleDecode(codes, base, planes), row);
    }
    const auto psnr = [&](double e) { return 10 * std::log10(255.0 * 255.0 * 3 * width * height / e); };
    // Measured: HAM6 34.63 dB (greedy 34.40), HAM8 42.29 dB (greedy 41.06).
    EXPECT_GT(psnr(beamError), planes == 8 ? 42.1 : 34.4);
    EXPECT_GT(psnr(beamError), psnr(greedyError));
}

// The fast beam search against its plain twin, code for code, for every number of states: on random rows,
// smooth and grainy rows, rows of base colours and their near misses, under random palettes, palettes with
// repeated entries, and the palette chosen for a picture.
TEST_P(HamEncode, FastBeamIsThePlainBeam) {
    const uint32_t planes = GetParam();
    const uint32_t colours = 1u << (planes - 2);
    std::mt19937 rng(planes + 300);
    for (int trial = 0; trial < 120; ++trial) {
        const uint32_t width = trial < 8 ? uint32_t(trial) : uint32_t(rng() % 900);
        ByteVector base = randomBytes(3 * colours, rng);
        if (trial % 4 == 1) // few distinct entries, the rest black, as a picture of few colours gets
            std::fill(base.begin() + 3 * (rng() % colours), base.end(), 0);
        ByteVector rgb(3 * size_t(width));
        for (size_t i = 0; i < rgb.size(); ++i)
            switch (trial % 3) {
            case 0:
                rgb[i] = uint8_t(rng());
                break;
            case 1:
                rgb[i] = uint8_t(i / 7 + (rng() & 3));
                break;
            default:
                rgb[i] = uint8_t(base[3 * (rng() % colours) + i % 3] + int(rng() % 5) - 2);
            }
        for (uint32_t states = 1; states <= 9; ++states) {
            ByteVector plain(width + 1, 0xEE), fast(width + 1, 0xEE);
            family::hamEncodeRowBeamPlain(rgb.data(), width, base.data(), planes, plain.data(), states);
            family::hamEncodeRowBeamFast(rgb.data(), width, base.data(), planes, fast.data(), states);
            ASSERT_EQ(fast, plain) << "trial " << trial << " width " << width << " states " << states;
        }
    }
    constexpr uint32_t width = 300, height = 40;
    ByteVector picture;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t v : {x * 255 / width, (x ^ y) & 0xFF, (x * y) >> 4})
                picture.push_back(uint8_t(std::clamp(int(v & 0xFF) + int(rng() % 7) - 3, 0, 255)));
    const colours::Palette palette = colours::chooseHamPalette(picture.data(), width * height, planes, width);
    ByteVector base;
    for (const auto &c : palette)
        base.insert(base.end(), c.begin(), c.end());
    ByteVector plain(width), fast(width);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = picture.data() + 3 * size_t(y) * width;
        family::hamEncodeRowBeamPlain(row, width, base.data(), planes, plain.data(), 4);
        family::hamEncodeRowBeamFast(row, width, base.data(), planes, fast.data(), 4);
        ASSERT_EQ(fast, plain) << "row " << y;
    }
}

// The fast beam against the plain one where candidates tie or repeat: palettes of one colour, of pairs of
// entries, of two colours, a grey ramp; rows of one colour (every path ties), of palette entries and their
// one-step neighbours, of noise; widths of one pixel and about a stretch; every number of states.
TEST_P(HamEncode, FastBeamIsThePlainBeamOnTiesAndRepeats) {
    const uint32_t planes = GetParam();
    const uint32_t colours = 1u << (planes - 2);
    std::mt19937 rng(planes + 400);
    const ByteVector any = randomBytes(3 * colours, rng);
    std::vector<ByteVector> palettes(4, ByteVector(3 * colours));
    for (uint32_t i = 0; i < 3 * colours; ++i) {
        palettes[0][i] = any[i % 3];                               // one colour
        palettes[1][i] = any[(i / 6) * 6 % (3 * colours) + i % 3]; // each entry twice
        palettes[2][i] = any[(i / 3) % 2 * 3 + i % 3];             // two colours, alternating
        palettes[3][i] = uint8_t(i / 3 * 255 / (colours - 1));     // a grey ramp
    }
    for (size_t p = 0; p < palettes.size(); ++p)
        for (uint32_t width : {1u, 2u, 255u, 256u, 257u, 600u})
            for (int kind = 0; kind < 3; ++kind) {
                const ByteVector &base = palettes[p];
                ByteVector rgb(3 * size_t(width));
                for (size_t i = 0; i < rgb.size(); ++i)
                    rgb[i] = kind == 0 ? any[3 + i % 3]
                             : kind == 1
                                 ? uint8_t(base[3 * (rng() % colours) + i % 3] + (rng() % 3 == 0 ? 16 : 0))
                                 : uint8_t(rng());
                for (uint32_t states = 1; states <= 8; ++states) {
                    ByteVector plain(width + 1, 0xEE), fast(width + 1, 0xEE);
                    family::hamEncodeRowBeamPlain(rgb.data(), width, base.data(), planes, plain.data(),
                                                  states);
                    family::hamEncodeRowBeamFast(rgb.data(), width, base.data(), planes, fast.data(), states);
                    ASSERT_EQ(fast, plain)
                        << "palette " << p << " width " << width << " row " << kind << " states " << states;
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Family, HamEncode, testing::Values(6u, 8u),
                         [](const auto &info) { return info.param == 8 ? "Ham8" : "Ham6"; });

} // namespace
