// SPDX-License-Identifier: MIT
// Bit-plane pictures through the family module: extra half-brite, the three maskings, HAM with 5 to 8
// planes, contiguous planes (ACBM) and ByteRun1 bodies packed as one stream across rows.
#include "family_fixtures.h"

#include "family_internal.h"

namespace {

using namespace familytest;

// Index pattern with every value of the depth, changing along both axes.
uint32_t pattern(uint32_t x, uint32_t y, uint32_t planes) {
    return (x * 7 + y * 3 + x * y) & ((1u << planes) - 1);
}

Bytes ilbm(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression, const Bytes &extra,
           const Bytes &body, uint16_t transparent = 0) {
    return form(bmhdWith(w, h, planes, masking, compression, transparent) + extra + chunk("BODY", body));
}

class FamilyPlanes : public KernelTest {
  protected:
    TempDir dir_;
};

// Colours 32-63 are the halves of 0-31, whether the CMAP holds 32 colours or 64 of its own.
TEST_F(FamilyPlanes, ExtraHalfBriteShowsHalvesAbove31) {
    const std::vector<uint32_t> base = coloursOf(32);
    std::vector<uint32_t> stored64 = base;
    for (uint32_t i = 0; i < 32; ++i)
        stored64.push_back(0x123456 + i);
    const Bytes body = joined(planarRows(64, 3, 6, [](uint32_t x, uint32_t y) { return (x + y) & 63; }));
    for (const auto &colours : {base, stored64}) {
        SCOPED_TRACE(colours.size());
        const Loaded l = loadBytes(ilbm(64, 3, 6, 0, 0, cmapOf(colours) + camg(0x80), body));
        ASSERT_EQ(l.status, StatusOk);
        ASSERT_EQ(l.bitmap.bitsPerPixel, 6);
        ASSERT_EQ(l.bitmap.paletteCount, 64u);
        for (uint32_t i = 0; i < 32; ++i)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint8_t component = uint8_t(base[i] >> (8 * c)); // blue, green, red
                EXPECT_EQ(l.bitmap.palette[i][c], component);
                EXPECT_EQ(l.bitmap.palette[32 + i][c], component >> 1) << "entry " << 32 + i;
            }
        EXPECT_EQ(packedIndex(l.rows[1], 6, 40), 41u);
    }
    if (!haveCommand("ilbmtoppm"))
        GTEST_SKIP() << "ilbmtoppm is not installed";
    const std::string path = put(dir_, "ehb.iff", ilbm(64, 3, 6, 0, 0, cmapOf(base) + camg(0x80), body));
    Rgba peer;
    ASSERT_TRUE(ilbmtoppmRgba(path, dir_.file("ehb.ppm"), peer));
    EXPECT_EQ(firstDifference(toRgba(ilbmtest::load(path)), peer), "");
}

struct MaskCase {
    uint8_t planes;
    uint16_t width;
    uint8_t compression;
};

// Masking 1: a mask plane row after the planes of every row gives RGBA rows, alpha from the mask; ffmpeg
// reads such masks right beside 1 to 7 planes.
TEST_F(FamilyPlanes, MaskPlaneGivesAlpha) {
    const MaskCase cases[] = {{1, 17, 0}, {3, 33, 1}, {5, 8, 1}, {7, 40, 0}, {8, 31, 1}};
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(int(c.planes));
        const uint32_t h = 5;
        const std::vector<uint32_t> colours = coloursOf(1u << c.planes);
        auto pixel = [&](uint32_t x, uint32_t y) { return pattern(x, y, c.planes); };
        auto mask = [](uint32_t x, uint32_t y) { return uint32_t((x + 2 * y) % 3 != 0); };
        const std::vector<Bytes> rows = planarRows(c.width, h, c.planes, pixel, mask);
        const Bytes file =
            ilbm(c.width, uint16_t(h), c.planes, 1, c.compression, cmapOf(colours),
                 c.compression ? packedRows(rows, ilbm::planeRowBytesFor(c.width)) : joined(rows));
        const Loaded l = loadBytes(file);
        ASSERT_EQ(l.status, StatusOk);
        ASSERT_EQ(l.bitmap.bitsPerPixel, 32);
        EXPECT_EQ(l.bitmap.colourOrder, ColourOrderRgba);
        const Rgba got = toRgba(l);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint32_t rgb = colours[pixel(x, y)];
                const uint8_t want[4] = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb),
                                         uint8_t(mask(x, y) ? 255 : 0)};
                ASSERT_EQ(std::memcmp(got.at(x, y), want, 4), 0) << x << "," << y;
            }
        if (c.planes < 8 && haveCommand("ffmpeg")) {
            const std::string path = put(dir_, "mask.iff", file);
            Rgba peer;
            ASSERT_TRUE(ffmpegRgba(path, dir_.file("mask.raw"), c.width, h, peer));
            EXPECT_EQ(firstDifference(got, peer, true), "");
        }
    }
}

