// SPDX-License-Identifier: MIT
// Row encoding tests: the table-driven scatter against the bit-by-bit form, stored rows of known pixels,
// compressed rows one ByteRun1 string a plane row, width 0, and the position limit after a row.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"
#include "write_fixture.h"

namespace {

using ilbm::Status;
using testutil::Bytes;
using writetest::Buffer;

constexpr uint32_t depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 24};
constexpr uint32_t widths[] = {0, 1, 2, 7, 16, 17, 33, 641};
constexpr uint8_t Filler = 0xCC; // what the work buffer holds before a scatter
constexpr uint8_t Guard = 0xA5;  // bytes just past the plane rows, never to be touched
constexpr size_t GuardBytes = 16;

// Runs scatterPlanes on a filled buffer with a guard tail and compares with the bit-by-bit form.
::testing::AssertionResult scatterMatches(const Buffer &src, uint32_t bits, uint32_t planeRowBytes) {
    const size_t stored = size_t(bits) * planeRowBytes;
    std::vector<uint8_t> work(stored + GuardBytes, Guard);
    std::fill(work.begin(), work.begin() + ptrdiff_t(stored), Filler);
    ilbm::scatterPlanes(src.data(), uint32_t(src.size()), bits, planeRowBytes, work.data());
    const std::vector<uint8_t> expected = writetest::oracleRow(src, bits, planeRowBytes);
    for (size_t k = 0; k < stored; ++k)
        if (work[k] != expected[k])
            return ::testing::AssertionFailure()
                   << "plane " << k / planeRowBytes << " byte " << k % planeRowBytes << ": 0x" << std::hex
                   << int(work[k]) << " instead of 0x" << int(expected[k]);
    for (size_t k = stored; k < work.size(); ++k)
        if (work[k] != Guard)
            return ::testing::AssertionFailure() << "wrote " << (k - stored) << " bytes past the plane rows";
    return ::testing::AssertionSuccess();
}

class WriteScatter : public testutil::KernelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WriteScatter, MatchesTheBitOracleOnHostRows) {
    const uint32_t bits = GetParam();
    std::mt19937 rng(bits * 7919);
    for (uint32_t width : widths) {
        const uint32_t rowBytes = uint32_t(ilbm::hostRowBytes(width, bits));
        const uint32_t planeRowBytes = ilbm::planeRowBytesFor(width);
        for (int trial = 0; trial < 6; ++trial) {
            Buffer src(rowBytes);
            for (size_t k = 0; k < src.size(); ++k)
                src.data()[k] = trial == 0 ? 0xFF : uint8_t(rng());
            ASSERT_TRUE(scatterMatches(src, bits, planeRowBytes)) << "width " << width << " trial " << trial;
        }
    }
}

