// SPDX-License-Identifier: MIT
// Writes the fuzz seed corpus into a folder: pictures saved by the module's own writer, and hand-made
// files for what the writer never produces (HAM, mask planes, foreign and nested members, lower-case
// chunks). Each seed is a file followed by the 8-byte option trailer of harness.h.
// Usage: ilbm_make_seeds <folder>   (the committed seeds live in fuzz/seeds)
#include <cstdio>
#include <fstream>
#include <string>

#include "harness.h"
#include "ilbm_internal.h"

namespace {

using ilbmtest::be32;
using ilbmtest::bmhd;
using ilbmtest::Bytes;
using ilbmtest::cat;
using ilbmtest::chunk;
using ilbmtest::group;

Bytes text(const char *s) {
    return Bytes(s);
}

Bytes cmap(unsigned n) {
    Bytes d;
    for (unsigned i = 0; i < n; ++i)
        d += {char(i * 17), char(255 - i * 9), char(i * 5 + 3)};
    return chunk("CMAP", d);
}

// A body of height stored rows of rowBytes pseudo-random bytes with runs, raw or ByteRun1.
Bytes body(uint32_t rowBytes, uint32_t height, bool compressed, uint32_t seed, const char *id = "BODY") {
    Bytes out;
    uint32_t x = seed;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t i = 0; i < rowBytes; ++i) {
            x = x * 1103515245u + 12345u;
            row[i] = (x >> 28) < 5 ? uint8_t(x >> 16) : (i ? row[i - 1] : uint8_t(y));
        }
        if (compressed) {
            std::vector<uint8_t> packed(ilbm::byteRun1Bound(rowBytes));
            packed.resize(ilbm::encodeByteRun1Span(row.data(), row.size(), packed.data()));
            out.append(packed.begin(), packed.end());
        } else {
            out.append(row.begin(), row.end());
        }
    }
    return chunk(id, out);
}

uint32_t planeRow(uint32_t width) {
    return ((width + 15) >> 3) & ~1u;
}

// A picture saved by the module's writer, through a memory file.
Bytes saved(uint32_t w, uint32_t h, uint32_t bits, bool raw, uint32_t seed) {
    const fuzz::Picture picture = fuzz::seededPicture(w, h, bits, seed);
    fuzz::MemoryFile file;
    fuzz::SaveRun run;
    if (fuzz::savePicture(file.name(), picture, raw ? FormatIlbmRaw : FormatIlbm, SaveOptions{0, 0}, 0, false,
                          run) != StatusOk)
        std::abort();
    const fuzz::Bytes bytes = fuzz::contentsOf(file);
    return Bytes(bytes.begin(), bytes.end());
}