// Masking 2 marks the transparent index in the palette (none when it lies beyond it); masking 3 draws
// as no mask at all.
TEST_F(FamilyPlanes, TransparentIndexAndLasso) {
    const Bytes body = joined(planarRows(20, 2, 4, [](uint32_t x, uint32_t y) { return pattern(x, y, 4); }));
    const Bytes cmap = cmapOf(coloursOf(16));
    const Loaded plain = loadBytes(ilbm(20, 2, 4, 0, 0, cmap, body));
    ASSERT_EQ(plain.status, StatusOk);
    struct Case {
        uint8_t masking;
        uint16_t transparent;
        int32_t marked;
    };
    for (const Case &c : {Case{2, 5, 5}, Case{2, 0, 0}, Case{2, 16, -1}, Case{3, 5, -1}}) {
        SCOPED_TRACE(std::to_string(c.masking) + " " + std::to_string(c.transparent));
        const Loaded l = loadBytes(ilbm(20, 2, 4, c.masking, 0, cmap, body, c.transparent));
        ASSERT_EQ(l.status, StatusOk);
        EXPECT_EQ(l.rows, plain.rows);
        ASSERT_EQ(l.bitmap.paletteCount, 16u);
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(l.bitmap.palette[i][3], int32_t(i) == c.marked ? FAMILY_TRANSPARENT_MARK : 0u) << i;
            EXPECT_EQ(std::memcmp(l.bitmap.palette[i], plain.bitmap.palette[i], 3), 0);
        }
    }
}

// HAM5 acts as HAM6 whose sixth plane is 0, HAM7 as HAM8 whose eighth is; through every pixel-loop table
// the processor runs, and through the load.
TEST_F(FamilyPlanes, HamWithAMissingPlaneIsTheNextDepthWithThatPlaneZero) {
    for (uint8_t planes : {5, 7}) {
        SCOPED_TRACE(int(planes));
        const uint16_t w = 45, h = 4;
        const Bytes cmap = cmapOf(coloursOf(planes == 5 ? 16 : 64));
        auto code = [planes](uint32_t x, uint32_t y) {
            return ((x * 13 + y * 29) ^ (x >> 2)) & ((1u << planes) - 1);
        };
        const std::vector<Bytes> fewer = planarRows(w, h, planes, code);
        const std::vector<Bytes> more = planarRows(w, h, planes + 1u, code);
        const Loaded a = loadBytes(
            ilbm(w, h, planes, 0, 1, cmap + camg(0x800), packedRows(fewer, ilbm::planeRowBytesFor(w))));
        const Loaded b = loadBytes(ilbm(w, h, uint8_t(planes + 1), 0, 1, cmap + camg(0x800),
                                        packedRows(more, ilbm::planeRowBytesFor(w))));
        ASSERT_EQ(a.status, StatusOk);
        ASSERT_EQ(b.status, StatusOk);
        EXPECT_EQ(a.bitmap.bitsPerPixel, 24);
        EXPECT_EQ(a.rows, b.rows);

        family::Page page;
        const Bytes raw = ilbm(w, h, planes, 0, 0, cmap + camg(0x800), joined(fewer));
        ilbmtest::MemoryFile memory(raw.data(), raw.size());
        const int32_t file = kernelOpen(memory.name(), KernelModeRead, KernelPermRead);
        ASSERT_EQ(family::readPage(file, 1, page), StatusOk);
        family::Palette palette;
        ASSERT_EQ(family::readPalette(file, page, palette), StatusOk);
        kernelClose(file);
        EXPECT_EQ(page.codePlanes, planes + 1u);
        for (const ilbm::PixelKernels *kernels : ilbm::AllKernels) {
            if (!ilbm::kernelsSupported(kernels))
                continue;
            SCOPED_TRACE(kernels->name);
            family::RowWork work;
            ASSERT_EQ(family::prepareRows(page, work), StatusOk);
            work.kernels = kernels;
            std::vector<uint8_t> row(page.rowBytes);
            for (uint32_t y = 0; y < h; ++y) {
                std::memcpy(work.stored, fewer[y].data(), fewer[y].size());
                family::planarRow(page, palette, work, row.data());
                EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 3 * w),
                          std::vector<uint8_t>(a.rows[y].begin(), a.rows[y].begin() + 3 * w));
            }
            family::releaseRows(work);
        }
    }
}

