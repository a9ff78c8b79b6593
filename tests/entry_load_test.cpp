// SPDX-License-Identifier: MIT
// The load entry: message order effects, row flags, palettes handed to the bitmap, stopping, failures.
#include "hosthelp.h"

namespace {

using namespace testutil;
using hosthelp::Loaded;

class LoadEntry : public KernelTest {
  protected:
    // Numbers the files p0.iff, p1.iff and so on, so that several pictures in one test do not
    // overwrite each other. The test framework builds a new fixture for each test, so the count
    // restarts at 0.
    std::string put(const Bytes &file) {
        std::string path = dir_.file("p" + std::to_string(n_++) + ".iff");
        writeFile(path, file);
        return path;
    }
    TempDir dir_;
    int n_ = 0;
};

// A 1-plane raw picture of width 8 whose row y holds the byte y + 1.
Bytes countingPicture(uint16_t height, bool withCmap = true) {
    Bytes rows;
    // Eight pixels need one byte, but a stored row is padded to 16 bits, hence the zero after the
    // counting byte.
    for (uint16_t y = 0; y < height; ++y)
        rows += Bytes{char(y + 1), '\0'};
    return form(bmhd(8, height, 1) + (withCmap ? cmapRamp(2) : Bytes()) + chunk("BODY", rows));
}

TEST_F(LoadEntry, RowFlagsMarkTheFirstAndLastRows) {
    // In these cases all rows carry 0x3, the first adds 0x4 and the last adds 0x8. A single row is
    // both first and last: 0x3 + 0x4 + 0x8 = 0xF.
    const std::pair<uint16_t, std::vector<uint32_t>> cases[] = {
        {1, {0xF}}, {3, {0x7, 0x3, 0xB}}, {4, {0x7, 0x3, 0x3, 0xB}}};
    for (const auto &[height, flags] : cases) {
        Loaded out = hosthelp::load(put(countingPicture(height)));
        ASSERT_EQ(out.status, StatusOk);
        EXPECT_EQ(out.flags, flags) << "height " << height;
        for (uint32_t y = 0; y < height; ++y) {
            EXPECT_EQ(out.indexes[y], y);
            EXPECT_EQ(out.rows[y][0], y + 1) << "rows come top first";
        }
    }
}

TEST_F(LoadEntry, TheCallbackAnswerEndsTheLoad) {
    // The answer must come back unchanged as the status of the load, whether it is one of the
    // named statuses or a number such as 77.
    for (int32_t answer : {0, int32_t(StatusWriteFailed), 77}) {
        Loaded out = hosthelp::load(put(countingPicture(3)), 1, 0, answer);
        EXPECT_EQ(out.status, answer);
        EXPECT_EQ(out.rows.size(), 1u) << "no row after the callback said stop";
    }
    // Stopping at row index 1 leaves two rows, because the row whose callback says stop has
    // already been delivered.
    Loaded out = hosthelp::load(put(countingPicture(3)), 1, 1, 0);
    EXPECT_EQ(out.rows.size(), 2u);
}

TEST_F(LoadEntry, PalettesAndColourOrders) {
    // CMAP ramp entry i is (i, 2i, 3i): entries reach the bitmap as blue, green, red, 0.
    Loaded pal = hosthelp::load(put(countingPicture(1)));
    ASSERT_EQ(pal.status, StatusOk);
    EXPECT_EQ(pal.bitmap.colourOrder, 0);
    EXPECT_EQ(pal.bitmap.rowOrder, 1);
    ASSERT_EQ(pal.bitmap.paletteCount, 2u);
    // Entry 1 of the ramp is (1, 2, 3) and arrives as 3, 2, 1, 0. The explicit length keeps the
    // zero at the end, which would otherwise finish the string early.
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(pal.bitmap.palette[1]), 4), Bytes("\x03\x02\x01\x00", 4));

    // Without a CMAP the colour order changes from 0 to 2, yet the bitmap still gets 1 << 1 = 2
    // entries.
    Loaded def = hosthelp::load(put(countingPicture(1, false)));
    ASSERT_EQ(def.status, StatusOk);
    EXPECT_EQ(def.bitmap.colourOrder, 2);
    ASSERT_EQ(def.bitmap.paletteCount, 2u) << "the default palette of a 1-plane picture";

    // A HAM picture keeps its palette for itself and delivers red, green, blue.
    Bytes hamRow(12, '\0'); // 6 planes x 2 bytes; all codes 0 = palette entry 0
    // The CMAP holds 16 entries, 3 + 45 bytes, and only entry 0 is not black, so a pixel taken
    // from another entry would show. The three pixels must all come out as 10 20 30.
    Bytes ham = form(bmhd(3, 1, 6) + chunk("CMAP", Bytes("\x10\x20\x30", 3) + Bytes(45, '\0')) + camg(0x800) +
                     chunk("BODY", hamRow));
    Loaded h = hosthelp::load(put(ham));
    ASSERT_EQ(h.status, StatusOk);
    EXPECT_EQ(h.bitmap.colourOrder, 0);
    EXPECT_EQ(h.bitmap.paletteCount, 0u) << "no palette handed over for HAM";
    ASSERT_EQ(h.rows.size(), 1u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(h.rows[0].data()), 9),
              Bytes("\x10\x20\x30\x10\x20\x30\x10\x20\x30"));

    // One row is 24 planes of 2 bytes, 48 in all. Only plane 0 is set, and of its eight set bits
    // just the top one lies inside width 1. That is bit 0 of red, so the pixel is 00 00 01 with
    // red last.
    Bytes deep = form(bmhd(1, 1, 24) + chunk("BODY", Bytes("\xFF\x00", 2) + Bytes(46, '\0')));
    Loaded d = hosthelp::load(put(deep));
    ASSERT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.bitmap.colourOrder, 1);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(d.rows[0].data()), 3), Bytes("\x00\x00\x01", 3))
        << "planes 0-7 are red, delivered last";
}

