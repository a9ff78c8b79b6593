// SPDX-License-Identifier: MIT
// Row decoding: the fast plane gather against the bit-by-bit oracle, and stored rows read from files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "read_support.h"

namespace {

using readtest::Bytes;
using readtest::gatherOracle;
using readtest::ReaderTest;
using testutil::be32;
using testutil::bmhd;
using testutil::camg;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;

using PlaneRows = std::vector<std::vector<uint8_t>>;

// Runs the gather under test on whole vectors. Plane 0 comes first in the pointer list and
// supplies the lowest bit of each pixel's code.
std::vector<uint8_t> gather(const PlaneRows &planes, uint32_t planeRowBytes, uint32_t destLength) {
    std::vector<uint8_t *> pointers;
    // The pointer list has a non-const element type, hence the cast on planes that are const here.
    for (const auto &p : planes)
        pointers.push_back(const_cast<uint8_t *>(p.data()));
    std::vector<uint8_t> dest(destLength, 0xCD); // every byte must be overwritten
    ilbm::gatherPlanes(pointers.data(), uint32_t(planes.size()), planeRowBytes, dest.data(), destLength);
    return dest;
}

// Draws bytes plane by plane from the caller's generator, so equal seeds and sizes give equal
// planes; the comparison of masked and unmasked pictures relies on that.
PlaneRows randomPlanes(std::mt19937 &rng, uint32_t nPlanes, uint32_t planeRowBytes) {
    PlaneRows planes(nPlanes, std::vector<uint8_t>(planeRowBytes));
    for (auto &p : planes)
        for (auto &b : p)
            b = uint8_t(rng());
    return planes;
}

// The parameter is the number of planes.
class ReadGatherOracle : public testutil::KernelTest, public ::testing::WithParamInterface<uint32_t> {};

// Every depth, odd widths, and destinations shorter than, equal to and longer than the gathered codes:
// host rows, HAM code rows, and cuts in the middle of a pixel. Each buffer is exactly as long as stated,
// so a read or write beyond one is caught by the sanitizers.
TEST_P(ReadGatherOracle, MatchesBitByBit) {
    const uint32_t n = GetParam();
    // Seeded from the depth, so each depth gets its own data and a failure repeats on the next
    // run.
    std::mt19937 rng(n * 7919u);
    // Width 0 gives empty plane rows. The others sit on and around byte and 16-bit boundaries,
    // where the plane row length changes, and 4096 gives a long run of whole bytes.
    for (uint32_t width : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 100u, 641u, 4096u}) {
        const uint32_t prb = ilbm::planeRowBytesFor(width);
        // Each pixel takes one bit from each plane, so the gathered codes fill as many bytes as
        // all the plane rows together.
        const uint32_t stream = n * prb;
        // The first two lengths are the host row and the HAM code row. For 17 pixels in 3 planes
        // the plane row is 4 bytes and the stream 12, while the host row is 8, a cut, and the code
        // row is 20, which leaves 8 bytes to be zeroed. The guard on stream - 1 keeps width 0 from
        // wrapping around.
        std::vector<uint32_t> lengths = {uint32_t(ilbm::hostRowBytes(width, n)),
                                         ((width * 8 + 31) / 32) * 4,
                                         0,
                                         1,
                                         stream,
                                         stream + 7,
                                         stream > 0 ? stream - 1 : 0,
                                         uint32_t(rng() % (stream + 16))};
        if (n > 1 && stream > n)
            lengths.push_back(stream - n / 2); // ends inside the last pixel's code
        // Shared by all lengths of this width, so between two checks just the cut-off point
        // changes.
        const PlaneRows planes = randomPlanes(rng, n, prb);
        for (uint32_t length : lengths) {
            SCOPED_TRACE("width " + std::to_string(width) + " length " + std::to_string(length));
            ASSERT_EQ(gather(planes, prb, length), gatherOracle(planes, prb, length));
        }
    }
}

// Every depth up to 33, one past a 32-bit word, then a sample of larger ones. 256 and 300 lie
// above what a uint8_t plane count can hold; gather passes the count as uint32_t.
std::vector<uint32_t> allDepths() {
    std::vector<uint32_t> d;
    for (uint32_t n = 1; n <= 33; ++n)
        d.push_back(n);
    for (uint32_t n : {40u, 48u, 64u, 100u, 255u, 256u, 300u})
        d.push_back(n);
    return d;
}

INSTANTIATE_TEST_SUITE_P(Depths, ReadGatherOracle, ::testing::ValuesIn(allDepths()));

