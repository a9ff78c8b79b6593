// SPDX-License-Identifier: MIT
// The block scatter (128 pixels at a time) against a plain bit-by-bit reference: every depth, widths
// around and across the block size, sources ending exactly at their allocation, plane rows longer or
// shorter than the source, work buffers holding a previous row.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "support/kernel_tables.h"
#include "testutil.h"
#include "write_fixture.h"

namespace {

using testutil::Bytes;
using writetest::Buffer;

// Plane k, position x takes bit bits - 1 - k of pixel x, counted from the most significant bit of the
// row; positions whose bit lies past the source stay 0.
std::vector<uint8_t> referenceScatter(const Buffer &src, uint32_t bits, uint32_t planeRowBytes) {
    std::vector<uint8_t> planes(size_t(bits) * planeRowBytes);
    oracle::scatter(src.data(), uint32_t(src.size()), bits, planeRowBytes, planes.data());
    return planes;
}

// Scatters into an exact-size work buffer full of stale bytes with every table: every byte must come out
// as the reference has it.
::testing::AssertionResult matchesReference(const Buffer &src, uint32_t bits, uint32_t planeRowBytes,
                                            std::mt19937 &rng) {
    const std::vector<uint8_t> expected = referenceScatter(src, bits, planeRowBytes);
    for (const ilbm::PixelKernels *table : testkernels::runnable()) {
        Buffer work(size_t(bits) * planeRowBytes);
        for (size_t k = 0; k < work.size(); ++k)
            work.data()[k] = uint8_t(rng());
        table->scatter(src.data(), uint32_t(src.size()), bits, planeRowBytes, work.data());
        for (size_t k = 0; k < expected.size(); ++k)
            if (work.data()[k] != expected[k])
                return ::testing::AssertionFailure()
                       << table->name << " plane " << k / planeRowBytes << " byte " << k % planeRowBytes
                       << ": 0x" << std::hex << int(work.data()[k]) << " instead of 0x" << int(expected[k]);
    }
    return ::testing::AssertionSuccess();
}

Buffer randomRow(std::mt19937 &rng, size_t n) {
    Buffer row(n);
    for (size_t k = 0; k < n; ++k)
        row.data()[k] = uint8_t(rng());
    return row;
}

// Widths 1 to 67, then around one, two and many blocks of 128 pixels.
std::vector<uint32_t> testWidths() {
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 67; ++w)
        widths.push_back(w);
    for (uint32_t w : {127u, 128u, 129u, 255u, 256u, 257u, 383u, 640u, 1001u, 2048u, 4095u, 4096u, 4099u})
        widths.push_back(w);
    return widths;
}

class ScatterFast : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ScatterFast, HostRowsOfEveryWidthMatchTheReference) {
    const uint32_t bits = GetParam();
    std::mt19937 rng(bits * 31 + 1);
    for (uint32_t width : testWidths()) {
        const uint32_t rowBytes = uint32_t(ilbm::hostRowBytes(width, bits));
        const uint32_t planeRowBytes = ilbm::planeRowBytesFor(width);
        for (int trial = 0; trial < 3; ++trial) {
            Buffer src = randomRow(rng, rowBytes);
            if (trial == 0)
                std::fill(src.data(), src.data() + src.size(), uint8_t(0xFF));
            ASSERT_TRUE(matchesReference(src, bits, planeRowBytes, rng))
                << "width " << width << " trial " << trial;
        }
    }
}

// Sources that run out before the plane rows do, mid-block and mid-pixel, and plane rows that fill up
// before the source ends.
TEST_P(ScatterFast, UnrelatedSourceAndPlaneRowSizesMatchTheReference) {
    const uint32_t bits = GetParam();
    std::mt19937 rng(bits * 7 + 5);
    for (int trial = 0; trial < 150; ++trial) {
        const size_t rowBytes = rng() % (64 * size_t(bits) + 1) + (trial % 3 == 0 ? 16 * size_t(bits) : 0);
        const uint32_t planeRowBytes = 1 + rng() % 80;
        const Buffer src = randomRow(rng, rowBytes);
        ASSERT_TRUE(matchesReference(src, bits, planeRowBytes, rng))
            << "rowBytes " << rowBytes << " planeRowBytes " << planeRowBytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ScatterFast, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 24u),
                         [](const auto &info) { return "Bits" + std::to_string(info.param); });

// A picture's rows share one work buffer: what a row leaves in it must not reach the next row's bytes.
using ScatterFastRows = writetest::WriterTest;

TEST_F(ScatterFastRows, RowsThroughOneWorkBufferAreEachTheirOwn) {
    std::mt19937 rng(99);
    for (uint32_t bits : {1u, 2u, 4u, 8u, 24u}) {
        for (int32_t width : {13, 300}) {
            ASSERT_EQ(describe(width, 4, int32_t(bits), FormatIlbmRaw), StatusOk);
            std::fill(work_.data(), work_.data() + work_.size(), uint8_t(0xFF));
            std::vector<Buffer> rows;
            for (int r = 0; r < 4; ++r) {
                rows.push_back(randomRow(rng, image_.rowBytes));
                // Row 1 sets every bit and row 2 clears them all: a bit left over would show in row 2.
                if (r == 1 || r == 2)
                    std::fill(rows.back().data(), rows.back().data() + image_.rowBytes,
                              uint8_t(r == 1 ? 0xFF : 0));
            }
            ASSERT_NO_FATAL_FAILURE(openFile());
            Bytes expected;
            for (const Buffer &r : rows) {
                ASSERT_EQ(row(r), StatusOk) << bits << " bits, width " << width;
                expected += writetest::bytesOf(referenceScatter(r, bits, image_.planeRowBytes));
            }
            EXPECT_TRUE(closeAndRead() == expected) << bits << " bits, width " << width;
        }
    }
}

} // namespace
