// SPDX-License-Identifier: MIT
// Throughput of the packed-pixel to bit-plane scatter of the ILBM writer on 4096-pixel rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ilbm_internal.h"

namespace {

// Times one row being split into planes, over and over. The seed is the depth, so a depth gets the
// same pixels in each run.
void scatterPlanesRow(benchmark::State &state) {
    const uint32_t bits = uint32_t(state.range(0));
    constexpr uint32_t width = 4096;
    const uint32_t rowBytes = uint32_t(ilbm::hostRowBytes(width, bits));
    const uint32_t planeRowBytes = ilbm::planeRowBytesFor(width);
    std::vector<uint8_t> row(rowBytes);
    // One plane row for each bit of a pixel, in a single block that the kernel fills.
    std::vector<uint8_t> work(size_t(bits) * planeRowBytes);
    std::mt19937 rng(bits);
    for (auto &byte : row)
        byte = uint8_t(rng());
    const ilbm::PixelKernels *kernels = ilbm::selectKernels(); // once, as an entry point does
    for (auto _ : state) {
        kernels->scatter(row.data(), rowBytes, bits, planeRowBytes, work.data());
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] =
        benchmark::Counter(double(state.iterations()) * width / 1e6, benchmark::Counter::kIsRate);
    // Counts the packed input, not the planes written: at 24 bits a row is 12288 bytes, at 1 bit
    // 512, so compare depths by Mpix/s.
    state.SetBytesProcessed(int64_t(state.iterations()) * rowBytes);
}

BENCHMARK(scatterPlanesRow)->ArgName("bits")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(24);

} // namespace
