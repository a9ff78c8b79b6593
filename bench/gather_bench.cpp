// SPDX-License-Identifier: MIT
// Bit-plane gather throughput: plane rows of a 4096-pixel row into packed host pixels or HAM codes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ilbm_internal.h"

namespace {

constexpr uint32_t Width = 4096;

struct GatherInput {
    std::vector<uint8_t> stored;
    std::vector<uint8_t *> rows;
    std::vector<uint8_t> dest;
    uint32_t planeRowBytes;
};

GatherInput makeInput(uint32_t planes, uint32_t destLength) {
    GatherInput in;
    in.planeRowBytes = ilbm::planeRowBytesFor(Width);
    in.stored.resize(size_t(in.planeRowBytes) * planes);
    std::mt19937 rng(planes);
    for (auto &b : in.stored)
        b = uint8_t(rng());
    for (uint32_t p = 0; p < planes; ++p)
        in.rows.push_back(in.stored.data() + size_t(p) * in.planeRowBytes);
    in.dest.resize(destLength);
    return in;
}

void run(benchmark::State &state, uint32_t planes, uint32_t destLength) {
    GatherInput in = makeInput(planes, destLength);
    const ilbm::PixelKernels *kernels = ilbm::selectKernels(); // once, as an entry point does
    for (auto _ : state) {
        kernels->gather(in.rows.data(), planes, in.planeRowBytes, in.dest.data(), destLength);
        benchmark::DoNotOptimize(in.dest.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] =
        benchmark::Counter(double(Width) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// Packed host rows: nPlanes bits a pixel, rows padded to 32-bit words.
void BM_GatherPlanes(benchmark::State &state) {
    const auto planes = uint32_t(state.range(0));
    run(state, planes, uint32_t(ilbm::hostRowBytes(Width, planes)));
}
// Every depth up to 8, the table-driven 12 and the whole-byte depths 16, 24 and 32.
BENCHMARK(BM_GatherPlanes)->ArgName("planes")->DenseRange(1, 8)->Arg(12)->Arg(16)->Arg(24)->Arg(32);

// HAM code rows: one byte a pixel of room, the width rounded up to a multiple of 4.
void BM_GatherHamCodes(benchmark::State &state) {
    const auto planes = uint32_t(state.range(0));
    run(state, planes, ((Width * 8 + 31) / 32) * 4);
}
BENCHMARK(BM_GatherHamCodes)->ArgName("planes")->Arg(6)->Arg(8);

} // namespace
