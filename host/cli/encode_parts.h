// SPDX-License-Identifier: MIT
// The save planner's parts: the colour table, the words of its messages, and one save through the module.
#ifndef ILBM_CLI_ENCODE_PARTS_H
#define ILBM_CLI_ENCODE_PARTS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "encode.h"

namespace cli {

// "a 4-bit palette", "an 8-bit palette".
inline std::string aPalette(int depth) {
    return (depth == 8 ? "an " : "a ") + std::to_string(depth) + "-bit palette";
}

inline std::string colourCount(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Distinct colours of an RGB image in order of first appearance, up to a limit (at most 256), with each
// pixel's index. For a large image a look-up is two loads, no hashing: red and green pick a block of 256
// entries, blue the entry, which holds the index + 1 (0: not seen); blocks are made for the red-green
// pairs that turn up, at most one a colour, and block 0 stays empty for every pair not seen. Those tables
// take a quarter of a megabyte to clear, more than a small image takes to index: a small image goes
// through open addressing over 4096 slots instead, each holding its colour as a key.
class ColourTable {
  public:
    ColourTable(size_t limit, uint64_t pixels) : limit_(std::min<size_t>(limit, 256)) {
        if (pixels >= kDirectPixels) {
            block_.assign(65536, 0);
            entries_.assign((limit_ + 1) * 256, 0);
        } else {
            keys_.assign(kSlots, 0);
            slotIndex_.assign(kSlots, 0);
        }
    }

    // False as soon as a colour beyond the limit turns up; indices[i] for every pixel before that.
    bool index(const uint8_t *rgb, size_t pixels, uint8_t *indices) {
        if (block_.empty()) {
            for (size_t i = 0; i < pixels; ++i, rgb += 3) {
                int found = findOrAdd(rgb);
                if (found < 0)
                    return false;
                indices[i] = uint8_t(found);
            }
            return true;
        }
        // The tables never move (add writes into them), so their addresses are loaded once.
        const uint16_t *block = block_.data(), *entries = entries_.data();
        for (size_t i = 0; i < pixels; ++i, rgb += 3) {
            unsigned v = directEntry(block, entries, rgb);
            if (v == 0 && (v = add(rgb)) == 0)
                return false;
            indices[i] = uint8_t(v - 1);
        }
        return true;
    }
    bool index(const uint8_t *rgb, size_t pixels, std::vector<uint8_t> &indices) {
        indices.resize(pixels);
        return index(rgb, pixels, indices.data());
    }
    // Indices of colours already in the table, adding none; false at a colour not in it.
    bool lookUp(const uint8_t *rgb, size_t pixels, uint8_t *indices) const {
        if (block_.empty()) {
            for (size_t i = 0; i < pixels; ++i, rgb += 3) {
                size_t slot;
                int found = findSlot(rgb, slot);
                if (found < 0)
                    return false;
                indices[i] = uint8_t(found);
            }
            return true;
        }
        const uint16_t *block = block_.data(), *entries = entries_.data();
        for (size_t i = 0; i < pixels; ++i, rgb += 3) {
            unsigned v = directEntry(block, entries, rgb);
            if (v == 0)
                return false;
            indices[i] = uint8_t(v - 1);
        }
        return true;
    }
    // Adds the colours (three bytes each) not yet in the table, in order; false when they outgrow it.
    bool insert(const uint8_t *rgb, size_t count) {
        uint8_t scratch;
        for (size_t i = 0; i < count; ++i, rgb += 3)
            if (!index(rgb, 1, &scratch))
                return false;
        return true;
    }
    const std::vector<std::array<uint8_t, 3>> &colours() const { return colours_; }

  private:
    static constexpr uint64_t kDirectPixels = uint64_t(1) << 18;
    static constexpr size_t kSlots = 4096;

    // The large tables' entry for a colour: its index + 1, or 0 when it has not been seen.
    static unsigned directEntry(const uint16_t *block, const uint16_t *entries, const uint8_t *rgb) {
        return entries[size_t(block[size_t(rgb[0]) << 8 | rgb[1]]) << 8 | rgb[2]];
    }
    // The new colour's index + 1, or 0 when the table is full.
    unsigned add(const uint8_t *rgb) {
        if (colours_.size() >= limit_)
            return 0;
        uint16_t &block = block_[size_t(rgb[0]) << 8 | rgb[1]];
        if (block == 0)
            block = ++blocks_;
        colours_.push_back({rgb[0], rgb[1], rgb[2]});
        entries_[size_t(block) << 8 | rgb[2]] = uint16_t(colours_.size());
        return unsigned(colours_.size());
    }
    static uint32_t keyOf(const uint8_t *rgb) {
        return (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
    }
    // The colour's index in the small table, or -1 with slot the empty slot where it would go.
    int findSlot(const uint8_t *rgb, size_t &slot) const {
        const uint32_t key = keyOf(rgb);
        // Keys are stored with bit 24 set, so 0 marks an empty slot.
        const uint32_t stored = key | 0x1000000u;
        slot = (key * 2654435761u) >> 20;
        for (;;) {
            uint32_t k = keys_[slot];
            if (k == stored)
                return slotIndex_[slot];
            if (k == 0)
                return -1;
            slot = (slot + 1) & (kSlots - 1);
        }
    }
    // The colour's index in the small table, added when new; -1 when the table is full.
    int findOrAdd(const uint8_t *rgb) {
        size_t slot;
        int found = findSlot(rgb, slot);
        if (found >= 0)
            return found;
        if (colours_.size() >= limit_)
            return -1;
        keys_[slot] = keyOf(rgb) | 0x1000000u;
        slotIndex_[slot] = uint8_t(colours_.size());
        colours_.push_back({rgb[0], rgb[1], rgb[2]});
        return slotIndex_[slot];
    }

    size_t limit_;
    std::vector<uint16_t> block_;   // by red << 8 | green: the block, 0 for none
    std::vector<uint16_t> entries_; // by block << 8 | blue: index + 1, 0 for none
    uint16_t blocks_ = 0;
    std::vector<uint32_t> keys_; // the small table
    std::vector<uint8_t> slotIndex_;
    std::vector<std::array<uint8_t, 3>> colours_;
};

// One save through a module (the ILBM module unless given): a bitmap of the picture's size and of rowBits
// bits a pixel (0: depth), depth planes asked for, rows fetched top first through the given callbacks,
// with context reaching them as the bitmap's host context and callback value A.
int32_t runSave(const char *fileName, uint32_t width, uint32_t height, int32_t depth, int32_t format,
                uint32_t requestFlags, SaveOptions *options, void *context, SaveBeginCallback begin,
                SaveRowCallback row, const IlbmModule *module = nullptr, int32_t rowBits = 0);

} // namespace cli

#endif
