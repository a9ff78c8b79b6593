// SPDX-License-Identifier: MIT
// Family module: per-line palettes. PCHG (line changes of 12-bit or 32-bit colours, raw or packed with
// its Huffman tree), SHAM and CTBL (16 colours of 12 bits for every line or every other line).
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

using ilbm::readBe16;
using ilbm::readBe32;

constexpr uint32_t PchgHeaderBytes = 20;
constexpr uint16_t Pchg12Bit = 0x1, Pchg32Bit = 0x2;

// A 12-bit 0RGB word as 8-bit components in the kernel's order (blue, green, red).
void setSmall(Palette &palette, uint32_t index, uint16_t rgb) {
    uint8_t *e = palette.entries[index];
    e[0] = uint8_t((rgb & 0xF) * 17);
    e[1] = uint8_t(((rgb >> 4) & 0xF) * 17);
    e[2] = uint8_t(((rgb >> 8) & 0xF) * 17);
    if (palette.count <= index)
        palette.count = index + 1;
}

// Unpacks a Huffman-packed PCHG body. The tree is an array of 16-bit words walked from its last one;
// bits are read most significant first. A 1 bit at a node whose word is not negative ends at that word's
// low byte; at a negative word it moves that many bytes back. A 0 bit moves one word back, and ends
// there when that word has bit 8 set and is positive. Every walk starts again at the last word.
Status unpackHuffman(const uint8_t *tree, uint32_t treeWords, const uint8_t *in, size_t n, uint8_t *out,
                     uint32_t length) {
    if (treeWords == 0)
        return StatusBadFormat;
    const uint32_t root = treeWords - 1;
    uint32_t node = root;
    uint32_t done = 0;
    for (size_t bit = 0; done < length; ++bit) {
        if (bit >= 8 * n)
            return StatusBadFormat;
        const bool one = (in[bit >> 3] >> (7 - (bit & 7))) & 1;
        const int16_t word = int16_t(readBe16(tree + 2 * size_t(node)));
        if (one) {
            if (word >= 0) {
                out[done++] = uint8_t(word);
                node = root;
                continue;
            }
            const uint32_t back = uint32_t(-(word / 2));
            if (back > node)
                return StatusBadFormat;
            node -= back;
        } else {
            if (node == 0)
                return StatusBadFormat;
            --node;
            const int16_t next = int16_t(readBe16(tree + 2 * size_t(node)));
            if (next > 0 && (next & 0x100)) {
                out[done++] = uint8_t(next);
                node = root;
            }
        }
    }
    return StatusOk;
}

// Reads the chunk data at offset, as far as it lies in the file.
Status readChunk(int32_t file, int64_t offset, uint32_t size, uint8_t **data) {
    *data = static_cast<uint8_t *>(ILBM_ALLOC(size, 1));
    if (!*data)
        return StatusNoMemory;
    if (ilbm::seekTo(file, offset) != StatusOk)
        return StatusSeekFailed;
    return ilbm::readExact(file, *data, int32_t(size)) == StatusOk ? StatusOk : StatusReadFailed;
}

// Applies (or, with palette null, only checks) the changes of one changed line at *at.
bool lineChanges(const LinePalettes &lines, size_t *at, Palette *palette) {
    const uint8_t *d = lines.data;
    const size_t n = lines.size;
    if (lines.flags & Pchg12Bit) {
        if (n - *at < 2)
            return false;
        const uint32_t low = d[*at], high = d[*at + 1];
        *at += 2;
        if ((n - *at) / 2 < low + high)
            return false;
        for (uint32_t i = 0; i < low + high; ++i) {
            const uint16_t change = readBe16(d + *at + 2 * size_t(i));
            if (palette)
                setSmall(*palette, (i < low ? 0 : 16) + (change >> 12), change & 0xFFF);
        }
        *at += 2 * size_t(low + high);
        return true;
    }
    if (n - *at < 2)
        return false;
    const uint32_t count = readBe16(d + *at);
    *at += 2;
    // register, then alpha, red, blue, green
    if ((n - *at) / 6 < count)
        return false;
    for (uint32_t i = 0; i < count && palette; ++i) {
        const uint8_t *c = d + *at + 6 * size_t(i);
        const uint32_t reg = readBe16(c);
        if (reg < 256) {
            uint8_t *e = palette->entries[reg];
            e[0] = c[4];
            e[1] = c[5];
            e[2] = c[3];
            if (palette->count <= reg)
                palette->count = reg + 1;
        }
    }
    *at += 6 * size_t(count);
    return true;
}

