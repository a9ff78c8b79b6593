// SPDX-License-Identifier: MIT
// Writes the family module's fuzz seeds into a folder: one small picture of every kind it reads, each
// followed by the 8-byte option trailer of harness.h; and, named save_*, CAT files with a save of each
// kind into them, followed by the 16-byte trailer of fuzz_family_save.cpp.
// Usage: ilbm_make_family_seeds <folder>   (the committed seeds live in fuzz/seeds-family)
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "ilbm/family.h"
#include "ilbm_internal.h"

namespace {

using ilbmtest::be16;
using ilbmtest::be32;
using ilbmtest::bmhdData;
using ilbmtest::Bytes;
using ilbmtest::cat;
using ilbmtest::chunk;
using ilbmtest::cmapRamp;
using ilbmtest::form;

Bytes bmhd(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression,
           uint16_t transparent = 0) {
    Bytes d = bmhdData(w, h, planes, masking, compression);
    d[12] = char(transparent >> 8);
    d[13] = char(transparent);
    return chunk("BMHD", d);
}

Bytes packedWhole(const Bytes &raw) {
    std::vector<uint8_t> packed(ilbm::byteRun1Bound(raw.size()));
    packed.resize(
        ilbm::encodeByteRun1Span(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), packed.data()));
    return Bytes(packed.begin(), packed.end());
}

// height rows of rowBytes bytes with runs and noise (the rows of a generated 1-bit picture); packed in
// segments of segment bytes, or raw.
Bytes rows(uint32_t rowBytes, uint32_t height, uint32_t segment, uint32_t seed) {
    const ilbmtest::Picture picture = ilbmtest::seededPicture(8 * rowBytes, height, 1, seed);
    Bytes out;
    for (const auto &row : picture.rows)
        for (uint32_t at = 0; at < rowBytes; at += segment ? segment : rowBytes) {
            const Bytes part(row.begin() + at, row.begin() + at + (segment ? segment : rowBytes));
            out += segment ? packedWhole(part) : part;
        }
    return out;
}

uint32_t planeRow(uint32_t width) {
    return ((width + 15) >> 3) & ~1u;
}

Bytes trailer(uint8_t control, int32_t page, uint8_t stopRow) {
    return Bytes(1, char(control)) + be32(uint32_t(page)) + Bytes{'\0', char(stopRow), '\0'};
}

// The line mask's first byte in a PCHG chunk's data: after the 20-byte header.
constexpr size_t PchgMaskByte = 20;

struct Seed {
    const char *name;
    Bytes file, options;
};

