// SPDX-License-Identifier: MIT
// Family module: the deltas of FORM ANIM frames, applied to a frame of planes whole, one after another.
// Operations 5 (byte vertical delta), 7 (short or long vertical delta, operations and data in lists of
// their own), 8 (short or long vertical delta, operations and data in one list of words or longs) and J
// (blocks of bytes written at offsets).
#include "family_internal.h"

namespace family {

namespace {

using ilbm::readBe16;
using ilbm::readBe32;

constexpr uint32_t AnhdLongData = 0x1, AnhdXor = 0x2;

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

// Operation J: a list of blocks, each a 16-bit kind (0 ends the list), a 16-bit flag (not 0: exclusive
// or) and its groups. Kind 1: groups of count rows down one column, a byte of every plane each row; kind
// 2: groups of rows by bytes, a run of bytes of every plane each row. A group starts at a 16-bit offset
// into a plane of rows of (width + 7) / 8 bytes, or of 40 bytes for a picture narrower than 320 pixels,
// which lies in their middle; its values are padded to an even count.
Status deltaJ(const Page &page, const uint8_t *delta, uint32_t size, uint8_t *frame) {
    const uint64_t planeBytes = uint64_t(page.planeRowBytes) * page.height;
    const uint32_t offsetRow = page.width < 320 ? 40 : (page.width + 7) / 8;
    const uint32_t shift = page.width < 320 ? (320 - page.width) / 16 : 0;
    Stream s{delta, size, 0};
    for (uint32_t kind = 0; s.n - s.at >= 2;) {
        if (!number(s, 2, &kind) || kind == 0)
            return StatusOk;
        if (kind != 1 && kind != 2)
            return StatusBadFormat;
        uint32_t flag = 0, rows = 0, bytes = 1, groups = 0;
        if (!number(s, 2, &flag) || !number(s, 2, &rows) || (kind == 2 && !number(s, 2, &bytes)) ||
            !number(s, 2, &groups))
            return StatusBadFormat;
        // A group that writes nothing is damage, as is one that leaves its rows or the frame.
        const uint64_t values = uint64_t(rows) * bytes * page.planes;
        if (values == 0)
            return StatusBadFormat;
        for (; groups; --groups) {
            uint32_t offset = 0;
            const uint8_t *value = nullptr;
            if (!number(s, 2, &offset) || !s.take(size_t(values), &value))
                return StatusBadFormat;
            s.at += (values & 1) && s.at < s.n ? 1 : 0;
            const uint32_t row = offset / offsetRow, at = offset % offsetRow;
            if (at < shift || at - shift + bytes > page.planeRowBytes || uint64_t(row) + rows > page.height)
                return StatusBadFormat;
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t p = 0; p < page.planes; ++p) {
                    uint8_t *to =
                        frame + size_t(p * planeBytes) + size_t(row + r) * page.planeRowBytes + (at - shift);
                    for (uint32_t b = 0; b < bytes; ++b, ++value)
                        to[b] = flag ? uint8_t(to[b] ^ *value) : *value;
                }
        }
    }
    return StatusOk;
}

} // namespace

Status applyDelta(const Page &page, const uint8_t *anhd, const uint8_t *delta, uint32_t size,
                  uint8_t *frame) {
    const uint32_t operation = anhd[0];
    const uint32_t bits = readBe32(anhd + 20);
    const uint64_t planeBytes = uint64_t(page.planeRowBytes) * page.height;
    const uint32_t pointers = operation == 7 ? 8 : 16;
    if (operation == AnimOperationJ)
        return deltaJ(page, delta, size, frame);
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

} // namespace family
