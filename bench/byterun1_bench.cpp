// SPDX-License-Identifier: MIT
// ByteRun1 decoder and encoder speed over 4096-pixel, 8-plane stored rows: typical, incompressible and flat.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ilbm_internal.h"

namespace {

constexpr size_t PlaneRowBytes = 4096 / 8;
constexpr size_t Planes = 8;
constexpr size_t RowBytes = PlaneRowBytes * Planes;

// Typical picture data: runs of 2 to 40 bytes between literal stretches of 1 to 20 bytes.
std::vector<uint8_t> typicalRow() {
    std::mt19937 rng(1);
    std::vector<uint8_t> row;
    while (row.size() < RowBytes) {
        row.insert(row.end(), 2 + rng() % 39, uint8_t(rng()));
        for (unsigned n = 1 + rng() % 20; n > 0; --n)
            row.push_back(uint8_t(rng()));
    }
    row.resize(RowBytes);
    return row;
}
// Flat areas: runs of 100 to 400 bytes, beyond what one operation holds, between literals of 1 to 8.
std::vector<uint8_t> longRunRow() {
    std::mt19937 rng(3);
    std::vector<uint8_t> row;
    while (row.size() < RowBytes) {
        row.insert(row.end(), 100 + rng() % 301, uint8_t(rng()));
        for (unsigned n = 1 + rng() % 8; n > 0; --n)
            row.push_back(uint8_t(rng()));
    }
    row.resize(RowBytes);
    return row;
}
// No two neighbours equal: everything goes out as literals.
std::vector<uint8_t> incompressibleRow() {
    std::mt19937 rng(2);
    std::vector<uint8_t> row(RowBytes);
    for (size_t i = 0; i < RowBytes; ++i) {
        row[i] = uint8_t(rng());
        if (i > 0 && row[i] == row[i - 1])
            row[i] ^= 0x5A;
    }
    return row;
}

// Encoded plane row by plane row, as the writer stores it.
std::vector<uint8_t> encodeRow(const std::vector<uint8_t> &row) {
    std::vector<uint8_t> out(Planes * ilbm::byteRun1Bound(PlaneRowBytes));
    size_t length = 0;
    for (size_t p = 0; p < Planes; ++p)
        length +=
            ilbm::encodeByteRun1Span(row.data() + p * PlaneRowBytes, PlaneRowBytes, out.data() + length);
    out.resize(length);
    return out;
}

void decode(benchmark::State &state, const std::vector<uint8_t> &row) {
    const std::vector<uint8_t> encoded = encodeRow(row);
    std::vector<uint8_t> out(RowBytes);
    const ilbm::PixelKernels *kernels = ilbm::selectKernels(); // once, as an entry point does
    for (auto _ : state) {
        size_t consumed = 0;
        ilbm::Status status =
            kernels->decodeByteRun1(encoded.data(), encoded.size(), out.data(), out.size(), &consumed);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    if (out != row)
        state.SkipWithError("decoded row differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RowBytes));
}

void encode(benchmark::State &state, const std::vector<uint8_t> &row) {
    std::vector<uint8_t> out(Planes * ilbm::byteRun1Bound(PlaneRowBytes));
    const ilbm::PixelKernels *kernels = ilbm::selectKernels(); // once, as an entry point does
    for (auto _ : state) {
        size_t length = 0;
        for (size_t p = 0; p < Planes; ++p)
            length +=
                kernels->encodeByteRun1(row.data() + p * PlaneRowBytes, PlaneRowBytes, out.data() + length);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RowBytes));
}

void BM_ByteRun1DecodeTypical(benchmark::State &state) {
    decode(state, typicalRow());
}
void BM_ByteRun1DecodeIncompressible(benchmark::State &state) {
    decode(state, incompressibleRow());
}
void BM_ByteRun1DecodeLongRuns(benchmark::State &state) {
    decode(state, longRunRow());
}
void BM_ByteRun1EncodeTypical(benchmark::State &state) {
    encode(state, typicalRow());
}
void BM_ByteRun1EncodeLongRuns(benchmark::State &state) {
    encode(state, longRunRow());
}
void BM_ByteRun1EncodeIncompressible(benchmark::State &state) {
    encode(state, incompressibleRow());
}

BENCHMARK(BM_ByteRun1DecodeTypical);
BENCHMARK(BM_ByteRun1DecodeIncompressible);
BENCHMARK(BM_ByteRun1DecodeLongRuns);
BENCHMARK(BM_ByteRun1EncodeTypical);
BENCHMARK(BM_ByteRun1EncodeIncompressible);
BENCHMARK(BM_ByteRun1EncodeLongRuns);

} // namespace