TEST_F(LoadEntry, PageSelection) {
    // The first page has one row and the second has two, so the number of rows delivered tells
    // which page was loaded.
    Bytes file = cat(countingPicture(1) + form(bmhd(8, 2, 1) + chunk("BODY", Bytes("\x55\0\x66\0", 4))));
    std::string path = put(file);
    EXPECT_EQ(hosthelp::load(path, 0).rows.size(), 1u) << "page 0 is page 1";
    Loaded last = hosthelp::load(path, 9);
    ASSERT_EQ(last.rows.size(), 2u) << "a page beyond the count loads the last page";
    EXPECT_EQ(last.rows[1][0], 0x66);
}

TEST_F(LoadEntry, HeightZeroWidthZeroAndMissingFiles) {
    Loaded empty = hosthelp::load(put(form(bmhd(8, 0, 1) + cmapRamp(2) + chunk("BODY", ""))));
    EXPECT_EQ(empty.status, StatusOk);
    EXPECT_TRUE(empty.rows.empty());
    Loaded deepEmpty = hosthelp::load(put(form(bmhd(8, 0, 24) + chunk("BODY", ""))));
    EXPECT_EQ(deepEmpty.status, StatusOk);
    // Width 0, compressed, with the body last in the file: every row is empty.
    Loaded narrow = hosthelp::load(put(form(bmhd(0, 3, 4, 0, 1) + cmapRamp(16) + chunk("BODY", ""))));
    EXPECT_EQ(narrow.status, StatusOk);
    // Rows without pixels still reach the callback, unlike the pictures of height 0 above, which
    // deliver none.
    EXPECT_EQ(narrow.rows.size(), 3u);
    Loaded missing = hosthelp::load(dir_.file("none.iff"));
    EXPECT_EQ(missing.status, StatusOpenReadFailed);

    LoadOptions options{1};
    // Zeroed, so the file name is null.
    LoadRequest request{};
    request.options = &options;
    // The first allocation would fail, so an entry that allocated before checking the name would
    // show up in the status or in the count.
    kernelFaultInject(KernelFaultAlloc, 1, KernelFaultFail);
    EXPECT_EQ(fltLoad(&request), StatusNoFileName);
    EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 0u) << "nothing is allocated without a file name";
}

