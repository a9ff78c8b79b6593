// SPDX-License-Identifier: MIT
// Container scan and page selection: outer checks, CAT member walk, page counting, hostile sizes.
#include <gtest/gtest.h>

#include "read_support.h"

namespace {

using readtest::Bytes;
using readtest::ReaderTest;
using testutil::be32;
using testutil::bmhd;
using testutil::cat;
using testutil::chunk;
using testutil::form;
using testutil::group;

constexpr uint32_t Unset = 77; // pageCount preset, to see whether the scan completed its count
constexpr int NoBody = -1;

// A page is told apart by its width: 10 x its number.
Bytes page(uint16_t width) {
    return testutil::simplePicture(width, 2, 1);
}
Bytes threePages() {
    return cat(page(10) + page(20) + page(30));
}

// A FORM ILBM member whose size field is given as is.
Bytes pageWithSize(uint32_t size, uint16_t width) {
    return "FORM" + be32(size) + "ILBM" + bmhd(width, 2, 1) + chunk("BODY", Bytes(4, '\0'));
}

struct ScanCase {
    std::string name;
    Bytes file;
    uint32_t page;
    ilbm::Status status;
    int32_t format;     // 0: not set
    uint32_t pageOut;   // the page described (page as it is left)
    uint32_t pageCount; // Unset when the count did not complete
    uint16_t width;     // of the page described, when Ok
    int bodyNth;        // which BODY tag of the file holds the described page's data
};
void PrintTo(const ScanCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ScanCase> scanCases() {
    const Bytes oddForeign =
        chunk("FORM", Bytes("FTXT") + "TEXT" + be32(1) + "x"); // size 13, then a pad byte
    const Bytes stopMarkFile = [] {
        // The outer size ends 8 bytes before the end of the file; those 8 bytes would fail as a header.
        Bytes members = page(10);
        return "CAT " + be32(uint32_t(4 + members.size() + 8)) + "ILBM" + members + "FORM" + be32(0xFFFFFFFF);
    }();
    const Bytes oddOuter = chunk("FORM", Bytes("ILBM") + bmhd(8, 1, 1) + "BODY" + be32(1) + "x");
    Bytes sizePlusOne = page(10);
    sizePlusOne[7] = char(sizePlusOne[7] + 1);
    Bytes sizeMinusOne = page(10);
    sizeMinusOne[7] = char(sizeMinusOne[7] - 1);
    Bytes badList = group("LIST", "ILBM", page(10));
    badList[7] = char(badList[7] + 2);
    // Page 1 ends after its CMAP data, but the CMAP's size reaches the BODY chunk of page 2.
    const Bytes second = page(20);
    const Bytes cmapIntoNextPage = cat("FORM" + be32(4 + 28 + 8 + 6) + "ILBM" + bmhd(10, 2, 1) + "CMAP" +
                                       be32(uint32_t(6 + second.find("BODY"))) + Bytes(6, 'c') + second);

    std::vector<ScanCase> c = {
        {"SinglePicture", page(10), 1, StatusOk, FormatIlbm, 1, 1, 10, 0},
        {"SinglePictureAskedPage3", page(10), 3, StatusOk, FormatIlbm, 1, 1, 10, 0},
        {"CatPage0", threePages(), 0, StatusOk, FormatIlbmCat, 1, 3, 10, 0},
        {"CatPage1", threePages(), 1, StatusOk, FormatIlbmCat, 1, 3, 10, 0},
        {"CatPage2", threePages(), 2, StatusOk, FormatIlbmCat, 2, 3, 20, 1},
        {"CatPage3", threePages(), 3, StatusOk, FormatIlbmCat, 3, 3, 30, 2},
        {"CatPage5", threePages(), 5, StatusOk, FormatIlbmCat, 3, 3, 30, 2},
        {"CatPageMax", threePages(), 0xFFFFFFFFu, StatusOk, FormatIlbmCat, 3, 3, 30, 2},
        {"CatTwoPagesPage5", cat(page(10) + page(20)), 5, StatusOk, FormatIlbmCat, 2, 2, 20, 1},
        {"CatForeignOddFormBetween", cat(page(10) + oddForeign + page(20)), 2, StatusOk, FormatIlbmCat, 2, 2,
         20, 1},
        {"CatOtherMembersNotPages",
         cat(chunk("JUNK", "12345") + page(10) + group("LIST", "ILBM", page(99)) +
             group("CAT ", "ILBM", page(98)) + chunk("PROP", Bytes("ILBM") + bmhd(97, 1, 1)) +
             form(bmhd(96, 1, 1) + chunk("BODY", "xy"), "ilbm") + page(20)),
         2, StatusOk, FormatIlbmCat, 2, 2, 20, 4},
        {"CatZeroAndTinyMembers",
         cat(page(10) + chunk("ZERO", "") + chunk("ONE ", "a") + chunk("TWO ", "ab") + page(20)), 2, StatusOk,
         FormatIlbmCat, 2, 2, 20, 1},
        {"CatStopMarkLeavesLast8BytesUnread", stopMarkFile, 1, StatusOk, FormatIlbmCat, 1, 1, 10, 0},
        {"CatStopMarkPageBeyond", stopMarkFile, 2, StatusOk, FormatIlbmCat, 1, 1, 10, 0},
        {"CatCutInMemberHeader", chunk("CAT ", "ILBM" + page(10) + "FORM"), 1, StatusReadFailed,
         FormatIlbmCat, 1, Unset, 0, NoBody},
        {"CatEmpty", cat(""), 1, StatusNoPages, FormatIlbmCat, 1, 0, 0, NoBody},
        {"CatOnlyForeign", cat(form(chunk("TEXT", "ab"), "FTXT") + chunk("JUNK", "")), 1, StatusNoPages,
         FormatIlbmCat, 1, 0, 0, NoBody},
        {"CatWantedPageWithoutBody", cat(form(bmhd(10, 2, 1)) + page(20)), 1, StatusBadFormat, FormatIlbmCat,
         1, Unset, 0, NoBody},
        {"CatOtherPageWithoutBody", cat(form(bmhd(10, 2, 1)) + page(20)), 2, StatusOk, FormatIlbmCat, 2, 2,
         20, 0},
        {"CatLastPageWithoutBodyAskedBeyond", cat(page(10) + form(bmhd(20, 2, 1))), 5, StatusBadFormat,
         FormatIlbmCat, 2, 2, 0, NoBody},
        // A page takes its chunks from its own FORM only.
        {"CatBodyBehindThePageIsNotItsBody",
         cat(form(bmhd(10, 2, 1)) + chunk("BODY", Bytes(4, '\0')) + page(20)), 1, StatusBadFormat,
         FormatIlbmCat, 1, Unset, 0, NoBody},
        {"CatCmapRunningIntoTheNextPage", cmapIntoNextPage, 1, StatusBadFormat, FormatIlbmCat, 1, Unset, 0,
         NoBody},
        {"CatPageAfterOneWithCmapRunningOn", cmapIntoNextPage, 2, StatusOk, FormatIlbmCat, 2, 2, 20, 0},
        {"CmapRunningPastTheForm",
         form(bmhd(8, 1, 1) + "CMAP" + be32(0x7FFFFFF0) + Bytes(6, '\0') + chunk("BODY", "ab")), 1,
         StatusBadFormat, FormatIlbm, 1, 1, 0, NoBody},
        {"List", group("LIST", "ILBM", page(10)), 1, StatusUnsupported, 0, 1, Unset, 0, NoBody},
        {"ListWithWrongSize", badList, 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"FormOfOtherType", form(chunk("TEXT", "ab"), "FTXT"), 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"LowerCaseForm", chunk("form", "ILBM" + bmhd(8, 1, 1) + chunk("BODY", "ab")), 1, StatusBadFormat, 0,
         1, Unset, 0, NoBody},
        {"LowerCaseCat", chunk("cat ", "ILBM" + page(10)), 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"UnknownOuter", chunk("RIFF", "WAVEfmt "), 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"OuterSizePlusOne", sizePlusOne, 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"OuterSizeMinusOne", sizeMinusOne, 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"TrailingByte", page(10) + Bytes(1, '\0'), 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"OddOuterWithPadByte", oddOuter, 1, StatusBadFormat, 0, 1, Unset, 0, NoBody},
        {"Empty", "", 1, StatusReadFailed, 0, 1, Unset, 0, NoBody},
        {"ElevenBytes", page(10).substr(0, 11), 1, StatusReadFailed, 0, 1, Unset, 0, NoBody},
        {"FormHeaderOnly", "FORM" + be32(4) + "ILBM", 1, StatusReadFailed, FormatIlbm, 1, 1, 0, NoBody},
    };
    // Member sizes that a 32-bit signed skip would turn into a backward seek.
    const std::pair<const char *, uint32_t> huge[] = {{"7FFFFFFF", 0x7FFFFFFF},
                                                      {"80000000", 0x80000000},
                                                      {"FFFFFFF8", 0xFFFFFFF8},
                                                      {"FFFFFFFF", 0xFFFFFFFF}};
    for (auto [label, size] : huge) {
        const std::string hex = label;
        c.push_back({"HugeForeignMember" + hex, cat(page(10) + "JUNK" + be32(size) + "abcd"), 2, StatusOk,
                     FormatIlbmCat, 1, 1, 10, 0});
        c.push_back({"HugeLastPage" + hex, cat(page(10) + pageWithSize(size, 20)), 2, StatusOk, FormatIlbmCat,
                     2, 2, 20, 1});
        c.push_back({"HugeFirstPage" + hex, cat(pageWithSize(size, 10) + page(20)), 2, StatusOk,
                     FormatIlbmCat, 1, 1, 10, 0});
    }
    return c;
}

class ReadScanCases : public ReaderTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ReadScanCases, StatusAndDescription) {
    const ScanCase &c = GetParam();
    open(c.file, c.page);
    image_.pageCount = Unset;
    EXPECT_EQ(ilbm::scanIlbmContainer(file_, &image_), c.status);
    EXPECT_EQ(image_.format, c.format);
    EXPECT_EQ(image_.page, c.pageOut);
    EXPECT_EQ(image_.pageCount, c.pageCount);
    if (c.status == StatusOk) {
        EXPECT_EQ(image_.width, c.width);
        EXPECT_EQ(image_.height, 2);
        ASSERT_NE(c.bodyNth, NoBody);
        EXPECT_EQ(image_.bodyOffset, readtest::dataOffset(c.file, "BODY", unsigned(c.bodyNth)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadScanCases, ::testing::ValuesIn(scanCases()),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

// Every prefix of a valid file, with its outer size made to fit, fails at the step where it was cut, and
// with its outer size left alone fails the size test.
class ReadScanTruncation : public ReaderTest {};

TEST_F(ReadScanTruncation, SinglePicturePrefixes) {
    const Bytes whole =
        form(chunk("ANNO", "abc") + bmhd(16, 1, 2) + testutil::cmapRamp(4) + chunk("BODY", Bytes(4, 'x')));
    const size_t bmhdEnd = whole.find("BMHD") + 8 + 20;
    const size_t bodyHeaderEnd = whole.find("BODY") + 8;
    for (size_t n = 0; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut = whole.substr(0, n);
        open(cut);
        EXPECT_EQ(ilbm::scanIlbmContainer(file_, &image_), n < 12              ? StatusReadFailed
                                                           : n == whole.size() ? StatusOk
                                                                               : StatusBadFormat);
        if (n < 12)
            continue;
        Bytes fixed = cut.substr(0, 4) + be32(uint32_t(n - 8)) + cut.substr(8);
        open(fixed);
        const ilbm::Status expected = n < bmhdEnd         ? StatusReadFailed
                                      : n < bodyHeaderEnd ? StatusBadFormat
                                                          : StatusOk;
        EXPECT_EQ(ilbm::scanIlbmContainer(file_, &image_), expected);
    }
}

TEST_F(ReadScanTruncation, CatPrefixes) {
    const Bytes first = page(10);
    const Bytes whole = cat(first + page(20));
    const size_t secondStart = 12 + first.size();
    const size_t bmhdEnd1 = whole.find("BMHD") + 28, bodyEnd1 = whole.find("BODY") + 8;
    const size_t bmhdEnd2 = whole.rfind("BMHD") + 28, bodyEnd2 = whole.rfind("BODY") + 8;
    auto parsed = [](size_t n, size_t bmhdEnd, size_t bodyEnd) {
        return n < bmhdEnd ? StatusReadFailed : n < bodyEnd ? StatusBadFormat : StatusOk;
    };
    for (size_t n = 12; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        open(whole.substr(0, 4) + be32(uint32_t(n - 8)) + whole.substr(8, n - 8), 2);
        image_.pageCount = Unset;
        const ilbm::Status s = ilbm::scanIlbmContainer(file_, &image_);
        if (n == 12) {
            EXPECT_EQ(s, StatusNoPages);
        } else if (((n - 8 + 1) & ~size_t(1)) == secondStart) {
            // The outer size made even (the stop mark) falls right behind the first page: the bytes after
            // it are never read, and page 2 is beyond the count.
            EXPECT_EQ(s, StatusOk);
            EXPECT_EQ(image_.pageCount, 1u);
        } else if (n < 24 || (n > secondStart && n < secondStart + 12)) {
            // A member header cut short.
            EXPECT_EQ(s, StatusReadFailed);
            EXPECT_EQ(image_.pageCount, Unset);
        } else if (n <= secondStart) {
            // One page only: page 2 is beyond the count and the (cut) first page is parsed after the walk.
            EXPECT_EQ(s, parsed(n, bmhdEnd1, bodyEnd1));
            EXPECT_EQ(image_.pageCount, 1u);
            EXPECT_EQ(image_.page, 1u);
        } else {
            // The second page is parsed during the walk; a failure ends it before the count is set.
            EXPECT_EQ(s, parsed(n, bmhdEnd2, bodyEnd2));
            EXPECT_EQ(image_.pageCount, s == StatusOk ? 2u : Unset);
        }
        if (s == StatusOk) {
            EXPECT_EQ(image_.width, image_.pageCount == 1 ? 10 : 20);
        }
    }
}

struct FaultCase {
    const char *name;
    KernelFaultKind kind;
    uint32_t nth;
    KernelFaultMode mode;
    ilbm::Status status;
};
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadScanFaults : public ReaderTest, public ::testing::WithParamInterface<FaultCase> {};

// Reads of a scan: the 12 outer bytes, the last byte, then member headers. Seeks: to 0, position, to the
// last byte, position (the length), back, to 12.
TEST_P(ReadScanFaults, KernelFailureBecomesStatus) {
    const FaultCase &c = GetParam();
    open(threePages(), 2);
    image_.pageCount = Unset;
    kernelFaultInject(c.kind, c.nth, c.mode);
    EXPECT_EQ(ilbm::scanIlbmContainer(file_, &image_), c.status);
    EXPECT_EQ(image_.pageCount, Unset);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadScanFaults,
                         ::testing::ValuesIn(std::vector<FaultCase>{
                             {"OuterHeaderFails", KernelFaultRead, 1, KernelFaultFail, StatusReadFailed},
                             {"OuterHeaderShort", KernelFaultRead, 1, KernelFaultShort, StatusReadFailed},
                             {"LastByteFails", KernelFaultRead, 2, KernelFaultFail, StatusReadFailed},
                             {"MemberHeaderFails", KernelFaultRead, 3, KernelFaultFail, StatusReadFailed},
                             {"MemberHeaderShort", KernelFaultRead, 3, KernelFaultShort, StatusReadFailed},
                             {"LengthUnknown", KernelFaultSeek, 4, KernelFaultFail, StatusSeekFailed},
                             {"SeekTo12Fails", KernelFaultSeek, 6, KernelFaultFail, StatusSeekFailed},
                         }),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
