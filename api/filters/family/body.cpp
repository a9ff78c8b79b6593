// SPDX-License-Identifier: MIT
// Family module: the body in memory and its ByteRun1 rows, packed row by row or as one stream.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

constexpr uint32_t ReadPiece = 1u << 30;

// Output bytes of the ByteRun1 operation whose control byte is k (the no-op gives none).
uint32_t runLength(uint8_t control) {
    const int k = int8_t(control);
    return k >= 0 ? uint32_t(k) + 1 : k == -128 ? 0 : uint32_t(1 - k);
}

// The row one operation at a time, each through the shared decoder; an operation that passes the row end
// is decoded whole and its rest kept for the next row.
void runByRun(RunRows &rows, uint8_t *out, uint32_t length, uint32_t pos) {
    while (pos < length) {
        if (rows.q >= rows.n) {
            rows.ended = true;
            return;
        }
        const uint32_t run = runLength(rows.in[rows.q]);
        if (run == 0) {
            ++rows.q;
            continue;
        }
        size_t used = 0;
        uint8_t *to = run <= length - pos ? out + pos : rows.carry;
        if (rows.kernels->decodeByteRun1(rows.in + rows.q, rows.n - rows.q, to, run, &used) != StatusOk) {
            rows.ended = true; // a literal cut short by the end of the body
            return;
        }
        rows.q += used;
        if (to == rows.carry) {
            rows.crossed = true;
            std::memcpy(out + pos, rows.carry, length - pos);
            rows.carryAt = length - pos;
            rows.carryLength = run;
            pos = length;
        } else {
            pos += run;
        }
    }
}

} // namespace

Status readBody(int32_t file, const Page &page, uint8_t **body, uint32_t *size) {
    *body = nullptr;
    *size = 0;
    auto *data = static_cast<uint8_t *>(ILBM_ALLOC(page.bodySize, 1));
    if (!data)
        return StatusNoMemory;
    if (ilbm::seekTo(file, page.bodyOffset) != StatusOk) {
        ILBM_FREE(data);
        return StatusSeekFailed;
    }
    for (uint32_t done = 0; done < page.bodySize;) {
        const uint32_t piece = page.bodySize - done < ReadPiece ? page.bodySize - done : ReadPiece;
        if (ilbm::readExact(file, data + done, int32_t(piece)) != StatusOk) {
            ILBM_FREE(data);
            return StatusReadFailed;
        }
        done += piece;
    }
    *body = data;
    *size = page.bodySize;
    return StatusOk;
}

Status nextRunRow(RunRows &rows, uint8_t *out, uint32_t length, bool *missing) {
    *missing = false;
    uint32_t pos = 0;
    if (rows.carryAt < rows.carryLength) {
        const uint32_t left = rows.carryLength - rows.carryAt;
        pos = left < length ? left : length;
        std::memcpy(out, rows.carry + rows.carryAt, pos);
        rows.carryAt += pos;
        if (pos == length)
            return StatusOk;
    }
    // Rows packed one by one decode in one call; the walk by operations is for the others.
    size_t used = 0;
    if (!rows.ended && rows.kernels->decodeByteRun1(rows.in + rows.q, rows.n - rows.q, out + pos,
                                                    length - pos, &used) == StatusOk) {
        rows.q += used;
        return StatusOk;
    }
    std::memset(out + pos, 0, length - pos);
    if (!rows.ended)
        runByRun(rows, out, length, pos);
    if (rows.ended) {
        if (!rows.crossed)
            return StatusCorruptRun;
        *missing = true;
    }
    return StatusOk;
}

} // namespace family
