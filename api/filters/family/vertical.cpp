// SPDX-License-Identifier: MIT
// Family module: BMHD compression 2, vertical word runs: one VDAT chunk a plane inside BODY, its words
// running down each 16-pixel column of the plane, column after column.
//
// A VDAT holds a 16-bit count (command bytes + 2), the command bytes, then data words. Command 0: a
// word n, then n words copied; 1: a word n, then a word repeated n times; below 0: -command words
// copied; above 1: a word repeated command times.
#include "family_internal.h"

namespace family {

namespace {

constexpr uint32_t IdVdat = chunkId("VDAT");

// Fills the current operation when none is left; false at the end of the commands or the data.
bool nextOperation(const VerticalPlane &plane, VerticalRun &run) {
    while (run.left == 0) {
        if (run.cmd >= plane.commandCount)
            return false;
        const int command = int8_t(plane.commands[run.cmd++]);
        if (command == 0 || command == 1) {
            if (plane.dataSize - run.data < 2)
                return false;
            run.left = ilbm::readBe16(plane.data + run.data);
            run.data += 2;
        } else {
            run.left = uint32_t(command < 0 ? -command : command);
        }
        run.literal = command <= 0;
        if (!run.literal) {
            if (plane.dataSize - run.data < 2)
                return false;
            run.value = ilbm::readBe16(plane.data + run.data);
            run.data += 2;
        }
    }
    return true;
}

// Passes over count words; false when the plane's stream ends first.
bool skipWords(const VerticalPlane &plane, VerticalRun &run, uint64_t count) {
    while (count) {
        if (!nextOperation(plane, run))
            return false;
        const uint32_t n = count < run.left ? uint32_t(count) : run.left;
        if (run.literal) {
            if (uint64_t(plane.dataSize - run.data) < 2 * uint64_t(n))
                return false;
            run.data += 2 * n;
        }
        run.left -= n;
        count -= n;
    }
    return true;
}

} // namespace

Status prepareVertical(const Page &page, const uint8_t *body, uint32_t size, VerticalPlanes &out) {
    out = VerticalPlanes{};
    const uint32_t planes = page.planes + (page.maskPlane ? 1 : 0);
    const uint32_t columns = page.planeRowBytes / 2;
    out.planeCount = planes;
    out.columns = columns;
    out.planes = static_cast<VerticalPlane *>(ILBM_ALLOC(planes, sizeof(VerticalPlane)));
    out.runs = static_cast<VerticalRun *>(ILBM_ALLOC(uint64_t(planes) * columns, sizeof(VerticalRun)));
    if (!out.planes || !out.runs) {
        releaseVertical(out);
        return StatusNoMemory;
    }
    size_t at = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        if (size - at < 10 || ilbm::readBe32(body + at) != IdVdat)
            return StatusCorruptRun;
        const uint32_t chunkSize = ilbm::readBe32(body + at + 4);
        const uint8_t *data = body + at + 8;
        const size_t inside = chunkSize < size - at - 8 ? chunkSize : size - at - 8;
        const uint32_t count = ilbm::readBe16(data);
        if (inside < 2 || count < 2 || count > inside)
            return StatusCorruptRun;
        VerticalPlane &plane = out.planes[p];
        plane.commands = data + 2;
        plane.commandCount = count - 2u;
        plane.data = data + count;
        plane.dataSize = uint32_t(inside - count);
        // Where every column's words start: the column before it passed over.
        VerticalRun run{};
        for (uint32_t c = 0; c < columns; ++c) {
            out.runs[size_t(p) * columns + c] = run;
            if (!skipWords(plane, run, page.height))
                return StatusCorruptRun;
        }
        at += 8 + size_t(chunkSize) + (chunkSize & 1);
        if (at > size)
            at = size;
    }
    return StatusOk;
}

void releaseVertical(VerticalPlanes &planes) {
    if (planes.planes)
        ILBM_FREE(planes.planes);
    if (planes.runs)
        ILBM_FREE(planes.runs);
    planes = VerticalPlanes{};
}

void nextVerticalRow(VerticalPlanes &planes, uint32_t planeRowBytes, uint8_t *stored) {
    for (uint32_t p = 0; p < planes.planeCount; ++p) {
        const VerticalPlane &plane = planes.planes[p];
        for (uint32_t c = 0; c < planes.columns; ++c) {
            VerticalRun &run = planes.runs[size_t(p) * planes.columns + c];
            // The stream was walked whole by prepareVertical: every word of the plane is there.
            (void)nextOperation(plane, run);
            uint16_t word = run.value;
            if (run.literal) {
                word = ilbm::readBe16(plane.data + run.data);
                run.data += 2;
            }
            --run.left;
            ilbm::writeBe16(stored + size_t(p) * planeRowBytes + 2 * size_t(c), word);
        }
    }
}

} // namespace family
