// SPDX-License-Identifier: MIT
// Every allocation, read and seek of the family module's information and load entries, failed or cut
// short in turn: a status of the failing step, nothing left allocated or open, only rows as the clean
// load gives them, all of them on success. The information entry allocates nothing at all.
#include "family_fixtures.h"

namespace {

using namespace familytest;

// Makes the k-th kernel call of a load or an info request fail and checks what comes back, for k =
// 1, 2, 3 and so on. Three small files are swept, and a run without faults gives the rows and the
// record that the faulted runs are measured against. withFault tells whether the k-th call was
// reached, which is also how the sweeps know when to stop. A second test covers open and close,
// and a third uses the call counter to hold the info entry to zero allocations on files that claim
// huge sizes.
std::vector<std::pair<const char *, Bytes>> sweepFiles() {
    // Indices run past the 32 stored colours, so the half-bright half is used too: x = 7, y = 0
    // gives 35, colour 3 at half brightness. The second function supplies the mask plane.
    const std::vector<Bytes> rows = planarRows(
        21, 3, 6, [](uint32_t x, uint32_t y) { return (x * 5 + y) & 63; },
        [](uint32_t x, uint32_t) { return x & 1; });
    const Bytes ehb = form(bmhd(21, 3, 6, 1, 1) + cmapOf(coloursOf(32)) + camg(0x80) +
                           chunk("BODY", packedRows(rows, ilbm::planeRowBytesFor(21))));
    // The palette has 16 colours but the codes reach past 15, as 16 ^ 0 = 16 does, so some pixels
    // pick a colour and others modify the one before.
    const Bytes ham5 = form(
        bmhd(21, 3, 5, 0, 0) + cmapOf(coloursOf(16)) + camg(0x800) +
        chunk("BODY", joined(planarRows(21, 3, 5, [](uint32_t x, uint32_t y) { return (x ^ y) & 31; }))));
    // 18 bytes are three rows of 5 pixels and a pad byte each.
    const Bytes pbm =
        form(bmhd(5, 3, 8, 2, 1) + cmapRamp(256) + chunk("BODY", packed(Bytes(18, '\7'))), "PBM ");
    // The runs of 5 and 7 pixels fill 6 by 2 exactly, and the second one starts in the last pixel
    // of row 0 and goes on through row 1.
    const Bytes rgb8 =
        form(bmhd(6, 2, 25, 0, 4) + chunk("BODY", Bytes("\x10\x20\x30\x05\x40\x50\x60\x07", 8)), "RGB8");
    return {{"ehb", ehb}, {"ham5", ham5}, {"pages", cat(pbm + rgb8 + ham5)}};
}

class FamilyFaults : public FaultTest {};

TEST_F(FamilyFaults, InformationAndLoad) {
    const KernelFaultKind kinds[] = {KernelFaultAlloc, KernelFaultRead, KernelFaultSeek};
    for (const auto &[name, bytes] : sweepFiles()) {
        SCOPED_TRACE(name);
        ilbmtest::MemoryFile memory(bytes.data(), bytes.size());
        // Page 3 is the last of the CAT, so the search has to pass two other pictures and its
        // reads and seeks are swept as well.
        const uint32_t page = std::string(name) == "pages" ? 3 : 1;
        const Loaded clean = ilbmtest::load(memory.name(), page);
        ASSERT_EQ(clean.status, StatusOk);
        FileInfoRecord cleanInfo{};
        ASSERT_EQ(ilbmtest::info(memory.name(), cleanInfo, page), StatusOk);
        for (KernelFaultKind kind : kinds)
            for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
                // Only a read can come up short; an allocation or a seek is just failed.
                if (mode == KernelFaultShort && kind != KernelFaultRead)
                    continue;
                // There is no upper bound to keep up to date: a load with 4 reads is run with k =
                // 1 to 4, and k = 5 is not reached and ends the loop.
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " call " +
                                 std::to_string(k));
                    Loaded out;
                    int32_t st = 0;
                    if (!withFault(kind, k, mode, [&] {
                            // loadPage is called directly here, so the test fills in the bitmap
                            // itself, with the size and depth of the clean load. The rows are
                            // collected in out, which goes in as hostContext.
                            out.bitmap.width = clean.bitmap.width;
                            out.bitmap.bitsPerPixel = clean.bitmap.bitsPerPixel;
                            out.bitmap.hostContext = &out;
                            st = ilbmtest::loadPage(memory.name(), out.bitmap, ilbmtest::loadRow, page);
                        }))
                        break;
                    // Checked on every round, so a handle left open is reported with the call that
                    // caused it.
                    EXPECT_EQ(kernelOpenHandles(), handles_);
                    // A format status is not accepted: a failed read must not pass for a damaged
                    // file. StatusOk is, since a load may get by without the failed call.
                    EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusSeekFailed ||
                                st == StatusNoMemory)
                        << st;
                    // Fatal, because the loop below indexes clean.rows by the same row number.
                    ASSERT_LE(out.rows.size(), clean.rows.size());
                    for (size_t y = 0; y < out.rows.size(); ++y)
                        EXPECT_EQ(out.rows[y], clean.rows[y]) << "row " << y;
                    if (st == StatusOk) {
                        EXPECT_EQ(out.rows.size(), clean.rows.size());
                    } else {
                        // A failed load has to leave no rows at all, not the first part of the
                        // picture.
                        EXPECT_TRUE(out.rows.empty());
                    }
                }
            }
        // For KernelFaultAlloc this ends at k = 1, as the entry makes no allocation that could
        // fail; for the same reason StatusNoMemory is not among the accepted statuses below.
        for (KernelFaultKind kind : kinds)
            for (uint32_t k = 1;; ++k) {
                FileInfoRecord record{};
                int32_t st = 0;
                // Opened and closed outside withFault, so that k counts the calls of fltInfo
                // alone.
                const int32_t h = kernelOpen(memory.name(), KernelModeRead, KernelPermRead);
                const bool reached = withFault(kind, k, KernelFaultFail, [&] {
                    LoadOptions options{page};
                    InfoRequest request{h, &record, &options};
                    st = fltInfo(&request);
                });
                // Closes before the break, or the last round would leave the handle open.
                kernelClose(h);
                if (!reached)
                    break;
                EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusSeekFailed) << st;
                if (st == StatusOk) {
                    // Compares every byte of the record, which works because both records start
                    // zeroed.
                    EXPECT_EQ(std::memcmp(&record, &cleanInfo, sizeof record), 0);
                }
            }
    }
}

