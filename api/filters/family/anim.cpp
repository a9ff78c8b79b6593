// SPDX-License-Identifier: MIT
// Family module: FORM ANIM frames: the first an ordinary picture, every later one an ANHD with a DLTA,
// its delta applied to the frame two back (or, with interleave 1, the one before), or with a whole BODY.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

using ilbm::readBe32;

constexpr uint32_t IdAnhd = chunkId("ANHD");
constexpr uint32_t IdDlta = chunkId("DLTA");
constexpr uint32_t AnhdInterleave = 18;
constexpr uint32_t BmhdBytes = 20;

Status readAt(int32_t file, int64_t offset, void *buffer, uint32_t count) {
    if (ilbm::seekTo(file, offset) != StatusOk)
        return StatusSeekFailed;
    return ilbm::readExact(file, buffer, int32_t(count));
}

// Operation 0: the member's BODY is the whole frame, ByteRun1 or raw as the member's BMHD (or else the
// first frame's) says, every plane row (and the mask plane row) of a row after another. A BMHD of another
// size or depth is StatusUnsupported; a body too short is damage, as in the first frame.
Status wholeFrame(int32_t file, const Page &page, const uint8_t *bmhd, int64_t bodyAt, uint32_t bodySize,
                  uint8_t *frame) {
    BitmapHeader header = page.header;
    if (bmhd)
        std::memcpy(header.bytes, bmhd, sizeof header.bytes);
    if (header.width() != page.header.width() || header.height() != page.header.height() ||
        header.planes() != page.header.planes() || header.masking() != page.header.masking() ||
        header.compression() > 1)
        return StatusUnsupported;
    Page whole = page;
    whole.bodyOffset = bodyAt;
    whole.bodySize = bodySize;
    uint8_t *body = nullptr;
    uint32_t size = 0;
    if (const Status st = readBody(file, whole, &body, &size); st != StatusOk)
        return st;
    RunRows runs;
    runs.in = body;
    runs.n = size;
    runs.kernels = ilbm::selectKernels();
    const uint64_t planeBytes = uint64_t(page.planeRowBytes) * page.height;
    const uint32_t stored = page.planes + (page.maskPlane ? 1 : 0);
    Status st = StatusOk;
    if (header.compression() == 0 && uint64_t(page.storedRowBytes) * page.height > size)
        st = StatusBadFormat;
    for (uint32_t y = 0; y < page.height && st == StatusOk; ++y)
        for (uint32_t p = 0; p < stored && st == StatusOk; ++p) {
            uint8_t *to = frame + size_t(p * planeBytes) + size_t(y) * page.planeRowBytes;
            bool missing = false; // rows a one-stream body does not reach stay zero, as in the first frame
            if (header.compression() == 1)
                st = nextRunRow(runs, to, page.planeRowBytes, &missing);
            else
                std::memcpy(to, body + size_t(y) * page.storedRowBytes + size_t(p) * page.planeRowBytes,
                            page.planeRowBytes);
        }
    ILBM_FREE(body);
    return st;
}

} // namespace

Status animationFrame(int32_t file, const Page &page, uint8_t *first, uint8_t *second, uint64_t frameBytes,
                      uint8_t **result) {
    *result = first;
    if (page.page < 2)
        return StatusOk;
    std::memcpy(second, first, size_t(frameBytes));
    uint32_t frame = 0;
    for (int64_t at = page.animStart; at + 12 <= page.animEnd && frame < page.page;) {
        uint8_t member[12];
        if (const Status st = readAt(file, at, member, 12); st != StatusOk)
            return st;
        const uint32_t size = readBe32(member + 4);
        const int64_t end = at + 8 + int64_t(size) < page.animEnd ? at + 8 + int64_t(size) : page.animEnd;
        if (readBe32(member) == ilbm::IdForm && readBe32(member + 8) == ilbm::IdIlbm && ++frame >= 2) {
            uint8_t anhd[AnhdBytes] = {}, bmhd[BmhdBytes] = {};
            bool haveHeader = false, haveBmhd = false;
            int64_t deltaAt = 0, bodyAt = 0;
            uint32_t deltaSize = 0, bodySize = 0;
            for (int64_t c = at + 12; c + 8 <= end;) {
                uint8_t raw[8];
                if (const Status st = readAt(file, c, raw, 8); st != StatusOk)
                    return st;
                const uint32_t chunkSize = readBe32(raw + 4);
                const uint32_t inside =
                    uint32_t(int64_t(chunkSize) < end - c - 8 ? int64_t(chunkSize) : end - c - 8);
                if (readBe32(raw) == IdAnhd && inside >= AnhdBytes) {
                    if (const Status st = readAt(file, c + 8, anhd, AnhdBytes); st != StatusOk)
                        return st;
                    haveHeader = true;
                } else if (readBe32(raw) == IdDlta) {
                    deltaAt = c + 8;
                    deltaSize = inside;
                } else if (readBe32(raw) == ilbm::IdBmhd && inside >= BmhdBytes) {
                    if (const Status st = readAt(file, c + 8, bmhd, BmhdBytes); st != StatusOk)
                        return st;
                    haveBmhd = true;
                } else if (readBe32(raw) == ilbm::IdBody) {
                    bodyAt = c + 8;
                    bodySize = inside;
                }
                c += 8 + int64_t(chunkSize) + (chunkSize & 1);
            }
            const bool whole = haveHeader && anhd[0] == 0;
            if (!haveHeader || (whole ? bodyAt == 0 : deltaAt == 0))
                return StatusBadFormat;
            // Double buffered: frame n changes frame n - 2; interleave 1 changes the frame before.
            uint8_t *target = (frame & 1) ? first : second;
            if (whole) {
                if (const Status st =
                        wholeFrame(file, page, haveBmhd ? bmhd : nullptr, bodyAt, bodySize, target);
                    st != StatusOk)
                    return st;
                *result = target;
                at += 8 + int64_t(size) + (size & 1);
                continue;
            }
            if (anhd[AnhdInterleave] == 1)
                std::memcpy(target, (frame & 1) ? second : first, size_t(frameBytes));
            auto *delta = static_cast<uint8_t *>(ILBM_ALLOC(deltaSize, 1));
            if (!delta)
                return StatusNoMemory;
            Status st = readAt(file, deltaAt, delta, deltaSize);
            if (st == StatusOk)
                st = applyDelta(page, anhd, delta, deltaSize, target);
            ILBM_FREE(delta);
            if (st != StatusOk)
                return st;
            *result = target;
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return StatusOk;
}

} // namespace family