// Layouts worked out by hand, which pin down the bit order without relying on the oracle.
struct GatherCase {
    std::string name;
    PlaneRows planes;
    uint32_t destLength;
    std::vector<uint8_t> expected;
};
void PrintTo(const GatherCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadGatherLayouts : public testutil::KernelTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(ReadGatherLayouts, Bytes) {
    const GatherCase &c = GetParam();
    // All planes of a case have the same length, so the first one gives it; NoPlanes has no first
    // one and uses 0.
    const uint32_t prb = c.planes.empty() ? 0 : uint32_t(c.planes[0].size());
    EXPECT_EQ(gather(c.planes, prb, c.destLength), c.expected);
}

GatherCase eightPlanesWidth20() {
    // Pixel x has value x + 1 in planes 0..7; the 12 padding pixels of the plane rows are dropped.
    PlaneRows planes(8, std::vector<uint8_t>(4, 0));
    std::vector<uint8_t> expected;
    // Runs over all 32 pixels of the 4-byte plane rows, so the padding holds values 21 to 32 that
    // would show if they were delivered.
    for (unsigned x = 0; x < 32; ++x) {
        const unsigned v = x + 1;
        // Pixel 2 has value 3, so planes 0 and 1 get bit 0x20 of their first byte: the leftmost
        // pixel is the highest bit.
        for (unsigned p = 0; p < 8; ++p)
            if (v & (1u << p))
                planes[p][x / 8] = uint8_t(planes[p][x / 8] | (0x80u >> (x % 8)));
        if (x < 20)
            expected.push_back(uint8_t(v));
    }
    return {"EightPlanesWidth20", planes, 20, expected};
}

// Codes are packed highest plane first, with no gap between pixels. In TwoPlanes, 0xF0 and 0xCC
// give the codes 3 3 1 1 2 2 0 0, which pack to F5 A0. In ThreePlanesAcrossBytes each code is 101,
// and eight of them make the 24 bits B6 DB 6D. Space left over after the last code is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadGatherLayouts,
    ::testing::ValuesIn(std::vector<GatherCase>{
        {"OnePlane", {{0xA5, 0x00}}, 4, {0xA5, 0x00, 0x00, 0x00}},
        {"TwoPlanes", {{0xF0, 0x00}, {0xCC, 0x00}}, 4, {0xF5, 0xA0, 0x00, 0x00}},
        {"FourPlanes", {{0x80, 0}, {0x40, 0}, {0x20, 0}, {0x11, 0}}, 4, {0x12, 0x48, 0x00, 0x08}},
        {"ThreePlanesAcrossBytes",
         {{0xFF, 0}, {0x00, 0}, {0xFF, 0}},
         6,
         {0xB6, 0xDB, 0x6D, 0x00, 0x00, 0x00}},
        {"TwentyFourPlanesRedOnly",
         [] {
             // Planes 0 to 7 are the low 8 bits of a 24-bit code, and the high bits are written
             // first, so pixel 0 puts its 0xFF in the third byte.
             PlaneRows p(24, std::vector<uint8_t>(2, 0));
             for (unsigned q = 0; q < 8; ++q)
                 p[q][0] = 0x80;
             return p;
         }(),
         4,
         {0x00, 0x00, 0xFF, 0x00}},
        {"StopsBetweenPlanesOfOnePixel", {{0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}}, 1, {0xFF}},
        {"NoRoom", {{0xFF, 0xFF}}, 0, {}},
        {"EmptyPlaneRows", {{}, {}}, 3, {0, 0, 0}},
        {"NoPlanes", {}, 2, {0, 0}},
        eightPlanesWidth20(),
    }),
    [](const ::testing::TestParamInfo<GatherCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Stored rows from files.

// ByteRun1 of a stored row as literal runs only, so the test depends on the format, not on an encoder.
Bytes literalRuns(const Bytes &row) {
    // A control byte of 0 to 127 announces that many literal bytes plus one, so a run carries at
    // most 128. A row of 300 bytes becomes runs of 128, 128 and 44 with control bytes 127, 127 and
    // 43; an empty row gives no output.
    Bytes out;
    for (size_t i = 0; i < row.size(); i += 128) {
        const size_t n = std::min<size_t>(128, row.size() - i);
        out.push_back(char(n - 1));
        out += row.substr(i, n);
    }
    return out;
}

// A file image together with the planes it was built from, so that expected pixels can be computed
// without reading the file back.
struct Picture {
    Bytes file;
    std::vector<PlaneRows> rows; // the bit planes of every row, mask not included
};

Picture makePicture(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression,
                    const Bytes &extra = "", uint32_t seed = 1, uint8_t randomPlanesBelow = 255) {
    // The mask has its own generator. Drawing its bytes from rng would shift every later row, and
    // the masked and unmasked pictures of one seed would no longer match.
    std::mt19937 rng(seed), maskRng(seed + 1000);
    const uint32_t prb = ilbm::planeRowBytesFor(w);
    Picture pic;
    Bytes body;
    for (unsigned y = 0; y < h; ++y) {
        PlaneRows row = randomPlanes(rng, planes, prb);
        // Planes from randomPlanesBelow upwards are cleared after they were drawn, so the lower
        // planes do not depend on the limit. The default of 255 clears nothing, as a uint8_t depth
        // has no plane 255.
        for (unsigned p = randomPlanesBelow; p < planes; ++p)
            std::fill(row[p].begin(), row[p].end(), 0);
        Bytes stored;
        for (const auto &p : row)
            stored.append(p.begin(), p.end());
        // Masking 1 alone stores a mask, as one more plane row after the colour planes; it is left
        // out of pic.rows because it must not reach the pixels.
        if (masking == 1)
            for (uint32_t i = 0; i < prb; ++i)
                stored.push_back(char(maskRng()));
        // The stored row is encoded as a whole, mask included: a run may cross from one plane row
        // into the next but never into the next picture row.
        body += compression ? literalRuns(stored) : stored;
        pic.rows.push_back(row);
    }
    // The extra chunks go between BMHD and BODY, where the header parse picks up CAMG and CMAP.
    pic.file = form(bmhd(w, h, planes, masking, compression) + extra + chunk("BODY", body));
    return pic;
}

class ReadRows : public ReaderTest {
  protected:
    // Has one entry per requested row, failed rows included, except that codes stays empty when
    // the state has no HAM code buffer.
    struct Result {
        std::vector<ilbm::Status> statuses;
        std::vector<std::vector<uint8_t>> pixels;
        std::vector<std::vector<uint8_t>> codes;
        std::vector<int64_t> positions; // file position after each row
    };
    // Drives the handler as the load entry does, with buffers exactly as long as the descriptor says.
    Result load(const Bytes &file, unsigned rows) {
        Result r;
        open(file);
        // The header message takes the image itself, while the later messages take a HandlerArgs
        // that wraps it.
        EXPECT_EQ(ilbm::IlbmReadHandler(MsgReadHeader, file_, &image_), StatusOk);
        // Set here from the scanned width and depth, because the pixel buffer below is sized from
        // it.
        image_.rowBytes = uint32_t(ilbm::hostRowBytes(image_.width, image_.bitsPerPixel));
        HandlerArgs args{&image_, nullptr};
        EXPECT_EQ(ilbm::IlbmReadHandler(MsgReadPalette, file_, &args), StatusOk);
        // Up to 8 bits the rows are plain palette indexes and decode without the palette, so it is
        // released here. At 24 bits it stays, since HAM rows take their colours from it.
        if (image_.bitsPerPixel <= 8 && state_.palette) {
            kernelFree(state_.palette, __LINE__, u"" __FILE__);
            // Cleared so that the later messages do not meet a pointer to the freed block.
            state_.palette = nullptr;
        }
        std::vector<uint8_t> pixelRow(image_.rowBytes), storedRow(image_.bodyRowBytes);
        RowBuffers buffers{pixelRow.data(), storedRow.data()};
        // The handler reaches both vectors through this pointer, so they must neither move nor be
        // resized until the last row is read.
        args.data = &buffers;
        EXPECT_EQ(ilbm::IlbmReadHandler(MsgAllocBuffers, file_, &args), StatusOk);
        // Rows are read one after another from the current file position, so the file has to stand
        // at the first BODY byte before the loop.
        ilbm::seekFile(file_, image_.bodyOffset, KernelSeekSet);
        for (unsigned y = 0; y < rows; ++y) {
            // A failure does not end the loop, which lets a test check what the rows after it
            // report.
            r.statuses.push_back(ilbm::IlbmReadHandler(MsgReadRow, file_, &args));
            // Stores a copy, because the next row is decoded into the same buffer.
            r.pixels.push_back(pixelRow);
            // Code rows are one byte per pixel rounded up to 4, so a width of 21 copies 24 bytes.
            if (state_.hamCodes)
                r.codes.emplace_back(state_.hamCodes, state_.hamCodes + ((image_.width * 8 + 31) / 32) * 4);
            r.positions.push_back(position());
        }
        args.data = nullptr;
        EXPECT_EQ(ilbm::IlbmReadHandler(MsgFreeBuffers, file_, &args), StatusOk);
        return r;
    }
};

struct RowCase {
    std::string name;
    uint16_t width, height;
    uint8_t planes, masking, compression;
};
void PrintTo(const RowCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadRowsDecode : public ReadRows, public ::testing::WithParamInterface<RowCase> {};

// Compares each decoded row with the oracle's gather of the planes that went into the file, cut or
// filled to the host row length.
TEST_P(ReadRowsDecode, MatchesGatheredPlanes) {
    const RowCase &c = GetParam();
    const Picture pic = makePicture(c.width, c.height, c.planes, c.masking, c.compression);
    const Result r = load(pic.file, c.height);
    const uint32_t prb = image_.planeRowBytes;
    // For Masked, 40 pixels take 6 bytes a plane row, so 4 planes and the mask make 30 bytes, and
    // row y must end at 30 x (y + 1) past the body offset.
    const uint32_t stored = prb * (c.planes + (c.masking == 1 ? 1 : 0));
    for (unsigned y = 0; y < c.height; ++y) {
        SCOPED_TRACE(y);
        ASSERT_EQ(r.statuses[y], StatusOk);
        EXPECT_EQ(r.pixels[y], gatherOracle(pic.rows[y], prb, image_.rowBytes));
        if (c.compression == 0) { // every row leaves the file at the next one, mask plane row included
            EXPECT_EQ(r.positions[y], int64_t(image_.bodyOffset) + int64_t(stored) * (y + 1));
        }
    }
}

// CompressedTwentyFour has stored rows of 24 x 38 = 912 bytes, which need eight runs, so runs
// cross plane row borders. WidthZero has rows of no bytes, which must still report StatusOk.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRowsDecode,
                         ::testing::ValuesIn(std::vector<RowCase>{
                             {"OnePlaneWidth1", 1, 3, 1, 0, 0},
                             {"TwoPlanes", 17, 3, 2, 0, 0},
                             {"ThreePlanes", 33, 3, 3, 0, 0},
                             {"FourPlanes", 100, 3, 4, 0, 0},
                             {"FivePlanes", 641, 2, 5, 0, 0},
                             {"EightPlanesWidth20", 20, 3, 8, 0, 0},
                             {"TwelvePlanes", 31, 3, 12, 0, 0},
                             {"TwentyFourPlanes", 33, 3, 24, 0, 0},
                             {"ThirtyTwoPlanes", 9, 2, 32, 0, 0},
                             {"Masked", 40, 4, 4, 1, 0},
                             {"MaskedOnePlane", 7, 4, 1, 1, 0},
                             {"Masking2NoMaskPlane", 40, 3, 4, 2, 0},
                             {"WidthZero", 0, 2, 4, 0, 0},
                             {"Compressed", 100, 3, 4, 0, 1},
                             {"CompressedMasked", 50, 3, 3, 1, 1},
                             {"CompressedTwentyFour", 300, 2, 24, 0, 1},
                         }),
                         [](const ::testing::TestParamInfo<RowCase> &info) { return info.param.name; });

TEST_F(ReadRows, MaskedPictureDeliversSamePixelsAsUnmasked) {
    const Picture plain = makePicture(45, 3, 5, 0, 0, "", 9);
    // The same seed as the plain picture, so masking is the one difference between the two files.
    const Picture masked = makePicture(45, 3, 5, 1, 0, "", 9);
    const Result a = load(plain.file, 3);
    const Result b = load(masked.file, 3);
    ASSERT_EQ(a.statuses, std::vector<ilbm::Status>(3, StatusOk));
    ASSERT_EQ(b.statuses, std::vector<ilbm::Status>(3, StatusOk));
    // Confirms that both pictures were built from equal planes; without that, comparing their
    // pixels would prove nothing.
    EXPECT_EQ(plain.rows, masked.rows);
    EXPECT_EQ(a.pixels, b.pixels);
    // Rows of 5 plane rows of 6 bytes; the masked picture's second row starts one mask plane row further on.
    EXPECT_EQ(a.positions[0] - int64_t(readtest::dataOffset(plain.file, "BODY")), 5 * 6);
    EXPECT_EQ(b.positions[0] - int64_t(readtest::dataOffset(masked.file, "BODY")), 6 * 6);
}

TEST_F(ReadRows, ShortRawRowFails) {
    // BODY claims three rows of 2 x 4 bytes but holds one and a half.
    const Bytes body(12, '\x5A');
    // BODY is spelled out by hand because its size field has to promise more than the data that
    // follows.
    const Bytes file = form(bmhd(20, 3, 2) + "BODY" + be32(24) + body);
    const Result r = load(file, 3);
    // Row 0 takes 8 of the 12 bytes, row 1 finds 4 of its 8, and row 2 finds none; the last two
    // must both fail.
    EXPECT_EQ(r.statuses, (std::vector<ilbm::Status>{StatusOk, StatusReadFailed, StatusReadFailed}));
}

TEST_F(ReadRows, FailedRawReadFails) {
    const Picture pic = makePicture(16, 2, 2, 0, 0);
    open(pic.file);
    ASSERT_EQ(ilbm::scanIlbmContainer(file_, &image_), StatusOk);
    image_.rowBytes = uint32_t(ilbm::hostRowBytes(image_.width, image_.bitsPerPixel));
    std::vector<uint8_t> pixelRow(image_.rowBytes), storedRow(image_.bodyRowBytes);
    // This test calls readIlbmRow without the buffer message, so it supplies the plane pointers
    // itself: 16 pixels take 2 bytes a plane row, which puts plane 1 at offset 2 of the 4-byte
    // stored row.
    uint8_t *rows[2] = {storedRow.data(), storedRow.data() + 2};
    state_.planeRows = rows;
    ilbm::seekFile(file_, image_.bodyOffset, KernelSeekSet);
    // An outright failure and a short read must give the same status. The body holds both rows in
    // full, so running out of data is not the cause.
    for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
        kernelFaultInject(KernelFaultRead, 1, mode);
        EXPECT_EQ(ilbm::readIlbmRow(file_, &image_, pixelRow.data(), storedRow.data()), StatusReadFailed);
    }
}

TEST_F(ReadRows, CompressedRowErrorsPassThrough) {
    // A run that would overflow the 4-byte stored row, then data that ends before the row is full.
    const struct {
        // The lengths are given explicitly, so the array holds exactly these bytes. 0xFA is -6, a
        // run of 7 copies, too long for a row of 4. 0x01 announces 2 literal bytes, which leave
        // half of the row unfilled.
        Bytes body;
        ilbm::Status status;
    } cases[] = {{Bytes("\xFA\x11", 2), StatusBadFormat}, {Bytes("\x01\x11\x22", 3), StatusCorruptRun}};
    for (const auto &c : cases) {
        const Bytes file = form(bmhd(16, 1, 2, 0, 1) + chunk("BODY", c.body));
        EXPECT_EQ(load(file, 1).statuses, std::vector<ilbm::Status>{c.status});
    }
}

TEST_F(ReadRows, HamCodesGatheredAndDecodedWithPalette) {
    // HAM6 with planes 4 and 5 clear: every code is a palette colour, so pixel i is CMAP entry code(i).
    const uint16_t w = 21;
    // The last two arguments are the seed and the plane limit: planes 0 to 3 are random, 4 and 5
    // are clear.
    const Picture pic = makePicture(w, 2, 6, 0, 0, camg(0x800) + cmapRamp(16), 5, 4);
    const Result r = load(pic.file, 2);
    ASSERT_EQ(r.codes.size(), 2u);
    const uint32_t codeRow = 24; // the width rounded up to a multiple of 4
    for (unsigned y = 0; y < 2; ++y) {
        SCOPED_TRACE(y);
        ASSERT_EQ(r.statuses[y], StatusOk);
        // The codes come from the planes through the oracle, so the colour checks below do not
        // depend on the gather under test.
        const std::vector<uint8_t> codes = gatherOracle(pic.rows[y], image_.planeRowBytes, codeRow);
        EXPECT_EQ(r.codes[y], codes);
        for (unsigned i = 0; i < w; ++i) {
            // Six bits a code, most significant first.
            const unsigned bit = 6 * i;
            // A 6-bit code can straddle two bytes, so both are joined into 16 bits, with 0
            // standing in after the last byte. Pixel 1 starts at bit 6, and shifting by 10 - 6 = 4
            // leaves bits 6 to 11.
            const unsigned pair =
                unsigned(codes[bit / 8]) << 8 | (bit / 8 + 1 < codes.size() ? codes[bit / 8 + 1] : 0);
            const unsigned code = (pair >> (10 - bit % 8)) & 0x3F;
            // The top two bits are the HAM control bits; with both clear, the code must be one of
            // the 16 palette entries.
            ASSERT_LT(code, 16u);
            // Entry k of the ramp is k, 2k, 3k, so code 5 gives 5, 10, 15. The different factors
            // expose swapped channels, and the largest value, 45, fits a byte.
            EXPECT_EQ(r.pixels[y][3 * i + 0], code) << i;     // red
            EXPECT_EQ(r.pixels[y][3 * i + 1], 2 * code) << i; // green
            EXPECT_EQ(r.pixels[y][3 * i + 2], 3 * code) << i; // blue
        }
    }
}

} // namespace
