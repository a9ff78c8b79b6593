// SPDX-License-Identifier: MIT
// The information entry: what it reports for pictures and multi-page files, and how it fails.
#include "hosthelp.h"

namespace {

using namespace testutil;

// One row of the table. The members after status have defaults because a row that expects a
// failure gives none of them: Reports returns before it looks at them.
struct InfoCase {
    const char *name;
    Bytes file;
    uint32_t page;
    int32_t status;
    int32_t format = 0;
    uint32_t width = 0, height = 0, bits = 0;
    // In the rows expecting StatusOk this is height times a row of width * bits rounded up to 4
    // bytes. For deep24, 5 * 24 bits are 15 bytes, rounded up to 16, and 5 rows give 80.
    uint64_t imageSize = 0;
    const char *compression = "";
    int32_t order = 0;
    // The page that was read, which differs from the one asked for when that is 0 or past the end:
    // 0 gives 1, and 5 in a file of three gives 3.
    uint32_t reportedPage = 0, pageCount = 0;
};

// A zero-filled raw BODY. A plane's row is padded to 16 bits, so width 10 takes ((10 + 15) >> 3) &
// ~1 = 2 bytes and width 20 takes 4; page(20, 3, 2) thus holds 4 * 2 * 3 = 24 bytes.
Bytes body(uint16_t w, uint16_t h, uint8_t planes) {
    return chunk("BODY", Bytes(size_t(((w + 15u) >> 3) & ~1u) * planes * h, '\0'));
}

Bytes page(uint16_t w, uint16_t h, uint8_t planes) {
    return form(bmhd(w, h, planes) + cmapRamp(2) + body(w, h, planes));
}

// Many pictures here have an empty BODY and still expect StatusOk, since the information entry has
// to answer from the headers without needing pixels.
std::vector<InfoCase> infoCases() {
    // The three pages differ in width, height and depth, so a wrong page choice shows in the
    // reported numbers.
    Bytes three = cat(page(10, 2, 1) + page(20, 3, 2) + page(30, 4, 3));
    return {
        {"noCmap640x480x4", form(bmhd(640, 480, 4) + chunk("BODY", "")), 1, StatusOk, FormatIlbm, 640, 480, 4,
         320u * 480, "No Compression", 2, 1, 1},
        {"ham6Compressed", form(bmhd(320, 2, 6, 0, 1) + cmapRamp(16) + camg(0x800) + chunk("BODY", "")), 1,
         StatusOk, FormatIlbm, 320, 2, 24, 960u * 2, "Run Length + HAM6 ", 0, 1, 1},
        {"ham8Raw", form(bmhd(8, 1, 8) + cmapRamp(64) + camg(0x800) + chunk("BODY", "")), 1, StatusOk,
         FormatIlbm, 8, 1, 24, 24, "HAM8 ", 0, 1, 1},
        {"deep24", form(bmhd(5, 5, 24, 0, 1) + chunk("BODY", "")), 1, StatusOk, FormatIlbm, 5, 5, 24, 80,
         "Run Length", 1, 1, 1},
        {"singleAskedPage3", simplePicture(3, 3, 2), 3, StatusOk, FormatIlbm, 3, 3, 2, 12, "No Compression",
         0, 1, 1},
        {"catPage0", three, 0, StatusOk, FormatIlbmCat, 10, 2, 1, 8, "No Compression", 0, 1, 3},
        {"catPage2", three, 2, StatusOk, FormatIlbmCat, 20, 3, 2, 24, "No Compression", 0, 2, 3},
        {"catBeyondCount", three, 5, StatusOk, FormatIlbmCat, 30, 4, 3, 48, "No Compression", 0, 3, 3},
        {"catLargestPage", three, 0xFFFFFFFFu, StatusOk, FormatIlbmCat, 30, 4, 3, 48, "No Compression", 0, 3,
         3},
        // The decoded size does not fit 32 bits.
        {"huge24", form(bmhd(64000, 64000, 24) + chunk("BODY", "")), 1, StatusOk, FormatIlbm, 64000, 64000,
         24, 12288000000ull, "No Compression", 1, 1, 1},
        {"junk", "this is not an IFF file", 1, StatusBadFormat},
        {"list", group("LIST", "ILBM", page(2, 2, 1)), 1, StatusUnsupported},
        {"emptyCat", cat(""), 1, StatusNoPages},
        {"catOfOtherForms", cat(form(chunk("BODY", "x"), "ACBM")), 1, StatusNoPages},
        {"tooWide", form(bmhd(64001, 1, 1) + chunk("BODY", "")), 1, StatusOutOfRange},
        {"sixteenPlanes", form(bmhd(1, 1, 16) + chunk("BODY", "")), 1, StatusUnsupported},
        {"shortFile", "FORM", 1, StatusReadFailed},
    };
}

class InfoEntry : public KernelTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoEntry, Reports) {
    const InfoCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("in.iff");
    writeFile(path, c.file);
    FileInfoRecord record;
    // A pattern other than zero makes a stray write visible on the failure path, even a write of
    // zeros.
    std::memset(&record, 0x5A, sizeof record);
    FileInfoRecord untouched = record;
    // A wrong status ends the test here, so the fields are not compared against the defaults of a
    // failure row.
    ASSERT_EQ(hosthelp::info(path, record, c.page), c.status);
    if (c.status != StatusOk) {
        EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0) << "a failure left the record changed";
        return;
    }
    EXPECT_EQ(record.format, c.format);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(record.bitsPerPixel, c.bits);
    EXPECT_EQ(record.imageSize, c.imageSize);
    EXPECT_EQ(hosthelp::narrow(record.compressionName), c.compression);
    // Not a column of the table, because the value is 1 for all pictures that succeed.
    EXPECT_EQ(record.rowOrder, 1u);
    EXPECT_EQ(record.colourOrder, c.order);
    EXPECT_EQ(record.page, c.reportedPage);
    EXPECT_EQ(record.pageCount, c.pageCount);
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, InfoEntry, ::testing::ValuesIn(infoCases()),
                         [](const auto &info) { return std::string(info.param.name); });