// One small picture of every kind the module reads.
std::vector<Seed> familySeeds() {
    std::vector<Seed> seeds;
    auto put = [&seeds](const char *name, const Bytes &file, const Bytes &options) {
        seeds.push_back({name, file, options});
    };
    const Bytes camgHam = chunk("CAMG", be32(0x800));
    put("pbm_rle", form(bmhd(13, 4, 8, 0, 1) + cmapRamp(256) + chunk("BODY", rows(14, 4, 14, 1)), "PBM "),
        trailer(0, 1, 0));
    put("pbm_raw_mask2",
        form(bmhd(7, 3, 4, 2, 0, 3) + cmapRamp(16) + chunk("BODY", rows(8, 3, 0, 2)), "PBM "),
        trailer(0x04, 1, 1));
    put("acbm",
        form(bmhd(20, 3, 3, 0, 0) + cmapRamp(8) + chunk("ABIT", rows(planeRow(20) * 3, 3, 0, 3)), "ACBM"),
        trailer(0, 1, 0));
    put("ehb_mask1",
        form(bmhd(21, 3, 6, 1, 1) + cmapRamp(32) + chunk("CAMG", be32(0x80)) +
             chunk("BODY", rows(planeRow(21) * 7, 3, planeRow(21), 4))),
        trailer(0, 1, 0));
    put("ham5",
        form(bmhd(19, 4, 5, 0, 1) + cmapRamp(16) + camgHam +
             chunk("BODY", rows(planeRow(19) * 5, 4, planeRow(19), 5))),
        trailer(0, 1, 0));
    put("ham7_mask1",
        form(bmhd(18, 2, 7, 1, 0) + cmapRamp(64) + camgHam + chunk("BODY", rows(planeRow(18) * 8, 2, 0, 6))),
        trailer(0, 1, 0));
    put("deep32", form(bmhd(5, 2, 32, 0, 1) + chunk("BODY", rows(planeRow(5) * 32, 2, planeRow(5), 7))),
        trailer(0, 1, 0));
    const Bytes stream = packedWhole(rows(planeRow(24) * 2, 6, 0, 8));
    put("stream_cut",
        form(bmhd(24, 6, 2, 0, 1) + cmapRamp(4) + chunk("BODY", stream.substr(0, stream.size() * 2 / 3))),
        trailer(0, 1, 0));
    put("rgb8",
        form(bmhd(6, 3, 25, 0, 4) +
                 chunk("BODY",
                       Bytes("\x10\x20\x30\x05\x40\x50\x60\x00\x07\x01\x02\x03\x00\x00", 14) + be16(6)),
             "RGB8"),
        trailer(0, 1, 0));
    put("rgbn",
        form(bmhd(5, 2, 13, 0, 4) + chunk("BODY", be16(0xF123) + be16(0x0F80) + Bytes(1, '\x07')), "RGBN"),
        trailer(0, 1, 0));
    put("cat_mixed",
        cat(form(bmhd(4, 1, 8, 0, 0) + chunk("BODY", Bytes("\1\2\3\4", 4)), "PBM ") +
            form(bmhd(4, 1, 25, 0, 4) + chunk("BODY", Bytes("\x10\x20\x30\x04", 4)), "RGB8") +
            form(bmhd(16, 2, 1, 0, 0) + chunk("BODY", Bytes(4, '\x5A')))),
        trailer(0, 2, 0));
    const Bytes vdat =
        chunk("VDAT", be16(4) + Bytes("\x01\xFE", 2) + be16(4) + be16(0xA5A5) + be16(0x1234) + be16(0x00FF));
    put("vertical", form(bmhd(16, 4, 2, 0, 2) + cmapRamp(4) + chunk("BODY", vdat + vdat)), trailer(0, 1, 0));
    const Bytes changes = Bytes(4, '\0') + Bytes("\x01\x01\x1F\x00\x2A\xBC", 6);
    Bytes pchg = be16(0) + be16(1) + be16(0) + be16(3) + be16(1) + be16(1) + be16(18) + be16(2) + be32(2);
    pchg += changes;
    pchg[PchgMaskByte] = char(0x40);
    put("pchg_small",
        form(bmhd(16, 3, 5, 0, 0) + cmapRamp(32) + chunk("PCHG", pchg) +
             chunk("BODY", rows(planeRow(16) * 5, 3, 0, 9))),
        trailer(0, 1, 0));
    Bytes sham = be16(0);
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 16; ++i)
            sham += be16(uint16_t(t * 0x111 + i));
    put("sham",
        form(bmhd(16, 3, 6, 0, 1) + cmapRamp(16) + camgHam + chunk("SHAM", sham) +
             chunk("BODY", rows(planeRow(16) * 6, 3, planeRow(16), 10))),
        trailer(0, 1, 0));
    const Bytes dpel =
        be32(4) + be16(17) + be16(8) + be16(1) + be16(8) + be16(2) + be16(8) + be16(3) + be16(8);
    put("deep_rle",
        form(chunk("DGBL", be16(6) + be16(3) + be16(1) + Bytes{'\1', '\1'}) + chunk("DPEL", dpel) +
                 chunk("DLOC", be16(6) + be16(3) + be32(0)) +
                 chunk("DBOD", Bytes(1, char(-8)) + Bytes("\x80\x10\x20\x30", 4) + Bytes(1, '\x02') +
                                   Bytes(12, '\x7F')),
             "DEEP"),
        trailer(0, 1, 0));
    // An animation of two frames: frame 2 changes plane 0's first column with operation 5.
    Bytes pointers = be32(64) + Bytes(60, '\0');
    const Bytes ops = Bytes("\x02\x01\x82\xF0\x0F", 5) + Bytes(1, '\0');
    const Bytes anhd =
        Bytes{'\x05', '\0'} + be16(16) + be16(4) + be32(0) + be32(0) + be32(1) + Bytes(22, '\0');
    put("anim5",
        form(form(bmhd(16, 4, 1, 0, 0) + cmapRamp(2) + chunk("BODY", rows(2, 4, 0, 11))) +
                 form(chunk("ANHD", anhd) + chunk("DLTA", pointers + ops + ops)),
             "ANIM"),
        trailer(0, 2, 0));
    // Three frames of 16 by 4, 2 planes: frame 2 an operation J delta (a vertical block written, a
    // horizontal one combined by exclusive or; offsets into rows of 40 bytes, the picture 19 bytes in),
    // frame 3 a whole ByteRun1 BODY (operation 0).
    const Bytes blocks = be16(1) + be16(0) + be16(3) + be16(1) + be16(19) +
                         Bytes("\x81\x42\x24\x18\xFF\x00", 6) + be16(2) + be16(1) + be16(1) + be16(2) +
                         be16(1) + be16(3 * 40 + 19) + Bytes("\x0F\xF0\x3C\xC3", 4) + be16(0);
    const Bytes anhdJ = Bytes{'J', '\0'} + be16(16) + be16(4) + be32(0) + be32(0) + be32(1) + Bytes(22, '\0');
    const Bytes anhdWhole =
        Bytes(2, '\0') + be16(16) + be16(4) + be32(0) + be32(0) + be32(1) + Bytes(22, '\0');
    put("anim_j_whole",
        form(form(bmhd(16, 4, 2, 0, 0) + cmapRamp(4) + chunk("BODY", rows(4, 4, 0, 12))) +
                 form(chunk("ANHD", anhdJ) + chunk("DLTA", blocks)) +
                 form(chunk("ANHD", anhdWhole) + bmhd(16, 4, 2, 0, 1) + chunk("BODY", rows(4, 4, 2, 13))),
             "ANIM"),
        trailer(0, 3, 0));
    return seeds;
}

