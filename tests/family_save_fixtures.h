// SPDX-License-Identifier: MIT
// Family save tests: pictures of every kind as the save's host rows, a host that saves them through the
// family module's callbacks, the pixels each kind should give back, and a HAM decoder for both rules of
// the modify codes.
#ifndef ILBM_FAMILY_SAVE_FIXTURES_H
#define ILBM_FAMILY_SAVE_FIXTURES_H

#include <cstring>
#include <string>
#include <vector>

#include "family_fixtures.h"
#include "ham_encode.h"

namespace familysave {

using namespace familytest;

// A picture as the row callback hands it over, and its palette.
struct Picture {
    uint32_t kind = FamilyKindPalette;
    uint32_t planes = 8;
    uint32_t width = 0, height = 0;
    bool mask = false;                      // palette rows carry opacity bytes (masking 1)
    std::vector<std::vector<uint8_t>> rows; // host rows, top first
    HostPalette palette{};
    int32_t hostBits() const { return kind == FamilyKindRgba ? 32 : kind >= FamilyKindHam6 ? 24 : 8; }
};

// Colours different from one another, each with a low nibble that is not 0 (a CMAP of zero low nibbles
// looks to ilbmtoppm like 4-bit colour).
inline void setPalette(HostPalette &palette, uint32_t count) {
    palette.count = count;
    const std::vector<uint32_t> colours = coloursOf(count);
    for (uint32_t i = 0; i < count; ++i) {
        palette.entries[i][0] = uint8_t(colours[i]);
        palette.entries[i][1] = uint8_t(colours[i] >> 8);
        palette.entries[i][2] = uint8_t(colours[i] >> 16);
    }
}

// Indices (and opacity with mask) for a palette kind; EHB indices run over 0-63.
inline Picture indexedPicture(uint32_t kind, uint32_t planes, uint32_t width, uint32_t height,
                              bool mask = false) {
    Picture p;
    p.kind = kind;
    p.planes = planes;
    p.width = width;
    p.height = height;
    p.mask = mask;
    const uint32_t colours = kind == FamilyKindEhb ? 64 : 1u << planes;
    setPalette(p.palette, kind == FamilyKindEhb ? 32 : colours);
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < width; ++x)
            row.push_back(uint8_t((x * 7 + y * 13 + x * y) % colours));
        if (mask)
            for (uint32_t x = 0; x < width; ++x)
                row.push_back(uint8_t((x + 2 * y) % 3 ? 0x80 + x : 0));
        p.rows.push_back(row);
    }
    return p;
}

// Red, green, blue (and alpha) of a smooth ramp with edges, for HAM and true colour.
inline Picture colourPicture(uint32_t kind, uint32_t width, uint32_t height, uint32_t seed = 1) {
    Picture p;
    p.kind = kind;
    p.planes = kind == FamilyKindHam6 ? 6 : kind == FamilyKindHam8 ? 8 : kind == FamilyKindRgb ? 24 : 32;
    p.width = width;
    p.height = height;
    if (kind == FamilyKindHam6 || kind == FamilyKindHam8)
        setPalette(p.palette, kind == FamilyKindHam6 ? 16 : 64);
    const uint32_t n = kind == FamilyKindRgba ? 4 : 3;
    uint32_t state = seed * 2654435761u;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const uint32_t noise = (state >> 16) & 0x0F;
            row.push_back(uint8_t(x * 255 / (width > 1 ? width - 1 : 1)));
            row.push_back(uint8_t((y * 40 + noise) & 0xFF));
            row.push_back(uint8_t(x < width / 2 ? 0x20 + noise : 0xC0 - noise));
            if (n == 4)
                row.push_back(uint8_t((x * 37 + y * 11) & 0xFF));
        }
        p.rows.push_back(row);
    }
    return p;
}

// One save: the host's record of it and what it asks.
struct Saving {
    const Picture *picture = nullptr;
    FamilySaveOptions options{};
    int32_t format = FormatFamilyIlbm;
    int32_t bits = -1;     // request.bitsPerPixel; -1: the picture's planes
    int32_t hostBits = -1; // bitmap.bitsPerPixel; -1: the kind's
    int32_t rowOrder = 1;
    bool noPalette = false;
    uint32_t paletteCount = 0; // 0: the picture's
    std::vector<uint8_t> rowBuffer;
    HostPalette palette{};
    std::vector<int32_t> asked;
    int begins = 0, ends = 0;
    int32_t failAtRow = -1;
};