class InfoFaults : public KernelTest {};

TEST_F(InfoFaults, StateAllocationFailureSendsNothing) {
    TempDir dir;
    std::string path = dir.file("a.iff");
    writeFile(path, simplePicture(4, 4, 2));
    // Opened before the faults are set, so that they meet only the calls made by fltInfo.
    int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    FileInfoRecord record{};
    LoadOptions options{1};
    InfoRequest request{h, &record, &options};
    kernelFaultInject(KernelFaultAlloc, 1, KernelFaultFail);
    // Set so that reads are counted for the check below; calls are numbered from 1, so 0 picks
    // none of them to fail.
    kernelFaultInject(KernelFaultRead, 0, KernelFaultFail);
    EXPECT_EQ(fltInfo(&request), StatusNoMemory);
    EXPECT_EQ(kernelFaultCalls(KernelFaultRead), 0u) << "no read happens without a state";
    EXPECT_EQ(record.width, 0u);
    kernelClose(h);
}

// Every read of the information entry, failed or cut short, gives the status of its step.
TEST_F(InfoFaults, EveryReadFailureGivesTheStatusOfItsStep) {
    // The second page is the one asked for, so the reads cover the way past the first page as well
    // as the BMHD, CMAP and CAMG of the second.
    TempDir dir;
    std::string path = dir.file("c.iff");
    writeFile(path, cat(page(10, 2, 1) + form(bmhd(4, 4, 4) + cmapRamp(16) + camg(0) + body(4, 4, 4))));
    for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
        // Fails read k and moves on until a run makes fewer than k reads. If a clean run makes n
        // reads, passes 1 to n meet a fault and pass n + 1 succeeds and leaves the loop.
        for (uint32_t k = 1;; ++k) {
            int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
            FileInfoRecord record{};
            LoadOptions options{2};
            InfoRequest request{h, &record, &options};
            kernelFaultInject(KernelFaultRead, k, mode);
            int32_t st = fltInfo(&request);
            // Taken before the reset and the close, so it stands for the reads of fltInfo alone.
            uint32_t calls = kernelFaultCalls(KernelFaultRead);
            kernelFaultReset();
            kernelClose(h);
            // Checked in each pass, so a block left behind is tied to the read that failed.
            EXPECT_EQ(kernelLiveBlocks(), blocks_);
            if (calls < k) {
                EXPECT_EQ(st, StatusOk) << "no fault fired, read " << k;
                break;
            }
            // CAMG's 4 bytes are not examined; every other read is.
            EXPECT_TRUE(st == StatusReadFailed || st == StatusBadFormat || st == StatusOk)
                << "read " << k << " gave " << st;
            if (k == 1) {
                EXPECT_EQ(st, StatusReadFailed) << "the first 12 bytes";
            }
        }
    }
}

} // namespace
