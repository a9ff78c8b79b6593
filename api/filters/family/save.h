// SPDX-License-Identifier: MIT
// Family module: saving pictures of every kind as FORM ILBM (alone or as a CAT page) or FORM PBM.
#ifndef ILBM_FAMILY_SAVE_H
#define ILBM_FAMILY_SAVE_H

#include <cstdint>

#include "family_internal.h"

namespace family {

// What a save writes, from the request checked once.
struct SavePlan {
    int32_t format = 0;
    uint32_t kind = 0;
    uint32_t planes = 0; // planes written (PBM: 8, a byte a pixel)
    uint32_t compression = 0;
    uint32_t masking = 0;
    uint32_t transparentColour = 0; // written in the BMHD: 0 unless masking 2
    uint32_t camg = 0;              // 0: no CAMG
    uint32_t width = 0, height = 0;
    uint32_t cmapCount = 0; // colours of the CMAP; 0: none
    bool chunky = false;    // PBM
    uint32_t planeRowBytes = 0;
    uint32_t storedRowBytes = 0; // one body row before packing
    uint32_t segment = 0;        // bytes ByteRun1 packs on their own: a plane row, or the PBM row
    const FamilyChunk *chunks = nullptr;
    uint32_t chunkCount = 0;
    uint64_t chunkBytes = 0; // the given chunks as written: headers, data, pad bytes
};

// Checks the request and fills the plan: StatusUnsupported for a combination the save does not write,
// StatusBadBitDepth for host rows of another depth, StatusOutOfRange for sizes beyond the format.
Status planSave(const SaveRequest &request, SavePlan &plan);

// Whether a chunk id among the given chunks is one the save writes itself.
bool savesItself(uint32_t id);

// The buffers one stored row is made in, taken through the kernel.
struct SaveRows {
    uint8_t *stored = nullptr;    // the stored row: plane rows (then the mask plane row), or the PBM row
    uint8_t *channel = nullptr;   // one byte a pixel: indices, HAM codes or one component
    uint8_t hamBase[3 * 64] = {}; // the HAM base colours, red, green, blue each
    // HAM: a batch of host rows (red, green, blue a pixel) and their codes, made side by side.
    uint8_t *hamRows = nullptr;
    uint8_t *hamCodes = nullptr;
    uint32_t hamBatchRows = 0;
};
Status prepareSaveRows(const SavePlan &plan, SaveRows &rows);
void releaseSaveRows(SaveRows &rows);
// Takes the HAM base colours of a HAM kind from the palette the begin callback handed over.
void takeHamBase(const SavePlan &plan, const HostPalette &palette, SaveRows &rows);
// Makes rows.stored from one host row; StatusOutOfRange for an index the planes cannot hold. A save takes
// HAM rows in batches (below); this one-row form of them serves the tests of the tables.
Status makeStoredRow(const SavePlan &plan, const ilbm::PixelKernels &kernels, const uint8_t *hostRow,
                     SaveRows &rows);
// HAM kinds: the codes of the first count rows of rows.hamRows, on the kernel's workers; then rows.stored
// from the codes of row index of the batch.
bool hamKind(const SavePlan &plan);
void encodeHamBatch(const SavePlan &plan, const ilbm::PixelKernels &kernels, SaveRows &rows, uint32_t count);
void storeHamRow(const SavePlan &plan, const ilbm::PixelKernels &kernels, SaveRows &rows, uint32_t index);

// The save of fltSave.
Status saveFamily(SaveRequest &request);

} // namespace family

#endif