bool lineChanged(const LinePalettes &lines, uint32_t line) {
    return (lines.data[lines.maskAt + line / 8] >> (7 - (line & 7))) & 1;
}

Status preparePchg(LinePalettes &lines) {
    const uint8_t *h = lines.header;
    if (lines.headerSize < PchgHeaderBytes)
        return StatusBadFormat;
    const uint32_t compression = readBe16(h);
    lines.flags = readBe16(h + 2);
    lines.startLine = int16_t(readBe16(h + 4));
    lines.lineCount = readBe16(h + 6);
    if (!(lines.flags & (Pchg12Bit | Pchg32Bit)) || compression > 1)
        return StatusUnsupported;
    const uint8_t *rest = h + PchgHeaderBytes;
    const size_t restSize = lines.headerSize - PchgHeaderBytes;
    if (compression == 0) {
        lines.data = rest;
        lines.size = restSize;
    } else {
        if (restSize < 8)
            return StatusBadFormat;
        const uint32_t treeBytes = readBe32(rest);
        const uint32_t length = readBe32(rest + 4);
        if (treeBytes > restSize - 8 || treeBytes % 2)
            return StatusBadFormat;
        const size_t packedSize = restSize - 8 - treeBytes;
        // Every unpacked byte takes a bit at least.
        if (length / 8 > packedSize)
            return StatusBadFormat;
        lines.unpacked = static_cast<uint8_t *>(ILBM_ALLOC(length, 1));
        if (!lines.unpacked)
            return StatusNoMemory;
        if (const Status st = unpackHuffman(rest + 8, treeBytes / 2, rest + 8 + treeBytes, packedSize,
                                            lines.unpacked, length);
            st != StatusOk)
            return st;
        lines.data = lines.unpacked;
        lines.size = length;
    }
    // The line mask, a bit a line in 32-bit words, then the changes of every line whose bit is set.
    const size_t maskBytes = 4 * ((size_t(lines.lineCount) + 31) / 32);
    if (lines.size < maskBytes)
        return StatusBadFormat;
    lines.maskAt = 0;
    lines.at = maskBytes;
    size_t at = maskBytes;
    for (uint32_t l = 0; l < lines.lineCount; ++l)
        if (lineChanged(lines, l) && !lineChanges(lines, &at, nullptr))
            return StatusBadFormat;
    return StatusOk;
}

} // namespace

Status readLinePalettes(int32_t file, const Page &page, LinePalettes &out) {
    out = LinePalettes{};
    out.kind = page.lineKind;
    if (out.kind == 0)
        return StatusOk;
    if (const Status st = readChunk(file, page.lineOffset, page.lineSize, &out.chunk); st != StatusOk)
        return st;
    out.header = out.chunk;
    out.headerSize = page.lineSize;
    if (out.kind == IdPchg)
        return preparePchg(out);
    // SHAM starts with a version word; CTBL is the tables alone.
    const uint32_t skip = out.kind == IdSham ? 2 : 0;
    if (page.lineSize < skip)
        return StatusBadFormat;
    out.data = out.chunk + skip;
    out.size = page.lineSize - skip;
    out.lineCount = uint32_t(out.size / 32);
    // SHAM of an interlaced picture: a table for every two rows.
    out.flags = out.kind == IdSham && (page.camg & CamgInterlace) ? 1 : 0;
    return StatusOk;
}

void releaseLinePalettes(LinePalettes &lines) {
    if (lines.chunk)
        ILBM_FREE(lines.chunk);
    if (lines.unpacked)
        ILBM_FREE(lines.unpacked);
    lines = LinePalettes{};
}

void paletteForLine(LinePalettes &lines, uint32_t y, Palette &palette) {
    if (lines.kind == IdPchg) {
        // Changes hold from line startLine + l on; lines above the picture apply before its first row.
        while (lines.next < lines.lineCount && lines.startLine + int64_t(lines.next) <= int64_t(y)) {
            if (lineChanged(lines, lines.next))
                (void)lineChanges(lines, &lines.at, &palette);
            ++lines.next;
        }
        return;
    }
    // A table a row (two rows for an interlaced SHAM); past the last table its colours stay.
    const uint32_t table = lines.flags ? y / 2 : y;
    if (table >= lines.lineCount)
        return;
    for (uint32_t i = 0; i < 16; ++i)
        setSmall(palette, i, readBe16(lines.data + 32 * size_t(table) + 2 * i));
}

} // namespace family