// A load whose open fails reports it and delivers nothing; a failed close of a file it only read loses
// nothing.
TEST_F(FamilyFaults, OpenAndClose) {
    const Bytes bytes = sweepFiles()[0].second;
    ilbmtest::MemoryFile memory(bytes.data(), bytes.size());
    const Loaded clean = ilbmtest::load(memory.name());
    for (KernelFaultKind kind : {KernelFaultOpen, KernelFaultClose}) {
        Loaded out;
        int32_t st = 0;
        // Must be reached: were no open or close counted, the checks below would prove nothing.
        ASSERT_TRUE(withFault(kind, 1, KernelFaultFail, [&] {
            out.bitmap.width = clean.bitmap.width;
            out.bitmap.bitsPerPixel = clean.bitmap.bitsPerPixel;
            out.bitmap.hostContext = &out;
            st = ilbmtest::loadPage(memory.name(), out.bitmap, ilbmtest::loadRow, 1);
        }));
        // Holds for the failed close too, so the handle has to be given up even then.
        EXPECT_EQ(kernelOpenHandles(), handles_);
        EXPECT_EQ(st, kind == KernelFaultOpen ? StatusOpenReadFailed : StatusOk);
        EXPECT_EQ(out.rows, kind == KernelFaultOpen ? std::vector<std::vector<uint8_t>>{} : clean.rows);
    }
}

