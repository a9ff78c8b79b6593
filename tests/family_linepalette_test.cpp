// SPDX-License-Identifier: MIT
// Per-line palettes through the family module: SHAM and CTBL tables, PCHG small and big line changes,
// raw and packed with its Huffman tree; against ilbmtoppm, and damaged changes refused.
#include "family_fixtures.h"

#include <map>
#include <memory>

namespace {

using namespace familytest;

constexpr uint16_t Pchg12Bit = 1, Pchg32Bit = 2;

// A Huffman tree as PCHG stores it: 16-bit words, walked from the last. A node's 0 child lies in the word
// before it (a leaf there is 0x100 | value); its 1 child is the value itself when not negative, else the
// node that many bytes back.
struct Node {
    int value = -1; // a leaf's byte
    std::unique_ptr<Node> zero, one;
};
std::vector<int16_t> treeWords(const Node &n) {
    std::vector<int16_t> words;
    size_t oneAt = 0;
    if (n.one->value < 0) {
        words = treeWords(*n.one);
        oneAt = words.size() - 1;
    }
    if (n.zero->value < 0) {
        const std::vector<int16_t> zero = treeWords(*n.zero);
        words.insert(words.end(), zero.begin(), zero.end());
    } else {
        words.push_back(int16_t(0x100 | n.zero->value));
    }
    const size_t at = words.size();
    words.push_back(n.one->value >= 0 ? int16_t(n.one->value) : int16_t(2 * (int64_t(oneAt) - int64_t(at))));
    return words;
}
void codesOf(const Node &n, const std::string &prefix, std::map<int, std::string> &codes) {
    if (n.value >= 0) {
        codes[n.value] = prefix;
        return;
    }
    codesOf(*n.zero, prefix + "0", codes);
    codesOf(*n.one, prefix + "1", codes);
}

// The PCHG data (mask and changes) packed: the tree's size, the data's size, the tree, the bits.
Bytes huffmanPacked(const Bytes &data) {
    std::map<int, size_t> counts{{0, 0}, {1, 0}}; // two symbols at least
    for (char c : data)
        ++counts[uint8_t(c)];
    std::vector<std::pair<size_t, Node *>> pool;
    for (auto [v, n] : counts) {
        auto *leaf = new Node;
        leaf->value = v;
        pool.push_back({n, leaf});
    }
    while (pool.size() > 1) {
        std::sort(pool.begin(), pool.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        auto a = pool.back();
        pool.pop_back();
        auto b = pool.back();
        pool.pop_back();
        auto *inner = new Node;
        inner->zero.reset(a.second);
        inner->one.reset(b.second);
        pool.push_back({a.first + b.first, inner});
    }
    std::unique_ptr<Node> root(pool[0].second);
    std::map<int, std::string> codes;
    codesOf(*root, "", codes);
    std::string bits;
    for (char c : data)
        bits += codes[uint8_t(c)];
    Bytes packedBits((bits.size() + 31) / 32 * 4, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            packedBits[i / 8] = char(uint8_t(packedBits[i / 8]) | (0x80 >> (i % 8)));
    Bytes tree;
    for (int16_t w : treeWords(*root))
        tree += be16(uint16_t(w));
    return be32(uint32_t(tree.size())) + be32(uint32_t(data.size())) + tree + packedBits;
}

struct LineChange {
    uint32_t line;
    std::vector<std::pair<uint16_t, uint32_t>> changes; // register, colour (0xRRGGBB)
};

// The line mask and changes of lineCount lines from startLine, in 12-bit or 32-bit form.
Bytes pchgData(uint32_t lineCount, const std::vector<LineChange> &lines, bool small) {
    Bytes mask(4 * ((lineCount + 31) / 32), '\0');
    Bytes changes;
    for (const LineChange &l : lines) {
        mask[l.line / 8] = char(uint8_t(mask[l.line / 8]) | (0x80 >> (l.line % 8)));
        if (small) {
            Bytes low, high;
            for (auto [reg, c] : l.changes) {
                const uint16_t word = uint16_t((reg & 15) << 12 | ((c >> 20) & 15) << 8 |
                                               ((c >> 12) & 15) << 4 | ((c >> 4) & 15));
                (reg < 16 ? low : high) += be16(word);
            }
            changes += Bytes{char(low.size() / 2), char(high.size() / 2)} + low + high;
        } else {
            changes += be16(uint16_t(l.changes.size()));
            for (auto [reg, c] : l.changes)
                changes +=
                    be16(reg) + Bytes{'\0', char(c >> 16), char(c), char(c >> 8)}; // alpha, red, blue, green
        }
    }
    return mask + changes;
}

// The header counts as the changes give them: changed lines, lowest and highest register, most changes
// on a line, all changes.
struct PchgCounts {
    uint16_t changedLines = 0, minReg = 0, maxReg = 0, maxChanges = 0;
    uint32_t total = 0;
};
PchgCounts countsOf(const std::vector<LineChange> &lines) {
    PchgCounts c;
    c.minReg = 0xFFFF;
    for (const LineChange &l : lines) {
        ++c.changedLines;
        c.maxChanges = std::max(c.maxChanges, uint16_t(l.changes.size()));
        c.total += uint32_t(l.changes.size());
        for (auto [reg, colour] : l.changes) {
            c.minReg = std::min(c.minReg, reg);
            c.maxReg = std::max(c.maxReg, reg);
        }
    }
    return c;
}

Bytes pchg(uint16_t flags, int16_t startLine, uint16_t lineCount, const Bytes &data, bool packed,
           const PchgCounts &c) {
    const Bytes header = be16(packed ? 1 : 0) + be16(flags) + be16(uint16_t(startLine)) + be16(lineCount) +
                         be16(c.changedLines) + be16(c.minReg) + be16(c.maxReg) + be16(c.maxChanges) +
                         be32(c.total);
    return chunk("PCHG", header + (packed ? huffmanPacked(data) : data));
}

class FamilyLinePalettes : public KernelTest {
  protected:
    // Loads the picture and compares it with ilbmtoppm (unless told not to); the load's pixels.
    Rgba checked(const Bytes &file, bool withPeer = true) {
        const Loaded l = loadBytes(file);
        EXPECT_EQ(l.status, StatusOk);
        EXPECT_EQ(l.bitmap.bitsPerPixel, 24);
        const Rgba ours = toRgba(l);
        if (!withPeer || !haveCommand("ilbmtoppm"))
            return ours;
        Rgba peer;
        EXPECT_TRUE(ilbmtoppmRgba(put(dir_, "l.iff", file), dir_.file("l.ppm"), peer));
        EXPECT_EQ(firstDifference(ours, peer), "");
        return ours;
    }
    TempDir dir_;
};

const uint16_t PictureW = 24, PictureH = 8;
Bytes picture(uint8_t planes, const Bytes &extra) {
    const std::vector<Bytes> rows =
        planarRows(PictureW, PictureH, planes, [planes](uint32_t x, uint32_t) { return x % (1u << planes); });
    return form(bmhd(PictureW, PictureH, planes) + cmapOf(coloursOf(1u << planes)) + extra +
                chunk("BODY", joined(rows)));
}

// 16 colours of 12 bits a table: a table a row, two rows a table for an interlaced SHAM; past the last
// table its colours stay.
TEST_F(FamilyLinePalettes, ShamAndCtblTables) {
    struct Case {
        const char *kind;
        uint32_t tables;
        bool laced;
        uint32_t tableOfRow5;
    };
    for (const Case &c :
         {Case{"SHAM", PictureH, false, 5}, Case{"SHAM", PictureH, true, 2}, Case{"SHAM", 4, false, 3},
          Case{"CTBL", PictureH, true, 5}, Case{"CTBL", 3, false, 2}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.tables) + " " + std::to_string(c.laced));
        Bytes data = c.kind == std::string("SHAM") ? be16(0) : Bytes();
        for (uint32_t t = 0; t < c.tables; ++t)
            for (uint32_t i = 0; i < 16; ++i)
                data += be16(uint16_t(((t * 3 + i) & 15) << 8 | ((i * 5) & 15) << 4 | (t & 15)));
        const Rgba got = checked(picture(4, (c.laced ? camg(0x4) : Bytes()) + chunk(c.kind, data)));
        EXPECT_EQ(int(got.at(1, 5)[0]), int(((c.tableOfRow5 * 3 + 1) & 15) * 17));
    }
}

// Line changes hold from their line on: small ones of registers 0-15 and 16-31, big ones of 8-bit
// colours; packed with the Huffman tree, the same rows as raw.
TEST_F(FamilyLinePalettes, PchgLineChanges) {
    const std::vector<LineChange> lines = {{0, {{0, 0xF0F0F0}, {3, 0x102030}}},
                                           {2, {{1, 0xA0B0C0}, {17, 0x405060}}},
                                           {3, {{3, 0x00FF00}}},
                                           {6, {{20, 0xFFFFFF}, {0, 0x808080}, {5, 0x123456}}}};
    for (bool small : {true, false})
        for (int16_t start : {int16_t(0), int16_t(2), int16_t(-1)}) {
            SCOPED_TRACE(std::to_string(small) + " " + std::to_string(start));
            const Bytes data = pchgData(9, lines, small);
            const uint16_t flags = small ? Pchg12Bit : Pchg32Bit;
            // Lines above the picture: ilbmtoppm moves the later lines up as well; here every line l
            // holds from row start + l, those above applied before row 0.
            const bool peer = start >= 0;
            const Rgba raw = checked(picture(5, pchg(flags, start, 9, data, false, countsOf(lines))), peer);
            const Rgba packed = checked(picture(5, pchg(flags, start, 9, data, true, countsOf(lines))), peer);
            EXPECT_EQ(firstDifference(raw, packed), "");
            if (start < 0) {
                EXPECT_EQ(int(raw.at(0, 0)[0]), small ? 0xFF : 0xF0); // 4 bits made 8, or 8 bits
            }
            // Line 3 of the changes sets colour 3 from row start + 3 on.
            const uint32_t row = uint32_t(start + 3);
            EXPECT_EQ(int(raw.at(3, row)[1]), 0xFF);
        }
}

// Changes that run past their data, and packed data shorter than it claims, are refused before any row.
TEST_F(FamilyLinePalettes, DamagedChangesAreRefused) {
    const std::vector<LineChange> lines = {{1, {{1, 0x102030}, {2, 0x405060}}}};
    const Bytes data = pchgData(9, lines, true);
    const PchgCounts c = countsOf(lines);
    for (const Bytes &bad : {pchg(Pchg12Bit, 0, 9, data.substr(0, data.size() - 1), false, c),
                             pchg(Pchg12Bit, 0, 40, data, false, c), pchg(Pchg32Bit, 0, 9, data, false, c)}) {
        const Loaded l = loadBytes(picture(5, bad));
        EXPECT_EQ(l.status, StatusBadFormat);
        EXPECT_TRUE(l.rows.empty());
    }
    Bytes packed = pchg(Pchg12Bit, 0, 9, data, true, c);
    packed = chunk("PCHG", packed.substr(8, 20 + 8 + 4));
    EXPECT_EQ(loadBytes(picture(5, packed)).status, StatusBadFormat);
}

} // namespace