// The trailer: control, page number (big-endian), depth index, width, height and seed.
Bytes trailer(uint8_t control, int32_t page, uint8_t depth, uint8_t width, uint8_t heightSeed) {
    return Bytes(1, char(control)) + be32(uint32_t(page)) + Bytes{char(depth), char(width), char(heightSeed)};
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ilbm_make_seeds <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    size_t written = 0;
    auto put = [&](const char *name, const Bytes &file, const Bytes &options) {
        Bytes all = file + options;
        std::ofstream(dir + "/" + name, std::ios::binary).write(all.data(), std::streamsize(all.size()));
        ++written;
    };

    // Palette pictures of every writer depth, compressed and raw; 24-bit true colour.
    put("pal1_rle", saved(16, 4, 1, false, 1), trailer(0x00, 1, 0, 16, 0x0C));
    put("pal2_raw", saved(9, 3, 2, true, 2), trailer(0x04, 0, 1, 9, 0x13));
    put("pal3_rle", saved(17, 5, 3, false, 3), trailer(0x00, 1, 2, 17, 0x25));
    put("pal4_rle", saved(33, 6, 4, false, 4), trailer(0x20, 1, 3, 33, 0x16));
    put("pal5_raw", saved(12, 4, 5, true, 5), trailer(0x80, 2, 4, 12, 0x34));
    put("pal8_rle", saved(40, 7, 8, false, 6), trailer(0x00, 0, 7, 40, 0x47));
    put("deep24_rle", saved(20, 4, 24, false, 7), trailer(0x04, 1, 8, 20, 0x54));
    put("deep24_raw", saved(7, 3, 24, true, 8), trailer(0x00, 1, 8, 7, 0x63));

    // Hold-And-Modify, 6 and 8 planes, and HAM without a palette of its own.
    put("ham6_rle",
        group("FORM", "ILBM",
              bmhd(24, 5, 6, 0, 1) + cmap(16) + chunk("CAMG", be32(0x800)) +
                  body(planeRow(24) * 6, 5, true, 9)),
        trailer(0x00, 1, 5, 24, 0x15));
    put("ham8_raw",
        group("FORM", "ILBM",
              bmhd(19, 4, 8, 0, 0) + cmap(64) + chunk("CAMG", be32(0x804)) +
                  body(planeRow(19) * 8, 4, false, 10)),
        trailer(0x04, 1, 7, 19, 0x24));
    put("ham6_nocmap",
        group("FORM", "ILBM",
              bmhd(10, 3, 6, 0, 1) + chunk("camg", be32(0x800)) + body(planeRow(10) * 6, 3, true, 11)),
        trailer(0x00, 0, 5, 10, 0x03));

    // A mask plane behind the bit planes; a transparent colour (no extra plane).
    put("masked4_rle",
        group("FORM", "ILBM", bmhd(21, 4, 4, 1, 1) + cmap(16) + body(planeRow(21) * 5, 4, true, 12)),
        trailer(0x00, 1, 3, 21, 0x14));
    put("transparent3_raw",
        group("FORM", "ILBM", bmhd(8, 2, 3, 2, 0) + cmap(8) + body(planeRow(8) * 3, 2, false, 13)),
        trailer(0x00, 1, 2, 8, 0x02));

    // No CMAP: the default palette; 12 planes without CMAP are accepted as they are.
    put("nocmap5_raw", group("FORM", "ILBM", bmhd(14, 3, 5, 0, 0) + body(planeRow(14) * 5, 3, false, 14)),
        trailer(0x00, 1, 4, 14, 0x03));
    put("planes12_rle", group("FORM", "ILBM", bmhd(16, 2, 12, 0, 1) + body(planeRow(16) * 12, 2, true, 15)),
        trailer(0x00, 1, 8, 16, 0x02));

    // Lower-case chunks, chunks of odd size before and after BMHD, a CMAP before BMHD (not seen).
    put("lowercase_odd",
        group("FORM", "ILBM",
              chunk("ANNO", text("odd")) + cmap(2) + bmhd(8, 3, 2, 0, 1) + chunk("DPI ", text("x")) +
                  chunk("cmap", Bytes(12, 0x40)) + body(planeRow(8) * 2, 3, true, 16, "body")),
        trailer(0x00, 1, 1, 8, 0x03));

    // A picture cut short: the body ends in the middle of its second row.
    {
        Bytes f = saved(30, 6, 4, false, 17);
        f.resize(f.size() - 60);
        put("cut_body", f, trailer(0x00, 1, 3, 30, 0x06));
    }

    // Multi-page files built by the writer's own page saves, with foreign members between the pages.
    Bytes p1 = saved(11, 3, 4, false, 18), p2 = saved(6, 2, 1, true, 19), p3 = saved(13, 4, 24, false, 20);
    Bytes foreign = group("FORM", "ACBM", text("plain"));
    put("cat3_foreign", cat(p1 + foreign + p2 + p3), trailer(0x00, 2, 3, 10, 0x23));
    put("cat3_insert1", cat(p1 + p2 + p3), trailer(0x20, 1, 0, 5, 0x12));
    put("cat3_replace2", cat(p1 + p2 + foreign + p3), trailer(0x14, 2, 8, 6, 0x31));
    put("cat3_page9", cat(p1 + p2 + p3), trailer(0x40, 9, 2, 3, 0x02));
    put("cat2_nested", cat(p2 + group("CAT ", "ILBM", p1) + group("LIST", "ILBM", p2) + p3),
        trailer(0x30, -1, 1, 4, 0x01));
    put("cat_empty", cat(Bytes{}), trailer(0x20, 1, 3, 8, 0x02));
    put("cat1_keep", cat(p1), trailer(0x18, 1, 6, 9, 0x0B));
    put("list", group("LIST", "ILBM", p1), trailer(0x00, 1, 0, 2, 0x01));

    std::printf("wrote %zu seeds to %s\n", written, dir.c_str());
    return 0;
}
