// SPDX-License-Identifier: MIT
// Loads one page of an ILBM file through fltLoad once and throws the rows away: the program that
// bench/compare runs under callgrind to count the instructions a pixel of a whole load.
#include <cstdio>
#include <cstdlib>

#include "ilbm/filter.h"
#include "ilbm/kernel.h"

namespace {

struct Seen {
    uint32_t rows = 0;
    uint32_t sum = 0;
};

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t, uint32_t, int32_t) {
    auto *seen = static_cast<Seen *>(bitmap->hostContext);
    ++seen->rows;
    seen->sum += row[0]; // the row is looked at, so that nothing of the load can be left out
    return StatusOk;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: ilbm_load_once FILE [PAGE]\n");
        return 2;
    }
    Seen seen;
    BitmapDesc bitmap{};
    bitmap.hostContext = &seen;
    LoadOptions options{argc == 3 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1u};
    LoadRequest request{argv[1], &bitmap, receiveRow, 0, 0, &options};
    int32_t status = fltLoad(&request);
    if (status != StatusOk) {
        std::fprintf(stderr, "ilbm_load_once: %s: load failed with status %d\n", argv[1], int(status));
        return 1;
    }
    std::printf("%u rows (row checksum %u)\n", seen.rows, seen.sum);
    return 0;
}