TEST_F(LoadEntry, FailuresOfTheReadStepsBecomeBadFormat) {
    // A compressed row that ends the file early: the rows before it stay delivered.
    Bytes rows = Bytes("\x01\x11\x22", 3) + Bytes("\x01\x33\x44", 3) + Bytes("\x05\x55", 2);
    // Two bytes make a row here. Control byte 1 copies the next 2 bytes, which fills rows 0 and 1;
    // control byte 5 asks for 6 bytes where only one is left, so the third row fails.
    Bytes file = form(bmhd(16, 3, 1, 0, 1) + cmapRamp(2) + chunk("BODY", rows));
    Loaded cut = hosthelp::load(put(file));
    EXPECT_EQ(cut.status, StatusBadFormat);
    EXPECT_EQ(cut.rows.size(), 2u);
    // Header failures, which the information entry reports with their own codes.
    for (const Bytes &bad : {Bytes("junk"), form(bmhd(64001, 1, 1) + chunk("BODY", "")),
                             form(bmhd(1, 1, 16) + chunk("BODY", "")), group("LIST", "ILBM", "")})
        EXPECT_EQ(hosthelp::load(put(bad)).status, StatusBadFormat);
}

// Every allocation and read of a load, made to fail: a step's status, rows before it delivered, nothing left.
TEST_F(LoadEntry, FaultSweep) {
    // One compressed picture with a palette and one raw deep picture, so that both ways of storing
    // rows and both kinds of colour meet the faults.
    const struct {
        int32_t format;
        uint32_t bits;
    } files[] = {{FormatIlbm, 5}, {FormatIlbmRaw, 24}};
    for (const auto &f : files) {
        hosthelp::Picture p = hosthelp::randomPicture(21, 5, f.bits, 9);
        std::string path = dir_.file("sweep.iff");
        hosthelp::SaveArgs args;
        args.format = f.format;
        ASSERT_EQ(hosthelp::save(path, p, args), StatusOk);
        // The reference for the passes below, whose rows must be a leading part of these.
        Loaded clean = hosthelp::load(path);
        ASSERT_EQ(clean.status, StatusOk);
        for (KernelFaultKind kind : {KernelFaultAlloc, KernelFaultRead, KernelFaultSeek}) {
            // Pass k fails call k of this kind; the loop ends at the first pass that makes fewer
            // than k calls and so runs undisturbed.
            for (uint32_t k = 1;; ++k) {
                Loaded out;
                out.bitmap.width = int32_t(p.width);
                out.bitmap.bitsPerPixel = int32_t(p.bits);
                // The row callback gets nothing but the request's own data, so this pointer is how
                // the rows find their way into out.
                out.bitmap.hostContext = &out;
                LoadOptions options{1};
                LoadRequest request{};
                request.fileName = path.c_str();
                request.bitmap = &out.bitmap;
                request.rowCallback = hosthelp::loadCb;
                request.options = &options;
                // Set just before the call, so that saving and the clean load are not counted.
                kernelFaultInject(kind, k, KernelFaultFail);
                int32_t st = fltLoad(&request);
                uint32_t calls = kernelFaultCalls(kind);
                kernelFaultReset();
                ASSERT_EQ(kernelLiveBlocks(), blocks_) << ledger();
                ASSERT_EQ(kernelOpenHandles(), handles_);
                if (calls < k) {
                    EXPECT_EQ(st, StatusOk);
                    break;
                }
                EXPECT_TRUE(st == StatusBadFormat || st == StatusNoMemory || st == StatusOk)
                    << "kind " << kind << " call " << k << " gave " << st;
                // Has to stop the test, because the loop below uses the same index in both lists.
                ASSERT_LE(out.rows.size(), clean.rows.size());
                for (size_t y = 0; y < out.rows.size(); ++y)
                    EXPECT_EQ(out.rows[y], clean.rows[y])
                        << "a row before the failure is the right row: kind " << kind << " call " << k
                        << " row " << y;
                // A failed call may go without consequence, but then the load has to be complete:
                // success with missing rows is refused.
                if (st == StatusOk) {
                    EXPECT_EQ(out.rows.size(), clean.rows.size());
                }
            }
        }
    }
}

} // namespace
