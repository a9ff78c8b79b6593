// SPDX-License-Identifier: MIT
// The vector plane gather at the edges of its 16-byte chunks: every plane row length from none to five
// chunks and a half, with destinations that end before, inside, at and after each chunk, against the
// bit-by-bit oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "read_support.h"
#include "support/kernel_tables.h"

namespace {

// A plane row or destination of exactly its length on the heap, so that the sanitizers see any access
// past it; skew moves the start off 16-byte alignment.
struct ExactBuffer {
    ExactBuffer(size_t length, size_t skew)
        : storage(new uint8_t[length + skew]), data(storage.get() + skew) {}
    std::unique_ptr<uint8_t[]> storage;
    uint8_t *data;
};

class GatherChunkEdges : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GatherChunkEdges, MatchesBitByBit) {
    const uint32_t n = GetParam();
    std::mt19937 rng(n * 104729u + 1);
    for (uint32_t prb = 0; prb <= 88; ++prb) {
        std::vector<std::vector<uint8_t>> planes(n, std::vector<uint8_t>(prb));
        std::vector<ExactBuffer> rows;
        std::vector<uint8_t *> pointers;
        for (uint32_t p = 0; p < n; ++p) {
            for (auto &b : planes[p])
                b = uint8_t(rng());
            rows.emplace_back(prb, p % 3);
            if (prb)
                std::memcpy(rows.back().data, planes[p].data(), prb);
            pointers.push_back(rows.back().data);
        }
        const uint32_t stream = n * prb;
        // Chunk ends in output bytes are multiples of 16n; the packed stores of 2 to 7 planes also need
        // 8 - n bytes of room behind a chunk.
        std::vector<uint32_t> lengths = {0, 1, stream, stream + 5, uint32_t(rng() % (stream + 9))};
        for (uint32_t end = 16 * n; end <= stream + 16 * n; end += 16 * n)
            for (int32_t d : {-int32_t(n) - 1, -1, 0, 1, 7 - int32_t(n), 8 - int32_t(n), 9 - int32_t(n)})
                if (int64_t(end) + d >= 0)
                    lengths.push_back(uint32_t(int64_t(end) + d));
        for (uint32_t length : lengths) {
            SCOPED_TRACE("plane row bytes " + std::to_string(prb) + " length " + std::to_string(length));
            const std::vector<uint8_t> want = readtest::gatherOracle(planes, prb, length);
            for (const ilbm::PixelKernels *table : testkernels::runnable()) {
                SCOPED_TRACE(table->name);
                ExactBuffer dest(length, length % 5);
                std::memset(dest.data, 0xCD, length);
                table->gather(pointers.data(), n, prb, dest.data, length);
                const std::vector<uint8_t> got(dest.data, dest.data + length);
                ASSERT_EQ(got, want);
            }
        }
    }
}

std::vector<uint32_t> depths() {
    std::vector<uint32_t> d;
    for (uint32_t n = 1; n <= 17; ++n)
        d.push_back(n);
    for (uint32_t n : {23u, 24u, 25u, 32u, 33u})
        d.push_back(n);
    return d;
}

INSTANTIATE_TEST_SUITE_P(Depths, GatherChunkEdges, ::testing::ValuesIn(depths()));

} // namespace
