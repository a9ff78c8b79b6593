// SPDX-License-Identifier: MIT
// ILBM header parse: depth rules, descriptor fields, compression names, chunk order and case, odd sizes.
#include <gtest/gtest.h>

#include "read_support.h"

namespace {

using readtest::Bytes;
using readtest::ReaderTest;
using testutil::be32;
using testutil::bmhd;
using testutil::bmhdData;
using testutil::camg;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;

const std::u16string RunLength = u"Run Length";
// The HAM names end in a space, and Describes compares whole strings, so trimming it here would
// fail every case that uses one.
const std::u16string RunLengthHam6 = u"Run Length + HAM6 ";
const std::u16string RunLengthHam8 = u"Run Length + HAM8 ";
const std::u16string NoCompression = u"No Compression";
const std::u16string Ham6 = u"HAM6 ";
const std::u16string Ham8 = u"HAM8 ";

// 4 x ceil(w x bits / 32): host rows are padded to 32-bit words.
uint32_t rowBytesOf(uint32_t w, uint32_t bits) {
    // Adding 31 before the integer division rounds up to whole words: 17 pixels of 24 bits are 408
    // bits, (408 + 31) / 32 = 13 words, so 52 bytes.
    return 4 * ((w * bits + 31) / 32);
}

// One picture header and what the scan must make of it. The fields after status are compared only
// when status is StatusOk, so the rejected cases fill them with zeros and an empty name.
struct DepthCase {
    std::string name;
    uint8_t planes;
    bool cmap;
    bool ham;
    uint8_t compression;
    uint8_t masking;
    ilbm::Status status;
    // Bits of a delivered pixel, not of a stored one: the accepted HAM cases expect 24 here
    // whether they store 5, 6 or 8 planes.
    uint32_t bitsPerPixel;
    int32_t order;
    std::u16string compressionName;
    uint32_t storedPlaneRows; // plane rows in a stored row
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const DepthCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<DepthCase> depthCases() {
    std::vector<DepthCase> c;
    // Depths 1 to 8 are accepted with and without a CMAP. The pair differs in colour order,
    // default without a palette and RGB with one, and also covers both compression names.
    for (uint8_t n = 1; n <= 8; ++n) {
        const std::string d = std::to_string(n);
        c.push_back({"Planes" + d + "NoCmap", n, false, false, 0, 0, StatusOk, n, ColourOrderDefault,
                     NoCompression, n});
        c.push_back({"Planes" + d + "Cmap", n, true, false, 1, 0, StatusOk, n, ColourOrderRgb, RunLength, n});
    }
    // Beyond 8 planes the outcome hangs on the exact depth. A CMAP makes 12, 16 or 24 planes
    // unsupported, and 16 is unsupported even without one. HAM without a CMAP is a bad format at
    // 12 and 24 planes, yet 16 stays unsupported, so the depth verdict wins over the HAM one
    // there. Of the accepted deep pictures, 24 planes alone give BGR order. Planes255NoCmap has a
    // mask, so a stored row holds 256 plane rows, one more than a uint8_t can count.
    std::vector<DepthCase> more = {
        // No planes: rows would be made of nothing, whatever else the picture says.
        {"ZeroPlanes", 0, false, false, 0, 0, StatusBadFormat, 0, 0, u"", 0},
        {"ZeroPlanesCmap", 0, true, false, 0, 0, StatusBadFormat, 0, 0, u"", 0},
        {"ZeroPlanesHam", 0, true, true, 1, 0, StatusBadFormat, 0, 0, u"", 0},
        {"Planes12NoCmap", 12, false, false, 0, 0, StatusOk, 12, ColourOrderRgb, NoCompression, 12},
        {"Planes12Cmap", 12, true, false, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Planes16NoCmap", 16, false, false, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Planes16Cmap", 16, true, false, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Planes24NoCmap", 24, false, false, 1, 0, StatusOk, 24, ColourOrderBgr, RunLength, 24},
        {"Planes24Cmap", 24, true, false, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Planes25NoCmap", 25, false, false, 0, 0, StatusOk, 25, ColourOrderRgb, NoCompression, 25},
        {"Planes32NoCmap", 32, false, false, 0, 0, StatusOk, 32, ColourOrderRgb, NoCompression, 32},
        {"Planes255NoCmap", 255, false, false, 0, 1, StatusOk, 255, ColourOrderRgb, NoCompression, 256},
        {"Ham6Compressed", 6, true, true, 1, 0, StatusOk, 24, ColourOrderRgb, RunLengthHam6, 6},
        {"Ham6Raw", 6, true, true, 0, 0, StatusOk, 24, ColourOrderRgb, Ham6, 6},
        {"Ham8Compressed", 8, true, true, 1, 0, StatusOk, 24, ColourOrderRgb, RunLengthHam8, 8},
        {"Ham8Raw", 8, true, true, 0, 0, StatusOk, 24, ColourOrderRgb, Ham8, 8},
        {"Ham5Compressed", 5, true, true, 1, 0, StatusOk, 24, ColourOrderRgb, RunLength, 5},
        {"Ham5Raw", 5, true, true, 0, 0, StatusOk, 24, ColourOrderRgb, NoCompression, 5},
        {"Ham6NoCmap", 6, false, true, 1, 0, StatusOk, 24, ColourOrderDefault, RunLengthHam6, 6},
        {"Ham24NoCmap", 24, false, true, 0, 0, StatusBadFormat, 0, 0, u"", 0},
        {"Ham12NoCmap", 12, false, true, 0, 0, StatusBadFormat, 0, 0, u"", 0},
        {"Ham12Cmap", 12, true, true, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Ham16NoCmap", 16, false, true, 0, 0, StatusUnsupported, 0, 0, u"", 0},
        {"Compression2IsRunLength", 4, true, false, 2, 0, StatusOk, 4, ColourOrderRgb, RunLength, 4},
        {"Compression255IsRunLength", 4, true, false, 255, 0, StatusOk, 4, ColourOrderRgb, RunLength, 4},
        {"Masking1AddsPlaneRow", 4, true, false, 0, 1, StatusOk, 4, ColourOrderRgb, NoCompression, 5},
        {"Masking2AddsNone", 4, true, false, 0, 2, StatusOk, 4, ColourOrderRgb, NoCompression, 4},
        {"Masking3AddsNone", 4, true, false, 0, 3, StatusOk, 4, ColourOrderRgb, NoCompression, 4},
        {"Ham6Masked", 6, true, true, 0, 1, StatusOk, 24, ColourOrderRgb, Ham6, 7},
    };
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

class ReadHeaderDepth : public ReaderTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(ReadHeaderDepth, Describes) {
    const DepthCase &c = GetParam();
    // 17 pixels need 3 bytes, which round up to an even 4. A width that is no multiple of 8 or 16
    // makes both the plane row and the host row rounding visible.
    const uint16_t w = 17, h = 3; // plane rows of 4 bytes
    // CAMG and CMAP stand between BMHD and BODY because the walk does not see them elsewhere. BODY
    // can be empty, since the scan describes the picture without decoding a row.
    const Bytes file = form(bmhd(w, h, c.planes, c.masking, c.compression) + (c.ham ? camg(0x800) : Bytes()) +
                            (c.cmap ? cmapRamp(4) : Bytes()) + chunk("BODY", ""));
    open(file);
    ASSERT_EQ(ilbm::scanIlbmContainer(file_, &image_), c.status);
    // Checked before the status branch: the flag from CAMG must be in the state even when the
    // depth is then rejected.
    EXPECT_EQ(state_.ham, c.ham ? 1u : 0u);
    if (c.status != StatusOk) {
        EXPECT_EQ(image_.width, 0); // nothing of the description is written
        EXPECT_EQ(image_.compressionName[0], 0);
        return;
    }
    EXPECT_EQ(image_.width, w);
    EXPECT_EQ(image_.height, h);
    EXPECT_EQ(image_.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(image_.order, c.order);
    EXPECT_EQ(readtest::nameOf(image_), c.compressionName);
    EXPECT_EQ(image_.rowOrder, 1u);
    EXPECT_EQ(image_.planeRowBytes, 4u);
    // Ham6Masked stores 6 planes and a mask, so 7 plane rows of 4 bytes make 28.
    EXPECT_EQ(image_.bodyRowBytes, 4u * c.storedPlaneRows);
    // The image size counts host rows, not stored ones: at 24 bits it is 52 x 3 = 156 bytes,
    // however many planes the file holds.
    EXPECT_EQ(image_.imageSize, rowBytesOf(w, c.bitsPerPixel) * h);
    EXPECT_EQ(image_.bodyOffset, readtest::dataOffset(file, "BODY"));
    EXPECT_EQ(state_.bodyOffset, image_.bodyOffset);
    // The state keeps the stored depth while the descriptor carries the delivered one; for HAM6
    // these are 6 and 24.
    EXPECT_EQ(state_.header.planes(), c.planes);
    // An offset of 0 stands for no CMAP.
    EXPECT_EQ(state_.cmapOffset, c.cmap ? readtest::dataOffset(file, "CMAP") : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeaderDepth, ::testing::ValuesIn(depthCases()),
                         [](const ::testing::TestParamInfo<DepthCase> &info) { return info.param.name; });

// Limits and derived sizes for pictures without CMAP, CAMG or mask. The two size fields are
// ignored when the status is not StatusOk.
struct SizeCase {
    std::string name;
    uint16_t width, height;
    uint8_t planes;
    ilbm::Status status;
    uint32_t planeRowBytes;
    uint32_t imageSize;
};
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadHeaderDimensions : public ReaderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReadHeaderDimensions, LimitsAndSizes) {
    const SizeCase &c = GetParam();
    open(form(bmhd(c.width, c.height, c.planes) + chunk("BODY", "")));
    ASSERT_EQ(ilbm::scanIlbmContainer(file_, &image_), c.status);
    if (c.status == StatusOk) {
        EXPECT_EQ(image_.planeRowBytes, c.planeRowBytes);
        EXPECT_EQ(image_.imageSize, c.imageSize);
    }
}

// 64000 is the largest accepted width or height, and 64001 is out of range. Width17 shows the two
// roundings apart: a plane row is 3 bytes made even, 4, while a host row of 17 x 3 = 51 bits takes
// two words, 8 bytes, so two rows make 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeaderDimensions,
    ::testing::ValuesIn(std::vector<SizeCase>{
        {"Width1", 1, 1, 8, StatusOk, 2, 4},
        {"Width16", 16, 1, 1, StatusOk, 2, 4},
        {"Width17", 17, 2, 3, StatusOk, 4, 16},
        {"Width64000", 64000, 1, 1, StatusOk, 8000, 8000},
        {"Height64000", 1, 64000, 1, StatusOk, 2, 4 * 64000},
        {"Both64000OnePlane", 64000, 64000, 1, StatusOk, 8000, 8000u * 64000u},
        // 192000 x 64000 bytes do not fit 32 bits; the size wraps as the descriptor's field does.
        {"Both64000Deep", 64000, 64000, 24, StatusOk, 8000, uint32_t(192000ull * 64000ull)},
        {"Width64001", 64001, 1, 1, StatusOutOfRange, 0, 0},
        {"Height64001", 1, 64001, 1, StatusOutOfRange, 0, 0},
        {"Width65535", 65535, 1, 1, StatusOutOfRange, 0, 0},
        {"Height65535", 8, 65535, 1, StatusOutOfRange, 0, 0},
    }),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return info.param.name; });

// Chunk walks, parsed straight from a sequence of chunks (as if after a FORM's type).
struct ChunkCase {
    std::string name;
    Bytes chunks;
    ilbm::Status status;
    std::string cmapTag; // empty: no CMAP seen
    // Zero-based occurrence of cmapTag whose data the state must point at; LaterCmapReplaces uses
    // 1 for the second CMAP.
    unsigned cmapNth;
    // Size with the pad byte counted: a CMAP of 9 bytes is expected as 10.
    uint32_t cmapSize;
    bool ham;
    // Spelled as in the file, because the test looks the chunk up by this tag to find the expected
    // offset.
    std::string bodyTag;
    uint16_t width;
};
void PrintTo(const ChunkCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ChunkCase> chunkCases() {
    // 10 pixels take plane rows of 2 bytes, so 6 planes and 2 rows need the 24 bytes of body
    // below.
    const Bytes head = bmhd(10, 2, 6);
    const Bytes body = chunk("BODY", Bytes(24, '\0'));
    const Bytes cmap = cmapRamp(2); // 6 bytes
    // The failure status tells how far the walk got: StatusReadFailed when no whole BMHD was
    // found, StatusBadFormat when a BMHD was found but no BODY after it. CMAP, CAMG and BODY match
    // in all upper or all lower case, BMHD in upper case alone, and mixed case is skipped like an
    // unknown chunk. CMAP and CAMG count between BMHD and BODY, where the last one wins, while the
    // first BMHD stays in force. CutInBmhdData keeps the 8 header bytes and 10 of the 20 data
    // bytes.
    std::vector<ChunkCase> c = {
        {"Plain", head + cmap + body, StatusOk, "CMAP", 0, 6, false, "BODY", 10},
        {"LowerCaseBody", head + chunk("body", "ab"), StatusOk, "", 0, 0, false, "body", 10},
        {"LowerCaseCmap", head + chunk("cmap", "abcdef") + body, StatusOk, "cmap", 0, 6, false, "BODY", 10},
        {"LowerCaseCamg", head + cmap + chunk("camg", be32(0x800)) + body, StatusOk, "CMAP", 0, 6, true,
         "BODY", 10},
        {"LowerCaseBmhdSkipped", chunk("bmhd", bmhdData(10, 2, 6)) + cmap + body, StatusReadFailed, "", 0, 0,
         false, "", 0},
        {"MixedCaseSkipped",
         head + chunk("Cmap", "abcdef") + chunk("CamG", be32(0x800)) + chunk("Body", "ab") +
             chunk("bOdY", "") + body,
         StatusOk, "", 0, 0, false, "BODY", 10},
        {"MixedCaseBodyOnly", head + cmap + chunk("Body", "ab"), StatusBadFormat, "", 0, 0, false, "", 0},
        {"SecondBmhdSkipped", head + bmhd(20, 4, 8) + body, StatusOk, "", 0, 0, false, "BODY", 10},
        {"OddChunksBeforeAndAfterBmhd",
         chunk("ANNO", "abc") + chunk("AUTH", "x") + head + chunk("NAME", "hello") + cmap +
             chunk("CRNG", "abcde") + body,
         StatusOk, "CMAP", 0, 6, false, "BODY", 10},
        {"CmapBeforeBmhdNotSeen", cmap + head + body, StatusOk, "", 0, 0, false, "BODY", 10},
        {"CmapAfterBodyNotSeen", head + body + cmap, StatusOk, "", 0, 0, false, "BODY", 10},
        {"CamgAfterBodyNotSeen", head + cmap + body + camg(0x800), StatusOk, "CMAP", 0, 6, false, "BODY", 10},
        {"CamgBeforeBmhdNotSeen", camg(0x800) + head + cmap + body, StatusOk, "CMAP", 0, 6, false, "BODY",
         10},
        {"LaterCmapReplaces", head + cmap + cmapRamp(4) + body, StatusOk, "CMAP", 1, 12, false, "BODY", 10},
        {"OddCmapCountsPad", head + chunk("CMAP", "abcdefghi") + body, StatusOk, "CMAP", 0, 10, false, "BODY",
         10},
        {"BmhdSizeFieldIgnored", chunk("BMHD", bmhdData(10, 2, 6), 0) + body, StatusOk, "", 0, 0, false,
         "BODY", 10},
        {"BmhdHugeSizeFieldIgnored", chunk("BMHD", bmhdData(10, 2, 6), 0xFFFFFFFF) + body, StatusOk, "", 0, 0,
         false, "BODY", 10},
        {"CamgSizeFieldIgnored", head + "CAMG" + be32(0) + be32(0x800) + body, StatusOk, "", 0, 0, true,
         "BODY", 10},
        {"CamgOtherBitsOnly", head + camg(~0x800u) + body, StatusOk, "", 0, 0, false, "BODY", 10},
        {"LaterCamgReplaces", head + camg(0x800) + camg(0x4) + body, StatusOk, "", 0, 0, false, "BODY", 10},
        {"ZeroSizeChunks", chunk("ZERO", "") + head + chunk("NULL", "") + body, StatusOk, "", 0, 0, false,
         "BODY", 10},
        {"NoBody", head + cmap, StatusBadFormat, "", 0, 0, false, "", 0},
        {"NoChunks", "", StatusReadFailed, "", 0, 0, false, "", 0},
        {"OnlyOtherChunks", chunk("ANNO", "abc") + body, StatusReadFailed, "", 0, 0, false, "", 0},
        {"CutInBmhdData", chunk("BMHD", bmhdData(10, 2, 6)).substr(0, 18), StatusReadFailed, "", 0, 0, false,
         "", 0},
        {"CutInHeaderBeforeBmhd", chunk("ANNO", "ab") + "BMH", StatusReadFailed, "", 0, 0, false, "", 0},
        {"CutInHeaderAfterBmhd", head + "CMAP" + Bytes(2, '\0'), StatusBadFormat, "", 0, 0, false, "", 0},
        {"HugeBody", head + "BODY" + be32(0xFFFFFFFF), StatusOk, "", 0, 0, false, "BODY", 10},
        {"HugeCmapHidesBody", head + "CMAP" + be32(0xFFFFFFFF) + body, StatusBadFormat, "", 0, 0, false, "",
         0},
    };
    // Sizes at the edges of 32-bit arithmetic. As a signed number 80000000 is negative and
    // FFFFFFF8 is -8, which would step back onto the same chunk header; FFFFFFFF plus its pad byte
    // wraps to 0. Skipping has to go forward past the end of the file, so the valid chunks placed
    // after JUNK must not be found.
    const std::pair<const char *, uint32_t> huge[] = {{"7FFFFFFF", 0x7FFFFFFF},
                                                      {"80000000", 0x80000000},
                                                      {"FFFFFFF8", 0xFFFFFFF8},
                                                      {"FFFFFFFF", 0xFFFFFFFF}};
    for (auto [label, size] : huge) {
        // A std::string, so that joining it to the name literals below compiles.
        const std::string hex = label;
        c.push_back({"HugeBeforeBmhd" + hex, "JUNK" + be32(size) + head + body, StatusReadFailed, "", 0, 0,
                     false, "", 0});
        // With the BMHD already read, the same skip must end in StatusBadFormat instead of
        // StatusReadFailed.
        c.push_back({"HugeAfterBmhd" + hex, head + "JUNK" + be32(size) + body, StatusBadFormat, "", 0, 0,
                     false, "", 0});
    }
    return c;
}

class ReadHeaderChunks : public ReaderTest, public ::testing::WithParamInterface<ChunkCase> {};

// Calls the chunk parser directly on a file that holds just the chunks, so every expected offset
// counts from the start of c.chunks.
TEST_P(ReadHeaderChunks, Walk) {
    const ChunkCase &c = GetParam();
    open(c.chunks);
    // Left over from an earlier page: the parse starts from a clean slate.
    state_.ham = 1;
    // Cases without a CMAP expect 0 afterwards, so a value that survives the parse shows up.
    state_.cmapOffset = 12345;
    state_.bodyOffset = 999;
    ASSERT_EQ(ilbm::parseIlbmHeader(file_, &image_, 0, int64_t(c.chunks.size())), c.status);
    // The flag was set to 1 above, so cases that fail before reaching a CAMG also prove that it is
    // cleared.
    EXPECT_EQ(state_.ham, c.ham ? 1u : 0u);
    if (c.status != StatusOk) {
        EXPECT_EQ(image_.width, 0);
        return;
    }
    EXPECT_EQ(image_.width, c.width);
    EXPECT_EQ(state_.cmapOffset,
              c.cmapTag.empty() ? 0u : readtest::dataOffset(c.chunks, c.cmapTag, c.cmapNth));
    if (!c.cmapTag.empty()) {
        // Compared only when a CMAP is expected; without one, the offset of 0 is what counts.
        EXPECT_EQ(state_.cmapSize, c.cmapSize);
    }
    // At 6 planes the colour order depends on whether a CMAP was seen, which makes it a second
    // witness for the walk.
    EXPECT_EQ(image_.order, c.cmapTag.empty() ? ColourOrderDefault : ColourOrderRgb);
    EXPECT_EQ(image_.bodyOffset, readtest::dataOffset(c.chunks, c.bodyTag));
    // The parse leaves the file behind the BODY chunk, pad byte included.
    const uint32_t bodySize =
        ilbm::readBe32(reinterpret_cast<const uint8_t *>(c.chunks.data()) + image_.bodyOffset - 4);
    // Summed in 64 bits because of HugeBody: its data starts at 36 and its size is 0xFFFFFFFF, so
    // with the pad byte the position is 36 + 4294967296, far past the end of the file.
    EXPECT_EQ(position(), int64_t(image_.bodyOffset) + int64_t(bodySize) + (bodySize & 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeaderChunks, ::testing::ValuesIn(chunkCases()),
                         [](const ::testing::TestParamInfo<ChunkCase> &info) { return info.param.name; });

// Chunk headers are converted word by word; bytes past the last whole word stay as they are.
TEST(ReadHeaderSwapWords, ReversesEveryWholeWord) {
    // The length is in bytes and need not be a multiple of 4: 10 covers two words and leaves IJ
    // alone, 7 covers one word although the buffer holds two, and 3 covers none.
    const struct {
        Bytes in;
        uint32_t length;
        Bytes out;
    } cases[] = {
        {"ABCDEFGHIJ", 10, "DCBAHGFEIJ"},
        {"ABCDEFGH", 8, "DCBAHGFE"},
        {"ABCDEFGH", 7, "DCBAEFGH"},
        {"ABC", 3, "ABC"},
        {"ABCD", 0, "ABCD"},
    };
    for (const auto &c : cases) {
        // The swap works in place, so it runs on a copy and c.in stays intact for the failure
        // message.
        Bytes b = c.in;
        ilbm::swapWordBytes(b.data(), c.length);
        EXPECT_EQ(b, c.out) << c.in << " " << c.length;
    }
}

} // namespace
