// SPDX-License-Identifier: MIT
// Hold-And-Modify row decoding: HAM6 and HAM8 edge cases, palettes too short or empty, a bit-by-bit oracle.
#include <random>
#include <sstream>
#include <vector>

#include "ilbm_internal.h"
#include "support/oracle.h"
#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::hex;

// Entry i is red i, green 2i, blue 3i.
Bytes ramp(unsigned n) {
    Bytes out;
    for (unsigned i = 0; i < n; ++i)
        out += Bytes{char(3 * i), char(2 * i), char(i), '\0'};
    return out;
}

constexpr char Untouched = '\xEE';

// Decodes a row of width pixels through a pointer array with two spare entries behind the width, as the
// read handler's array of the width rounded up; returns the pixel row including those spare pixels.
Bytes decode(uint32_t planes, const Bytes &palette, const std::vector<uint8_t> &codes, uint16_t width) {
    ilbm::IlbmReadState state{};
    state.header.bytes[8] = uint8_t(planes);
    std::vector<uint8_t> entries(palette.begin(), palette.end()); // exactly sized: over-reads are caught
    state.palette = entries.empty() ? nullptr : entries.data();
    state.paletteCount = uint32_t(entries.size() / 4);
    FilterImage image{};
    image.width = width;
    image.bitsPerPixel = 24;
    image.formatState = &state;
    Bytes row(3 * (size_t(width) + 2), Untouched);
    std::vector<uint8_t *> pixels;
    for (size_t i = 0; i < size_t(width) + 2; ++i)
        pixels.push_back(reinterpret_cast<uint8_t *>(row.data()) + 3 * i);
    EXPECT_EQ(ilbm::decodeHamRow(&image, codes.empty() ? nullptr : codes.data(), pixels.data()), StatusOk);
    return row;
}

struct HamCase {
    const char *name;
    uint32_t planes;
    Bytes palette; // entries blue, green, red, 0
    Bytes codes;
    uint16_t width;
    Bytes pixels; // red, green, blue a pixel
};

const std::vector<HamCase> hamCases = {
    // 0x1F: control 1, blue 15 in the high nibble over black.
    {"Ham6BlueOverBlack", 6, ramp(16), hex("7C"), 1, hex("00 00 F0")},
    // Codes 0x00, 0x2A: palette entry 0, then red 10 in the high nibble with the low nibble kept.
    {"Ham6PaletteThenRed", 6, hex("33 22 11 00"), hex("02 A0"), 2, hex("11 22 33 A1 22 33")},
    // Codes 0x00 (green 03), 0xFF, 0x01 (green 00), 0xFF: green 63 << 2 keeps the low 2 bits.
    {"Ham8GreenKeepsLowBits", 8, hex("00 03 00 00 00 00 00 00"), hex("00 FF 01 FF"), 4,
     hex("00 03 00 00 FF 00 00 00 00 00 FC 00")},
    // Codes 0x1F, 0x2F, 0x01: blue, red, then palette entry 1 whole.
    {"ControlZeroTakesPaletteWhole", 6, hex("00 00 00 00 44 55 66 00"), hex("7E F0 40"), 3,
     hex("00 00 F0 F0 00 F0 66 55 44")},
    // Codes 0x2F, 0x05 (beyond a 4-entry palette), 0x1F.
    {"IndexBeyondPaletteIsBlack", 6, hex("10 20 30 00 11 21 31 00 12 22 32 00 13 23 33 00"), hex("BC 57 C0"),
     3, hex("F0 00 00 00 00 00 00 00 F0")},
    // Codes 0x00, 0x85 (control 2, value 5) with no palette at all.
    {"EmptyPalette", 8, {}, hex("00 85"), 2, hex("00 00 00 14 00 00")},
    // Five planes follow the 8-plane rule: control bits are always 0. Codes 31, 1.
    {"FivePlanesArePaletteColours", 5, ramp(32), hex("F8 40"), 2, hex("1F 3E 5D 01 02 03")},
    // Seven planes: code 0x7F is control 1 with value 63; code 0x01 is palette entry 1.
    {"SevenPlanesModifyBlue", 7, ramp(2), hex("FE 04"), 2, hex("00 00 FC 01 02 03")},
    // No planes: every pixel is palette entry 0 and no code byte is read.
    {"ZeroPlanes", 0, hex("07 08 09 00"), {}, 2, hex("09 08 07 09 08 07")},
    // Width 1: the second code in the row is not decoded.
    {"CodesBeyondWidthIgnored", 8, ramp(4), hex("02 03"), 1, hex("02 04 06")},
};