// Source and plane rows of unrelated sizes: the scatter must stop on whichever runs out first, mid-pixel
// included, and copy the bits past the picture's width while plane rows have room.
TEST_P(WriteScatter, MatchesTheBitOracleOnUnrelatedSizes) {
    const uint32_t bits = GetParam();
    std::mt19937 rng(bits * 104729);
    for (int trial = 0; trial < 400; ++trial) {
        Buffer src(rng() % 400);
        for (size_t k = 0; k < src.size(); ++k)
            src.data()[k] = uint8_t(rng());
        const uint32_t planeRowBytes = rng() % 64;
        ASSERT_TRUE(scatterMatches(src, bits, planeRowBytes))
            << "rowBytes " << src.size() << " planeRowBytes " << planeRowBytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, WriteScatter, ::testing::ValuesIn(depths),
                         [](const auto &info) { return "Bits" + std::to_string(info.param); });

// ---- Stored rows of known pixels, written raw through MsgWriteRow ----

struct RowCase {
    const char *name;
    int32_t bits, width;
    std::vector<uint8_t> pixels; // the start of the host row; the rest is zero
    std::vector<uint8_t> stored; // the whole stored row
};
void PrintTo(const RowCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<uint8_t> planes(uint32_t bits, uint32_t planeRowBytes,
                            std::initializer_list<std::pair<uint32_t, uint8_t>> firstBytes) {
    std::vector<uint8_t> v(size_t(bits) * planeRowBytes);
    for (auto [plane, value] : firstBytes)
        v[size_t(plane) * planeRowBytes] = value;
    return v;
}

std::vector<uint8_t> deepPartialPixel() {
    // Pixel 0 is 01 02 03; the fourth byte FF starts pixel 1, whose first byte lands in planes 16 to 23.
    auto v = planes(24, 2, {{0, 0x80}, {1, 0x80}, {9, 0x80}, {16, 0xC0}});
    for (uint32_t p = 17; p < 24; ++p)
        v[size_t(p) * 2] = 0x40;
    return v;
}

std::vector<uint8_t> bits2LastPixel() {
    // Pixel 15 is 3: bit 0 of byte 1 in planes 0 and 1.
    std::vector<uint8_t> v(4);
    v[1] = 0x01;
    v[3] = 0x01;
    return v;
}

const std::vector<RowCase> &rowCases() {
    static const std::vector<RowCase> cases = {
        {"Width16KeepsTwoBytes", 1, 16, {0xA5, 0x3C, 0xFF, 0xFF}, {0xA5, 0x3C}},
        {"Width17KeepsBitsPastTheWidth", 1, 17, {0xA5, 0x3C, 0xFF, 0xFF}, {0xA5, 0x3C, 0xFF, 0xFF}},
        {"Bits8Pixel81", 8, 8, {0x81}, planes(8, 2, {{0, 0x80}, {7, 0x80}})},
        {"Bits4Pixels1234", 4, 8, {0x12, 0x34}, planes(4, 2, {{0, 0xA0}, {1, 0x60}, {2, 0x10}})},
        {"Bits3PixelsB9C0", 3, 4, {0xB9, 0xC0}, planes(3, 2, {{0, 0xA0}, {1, 0x60}, {2, 0xD0}})},
        {"Bits24Pixel010203",
         24,
         1,
         {0x01, 0x02, 0x03},
         planes(24, 2, {{0, 0x80}, {1, 0x80}, {9, 0x80}, {16, 0x80}})},
        {"Bits24EndsMidPixel", 24, 1, {0x01, 0x02, 0x03, 0xFF}, deepPartialPixel()},
        {"Bits2LastPixelOfWord", 2, 16, {0x00, 0x00, 0x00, 0x03}, bits2LastPixel()},
    };
    return cases;
}

class WriteRow : public writetest::WriterTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(WriteRow, StoresThePlanesOfKnownPixels) {
    const RowCase &c = GetParam();
    const std::vector<uint8_t> &stored = c.stored;
    ASSERT_EQ(describe(c.width, 1, c.bits, FormatIlbmRaw), StatusOk);
    ASSERT_EQ(image_.bodyRowBytes, stored.size());
    Buffer pixels(image_.rowBytes);
    ASSERT_LE(c.pixels.size(), pixels.size());
    std::copy(c.pixels.begin(), c.pixels.end(), pixels.data());
    ASSERT_NO_FATAL_FAILURE(openFile());
    const uint32_t writes = kernelFaultCalls(KernelFaultWrite);
    ASSERT_EQ(row(pixels), StatusOk);
    EXPECT_EQ(kernelFaultCalls(KernelFaultWrite) - writes, 1u) << "one write a row";
    EXPECT_EQ(work_.bytes(), stored);
    EXPECT_TRUE(closeAndRead() == writetest::bytesOf(stored));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteRow, ::testing::ValuesIn(rowCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Compressed rows ----

using WriteRowCompressed = writetest::WriterTest;

TEST_F(WriteRowCompressed, EachPlaneRowIsItsOwnString) {
    // Two all-zero plane rows: one run each, never one run across both.
    ASSERT_EQ(describe(16, 1, 2, FormatIlbm), StatusOk);
    Buffer pixels(image_.rowBytes);
    ASSERT_NO_FATAL_FAILURE(openFile());
    const uint32_t writes = kernelFaultCalls(KernelFaultWrite);
    ASSERT_EQ(row(pixels), StatusOk);
    EXPECT_EQ(kernelFaultCalls(KernelFaultWrite) - writes, 1u) << "one write a row";
    EXPECT_EQ(closeAndRead(), (Bytes{char(0xFF), 0, char(0xFF), 0}));
}

TEST_F(WriteRowCompressed, RowsDecodeToThePlanesOfEveryDepthAndWidth) {
    std::mt19937 rng(4242);
    for (uint32_t bits : depths) {
        for (uint32_t width : widths) {
            ASSERT_EQ(describe(int32_t(width), 3, int32_t(bits), FormatIlbmCat), StatusOk);
            const std::vector<Buffer> rows = randomRows(rng, 3);
            ASSERT_NO_FATAL_FAILURE(openFile());
            for (const Buffer &r : rows)
                ASSERT_EQ(row(r), StatusOk) << bits << " bits, width " << width;
            const Bytes file = closeAndRead();
            std::vector<uint8_t> unpacked;
            ASSERT_TRUE(writetest::unpackRows(file, 3, bits, image_.planeRowBytes, &unpacked))
                << bits << " bits, width " << width;
            Bytes expected;
            for (const Buffer &r : rows)
                expected += writetest::bytesOf(writetest::oracleRow(r, bits, image_.planeRowBytes));
            EXPECT_TRUE(writetest::bytesOf(unpacked) == expected) << bits << " bits, width " << width;
        }
    }
}

// ---- Width 0 ----

using WriteRowEmpty = writetest::WriterTest;

// Rows of width 0 store nothing: no write at all, since a write of 0 bytes would cut the file short.
TEST_F(WriteRowEmpty, WidthZeroWritesNothingAndKeepsTheFile) {
    for (int32_t format : {FormatIlbm, FormatIlbmRaw, FormatIlbmCat, FormatIlbmCatRaw}) {
        for (int32_t bits : {1, 5, 8, 24}) {
            ASSERT_EQ(describe(0, 2, bits, format), StatusOk);
            ASSERT_EQ(image_.planeRowBytes, 0u);
            ASSERT_EQ(image_.bodyRowBytes, 0u);
            ASSERT_NO_FATAL_FAILURE(openFile());
            ASSERT_TRUE(writeRaw("keep me"));
            ASSERT_EQ(ilbm::seekFile(file_, 2, KernelSeekSet), 2);
            Buffer pixels(image_.rowBytes);
            const uint32_t writes = kernelFaultCalls(KernelFaultWrite);
            EXPECT_EQ(row(pixels), StatusOk);
            EXPECT_EQ(row(pixels), StatusOk);
            EXPECT_EQ(kernelFaultCalls(KernelFaultWrite), writes);
            EXPECT_EQ(position(), 2);
            EXPECT_EQ(closeAndRead(), "keep me") << format << ", " << bits << " bits";
        }
    }
}

// ---- The position after a compressed row ----

using WriteRowRange = writetest::WriterTest;

TEST_F(WriteRowRange, CompressedRowEndingPastTheLimitIsRefused) {
    ASSERT_EQ(describe(16, 1, 1, FormatIlbm), StatusOk);
    Buffer pixels(image_.rowBytes);
    ASSERT_NO_FATAL_FAILURE(openFile());
    ASSERT_EQ(row(pixels), StatusOk);
    const int64_t length = position();
    ASSERT_GT(length, 0);
    struct Case {
        int64_t start;
        Status status;
    };
    const Case cases[] = {
        {ilbm::MaxFileOffset - length, StatusOk},
        {ilbm::MaxFileOffset - length + 1, StatusOutOfRange},
        {ilbm::MaxFileOffset + 1, StatusOutOfRange},
    };
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(openFile());
        ASSERT_EQ(ilbm::seekFile(file_, c.start, KernelSeekSet), c.start);
        EXPECT_EQ(row(pixels), c.status) << c.start;
        closeFile();
    }
}

} // namespace