inline int32_t beginCb(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow,
                       int32_t, intptr_t a, intptr_t, HostPalette **palette) {
    auto *s = reinterpret_cast<Saving *>(a);
    ++s->begins;
    *source = bitmap;
    // Rows of whole 32-bit words, filled with a byte the module must not take for pixels.
    const uint32_t bytes = uint32_t(
        ilbm::hostRowBytes(s->picture->width * (s->picture->mask ? 2 : 1), uint32_t(s->picture->hostBits())));
    s->rowBuffer.assign(bytes, 0xEE);
    *pixelRow = s->rowBuffer.data();
    s->palette = s->picture->palette;
    if (s->paletteCount)
        s->palette.count = s->paletteCount;
    *palette = s->noPalette ? nullptr : &s->palette;
    return StatusOk;
}

inline int32_t rowCb(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t index, int32_t, uint32_t,
                     intptr_t a, intptr_t, HostPalette *) {
    auto *s = reinterpret_cast<Saving *>(a);
    s->asked.push_back(index);
    if (index == s->failAtRow)
        return StatusWriteFailed;
    const auto &row = s->picture->rows.at(size_t(index));
    std::memcpy(pixelRow, row.data(), row.size());
    return StatusOk;
}

inline int32_t endCb(BitmapDesc *bitmap, BitmapDesc **, uint32_t *, uint8_t **, HostPalette **) {
    ++static_cast<Saving *>(bitmap->hostContext)->ends;
    return StatusOk;
}

// Saves s.picture under a kernel name through fltSave.
inline int32_t save(const char *name, Saving &s) {
    const Picture &p = *s.picture;
    BitmapDesc bitmap{};
    bitmap.width = int32_t(p.width);
    bitmap.height = int32_t(p.height);
    bitmap.bitsPerPixel = s.hostBits < 0 ? p.hostBits() : s.hostBits;
    bitmap.rowOrder = s.rowOrder;
    bitmap.hostContext = &s;
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = s.bits < 0 ? int32_t(p.planes) : s.bits;
    request.format = s.format;
    request.callbackValueA = reinterpret_cast<intptr_t>(&s);
    request.options = &s.options.page;
    request.beginCallback = beginCb;
    request.endCallback = endCb;
    request.rowCallback = rowCb;
    s.options.kind = p.kind;
    if (p.mask)
        s.options.masking = 1;
    return fltSave(&request);
}
inline int32_t save(const std::string &path, Saving &s) {
    return save(path.c_str(), s);
}

// The bytes saved into a memory file; empty when the save failed.
inline Bytes saveBytes(Saving &s) {
    ilbmtest::MemoryFile file;
    std::vector<uint8_t> bytes;
    if (save(file.name(), s) != StatusOk || file.contents(bytes) != StatusOk)
        return {};
    return Bytes(bytes.begin(), bytes.end());
}
inline Bytes saveBytes(const Picture &p, uint32_t compression, int32_t format = FormatFamilyIlbm) {
    Saving s;
    s.picture = &p;
    s.options.compression = compression;
    s.format = format;
    return saveBytes(s);
}

// How a HAM row is decoded. KeepLow (the family and ILBM modules, ilbmtoppm): every row starts from black
// and a modify code keeps the old component's low bits. Replicate (ffmpeg): every row starts from base
// colour 0 and a modify code fills the low bits with the value's top bits.
enum class HamRule { KeepLow, Replicate };