class ToolHam : public testutil::KernelTest, public ::testing::WithParamInterface<HamCase> {};

TEST_P(ToolHam, Pixels) {
    const HamCase &c = GetParam();
    const std::vector<uint8_t> codes(c.codes.begin(), c.codes.end());
    EXPECT_EQ(decode(c.planes, c.palette, codes, c.width), c.pixels + Bytes(6, Untouched));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolHam, ::testing::ValuesIn(hamCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The oracle's pixels in a row of width + 2 pixels, the last two left untouched.
Bytes hamOracle(uint32_t planes, const Bytes &palette, const std::vector<uint8_t> &codes, uint16_t width) {
    Bytes row(3 * (size_t(width) + 2), Untouched);
    std::vector<uint8_t *> pixels(width);
    for (size_t i = 0; i < width; ++i)
        pixels[i] = reinterpret_cast<uint8_t *>(row.data()) + 3 * i;
    const oracle::Buffer entries(palette.begin(), palette.end());
    oracle::hamRow(planes, entries, codes.data(), width, pixels.data());
    return row;
}

struct OracleCase {
    uint32_t planes;
    uint16_t width;
    unsigned paletteCount;
};

class ToolHamOracle : public testutil::KernelTest, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(ToolHamOracle, RandomRowsMatch) {
    const OracleCase &c = GetParam();
    std::mt19937 rng(c.planes * 1000 + c.width + c.paletteCount);
    Bytes palette;
    for (unsigned i = 0; i < 4 * c.paletteCount; ++i)
        palette.push_back(char(i % 4 == 3 ? 0 : rng()));
    for (int round = 0; round < 20; ++round) {
        // Exactly the bytes that hold width codes, so a read past them is caught.
        std::vector<uint8_t> codes((size_t(c.planes) * c.width + 7) / 8);
        for (auto &b : codes)
            b = uint8_t(rng());
        ASSERT_EQ(decode(c.planes, palette, codes, c.width), hamOracle(c.planes, palette, codes, c.width))
            << "round " << round;
    }
}

std::vector<OracleCase> oracleCases() {
    std::vector<OracleCase> cases;
    for (uint32_t planes = 1; planes <= 8; ++planes)
        for (uint16_t width : {1, 3, 4, 17, 333})
            for (unsigned count : {0u, 5u, 16u, 64u})
                cases.push_back({planes, width, count});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Depths, ToolHamOracle, ::testing::ValuesIn(oracleCases()), [](const auto &info) {
    return "Planes" + std::to_string(info.param.planes) + "Width" + std::to_string(info.param.width) +
           "Palette" + std::to_string(info.param.paletteCount);
});

// The table a case asks for: 0 the module's own choice (none set), 1 plain, 2 SSSE3, 3 AVX2.
const ilbm::PixelKernels *hamKernels(uint32_t v) {
    const ilbm::PixelKernels *tables[] = {nullptr, &ilbm::PlainKernels, &ilbm::Ssse3Kernels,
                                          &ilbm::Avx2Kernels};
    return tables[v];
}

// Rows laid out as the read handler lays them out (pixel i at row + 3 i, the row allocated to exactly
// 3 x width bytes so that a store past it is caught), decoded by the vector decoder where the machine has
// one and by the plain one with the choice made for it: both must give the oracle's pixels for every
// width, palette size and code. The pointer array is also handed over as the read state's own, which is
// trusted to be laid out so, and with two pointers swapped, which must be decoded pointer by pointer.
struct PackedCase {
    const char *name;
    uint32_t hamVector; // 0: chosen by the decoder; 1: the plain table; 2: SSSE3; 3: AVX2
    bool ownArray;
    bool swapTwo;
};

class ToolHamPacked : public testutil::KernelTest, public ::testing::WithParamInterface<PackedCase> {};

TEST_P(ToolHamPacked, RowsOfEveryWidthMatchOracle) {
    const PackedCase &c = GetParam();
#if defined(__x86_64__)
    if ((c.hamVector == 2 && !__builtin_cpu_supports("ssse3")) ||
        (c.hamVector == 3 && !__builtin_cpu_supports("avx2")))
        GTEST_SKIP() << "the processor lacks the instructions";
#endif
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 80; ++w)
        widths.push_back(w);
    for (uint32_t w : {239u, 240u, 241u, 255u, 481u, 1001u, 4095u})
        widths.push_back(w);
    for (uint32_t planes : {6u, 8u}) {
        std::mt19937 rng(planes * 7 + c.hamVector + (c.ownArray ? 2 : 0) + (c.swapTwo ? 4 : 0));
        for (unsigned paletteCount : {0u, 5u, 16u, 17u, 64u, 70u}) {
            std::vector<uint8_t> entries(4 * paletteCount); // exactly sized
            for (size_t i = 0; i < entries.size(); ++i)
                entries[i] = uint8_t(i % 4 == 3 ? 0 : rng());
            const Bytes palette(entries.begin(), entries.end());
            for (uint32_t width : widths) {
                if (c.swapTwo && width < 2)
                    continue;
                // Codes random, with palette codes rare (1 in 200), or with none at all, so that a colour
                // is carried across long stretches of modify codes as well as reset often.
                std::vector<uint8_t> codes((size_t(planes) * width + 7) / 8);
                const uint32_t mode = rng() % 3;
                const uint32_t shift = planes - 2; // the control bits
                for (size_t i = 0; i < width; ++i) {
                    uint32_t code = rng() & ((1u << planes) - 1);
                    if (mode != 0 && (code >> shift) == 0 && (mode == 2 || rng() % 50 != 0))
                        code |= (1 + rng() % 3) << shift;
                    for (uint32_t bit = 0; bit < planes; ++bit)
                        if ((code >> (planes - 1 - bit)) & 1) {
                            const size_t at = planes * i + bit;
                            codes[at >> 3] = uint8_t(codes[at >> 3] | (0x80 >> (at & 7)));
                        }
                }
                ilbm::IlbmReadState state{};
                state.header.bytes[8] = uint8_t(planes);
                state.palette = entries.empty() ? nullptr : entries.data();
                state.paletteCount = paletteCount;
                state.kernels = hamKernels(c.hamVector);
                FilterImage image{};
                image.width = uint16_t(width);
                image.bitsPerPixel = 24;
                image.formatState = &state;
                std::vector<uint8_t> row(3 * size_t(width), 0xEE);
                std::vector<uint8_t *> pixels(width);
                for (size_t i = 0; i < width; ++i)
                    pixels[i] = row.data() + 3 * i;
                const size_t a = rng() % width, b = width < 2 ? a : (a + 1 + rng() % (width - 1)) % width;
                if (c.swapTwo)
                    std::swap(pixels[a], pixels[b]);
                if (c.ownArray)
                    state.hamPixels = pixels.data();
                ASSERT_EQ(ilbm::decodeHamRow(&image, codes.data(), pixels.data()), StatusOk);
                Bytes want = hamOracle(planes, palette, codes, uint16_t(width)).substr(0, 3 * size_t(width));
                if (c.swapTwo)
                    for (int k = 0; k < 3; ++k)
                        std::swap(want[3 * a + k], want[3 * b + k]);
                ASSERT_EQ(Bytes(row.begin(), row.end()), want)
                    << "planes " << planes << " palette " << paletteCount << " width " << width;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ToolHamPacked,
    ::testing::Values(PackedCase{"Chosen", 0, false, false}, PackedCase{"ChosenOwnArray", 0, true, false},
                      PackedCase{"Plain", 1, false, false}, PackedCase{"PlainOwnArray", 1, true, false},
                      PackedCase{"Ssse3", 2, false, false}, PackedCase{"Ssse3OwnArray", 2, true, false},
                      PackedCase{"Avx2", 3, false, false}, PackedCase{"ChosenTwoSwapped", 0, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
