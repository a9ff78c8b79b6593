// SPDX-License-Identifier: MIT
// Whole saves through fltSave of 4096 x 4096 pictures, into a memory file and into a real file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_pictures.h"

namespace {

// One depth and file format to save; name ends the benchmark's name.
struct SaveCase {
    const char *name;
    uint32_t bits;
    int32_t format;
};

const SaveCase Cases[] = {
    {"8planes_byterun1", 8, FormatIlbm}, {"8planes_raw", 8, FormatIlbmRaw},
    {"4planes_byterun1", 4, FormatIlbm}, {"1plane_byterun1", 1, FormatIlbm},
    {"24bit_byterun1", 24, FormatIlbm},  {"24bit_raw", 24, FormatIlbmRaw},
};

// Makes the picture once, then saves it to the same name in every iteration, so from the second on
// the target already holds an earlier save.
void save(benchmark::State &state, const SaveCase &c, bool realFile) {
    const benchpics::Picture picture = benchpics::makePicture(c.bits);
    std::string path;
    const char *name;
    if (realFile) {
        char tmpl[] = "/tmp/ilbm-save-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            state.SkipWithError("cannot make a temporary file");
            return;
        }
        // Only the unique name is wanted here: the save takes a name, not this descriptor.
        close(fd);
        path = tmpl;
        name = path.c_str();
    } else {
        // The memory file starts empty and is filled by the first save.
        name = kernelRegisterMemory(nullptr, 0);
    }
    uint32_t writes = 0, seeks = 0, allocs = 0;
    for (auto _ : state) {
        // Without this reset the counts would add up over the iterations; with it they describe
        // the last save alone.
        kernelFaultReset(); // the counts of kernel calls restart
        if (benchpics::save(picture, name, c.format) != StatusOk) {
            state.SkipWithError("fltSave failed");
            break;
        }
        writes = kernelFaultCalls(KernelFaultWrite);
        seeks = kernelFaultCalls(KernelFaultSeek);
        allocs = kernelFaultCalls(KernelFaultAlloc);
    }
    const double pixels = double(picture.width) * picture.height;
    // The total over all iterations, turned into megapixels a second by kIsRate; the counts below
    // are reported as they stand.
    state.counters["Mpixels"] =
        benchmark::Counter(pixels / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["writes"] = writes;
    state.counters["seeks"] = seeks;
    state.counters["allocs"] = allocs;
    // The target goes away the way it was made: a real file is deleted, a memory file
    // unregistered.
    if (realFile)
        std::remove(path.c_str());
    else
        kernelUnregister(name);
}

// Runs during static initialisation, so the cases are registered before main starts the
// benchmarks. The lambdas hold copies of the case, not references to the loop variable.
const bool Registered = [] {
    for (const SaveCase &c : Cases) {
        benchmark::RegisterBenchmark((std::string("Save/memory/") + c.name).c_str(),
                                     [c](benchmark::State &s) { save(s, c, false); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Save/file/") + c.name).c_str(), [c](benchmark::State &s) {
            save(s, c, true);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