// The information entry describes a page without allocating, whatever sizes the file claims: chunks,
// containers and pictures far larger than the file give a record or a clean status, and no allocation.
TEST_F(FamilyFaults, InformationAllocatesNothing) {
    // The file with the size of the chunk or container tagged id (the first one) set to size.
    auto claiming = [](Bytes file, const char *id, uint32_t size) {
        const size_t at = file.find(id);
        EXPECT_NE(at, Bytes::npos) << id;
        // The size field follows the four-character tag. Only the field changes, not the data, and
        // file is a copy, so the same source can serve several cases.
        file.replace(at + 4, 4, be32(size));
        return file;
    };
    const Bytes pbm =
        form(bmhd(5, 3, 8, 0, 1) + cmapRamp(256) + chunk("BODY", packed(Bytes(18, '\7'))), "PBM ");
    const Bytes ehb = sweepFiles()[0].second;
    const Bytes rgb8 =
        form(bmhd(65535, 65535, 25, 0, 4) + chunk("BODY", Bytes("\x10\x20\x30\x7F", 4)), "RGB8");
    const Bytes frame = form(bmhd(65535, 65535, 8, 1, 0) + cmapRamp(256) + chunk("BODY", Bytes(64, '\0')));
    const Bytes pchgFile =
        form(bmhd(16, 2, 4) + cmapRamp(16) + chunk("PCHG", Bytes(20, '\0')) + chunk("BODY", Bytes(16, '\0')));
    // 0xFFFFFFF0 lies so close to 4 GB that the end of a chunk whose data starts 16 or more bytes
    // into the file no longer fits in 32 bits.
    const std::pair<const char *, Bytes> files[] = {
        {"a body of 4 GB", claiming(pbm, "BODY", 0xFFFFFFF0)},
        {"a palette of 4 GB", claiming(pbm, "CMAP", 0xFFFFFFF0)},
        {"a per-line palette of 4 GB", claiming(pchgFile, "PCHG", 0xFFFFFFF0)},
        {"a FORM of 4 GB", claiming(ehb, "FORM", 0xFFFFFFF0)},
        {"a picture of 65535 by 65535", rgb8},
        {"animation frames of 8 GB",
         form(frame + form(chunk("ANHD", Bytes(24, '\5')) + chunk("DLTA", Bytes(64, '\0'))), "ANIM")},
        {"a container of 4 GB", claiming(cat(pbm + claiming(rgb8, "FORM", 0xFFFFFFF0)), "CAT ", 0xFFFFFFF0)},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        ilbmtest::MemoryFile memory(bytes.data(), bytes.size());
        // Page 2 reaches the second frame or member where there is one; files with a single
        // picture are asked for a page beyond their count.
        for (uint32_t page : {1u, 2u}) {
            const int32_t h = kernelOpen(memory.name(), KernelModeRead, KernelPermRead);
            ASSERT_GE(h, 0);
            FileInfoRecord record{};
            LoadOptions options{page};
            InfoRequest request{h, &record, &options};
            // Clears the counters after the open, so only allocations made by fltInfo are counted.
            // They have to be read before the next reset.
            kernelFaultReset();
            const int32_t st = fltInfo(&request);
            EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 0u) << "page " << page;
            kernelFaultReset();
            kernelClose(h);
            EXPECT_TRUE(st == StatusOk || st == StatusBadFormat || st == StatusOutOfRange) << st;
            if (st == StatusOk) {
                EXPECT_GE(record.width, 1u);
                // Rows are rounded up to a multiple of 4 bytes: 5 pixels of 8 bits give (40 + 31)
                // >> 3 = 8, and 3 rows make 24. The sum is done in 64 bits because 64000 by 64000
                // pixels of 24 bits come to about 12 GB.
                EXPECT_EQ(
                    record.imageSize,
                    uint64_t(((uint64_t(record.width) * record.bitsPerPixel + 31) >> 3) & ~uint64_t(3)) *
                        record.height);
            }
        }
    }
}

} // namespace
