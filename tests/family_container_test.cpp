// SPDX-License-Identifier: MIT
// Pages and chunks as the family module finds them: CAT pages of every kind, page numbers, and damaged
// or hostile files, each refused with its status and without reading past the file.
#include "family_fixtures.h"

namespace {

using namespace familytest;

// Builds small IFF files in memory, hands them to the info and load calls and compares the answers
// with expected page numbers, formats and statuses. Two helpers make whole pictures for the CAT
// test, which asks both calls for the same page so that their page selection has to agree. The
// damaged files come from a table that feeds a parameterized suite, one test a file. Each entry of
// it names two statuses, because describing a file can succeed where decoding its pixels does not.
class FamilyContainer : public KernelTest {};

Bytes pbm(uint16_t w, uint16_t h) {
    // An odd width is padded to an even row: 3 by 2 gives (3 + 1) * 2 = 8 body bytes.
    return form(bmhd(w, h, 8) + chunk("BODY", Bytes(size_t(w + (w & 1)) * h, '\x03')), "PBM ");
}
// One run covers the whole picture, so w * h has to fit in 16 bits, as 5 * 5 = 25 does. The
// explicit length 4 keeps the zero byte that would otherwise end the literal.
Bytes rgb8(uint16_t w, uint16_t h) {
    return form(bmhd(w, h, 25, 0, 4) +
                    chunk("BODY", Bytes("\x10\x20\x30\x00", 4) + be16(0) + be16(uint16_t(w * h))),
                "RGB8");
}

// A CAT holds pages of every picture kind; other members are not pages. Page 0 is the first, a page
// beyond the count the last.
TEST_F(FamilyContainer, CatPagesOfEveryKind) {
    // The 8SVX member sits between pictures on purpose: were it counted, page 2 would not be the
    // picture 9 wide.
    const Bytes file = cat(pbm(3, 2) + form("abcd", "8SVX") + simplePicture(9, 4, 2) + rgb8(5, 5));
    struct Case {
        uint32_t page, reported, width;
        int32_t format;
    };
    for (const Case &c :
         {Case{0, 1, 3, FormatFamilyPbm}, Case{1, 1, 3, FormatFamilyPbm}, Case{2, 2, 9, FormatFamilyIlbmCat},
          Case{3, 3, 5, FormatFamilyRgb8}, Case{7, 3, 5, FormatFamilyRgb8}}) {
        SCOPED_TRACE(c.page);
        FileInfoRecord record{};
        ASSERT_EQ(infoBytes(file, record, c.page), StatusOk);
        EXPECT_EQ(record.pageCount, 3u);
        EXPECT_EQ(record.page, c.reported);
        EXPECT_EQ(record.width, c.width);
        EXPECT_EQ(record.format, c.format);
        const Loaded l = loadBytes(file, c.page);
        ASSERT_EQ(l.status, StatusOk);
        EXPECT_EQ(l.rows.size(), record.height);
    }
    // A CAT without any picture has its own status, and the picture reported as
    // FormatFamilyIlbmCat above is plain FormatFamilyIlbm when it stands alone.
    FileInfoRecord record{};
    EXPECT_EQ(infoBytes(cat(form("abcd", "8SVX")), record), StatusNoPages);
    ASSERT_EQ(infoBytes(simplePicture(9, 4, 2), record), StatusOk);
    EXPECT_EQ(record.format, FormatFamilyIlbm);
}

struct HostileCase {
    const char *name;
    Bytes file;
    // The statuses differ where the header is sound but the pixels are not: RawBodyCutShort gives
    // StatusOk for info and StatusBadFormat for load.
    int32_t info, load;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// otherwise a failure prints the raw bytes of the object.
void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<HostileCase> hostileCases() {
    const Bytes cmap = cmapRamp(4);
    // Holds 24 bytes, enough for 16 by 3 pixels in four planes (2 * 3 * 4). Two planes need 12, so
    // the cases that keep 11 are one byte short.
    const Bytes planar = Bytes(4 * 2 * 3, '\x55');
    return {
        {"Empty", "", StatusBadFormat, StatusBadFormat},
        {"NotIff", Bytes(40, 'x'), StatusBadFormat, StatusBadFormat},
        {"List", group("LIST", "ILBM", ""), StatusUnsupported, StatusUnsupported},
        {"OtherForm", form("abcd", "8SVX"), StatusUnsupported, StatusUnsupported},
        {"NoBmhd", form(chunk("BODY", planar)), StatusBadFormat, StatusBadFormat},
        {"ShortBmhd", form(chunk("BMHD", Bytes(19, '\1')) + chunk("BODY", planar)), StatusBadFormat,
         StatusBadFormat},
        {"NoBody", form(bmhd(16, 3, 2) + cmap), StatusBadFormat, StatusBadFormat},
        {"NoPlanes", form(bmhd(16, 3, 0) + chunk("BODY", planar)), StatusBadFormat, StatusBadFormat},
        {"TwelvePlanes", form(bmhd(16, 3, 12) + chunk("BODY", planar)), StatusUnsupported, StatusUnsupported},
        {"HamOfFourPlanes", form(bmhd(16, 3, 4) + camg(0x800) + chunk("BODY", planar)), StatusBadFormat,
         StatusBadFormat},
        {"ZeroWidth", form(bmhd(0, 3, 2) + chunk("BODY", planar)), StatusBadFormat, StatusBadFormat},
        {"TooWide", form(bmhd(64001, 3, 2) + chunk("BODY", planar)), StatusOutOfRange, StatusOutOfRange},
        {"UnknownCompression", form(bmhd(16, 3, 2, 0, 9) + chunk("BODY", planar)), StatusUnsupported,
         StatusUnsupported},
        {"RawBodyCutShort", form(bmhd(16, 3, 2) + cmap + chunk("BODY", planar.substr(0, 11))), StatusOk,
         StatusBadFormat},
        // Sizes past the file: the chunk is read as far as the file holds it, nothing is sized by the field.
        {"BodySizePastTheFile", form(bmhd(16, 3, 2, 0, 1) + cmap + chunk("BODY", "\x01\x55\x55", 0x7FFFFFF0)),
         StatusOk, StatusCorruptRun},
        {"CmapSizePastTheFile", form(bmhd(16, 3, 2) + chunk("CMAP", "\x10\x20", 0x7FFFFFF0)), StatusBadFormat,
         StatusBadFormat},
        {"HugePictureTinyBody", form(bmhd(64000, 64000, 8, 0, 1) + chunk("BODY", "\x01\x55"), "PBM "),
         StatusOk, StatusCorruptRun},
        {"PbmOfNinePlanes", form(bmhd(4, 1, 9) + chunk("BODY", "abcd"), "PBM "), StatusUnsupported,
         StatusUnsupported},
        {"AcbmPlanesCutShort", form(bmhd(16, 3, 2) + chunk("ABIT", planar.substr(0, 11)), "ACBM"), StatusOk,
         StatusBadFormat},
        {"Rgb8Uncompressed", form(bmhd(4, 1, 25) + chunk("BODY", Bytes(16, 'a')), "RGB8"), StatusUnsupported,
         StatusUnsupported},
    };
}

class FamilyHostile : public KernelTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(FamilyHostile, RefusedWithItsStatus) {
    const HostileCase &c = GetParam();
    FileInfoRecord record{};
    // EXPECT rather than ASSERT, so that the load is still tried when the info status is wrong.
    EXPECT_EQ(infoBytes(c.file, record), c.info);
    const Loaded l = loadBytes(c.file);
    EXPECT_EQ(l.status, c.load);
}

// The name becomes part of the test name, so it has to be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, FamilyHostile, ::testing::ValuesIn(hostileCases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
