// SPDX-License-Identifier: MIT
// Fuzz target: the family module's fltLoad on a memory file, checked against its fltInfo on the same
// bytes: rows in order with the right flags and of the size the information gives, exactly height rows
// on success, rows missing only from some row to the last, a stopping callback's answer passed on,
// agreement about success, and nothing left behind.
#include "harness.h"
#include "ilbm/family.h"

namespace {

using namespace fuzz;

// Row counting, the stopping answer and the row budget come from harness.h.
struct LoadRun : RowCount {
    FileInfoRecord info{};
    bool missingSeen = false;
    BitmapDesc *bitmap = nullptr;
};

int32_t onRow(int32_t userData, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
              uint32_t lines, int32_t callbackValue) {
    auto *run = static_cast<LoadRun *>(bitmap->hostContext);
    FUZZ_CHECK(bitmap == run->bitmap);
    FUZZ_CHECK(userData == 0x1234 && callbackValue == -0x4321);
    FUZZ_CHECK(lines == 1 && index == run->rows && index < run->info.height);
    const uint32_t want = RowFlagA | RowFlagB | (index == 0 ? uint32_t(RowFlagFirst) : 0u) |
                          (index + 1 == run->info.height ? uint32_t(RowFlagLast) : 0u);
    FUZZ_CHECK((flags & ~uint32_t(RowFlagMissing)) == want);
    const bool missing = (flags & RowFlagMissing) != 0;
    // Once a row is missing, every later one is.
    FUZZ_CHECK(missing || !run->missingSeen);
    run->missingSeen = missing;
    FUZZ_CHECK(bitmap->colourOrder == run->info.colourOrder && bitmap->rowOrder == 1);
    FUZZ_CHECK(row != nullptr);
    return run->take(row, index);
}

bool loadStatusDocumented(int32_t st) {
    return infoStatusDocumented(st) || st == StatusCorruptRun || st == StopAnswer || st == BudgetAnswer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return withMemoryFile(data, size, [](const Options &options, const Bytes &file, MemoryFile &memory) {
        LoadRun run;
        const int32_t infoStatus = infoOf(memory.name(), options.page, run.info);
        BitmapDesc bitmap{};
        run.bitmap = &bitmap;
        bitmap.hostContext = &run;
        if (infoStatus == StatusOk) {
            bitmap.width = int32_t(run.info.width);
            bitmap.height = int32_t(run.info.height);
            bitmap.bitsPerPixel = int32_t(run.info.bitsPerPixel);
            run.rowBytes = recordRowBytes(run.info);
        }
        run.stop = options.flagA();
        run.stopRow = options.stopRow();
        LoadOptions loadOptions{uint32_t(options.page)};
        LoadRequest request{memory.name(), &bitmap, onRow, -0x4321, 0x1234, &loadOptions};
        const int32_t st = fltLoad(&request);
        FUZZ_CHECK(loadStatusDocumented(st));
        // A page the information entry refuses is refused by the load, and delivers nothing.
        if (infoStatus != StatusOk) {
            FUZZ_CHECK(st == infoStatus && run.rows == 0);
        } else if (st == StatusOk) {
            FUZZ_CHECK(run.rows == run.info.height);
        } else if (st == StopAnswer) {
            FUZZ_CHECK(run.stop && run.rows == run.stopRow + 1);
        } else if (st == BudgetAnswer) {
            FUZZ_CHECK(run.overBudget);
        }
        if (infoStatus == StatusOk && run.info.bitsPerPixel <= 8)
            FUZZ_CHECK(bitmap.paletteCount <= 256);
        FUZZ_CHECK(contentsOf(memory) == file);
    });
}