// The red, green, blue a row of HAM codes gives under base (red, green, blue each).
inline std::vector<uint8_t> hamDecode(const std::vector<uint8_t> &codes, const uint8_t *base, uint32_t planes,
                                      HamRule rule) {
    const uint32_t valueBits = planes - 2;
    const uint32_t shift = 8 - valueBits;
    std::vector<uint8_t> out;
    uint8_t c[3] = {0, 0, 0};
    if (rule == HamRule::Replicate)
        std::memcpy(c, base, 3);
    for (uint8_t code : codes) {
        const uint32_t control = code >> valueBits;
        const uint32_t value = code & ((1u << valueBits) - 1);
        if (control == 0) {
            std::memcpy(c, base + 3 * value, 3);
        } else {
            // Controls 1, 2, 3 modify blue, red, green.
            const uint32_t k = control == 1 ? 2 : control == 2 ? 0 : 1;
            const uint32_t low = rule == HamRule::KeepLow
                                     ? (c[k] & ((1u << shift) - 1))
                                     : (value >> (valueBits - shift)) & ((1u << shift) - 1);
            c[k] = uint8_t((value << shift) | low);
        }
        out.insert(out.end(), c, c + 3);
    }
    return out;
}

// The HAM base colours of a picture's palette, red, green, blue each.
inline std::vector<uint8_t> hamBase(const Picture &p) {
    std::vector<uint8_t> base;
    for (uint32_t i = 0; i < p.palette.count; ++i)
        base.insert(base.end(), {p.palette.entries[i][2], p.palette.entries[i][1], p.palette.entries[i][0]});
    return base;
}

// The codes the module writes for row y of a HAM picture.
inline std::vector<uint8_t> hamCodes(const Picture &p, uint32_t y) {
    std::vector<uint8_t> codes(p.width);
    const std::vector<uint8_t> base = hamBase(p);
    family::hamEncodeRow(p.rows[y].data(), p.width, base.data(), p.planes, codes.data());
    return codes;
}

// The pixels a decoder should give for the saved picture: HAM rows through rule, a transparent colour
// with alpha 0 when transparent is given.
inline Rgba expectedPixels(const Picture &p, HamRule rule = HamRule::KeepLow, int32_t transparent = -1) {
    Rgba out;
    out.width = p.width;
    out.height = p.height;
    for (uint32_t y = 0; y < p.height; ++y) {
        const std::vector<uint8_t> &row = p.rows[y];
        std::vector<uint8_t> ham;
        if (p.kind == FamilyKindHam6 || p.kind == FamilyKindHam8)
            ham = hamDecode(hamCodes(p, y), hamBase(p).data(), p.planes, rule);
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t px[4] = {0, 0, 0, 255};
            if (p.kind == FamilyKindPalette || p.kind == FamilyKindEhb) {
                const uint32_t i = row[x];
                // Extra half-brite colours 32-63 are colours 0-31 halved.
                const bool half = p.kind == FamilyKindEhb && i >= 32;
                const uint8_t *e = p.palette.entries[half ? i - 32 : i];
                const uint32_t shift = half ? 1 : 0;
                px[0] = uint8_t(e[2] >> shift), px[1] = uint8_t(e[1] >> shift),
                px[2] = uint8_t(e[0] >> shift);
                if (p.mask && row[p.width + x] == 0)
                    px[3] = 0;
                if (int32_t(i) == transparent)
                    px[3] = 0;
            } else if (!ham.empty()) {
                std::memcpy(px, ham.data() + 3 * size_t(x), 3);
            } else {
                std::memcpy(px, row.data() + size_t(p.kind == FamilyKindRgba ? 4 : 3) * x,
                            p.kind == FamilyKindRgba ? 4 : 3);
            }
            out.px.insert(out.px.end(), px, px + 4);
        }
    }
    return out;
}

// The chunks of a FORM's data (after its type) in order: id and data, pad bytes checked to be zero.
struct Chunk {
    Bytes id, data;
};
inline std::vector<Chunk> chunksOf(const Bytes &file, size_t from = 12) {
    std::vector<Chunk> out;
    size_t at = from;
    while (at + 8 <= file.size()) {
        const uint32_t size = ilbmtest::readBe32(reinterpret_cast<const uint8_t *>(file.data() + at + 4));
        out.push_back({file.substr(at, 4), file.substr(at + 8, size)});
        at += 8 + size;
        if (size & 1) {
            EXPECT_EQ(file.at(at), '\0') << "pad byte of " << out.back().id;
            ++at;
        }
    }
    EXPECT_EQ(at, file.size());
    return out;
}

} // namespace familysave

#endif