// The trailer of fuzz_family_save.cpp: control, page, format (0 CAT, 2 FORM ILBM, 3 PBM), kind,
// ByteRun1, masking, size, palette planes, chunks given; no data block, so the generator gives the rest.
Bytes saveTrailer(uint8_t control, int8_t page, uint8_t format, uint8_t kind, uint8_t packed, uint8_t masking,
                  uint8_t width, uint8_t height, uint8_t planes, uint8_t transparent, uint8_t chunks) {
    const uint8_t options = uint8_t(format | kind << 2 | packed << 5 | masking << 6);
    return Bytes(1, char(control)) + be32(uint32_t(int32_t(page))) +
           Bytes{char(options), char(width), char(height | (planes - 1) << 3), char(transparent)} + be32(0) +
           Bytes(1, char(chunks)) + be16(0);
}

std::vector<Seed> saveSeeds() {
    const Bytes ilbm4 =
        form(bmhd(13, 3, 4, 0, 1) + cmapRamp(16) + chunk("BODY", rows(planeRow(13) * 4, 3, 2, 14)));
    const Bytes pbm = form(bmhd(4, 1, 8, 0, 0) + cmapRamp(256) + chunk("BODY", Bytes("\1\2\3\4", 4)), "PBM ");
    const Bytes ilbm1 = form(bmhd(16, 2, 1, 0, 0) + cmapRamp(2) + chunk("BODY", Bytes(4, '\x5A')));
    const Bytes three = cat(ilbm4 + pbm + ilbm1);
    const Bytes two = cat(ilbm1 + ilbm4);
    // Control bits: 0x08 keep at end, 0x10 replace, 0x20 insert.
    return {
        {"save_append_palette", three, saveTrailer(0, 0, 0, FamilyKindPalette, 1, 0, 11, 3, 4, 0, 0)},
        {"save_insert_ehb", three, saveTrailer(0x20, 1, 0, FamilyKindEhb, 1, 2, 9, 2, 6, 40, 1)},
        {"save_replace_ham6", three, saveTrailer(0x10, 2, 0, FamilyKindHam6, 1, 0, 17, 4, 6, 0, 0)},
        {"save_replace_keep_rgb", two, saveTrailer(0x18, 1, 0, FamilyKindRgb, 0, 0, 5, 2, 8, 0, 2)},
        {"save_insert_last_rgba", two, saveTrailer(0x20, 3, 0, FamilyKindRgba, 1, 0, 7, 3, 8, 0, 2)},
        {"save_replace_insert_ham8", two, saveTrailer(0x30, 1, 0, FamilyKindHam8, 0, 0, 6, 2, 8, 0, 0)},
        {"save_fresh_mask", two, saveTrailer(0, 1, 0, FamilyKindPalette, 1, 1, 10, 3, 3, 0, 1)},
        {"save_pbm", pbm, saveTrailer(0, 0, 3, FamilyKindPalette, 1, 2, 7, 3, 8, 5, 3)},
        {"save_ilbm_mask", ilbm1, saveTrailer(0x80, 0, 2, FamilyKindPalette, 0, 1, 12, 2, 2, 0, 0)},
    };
}

} // namespace

int main(int argc, char **argv) {
    fuzz::SeedFolder folder;
    if (!folder.open(argc, argv))
        return 2;
    for (const Seed &seed : familySeeds())
        folder.put(seed.name, seed.file, seed.options);
    for (const Seed &seed : saveSeeds())
        folder.put(seed.name, seed.file, seed.options);
    std::printf("wrote %zu seeds into %s\n", folder.written, folder.path.c_str());
    return 0;
}