// A FORM ACBM keeps every plane whole, one after another: the same pixels as the ILBM of those planes.
TEST_F(FamilyPlanes, ContiguousPlanesReadAsInterleavedOnes) {
    const uint16_t w = 27, h = 6;
    const uint8_t planes = 5;
    const std::vector<Bytes> rows =
        planarRows(w, h, planes, [](uint32_t x, uint32_t y) { return pattern(x, y, 5); });
    const uint32_t prb = ilbm::planeRowBytesFor(w);
    Bytes abit;
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < h; ++y)
            abit += rows[y].substr(p * prb, prb);
    const Bytes cmap = cmapOf(coloursOf(32));
    const Bytes acbm = form(bmhd(w, h, planes) + cmap + chunk("ABIT", abit), "ACBM");
    const Loaded a = loadBytes(acbm);
    const Loaded b = loadBytes(ilbm(w, h, planes, 0, 0, cmap, joined(rows)));
    ASSERT_EQ(a.status, StatusOk);
    EXPECT_EQ(a.rows, b.rows);
    FileInfoRecord record{};
    ASSERT_EQ(infoBytes(acbm, record), StatusOk);
    EXPECT_EQ(record.format, FormatFamilyAcbm);
    // Planes cut short are refused, not read past.
    const Bytes cut =
        form(bmhd(w, h, planes) + cmap + chunk("ABIT", abit.substr(0, abit.size() - 1)), "ACBM");
    EXPECT_EQ(loadBytes(cut).status, StatusBadFormat);
    if (!haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    Rgba peer;
    ASSERT_TRUE(ffmpegRgba(put(dir_, "p.acbm", acbm), dir_.file("p.raw"), w, h, peer));
    EXPECT_EQ(firstDifference(toRgba(a), peer), "");
}

// A body packed as one ByteRun1 stream, its runs passing row ends, reads as the rows packed one by one;
// cut short, the rows it no longer reaches come zero-filled and flagged. A body whose runs keep to their
// rows and is cut short fails.
TEST_F(FamilyPlanes, RunsAcrossRowEnds) {
    const uint16_t w = 40, h = 8;
    // Long stretches of one value over several rows, so that runs pass row ends.
    const std::vector<Bytes> rows = planarRows(w, h, 3, [](uint32_t x, uint32_t y) {
        return y < 3 ? 5u : y < 6 ? (x < 20 ? 2u : 6u) : x & 7;
    });
    const Bytes cmap = cmapOf(coloursOf(8));
    const Bytes stream = packed(joined(rows));
    const Loaded rowByRow = loadBytes(ilbm(w, h, 3, 0, 1, cmap, packedRows(rows, ilbm::planeRowBytesFor(w))));
    const Loaded asStream = loadBytes(ilbm(w, h, 3, 0, 1, cmap, stream));
    ASSERT_EQ(rowByRow.status, StatusOk);
    ASSERT_EQ(asStream.status, StatusOk);
    EXPECT_EQ(asStream.rows, rowByRow.rows);
    for (uint32_t f : asStream.flags)
        EXPECT_EQ(f & RowFlagMissing, 0u);

    // Cut inside row 6: rows 6 and 7 are flagged, row 7 is zero, row 6 keeps what was decoded.
    size_t cutAt = 0, out = 0;
    {
        const Bytes whole = joined(rows);
        for (size_t q = 0; q < stream.size();) {
            const int k = int8_t(stream[q]);
            const size_t n = k >= 0 ? size_t(k) + 1 : k == -128 ? 0 : size_t(1 - k);
            if (out + n > whole.size() - 2 * rows[0].size() + 4) {
                cutAt = q;
                break;
            }
            out += n;
            q += k >= 0 ? n + 1 : k == -128 ? 1 : 2;
        }
    }
    ASSERT_GT(cutAt, 0u);
    const Loaded cut = loadBytes(ilbm(w, h, 3, 0, 1, cmap, stream.substr(0, cutAt)));
    ASSERT_EQ(cut.status, StatusOk);
    ASSERT_EQ(cut.rows.size(), h);
    for (uint32_t y = 0; y < h; ++y) {
        const bool reached = y < 6;
        EXPECT_EQ((cut.flags[y] & RowFlagMissing) != 0, !reached) << y;
        if (reached) {
            EXPECT_EQ(cut.rows[y], rowByRow.rows[y]) << y;
        }
    }
    EXPECT_EQ(cut.rows[7], std::vector<uint8_t>(cut.rows[7].size(), 0));

    const Bytes perRow = packedRows(rows, ilbm::planeRowBytesFor(w));
    const Loaded shortRows = loadBytes(ilbm(w, h, 3, 0, 1, cmap, perRow.substr(0, perRow.size() - 3)));
    EXPECT_EQ(shortRows.status, StatusCorruptRun);
    EXPECT_LT(shortRows.rows.size(), size_t(h));
}

} // namespace
