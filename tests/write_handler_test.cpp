// SPDX-License-Identifier: MIT
// Write handler tests: descriptor fields, FORM/BMHD/CMAP/BODY layout, size patching, square pixels and
// the signed 32-bit position limits.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"
#include "write_fixture.h"

namespace {

using ilbm::Status;
using testutil::be16;
using testutil::Bytes;
using writetest::Buffer;
using writetest::Picture;

// Checks the write handler by sending it the save messages and reading back the file it leaves.
// Parameter tables feed the header, palette and framing tests, while plain tests cover the default
// answers and the signed 32-bit limits. A full picture needs describe() first, which fills image_
// and sizes the row work buffer, then openFile(), then header, palette, body start, rows and body
// end in that order. The messages share state_: the header records formStart, the body start
// records bodyStart, and the body end fills in the sizes at offsets relative to them. Some range
// tests skip steps and seek instead.
struct HeaderCase {
    const char *name;
    int32_t width, height, bits, format;
    // Carried into the descriptor's flags: a 24-bit case with 0x4 here expects 0x1004, because 24
    // bits adds 0x1000 to whatever was asked for.
    uint32_t requestFlags;
    // Expected:
    uint32_t planeRowBytes, bodyRowBytes, flags;
    uint8_t compression;
    uint32_t cmapSize; // 0: no CMAP
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) {
    *os << c.name;
}

// Plane rows are rounded up to whole 16-pixel words: width 33 takes three words, so 6 bytes, and
// width 1000 takes 63 words, so 126 bytes, or 378 for three planes. Up to 8 bits the CMAP holds 3
// * 2^bits bytes, 96 for 5 bits; 24 bits has none.
const HeaderCase headerCases[] = {
    {"Lores16", 320, 200, 4, FormatIlbm, 0, 40, 160, 0, 1, 48},
    {"Deep640", 640, 480, 24, FormatIlbm, 0, 80, 1920, 0x1000, 1, 0},
    {"DeepRawKeepsRequestFlags", 64, 2, 24, FormatIlbmCatRaw, 0x4, 8, 192, 0x1004, 0, 0},
    {"Width33", 33, 5, 1, FormatIlbmRaw, 0, 6, 6, 0, 0, 6},
    {"Square8Cat", 100, 100, 8, FormatIlbmCat, 0x4, 14, 112, 0x4, 1, 768},
    {"Xga2CatRaw", 1024, 768, 2, FormatIlbmCatRaw, 0, 128, 256, 0, 0, 12},
    {"Wide3", 1000, 3, 3, FormatIlbm, 0, 126, 378, 0, 1, 24},
    {"Tall5", 1, 300, 5, FormatIlbmRaw, 0, 2, 10, 0, 0, 96},
    {"Planes6", 48, 36, 6, FormatIlbm, 0, 6, 36, 0, 1, 192},
    {"Planes7", 7, 1, 7, FormatIlbmCat, 0, 2, 14, 0, 1, 384},
    {"WidestAccepted", 65535, 2, 1, FormatIlbmRaw, 0, 8192, 8192, 0, 0, 6},
    {"WidthZero", 0, 3, 4, FormatIlbm, 0, 0, 0, 0, 1, 48},
    {"HeightZero", 17, 0, 7, FormatIlbmRaw, 0, 4, 28, 0, 0, 384},
};

class WriteHeader : public writetest::WriterTest, public ::testing::WithParamInterface<HeaderCase> {};

// Takes each case through the whole message sequence, then checks the descriptor, the file's
// framing, the BMHD bytes and finally the pixel data against the bit-by-bit oracle.
TEST_P(WriteHeader, WritesTheLayoutAndFields) {
    const HeaderCase &c = GetParam();
    ASSERT_EQ(describe(c.width, c.height, c.bits, c.format, c.requestFlags), StatusOk);
    EXPECT_EQ(image_.width, uint16_t(c.width));
    EXPECT_EQ(image_.height, uint16_t(c.height));
    EXPECT_EQ(image_.format, c.format);
    EXPECT_EQ(image_.bitsPerPixel, uint32_t(c.bits));
    EXPECT_EQ(image_.flags, c.flags);
    EXPECT_EQ(image_.planeRowBytes, c.planeRowBytes);
    EXPECT_EQ(image_.bodyRowBytes, c.bodyRowBytes);

    // The seed depends on the case alone, so a failure repeats with the same pixels and palette.
    std::mt19937 rng(uint32_t(c.width * 31 + c.height * 7 + c.bits));
    // Must follow describe(), which sets the rowBytes and height used here. Height 0 gives no
    // rows, and writePicture then goes straight from the body start to the body end.
    const std::vector<Buffer> rows = randomRows(rng, image_.height);
    HostPalette pal = randomPalette(rng);
    ASSERT_NO_FATAL_FAILURE(openFile());
    ASSERT_EQ(writePicture(rows, &pal), StatusOk);
    EXPECT_EQ(state_.formStart, 0);
    EXPECT_EQ(position(), 8) << "left just after the form size";
    const Bytes file = closeAndRead();

    Picture pic;
    ASSERT_TRUE(writetest::parsePicture(file, 0, &pic));
    EXPECT_EQ(size_t(state_.bodyStart), pic.bodyStart);
    // The form size leaves out its own identifier and size field, 8 bytes. HeightZero makes 40
    // bytes of header, 392 of CMAP and 8 of BODY header: 440 in the file, 432 in the field.
    EXPECT_EQ(pic.formSize, file.size() - 8);
    // The body's size counts its data; an odd one is followed by a pad byte that it does not count.
    EXPECT_EQ(pic.bodyStart + pic.bodySize + pic.bodySize % 2, file.size());
    EXPECT_EQ(pic.formSize % 2, 0u);

    const uint16_t w = uint16_t(c.width), h = uint16_t(c.height);
    // Built field by field to the 20 bytes that parsePicture cuts out: size, origin 0,0, then
    // eight single bytes, then the page size, which repeats the picture size.
    Bytes bmhd = be16(w) + be16(h) + be16(0) + be16(0);
    // Every picture is written with square pixels, whatever its proportions.
    bmhd += Bytes{char(c.bits), 0, char(c.compression), 0, 0, 0, 1, 1};
    bmhd += be16(w) + be16(h);
    EXPECT_EQ(pic.bmhd, bmhd);

    EXPECT_EQ(pic.hasCmap, c.cmapSize != 0);
    EXPECT_EQ(pic.cmap.size(), c.cmapSize);

    // The rows: the planar form of each pixel row, raw or one ByteRun1 string a plane row.
    Bytes expected;
    // The oracle rows have no padding between them, so a raw body must equal this string byte for
    // byte.
    for (const Buffer &r : rows)
        expected += writetest::bytesOf(writetest::oracleRow(r, image_.bitsPerPixel, image_.planeRowBytes));
    if (c.compression == 0) {
        EXPECT_EQ(pic.bodySize, expected.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies, which reach
        // 196608 bytes in Xga2CatRaw.
        EXPECT_TRUE(pic.body == expected);
    } else {
        // The body holds the packed rows and nothing more.
        std::vector<uint8_t> unpacked;
        // unpackRows also fails on leftover bytes and on a run that crosses a plane row's end, so
        // each plane row must be packed on its own.
        ASSERT_TRUE(writetest::unpackRows(pic.body, h, uint32_t(c.bits), c.planeRowBytes, &unpacked));
        EXPECT_TRUE(writetest::bytesOf(unpacked) == expected);
    }
    if (pic.bodySize % 2) {
        EXPECT_EQ(file.back(), '\0') << "the pad byte after an odd body";
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WriteHeader, ::testing::ValuesIn(headerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Palette ----

struct PaletteCase {
    const char *name;
    int32_t bits;
    uint32_t expectedSize; // 0: nothing written
};
void PrintTo(const PaletteCase &c, std::ostream *os) {
    *os << c.name;
}

// Sizes are 3 * 2^bits. Only 0 bits gives an odd number: one entry is 3 bytes, stored as 4, and
// here the chunk's size field counts the pad, unlike the one of BODY.
const PaletteCase paletteCases[] = {
    {"OneEntryPadded", 0, 4}, {"Bits1", 1, 6},   {"Bits2", 2, 12},  {"Bits3", 3, 24},  {"Bits4", 4, 48},
    {"Bits5", 5, 96},         {"Bits6", 6, 192}, {"Bits7", 7, 384}, {"Bits8", 8, 768}, {"Deep24", 24, 0},
};

class WritePalette : public writetest::WriterTest, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(WritePalette, WritesRedGreenBlueFromTheHostEntries) {
    const PaletteCase &c = GetParam();
    ASSERT_EQ(describe(8, 1, c.bits, FormatIlbm), StatusOk);
    std::mt19937 rng(uint32_t(c.bits) + 99);
    // Random bytes in the other entries make a wrong index or a swapped channel show up in the
    // loop below.
    HostPalette pal = randomPalette(rng);
    // Entry 0: blue 0x10, green 0x20, red 0x30, and a fourth byte that must not appear.
    pal.entries[0][0] = 0x10;
    pal.entries[0][1] = 0x20;
    pal.entries[0][2] = 0x30;
    pal.entries[0][3] = 0x77;
    pal.count = 0; // the count field is not read: 2^bits entries are
    ASSERT_NO_FATAL_FAILURE(openFile());
    ASSERT_EQ(palette(&pal), StatusOk);
    const Bytes file = closeAndRead();
    // The 24-bit case must stop here: it has no chunk to read, and 1 << 24 would run far beyond a
    // palette.
    if (c.expectedSize == 0) {
        EXPECT_TRUE(file.empty());
        return;
    }
    ASSERT_EQ(file.size(), 8 + c.expectedSize);
    EXPECT_EQ(file.substr(0, 4), "CMAP");
    EXPECT_EQ(writetest::be32At(file, 4), c.expectedSize);
    EXPECT_EQ(file.substr(8, 3), (Bytes{0x30, 0x20, 0x10}));
    const uint32_t count = 1u << c.bits;
    for (uint32_t i = 0; i < count; ++i) {
        const auto &e = pal.entries[i];
        ASSERT_EQ(file.substr(8 + 3 * i, 3), (Bytes{char(e[2]), char(e[1]), char(e[0])})) << "entry " << i;
    }
    // What follows the last entry: one zero byte for 0 bits, otherwise an empty string, since the
    // offset then equals the file size, which substr accepts.
    EXPECT_EQ(file.substr(8 + 3 * count), Bytes(c.expectedSize - 3 * count, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePalette, ::testing::ValuesIn(paletteCases),
                         [](const auto &info) { return std::string(info.param.name); });

using WritePaletteMissing = writetest::WriterTest;

// Without a host palette no CMAP is written, so a reader falls back to its default colours.
TEST_F(WritePaletteMissing, NoHostPaletteWritesNoChunk) {
    for (int32_t bits : {1, 4, 8, 24}) {
        ASSERT_EQ(describe(8, 1, bits, FormatIlbm), StatusOk);
        ASSERT_NO_FATAL_FAILURE(openFile());
        EXPECT_EQ(palette(nullptr), StatusOk) << bits;
        EXPECT_EQ(closeAndRead(), Bytes()) << bits;
    }
}

// ---- Body framing and size patching ----

struct FramingCase {
    const char *name;
    size_t prefix;    // bytes already in the file before the picture
    size_t bodyBytes; // row bytes written between MsgBeginBody and MsgEndBody
};
void PrintTo(const FramingCase &c, std::ostream *os) {
    *os << c.name;
}

// Padding follows the body's length and not the file offset. With prefix 7 and one body byte, the
// data runs from 69 to 70, an even offset, and still gets a pad; with prefix 1 and two bytes it
// ends at the odd offset 65 and gets none.
const FramingCase framingCases[] = {
    {"EmptyBody", 0, 0},         {"OddBodyPadded", 0, 3},  {"AfterFourBytes", 4, 3},
    {"AfterFourEvenBody", 4, 4}, {"AfterOddPrefix", 7, 1}, {"AfterFourEmptyBody", 4, 0},
    {"AfterOneByte", 1, 2},      {"LongOddBody", 2, 1001},
};

class WriteFraming : public writetest::WriterTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(WriteFraming, PadsAndPatchesSizesAtTheRecordedOffsets) {
    const FramingCase &c = GetParam();
    // The picture's own row size plays no part here: the body is written straight to the file, so
    // its length can be chosen freely.
    ASSERT_EQ(describe(16, 1, 1, FormatIlbmRaw), StatusOk);
    std::mt19937 rng(uint32_t(c.prefix * 1000 + c.bodyBytes));
    const Bytes prefix = writetest::bytesOf(writetest::randomBytes(rng, c.prefix));
    const Bytes body = writetest::bytesOf(writetest::randomBytes(rng, c.bodyBytes));
    HostPalette pal = randomPalette(rng);

    ASSERT_NO_FATAL_FAILURE(openFile());
    ASSERT_TRUE(writeRaw(prefix));
    ASSERT_EQ(header(), StatusOk);
    EXPECT_EQ(state_.formStart, int32_t(c.prefix));
    ASSERT_EQ(palette(&pal), StatusOk);
    ASSERT_EQ(beginBody(), StatusOk);
    // FORM, size, ILBM, BMHD chunk, 1-bit CMAP chunk, BODY and size.
    EXPECT_EQ(state_.bodyStart, int32_t(c.prefix + 12 + 28 + 14 + 8));
    EXPECT_EQ(position(), state_.bodyStart);
    ASSERT_TRUE(writeRaw(body));
    // The handler saw no row messages, so it has to work out the body size from the file position
    // and bodyStart.
    ASSERT_EQ(endBody(), StatusOk);
    EXPECT_EQ(position(), state_.formStart + 8);

    const Bytes file = closeAndRead();
    const size_t padded = c.bodyBytes + c.bodyBytes % 2;
    ASSERT_EQ(file.size(), size_t(state_.bodyStart) + padded);
    EXPECT_TRUE(file.substr(0, c.prefix) == prefix) << "bytes before the picture changed";
    // Sizes are relative to the picture's start. For prefix 7 and one body byte the file is 71
    // bytes and the form size 71 - 7 - 8 = 56.
    EXPECT_EQ(writetest::be32At(file, c.prefix + 4), file.size() - c.prefix - 8);
    EXPECT_EQ(writetest::be32At(file, size_t(state_.bodyStart) - 4), c.bodyBytes) << "the pad is not counted";
    EXPECT_TRUE(file.substr(size_t(state_.bodyStart), c.bodyBytes) == body);
    EXPECT_EQ(file.substr(size_t(state_.bodyStart) + c.bodyBytes), Bytes(padded - c.bodyBytes, '\0'));
    Picture pic;
    EXPECT_TRUE(writetest::parsePicture(file, c.prefix, &pic));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFraming, ::testing::ValuesIn(framingCases),
                         [](const auto &info) { return std::string(info.param.name); });

using WriteMessages = writetest::WriterTest;

TEST_F(WriteMessages, StateSizeAndOtherMessagesGoToTheDefaults) {
    // Starts at a value that is no valid size, so an answer that was not stored is noticed.
    int32_t size = -1;
    EXPECT_EQ(ilbm::IlbmWriteHandler(MsgWriteStateSize, -1, &size), StatusOk);
    EXPECT_EQ(size, int32_t(sizeof(ilbm::IlbmWriteState)));
    int32_t query = 0;
    EXPECT_EQ(ilbm::IlbmWriteHandler(MsgQuery, -1, &query), StatusOk);
    EXPECT_EQ(query, 1);
    ASSERT_EQ(describe(16, 1, 8, FormatIlbm), StatusOk);
    // Read messages are refused with StatusBadFormat, while the message numbers in the loop below
    // are accepted without effect on the status. The file handle is -1 throughout, as no file is
    // open.
    EXPECT_EQ(ilbm::IlbmWriteHandler(MsgReadHeader, -1, &image_), StatusBadFormat);
    HandlerArgs args{&image_, nullptr};
    EXPECT_EQ(ilbm::IlbmWriteHandler(MsgReadRow, -1, &args), StatusBadFormat);
    EXPECT_EQ(ilbm::IlbmWriteHandler(MsgReadPalette, -1, &args), StatusBadFormat);
    for (int32_t message : {0, 12, 14, 19, int32_t(MsgBegin), int32_t(MsgEnd)})
        EXPECT_EQ(ilbm::IlbmWriteHandler(message, -1, &args), StatusOk) << message;
}

// ---- Positions beyond the signed 32-bit range ----

using WriteRange = writetest::WriterTest;

TEST_F(WriteRange, HeaderAtOrPastTwoGigabytesIsRefused) {
    struct Case {
        int64_t start;
        Status status;
    };
    // formStart is a signed 32-bit field, so 0x7FFFFFFF is the last start that fits, even though
    // the header then extends beyond it. The low 32 bits of 0x100000000 are zero, so a check made
    // after narrowing would take it for offset 0.
    const Case cases[] = {
        {0x7FFFFFFF, StatusOk}, {0x80000000, StatusOutOfRange}, {0x100000000, StatusOutOfRange}};
    for (const Case &c : cases) {
        ASSERT_EQ(describe(16, 1, 24, FormatIlbm), StatusOk);
        ASSERT_NO_FATAL_FAILURE(openFile());
        ASSERT_EQ(ilbm::seekFile(file_, c.start, KernelSeekSet), c.start);
        EXPECT_EQ(header(), c.status) << c.start;
        if (c.status == StatusOk) {
            EXPECT_EQ(state_.formStart, int32_t(c.start));
            EXPECT_EQ(fileEnd(), c.start + 40);
            EXPECT_EQ(readAt(c.start, 12).substr(8), "ILBM");
        } else {
            // Seeking past the end does not lengthen a file, so any length above 0 would come from
            // a write.
            EXPECT_EQ(fileEnd(), 0) << "nothing may be written";
        }
        closeFile();
    }
}

TEST_F(WriteRange, BodyStartPastTheLimitIsRefused) {
    struct Case {
        int64_t at; // position of the BODY identifier
        Status status;
    };
    // The limit applies to bodyStart, 8 bytes after the identifier: 0x7FFFFFF7 + 8 is 0x7FFFFFFF
    // and fits, one more does not.
    const Case cases[] = {{0x7FFFFFF7, StatusOk}, {0x7FFFFFF8, StatusOutOfRange}};
    for (const Case &c : cases) {
        ASSERT_EQ(describe(16, 1, 24, FormatIlbm), StatusOk);
        ASSERT_NO_FATAL_FAILURE(openFile());
        ASSERT_EQ(ilbm::seekFile(file_, c.at, KernelSeekSet), c.at);
        EXPECT_EQ(beginBody(), c.status) << c.at;
        if (c.status == StatusOk) {
            EXPECT_EQ(state_.bodyStart, int32_t(c.at + 8));
        }
        closeFile();
    }
}

// The end is judged with its pad included. At 0x7FFFFFFD the body is odd, and the pad brings the
// end to 0x7FFFFFFE, which fits. At 0x7FFFFFFF the body is odd too, but the pad would bring the
// end to 0x80000000, so it is refused although the position itself fits.
TEST_F(WriteRange, SizesPastTheLimitAreRefused) {
    struct Case {
        int64_t end; // position when MsgEndBody comes
        Status status;
        uint32_t bodySize, formSize;
    };
    // A 24-bit header without CMAP puts bodyStart at 48.
    const Case cases[] = {
        {0x7FFFFFFE, StatusOk, 0x7FFFFFFE - 48, 0x7FFFFFFE - 8},
        {0x7FFFFFFD, StatusOk, 0x7FFFFFFD - 48, 0x7FFFFFFE - 8},
        {0x7FFFFFFF, StatusOutOfRange, 0, 0},
        {0x80000000, StatusOutOfRange, 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(describe(16, 1, 24, FormatIlbmRaw), StatusOk);
        ASSERT_NO_FATAL_FAILURE(openFile());
        ASSERT_EQ(header(), StatusOk);
        ASSERT_EQ(palette(nullptr), StatusOk);
        ASSERT_EQ(beginBody(), StatusOk);
        ASSERT_EQ(state_.bodyStart, 48);
        const int64_t before = fileEnd();
        // Stands in for writing 2 GB of rows: only the position moves, and MsgEndBody measures
        // from there.
        ASSERT_EQ(ilbm::seekFile(file_, c.end, KernelSeekSet), c.end);
        EXPECT_EQ(endBody(), c.status) << c.end;
        if (c.status == StatusOk) {
            EXPECT_EQ(position(), 8);
            EXPECT_EQ(writetest::be32At(readAt(4, 4), 0), c.formSize);
            // The BODY size field lies in the 4 bytes before bodyStart, 48 - 4 = 44.
            EXPECT_EQ(writetest::be32At(readAt(44, 4), 0), c.bodySize);
        } else {
            EXPECT_EQ(fileEnd(), before) << "nothing may be written";
        }
        closeFile();
    }
}

} // namespace
