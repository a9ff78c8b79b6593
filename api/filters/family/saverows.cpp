// SPDX-License-Identifier: MIT
// Family module: host rows to stored rows for a save: bit planes through the shared scatter, the mask
// plane, HAM codes, true colour a component at a time, chunky PBM rows.
#include <cstring>

#include "ham_encode.h"
#include "save.h"

namespace family {

namespace {

// The scatter writes 8 plane rows from bytes of one a pixel; fewer planes use the first of them.
uint64_t storedBufferBytes(const SavePlan &plan) {
    if (plan.chunky)
        return plan.storedRowBytes;
    const uint32_t slots = plan.planes + (plan.masking == 1 ? 1 : 0);
    return uint64_t(slots < 8 ? 8 : slots) * plan.planeRowBytes;
}

// Masking 1: a set bit is an opaque pixel, pixel x at bit 7 - (x mod 8) of byte x / 8.
void maskPlaneRow(const uint8_t *opacity, uint32_t width, uint8_t *plane, uint32_t planeRowBytes) {
    std::memset(plane, 0, planeRowBytes);
    for (uint32_t x = 0; x < width; ++x)
        if (opacity[x])
            plane[x >> 3] = uint8_t(plane[x >> 3] | (0x80u >> (x & 7)));
}

// Host rows a HAM batch holds at most: rows of up to 4 MiB in all, at least one. A batch's rows are
// encoded side by side; a batch of fewer rows costs the start of the workers more often.
constexpr uint32_t HamBatchBytes = 4u << 20;

// Pixels a task encodes at least (about a millisecond of work), so that a small picture does not start
// more workers than its rows repay.
constexpr uint32_t HamTaskPixels = 16384;

struct HamBatch {
    const SavePlan *plan;
    const ilbm::PixelKernels *kernels;
    SaveRows *rows;
    uint32_t count, rowsEach;
};

// One kernel task: the codes of its rows of the batch, each row from its own pixels alone (every row
// starts from black).
void encodeHamTask(void *context, uint32_t index) {
    const HamBatch &b = *static_cast<const HamBatch *>(context);
    const uint32_t width = b.plan->width;
    const uint32_t first = index * b.rowsEach,
                   end = b.count - first < b.rowsEach ? b.count : first + b.rowsEach;
    for (uint32_t r = first; r < end; ++r)
        hamEncodeRow(b.rows->hamRows + 3 * size_t(width) * r, width, b.rows->hamBase, b.plan->planes,
                     b.rows->hamCodes + size_t(width) * r, b.kernels);
}

} // namespace

bool hamKind(const SavePlan &plan) {
    return plan.kind == FamilyKindHam6 || plan.kind == FamilyKindHam8;
}

Status prepareSaveRows(const SavePlan &plan, SaveRows &rows) {
    rows.stored = static_cast<uint8_t *>(ILBM_ALLOC(storedBufferBytes(plan), 1));
    rows.channel = static_cast<uint8_t *>(ILBM_ALLOC(plan.width, 1));
    if (!rows.stored || !rows.channel) {
        releaseSaveRows(rows);
        return StatusNoMemory;
    }
    if (hamKind(plan)) {
        const uint32_t most = HamBatchBytes / (3 * plan.width);
        rows.hamBatchRows = most < 1 ? 1 : most > plan.height ? plan.height : most;
        rows.hamRows = static_cast<uint8_t *>(ILBM_ALLOC(rows.hamBatchRows, 3 * plan.width));
        rows.hamCodes = static_cast<uint8_t *>(ILBM_ALLOC(rows.hamBatchRows, plan.width));
        if (!rows.hamRows || !rows.hamCodes) {
            releaseSaveRows(rows);
            return StatusNoMemory;
        }
    }
    return StatusOk;
}

void takeHamBase(const SavePlan &plan, const HostPalette &palette, SaveRows &rows) {
    if (!hamKind(plan))
        return;
    // The host's entries are blue, green, red; the HAM encoder takes red, green, blue.
    for (uint32_t i = 0; i < plan.cmapCount; ++i)
        for (uint32_t c = 0; c < 3; ++c)
            rows.hamBase[3 * i + c] = palette.entries[i][2 - c];
}

void releaseSaveRows(SaveRows &rows) {
    if (rows.stored)
        ILBM_FREE(rows.stored);
    if (rows.channel)
        ILBM_FREE(rows.channel);
    if (rows.hamRows)
        ILBM_FREE(rows.hamRows);
    if (rows.hamCodes)
        ILBM_FREE(rows.hamCodes);
    rows.stored = nullptr;
    rows.channel = nullptr;
    rows.hamRows = nullptr;
    rows.hamCodes = nullptr;
}

void encodeHamBatch(const SavePlan &plan, const ilbm::PixelKernels &kernels, SaveRows &rows, uint32_t count) {
    const uint32_t rowsEach = plan.width >= HamTaskPixels ? 1 : HamTaskPixels / plan.width;
    HamBatch batch{&plan, &kernels, &rows, count, rowsEach};
    kernelRunTasks((count + rowsEach - 1) / rowsEach, encodeHamTask, &batch);
}

void storeHamRow(const SavePlan &plan, const ilbm::PixelKernels &kernels, SaveRows &rows, uint32_t index) {
    kernels.scatter(rows.hamCodes + size_t(plan.width) * index, plan.width, 8, plan.planeRowBytes,
                    rows.stored);
}

Status makeStoredRow(const SavePlan &plan, const ilbm::PixelKernels &kernels, const uint8_t *hostRow,
                     SaveRows &rows) {
    const uint32_t width = plan.width;
    const uint32_t prb = plan.planeRowBytes;
    switch (plan.kind) {
    case FamilyKindPalette:
    case FamilyKindEhb: {
        uint8_t used = 0;
        for (uint32_t x = 0; x < width; ++x)
            used = uint8_t(used | hostRow[x]);
        if (plan.planes < 8 && (used >> plan.planes) != 0)
            return StatusOutOfRange;
        if (plan.chunky) {
            // PBM rows are of even length.
            std::memcpy(rows.stored, hostRow, width);
            if (width & 1)
                rows.stored[width] = 0;
            return StatusOk;
        }
        kernels.scatter(hostRow, width, 8, prb, rows.stored);
        if (plan.masking == 1)
            maskPlaneRow(hostRow + width, width, rows.stored + size_t(plan.planes) * prb, prb);
        return StatusOk;
    }
    case FamilyKindHam6:
    case FamilyKindHam8:
        hamEncodeRow(hostRow, width, rows.hamBase, plan.planes, rows.channel, &kernels);
        kernels.scatter(rows.channel, width, 8, prb, rows.stored);
        return StatusOk;
    default: {
        // Planes 0-7 hold red, 8-15 green, 16-23 blue, 24-31 alpha, each lowest bit first.
        const uint32_t components = plan.planes / 8;
        for (uint32_t c = 0; c < components; ++c) {
            for (uint32_t x = 0; x < width; ++x)
                rows.channel[x] = hostRow[size_t(components) * x + c];
            kernels.scatter(rows.channel, width, 8, prb, rows.stored + size_t(8 * c) * prb);
        }
        return StatusOk;
    }
    }
}

} // namespace family
