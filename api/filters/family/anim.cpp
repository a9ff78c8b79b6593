// Family module: FORM ANIM frames: the first an ordinary picture, every later one ANHD and DLTA, its
// delta applied to the frame two back (or, with interleave 1, the one before). Operations 5 (byte
// vertical delta), 7 (short or long vertical delta, operations and data in lists of their own) and 8
// (short or long vertical delta, operations and data in one list of words or longs).
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

using ilbm::readBe16;
using ilbm::readBe32;

constexpr uint32_t IdAnhd = chunkId("ANHD");
constexpr uint32_t IdDlta = chunkId("DLTA");
constexpr uint32_t AnhdBytes = 24; // operation, mask, w, h, x, y, two times, interleave, pad, bits
constexpr uint32_t AnhdInterleave = 18;
constexpr uint32_t AnhdLongData = 0x1, AnhdXor = 0x2;

Status readAt(int32_t file, int64_t offset, void *buffer, uint32_t count) {
    if (ilbm::seekTo(file, offset) != StatusOk)
        return StatusSeekFailed;
    return ilbm::readExact(file, buffer, int32_t(count));
}

// A stream of bytes that refuses to be read past its end.
struct Stream {
    const uint8_t *p;
    size_t n, at;
    bool take(size_t count, const uint8_t **out) {
        if (n - at < count)
            return false;
        *out = p + at;
        at += count;
        return true;
    }
};

// A big-endian number of size bytes (1, 2 or 4) from the stream.
bool number(Stream &s, uint32_t size, uint32_t *value) {
    const uint8_t *b;
    if (!s.take(size, &b))
        return false;
    *value = size == 1 ? b[0] : size == 2 ? readBe16(b) : readBe32(b);
    return true;
}

// One plane's vertical delta: for every column of unit bytes, a count of operations; an operation 0
// writes a value count times down the column, one with its top bit set copies (op without it) values,
// any other skips that many rows. Counts and operations are opSize bytes in ops (operation 8: the unit,
// 5 and 7: a byte); values come from data (for operations 5 and 8, the operation stream itself).
Status verticalDelta(uint8_t *plane, uint32_t prb, uint32_t height, Stream &ops, Stream &data, uint32_t unit,
                     uint32_t opSize, bool exclusiveOr) {
    const uint32_t top = 1u << (8 * opSize - 1);
    for (uint32_t column = 0; column + unit <= prb; column += unit) {
        uint32_t opsLeft = 0;
        if (!number(ops, opSize, &opsLeft))
            return StatusBadFormat;
        uint32_t row = 0;
        for (; opsLeft; --opsLeft) {
            uint32_t op = 0, count = 0;
            if (!number(ops, opSize, &op))
                return StatusBadFormat;
            const bool same = op == 0;
            if (same) {
                if (!number(ops, opSize, &count))
                    return StatusBadFormat;
            } else if (op & top) {
                count = op & ~top;
            } else {
                row = row + op < height ? row + op : height;
                continue;
            }
            // Rows past the frame are damage, not something to write.
            if (uint64_t(row) + count > height)
                return StatusBadFormat;
            const uint8_t *value = nullptr;
            if (same && !data.take(unit, &value))
                return StatusBadFormat;
            for (uint32_t k = 0; k < count; ++k, ++row) {
                if (!same && !data.take(unit, &value))
                    return StatusBadFormat;
                uint8_t *to = plane + size_t(row) * prb + column;
                for (uint32_t i = 0; i < unit; ++i)
                    to[i] = exclusiveOr ? uint8_t(to[i] ^ value[i]) : value[i];
            }
        }
    }
    return StatusOk;
}

// Applies the delta of one frame to frame (planes whole, one after another).
Status applyDelta(const Page &page, const uint8_t anhd[AnhdBytes], const uint8_t *delta, uint32_t size,
                  uint8_t *frame) {
    const uint32_t operation = anhd[0];
    const uint32_t bits = readBe32(anhd + 20);
    const uint64_t planeBytes = uint64_t(page.planeRowBytes) * page.height;
    const uint32_t pointers = operation == 7 ? 8 : 16;
    if (operation != 5 && operation != 7 && operation != 8)
        return StatusUnsupported;
    // 16 pointers: every plane's operations (operation 7: 8 of them, then 8 to the data).
    if (size < 64)
        return StatusBadFormat;
    for (uint32_t p = 0; p < page.planes && p < pointers; ++p) {
        const uint32_t opsAt = readBe32(delta + 4 * p);
        if (opsAt == 0)
            continue; // the plane is as it was
        if (opsAt >= size)
            return StatusBadFormat;
        Stream ops{delta, size, opsAt};
        uint8_t *plane = frame + size_t(p * planeBytes);
        Status st = StatusOk;
        const uint32_t unit = (bits & AnhdLongData) ? 4 : 2;
        if (operation == 5) {
            st = verticalDelta(plane, page.planeRowBytes, page.height, ops, ops, 1, 1, (bits & AnhdXor) != 0);
        } else if (operation == 8) {
            st = verticalDelta(plane, page.planeRowBytes, page.height, ops, ops, unit, unit, false);
        } else {
            const uint32_t dataAt = readBe32(delta + 4 * (8 + p));
            if (dataAt >= size)
                return StatusBadFormat;
            Stream data{delta, size, dataAt};
            st = verticalDelta(plane, page.planeRowBytes, page.height, ops, data, unit, 1, false);
        }
        if (st != StatusOk)
            return st;
    }
    return StatusOk;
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
            uint8_t anhd[AnhdBytes] = {};
            bool haveHeader = false;
            int64_t deltaAt = 0;
            uint32_t deltaSize = 0;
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
                }
                c += 8 + int64_t(chunkSize) + (chunkSize & 1);
            }
            if (!haveHeader || deltaAt == 0)
                return StatusBadFormat;
            // Double buffered: frame n changes frame n - 2; interleave 1 changes the frame before.
            uint8_t *target = (frame & 1) ? first : second;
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
