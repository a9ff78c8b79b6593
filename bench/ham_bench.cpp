// SPDX-License-Identifier: MIT
// Hold-And-Modify row decoding speed, HAM6 and HAM8, 4096-pixel rows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ilbm_internal.h"

namespace {

constexpr uint16_t Width = 4096;

// decoder: 0 for the module's own choice, 1 the plain table, 2 SSSE3, 3 AVX2.
void hamRow(benchmark::State &state, uint8_t planes) {
    const auto decoder = uint32_t(state.range(0));
    std::mt19937 rng(planes);
    ilbm::IlbmReadState readState{};
    readState.header.bytes[8] = planes;
    const ilbm::PixelKernels *tables[] = {ilbm::selectKernels(), &ilbm::PlainKernels, &ilbm::Ssse3Kernels,
                                          &ilbm::Avx2Kernels};
    readState.kernels = tables[decoder];
    std::vector<uint8_t> palette(4 * (planes == 6 ? 16 : 64));
    for (auto &b : palette)
        b = uint8_t(rng());
    readState.palette = palette.data();
    readState.paletteCount = uint32_t(palette.size() / 4);
    FilterImage image{};
    image.width = Width;
    image.bitsPerPixel = 24;
    image.formatState = &readState;

    // Packed codes as row decoding gathers them: planes bits a pixel.
    std::vector<uint8_t> codes((size_t(Width) * planes + 7) / 8);
    for (auto &b : codes)
        b = uint8_t(rng());
    std::vector<uint8_t> row(3 * size_t(Width));
    std::vector<uint8_t *> pixels(Width);
    for (size_t i = 0; i < Width; ++i)
        pixels[i] = row.data() + 3 * i;
    // The pointer array as the read state's own, laid out as allocBuffers does.
    readState.hamPixels = pixels.data();

    for (auto _ : state) {
        benchmark::DoNotOptimize(ilbm::decodeHamRow(&image, codes.data(), pixels.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * Width);
    state.counters["pixels"] =
        benchmark::Counter(double(state.iterations()) * Width, benchmark::Counter::kIsRate);
}

void BM_Ham6Row(benchmark::State &state) {
    hamRow(state, 6);
}
void BM_Ham8Row(benchmark::State &state) {
    hamRow(state, 8);
}

BENCHMARK(BM_Ham6Row)->ArgName("decoder")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_Ham8Row)->ArgName("decoder")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace
