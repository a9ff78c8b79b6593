// SPDX-License-Identifier: MIT
// The HAM row encoder's beam search, fast and plain twins and the greedy encoder, on 1024-pixel rows of a
// grainy gradient under the base palette chosen for them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ham_encode.h"
#include "quantise.h"

namespace {

constexpr uint32_t Width = 1024, Height = 64;

struct Rows {
    std::vector<uint8_t> rgb, base;
};

Rows makeRows(uint32_t planes) {
    Rows r;
    std::mt19937 rng(planes);
    for (uint32_t y = 0; y < Height; ++y)
        for (uint32_t x = 0; x < Width; ++x)
            for (uint32_t v : {x * 255 / Width, y * 255 / Height, (x + 3 * y) & 0xFF})
                r.rgb.push_back(uint8_t(std::clamp(int(v) + int(rng() % 17) - 8, 0, 255)));
    for (const colours::Colour &c : colours::chooseHamPalette(r.rgb.data(), Width * Height, planes, Width))
        r.base.insert(r.base.end(), c.begin(), c.end());
    return r;
}

// encoder: 0 the fast beam, 1 the plain beam, 2 greedy; range(1) the states of the beams.
void hamEncode(benchmark::State &state, uint32_t planes) {
    const Rows rows = makeRows(planes);
    const auto encoder = state.range(0);
    const auto states = uint32_t(state.range(1));
    std::vector<uint8_t> codes(Width);
    uint32_t y = 0;
    for (auto _ : state) {
        const uint8_t *row = rows.rgb.data() + 3 * size_t(y) * Width;
        if (encoder == 0)
            family::hamEncodeRowBeamFast(row, Width, rows.base.data(), planes, codes.data(), states);
        else if (encoder == 1)
            family::hamEncodeRowBeamPlain(row, Width, rows.base.data(), planes, codes.data(), states);
        else
            family::hamEncodeRowGreedy(row, Width, rows.base.data(), planes, codes.data());
        benchmark::DoNotOptimize(codes.data());
        y = (y + 1) % Height;
    }
    state.counters["pixels"] =
        benchmark::Counter(double(state.iterations()) * Width, benchmark::Counter::kIsRate);
}

void encoderArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"encoder", "states"});
    for (int64_t states : {1, 2, 4, 8})
        for (int64_t encoder : {0, 1})
            b->Args({encoder, states});
    b->Args({2, 1});
}

BENCHMARK_CAPTURE(hamEncode, ham6, 6u)->Apply(encoderArgs);
BENCHMARK_CAPTURE(hamEncode, ham8, 8u)->Apply(encoderArgs);

} // namespace
