// SPDX-License-Identifier: MIT
// Whole saves through the family module's fltSave of 2048 x 2048 pictures of every kind, into a memory
// file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ilbm/family.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"

namespace {

// Times whole fltSave calls, one benchmark for each entry of the case table, and reports
// megapixels a second. Registration happens during static initialisation; a benchmark then builds
// its picture and palette before the timed loop. During a save, two callbacks hand these to the
// module, finding them through the pointer passed as the request's first callback value, so the
// picture has to outlive the loop.
constexpr uint32_t Side = 2048;

struct Case {
    const char *name;
    uint32_t kind, planes, masking, compression;
    int32_t format;
};

const Case Cases[] = {
    {"palette8_byterun1", FamilyKindPalette, 8, 0, 1, FormatFamilyIlbm},
    {"palette4_mask_byterun1", FamilyKindPalette, 4, 1, 1, FormatFamilyIlbm},
    {"ehb_byterun1", FamilyKindEhb, 6, 0, 1, FormatFamilyIlbm},
    {"ham6_byterun1", FamilyKindHam6, 6, 0, 1, FormatFamilyIlbm},
    {"ham8_byterun1", FamilyKindHam8, 8, 0, 1, FormatFamilyIlbm},
    {"rgb_byterun1", FamilyKindRgb, 24, 0, 1, FormatFamilyIlbm},
    {"rgb_raw", FamilyKindRgb, 24, 0, 0, FormatFamilyIlbm},
    {"rgba_byterun1", FamilyKindRgba, 32, 0, 1, FormatFamilyIlbm},
    {"pbm_byterun1", FamilyKindPalette, 8, 0, 1, FormatFamilyPbm},
};

// The host rows of a picture and the palette, as the save's callbacks hand them over.
struct Host {
    uint32_t rowBytes = 0;
    std::vector<uint8_t> pixels, row;
    HostPalette palette{};
};

int32_t begin(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow, int32_t,
              intptr_t a, intptr_t, HostPalette **palette) {
    auto *host = reinterpret_cast<Host *>(a);
    *source = bitmap;
    *pixelRow = host->row.data();
    *palette = &host->palette;
    return StatusOk;
}
int32_t row(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t index, int32_t, uint32_t, intptr_t a,
            intptr_t, HostPalette *) {
    auto *host = reinterpret_cast<Host *>(a);
    std::memcpy(pixelRow, host->pixels.data() + size_t(index) * host->rowBytes, host->rowBytes);
    return StatusOk;
}

// Indices, opacity or colours of soft gradients with a little noise, as photographs and paintings have.
Host makeHost(const Case &c) {
    Host h;
    // Relies on the order of the FamilyKind codes: from FamilyKindHam6 up a pixel is a colour,
    // below it one index byte.
    const uint32_t bytes = c.kind == FamilyKindRgba ? 4 : c.kind >= FamilyKindHam6 ? 3 : 1;
    h.rowBytes = Side * bytes * (c.masking == 1 ? 2 : 1);
    h.row.assign((h.rowBytes + 3) & ~3u, 0);
    h.pixels.resize(size_t(h.rowBytes) * Side);
    const uint32_t colours = c.kind == FamilyKindEhb ? 64 : c.planes <= 8 ? 1u << c.planes : 256;
    // The fixed seed repeats the same noise on every run, so timings of separate runs cover the
    // same pixels.
    uint32_t state = 12345;
    for (uint32_t y = 0; y < Side; ++y) {
        uint8_t *r = h.pixels.data() + size_t(y) * h.rowBytes;
        for (uint32_t i = 0; i < Side * bytes; ++i) {
            state = state * 1103515245u + 12345u;
            // The gradient steps once in 16 pixels, channels lie 85 apart before the division, and
            // one generator bit adds 0 or 1. At x = 32, y = 0, channel 1 this is (32 + 0 + 85) /
            // 16 = 7, so 7 or 8.
            const uint32_t v = (i / bytes + y + (i % bytes) * 85) / 16 + ((state >> 28) & 1);
            r[i] = uint8_t(bytes == 1 ? v % colours : v);
        }
        // A checkerboard of 64-pixel squares, transparent at the top left, stored behind the row's
        // indices.
        if (c.masking == 1)
            for (uint32_t x = 0; x < Side; ++x)
                r[Side + x] = uint8_t((x / 64 + y / 64) & 1 ? 255 : 0);
    }
    // The CMAP each kind writes: 2^planes colours, 32 for EHB, the HAM base colours, none for true colour.
    const uint32_t counts[] = {colours, 32, 16, 64, 0, 0};
    // The table is indexed by kind and must follow the order of the codes. A count of 0 skips the
    // loop below; 16 entries give grey steps of 255 / 15 = 17.
    h.palette.count = counts[c.kind];
    for (uint32_t i = 0; i < h.palette.count; ++i)
        for (uint32_t k = 0; k < 3; ++k)
            h.palette.entries[i][k] = uint8_t(i * 255 / (h.palette.count - 1));
    return h;
}

void save(benchmark::State &state, const Case &c) {
    Host host = makeHost(c);
    const char *name = kernelRegisterMemory(nullptr, 0);
    BitmapDesc bitmap{};
    bitmap.width = int32_t(Side);
    bitmap.height = int32_t(Side);
    // The depth of the rows the callback fills, not of the file: HAM6 hands over 24-bit pixels for
    // 6 planes.
    bitmap.bitsPerPixel = c.kind == FamilyKindRgba ? 32 : c.kind >= FamilyKindHam6 ? 24 : 8;
    bitmap.rowOrder = 1;
    FamilySaveOptions options{};
    options.kind = c.kind;
    options.masking = c.masking;
    options.compression = c.compression;
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = int32_t(c.planes);
    request.format = c.format;
    request.callbackValueA = reinterpret_cast<intptr_t>(&host);
    // The module reads on from this member through the whole FamilySaveOptions, so a lone
    // SaveOptions would not do here.
    request.options = &options.page;
    request.beginCallback = begin;
    request.rowCallback = row;
    for (auto _ : state)
        if (fltSave(&request) != StatusOk) {
            state.SkipWithError("fltSave failed");
            break;
        }
    // One save counts 2048 * 2048 / 1e6, about 4.19 megapixels; kIsRate divides the total by the
    // elapsed time.
    state.counters["Mpixels"] = benchmark::Counter(double(Side) * Side / 1e6 * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    kernelUnregister(name);
}

const bool Registered = [] {
    for (const Case &c : Cases)
        benchmark::RegisterBenchmark((std::string("FamilySave/") + c.name).c_str(), [c](benchmark::State &s) {
            save(s, c);
        })->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
