// SPDX-License-Identifier: MIT
// Whole loads through fltLoad of 4096 x 4096 pictures, from a memory file and from a real file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_pictures.h"

namespace {

// One picture depth and file format to measure; name becomes the last part of the benchmark's
// name.
struct LoadCase {
    const char *name;
    uint32_t bits;
    int32_t format;
};

const LoadCase Cases[] = {
    {"8planes_byterun1", 8, FormatIlbm}, {"8planes_raw", 8, FormatIlbmRaw},
    {"4planes_byterun1", 4, FormatIlbm}, {"1plane_byterun1", 1, FormatIlbm},
    {"24bit_byterun1", 24, FormatIlbm},
};

// Reached by the row callback through hostContext. rowBytes is both the distance between rows and
// the bytes copied from each.
struct Destination {
    std::vector<uint8_t> pixels;
    uint32_t rowBytes;
};

// The host's share of a load: each row copied into its place in the picture.
int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t rowIndex, uint32_t,
                   int32_t) {
    // The row index sets the place, so the picture comes out right in whatever order rows are
    // delivered.
    auto *d = static_cast<Destination *>(bitmap->hostContext);
    std::memcpy(d->pixels.data() + size_t(rowIndex) * d->rowBytes, row, d->rowBytes);
    return StatusOk;
}

// The picture is made and saved once, before the timed loop; each iteration then loads the same
// bytes into the same destination, and the pixels are checked after the loop.
void load(benchmark::State &state, const LoadCase &c, bool realFile) {
    const benchpics::Picture picture = benchpics::makePicture(c.bits);
    ilbmtest::SaveArgs args;
    args.format = c.format;
    const std::string bytes = benchpics::saveToBytes(picture, args);
    if (bytes.empty()) {
        state.SkipWithError("the picture could not be saved");
        return;
    }
    std::string path;
    const char *name = nullptr;
    if (realFile) {
        // mkstemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/ilbm-load-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            state.SkipWithError("cannot write a temporary file");
            return;
        }
        close(fd);
        // tmpl ends with this block, so the name is copied; name points into path, which lives
        // until the file is removed.
        path = tmpl;
        name = path.c_str();
    } else {
        name = kernelRegisterMemory(bytes.data(), bytes.size());
    }
    Destination dest{std::vector<uint8_t>(size_t(picture.rowBytes()) * picture.height), picture.rowBytes()};
    BitmapDesc bitmap{};
    bitmap.hostContext = &dest;
    LoadOptions options{1};
    LoadRequest request{name, &bitmap, receiveRow, 0, 0, &options};
    uint32_t reads = 0, seeks = 0, allocs = 0;
    for (auto _ : state) {
        // With the reset in each iteration, the counts read below are those of one load, the last,
        // and not a sum that grows with the iterations.
        kernelFaultReset(); // the counts of kernel calls restart
        if (fltLoad(&request) != StatusOk) {
            state.SkipWithError("fltLoad failed");
            break;
        }
        reads = kernelFaultCalls(KernelFaultRead);
        seeks = kernelFaultCalls(KernelFaultSeek);
        allocs = kernelFaultCalls(KernelFaultAlloc);
        benchmark::ClobberMemory();
    }
    // The comparison is outside the timed loop and sees what the last load left. It goes row by
    // row because the source keeps each row in its own buffer.
    bool same = true;
    for (uint32_t y = 0; y < picture.height; ++y)
        same = same && std::memcmp(dest.pixels.data() + size_t(y) * dest.rowBytes, picture.rows[y].data(),
                                   dest.rowBytes) == 0;
    if (!same)
        state.SkipWithError("the load gave other pixels than were saved");
    const double pixels = double(picture.width) * picture.height;
    // Pixels of all iterations, which kIsRate divides by the time: a picture counts as about 16.78
    // million. The counters after it are plain values of a single load.
    state.counters["Mpixels"] =
        benchmark::Counter(pixels / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reads"] = reads;
    state.counters["seeks"] = seeks;
    state.counters["allocs"] = allocs;
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
    if (realFile)
        std::remove(path.c_str());
    else
        kernelUnregister(name);
}

// Initialising this constant registers the benchmarks before main runs; its value only gives the
// lambda something to return. Each benchmark captures its own copy of the case.
const bool Registered = [] {
    for (const LoadCase &c : Cases) {
        benchmark::RegisterBenchmark((std::string("Load/memory/") + c.name).c_str(),
                                     [c](benchmark::State &s) { load(s, c, false); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Load/file/") + c.name).c_str(), [c](benchmark::State &s) {
            load(s, c, true);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
