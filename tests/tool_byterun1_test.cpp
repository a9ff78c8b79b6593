// SPDX-License-Identifier: MIT
// ByteRun1 decoder and encoder: edge cases, file positions, round trips, plane-row splitting, kernel faults.
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::hex;

// Checks the ByteRun1 decoder and encoder against tables of strings worked out by hand, and
// against random rows whose encoded form is walked operation by operation. Decoder cases go
// through a temporary file and a kernel handle, so that the file position after the call is tested
// along with status and output. Encoder cases run on memory first, then through a handle with the
// write and allocation calls counted. The fixtures compare live blocks and open handles around
// each test, so a handle has to be closed before the test body ends. Call counts are reset after
// the file is opened, where a test asserts on them exactly.
Bytes repeat(const Bytes &s, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i)
        out += s;
    return out;
}
// count bytes first, first + 1, ... (modulo 256): no two neighbours equal.
Bytes sequence(unsigned first, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(char(uint8_t(first + i)));
    return out;
}
const uint8_t *u8(const Bytes &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Encodes into a buffer of the worst-case size, then cuts it to the length the encoder returns.
Bytes encodeSpan(const Bytes &src) {
    Bytes out(ilbm::byteRun1Bound(src.size()), '\0');
    out.resize(ilbm::encodeByteRun1Span(u8(src), src.size(), reinterpret_cast<uint8_t *>(out.data())));
    return out;
}

// A kernel handle closed at the end of the scope.
struct KernelFile {
    int32_t handle;
    explicit KernelFile(int32_t h) : handle(h) {}
    // A failed open leaves a negative handle, which is not closed. An ASSERT that leaves the test
    // early still runs this, ahead of the fixture's count of open handles.
    ~KernelFile() {
        if (handle >= 0)
            kernelClose(handle);
    }
    // A copy would close the same handle a second time.
    KernelFile(const KernelFile &) = delete;
    KernelFile &operator=(const KernelFile &) = delete;
};

// ------------------------------------------------------------------------------------------------
// Decoder on a file

struct DecodeCase {
    const char *name;
    Bytes stream;
    int32_t length;
    // These set how far the decoder may read ahead: twice the larger of bitsPerPixel x
    // planeRowBytes and bodyRowBytes, plus 5.
    uint32_t bitsPerPixel, planeRowBytes, bodyRowBytes;
    ilbm::Status status;
    Bytes output;     // the first output bytes expected (all of them on success)
    // On failure this is the offset of the control byte that could not be carried out, or the end
    // of the data when no further control byte was there.
    int64_t position; // file position after the call
};

std::vector<DecodeCase> decodeCases() {
    // A negative control byte k repeats the next byte 1 - k times: FD is -3, so FD 41 gives four
    // 41s, and position 2 leaves FF 07 for the next row. Otherwise k + 1 bytes are copied, so 02
    // copies three. When an operation breaks both bounds, the output bound decides: 04 asks for
    // five bytes where three fit and two are left in the file, which is a bad format and not a
    // corrupt run.
    std::vector<DecodeCase> cases = {
        {"RunOfFourLeavesNextRow", hex("FD 41 FF 07"), 4, 1, 4, 4, StatusOk, hex("41 41 41 41"), 2},
        {"Literal", hex("02 61 62 63"), 3, 1, 4, 3, StatusOk, hex("61 62 63"), 4},
        {"NoOpSkipped", hex("80 FF 41"), 2, 1, 2, 2, StatusOk, hex("41 41"), 3},
        {"RunPastOutput", hex("FC 00"), 4, 1, 4, 4, StatusBadFormat, {}, 0},
        {"LiteralCutByEndOfFile", hex("04 61 62"), 5, 1, 6, 5, StatusCorruptRun, {}, 0},
        {"LiteralPastBothBoundsIsBadFormat", hex("04 61 62"), 3, 1, 4, 3, StatusBadFormat, {}, 0},
        {"RunPastBothBoundsIsBadFormat", hex("FC"), 2, 1, 2, 2, StatusBadFormat, {}, 0},
        {"RepeatedByteMissing", hex("FE"), 4, 1, 4, 4, StatusCorruptRun, {}, 0},
        {"DataEndsBeforeRowFilled", hex("FF 41"), 4, 1, 4, 4, StatusCorruptRun, hex("41 41"), 2},
        {"FailureStopsAtItsControlByte", hex("FF 41 FC 00 00"), 4, 1, 4, 4, StatusBadFormat, hex("41 41"), 2},
        {"RunAcrossPlaneRows", hex("FD 07 AA"), 4, 2, 2, 4, StatusOk, hex("07 07 07 07"), 2},
        {"LiteralThenRunExactFill", hex("01 0A 0B FE 0C 55"), 5, 1, 6, 5, StatusOk, hex("0A 0B 0C 0C 0C"), 5},
        // Read-ahead 2 x 1 x 2 + 5 = 9: the run's two bytes fit behind 7 no-ops, not behind 8.
        {"NoOpsWithinReadAhead", repeat(hex("80"), 7) + hex("FF 41"), 2, 1, 2, 2, StatusOk, hex("41 41"), 9},
        {"NoOpsBeyondReadAhead", repeat(hex("80"), 8) + hex("FF 41"), 2, 1, 2, 2, StatusCorruptRun, {}, 8},
        // The body row sets the read-ahead when it is the larger: 2 x 6 + 5 = 17.
        {"BodyRowWidensReadAhead", repeat(hex("80"), 15) + hex("FF 41"), 2, 1, 2, 6, StatusOk, hex("41 41"),
         17},
        {"BodyRowReadAheadBound", repeat(hex("80"), 16) + hex("FF 41"), 2, 1, 2, 6, StatusCorruptRun, {}, 16},
        // 24 bits a pixel (HAM) over 2-byte plane rows: 2 x 24 x 2 + 5 = 101.
        {"DeliveredDepthWidensReadAhead", repeat(hex("80"), 99) + hex("FF 41"), 2, 24, 2, 12, StatusOk,
         hex("41 41"), 101},
        {"DeliveredDepthReadAheadBound",
         repeat(hex("80"), 100) + hex("FF 41"),
         2,
         24,
         2,
         12,
         StatusCorruptRun,
         {},
         100},
    };
    // A 1-plane masked picture 6000 pixels wide, incompressible: its stored row of 1500 bytes encodes to
    // more than 2 x 1 x 750 + 5 bytes, yet within the read-ahead of the body row.
    std::mt19937 rng(7);
    Bytes row;
    for (size_t i = 0; i < 1500; ++i) {
        uint8_t b = uint8_t(rng());
        // Changing a byte that equals its neighbour keeps pairs out of the row, so the encoder can
        // use nothing but literals.
        if (!row.empty() && b == uint8_t(row.back()))
            b ^= 0x5A;
        row.push_back(char(b));
    }
    // Each half of 750 bytes takes five literals of 127 bytes and one of 115, thus six control
    // bytes and 756 bytes in all.
    Bytes stream = encodeSpan(row.substr(0, 750)) + encodeSpan(row.substr(750)); // 1512 bytes
    // The two extra bytes form one more operation; the position must stop in front of them, at
    // 1512.
    cases.push_back({"WideMaskedIncompressibleRow", stream + hex("00 00"), 1500, 1, 750, 1500, StatusOk, row,
                     int64_t(stream.size())});
    return cases;
}

class DecodeFixture : public testutil::KernelTest {
  protected:
    testutil::TempDir dir_;
    std::string file(const Bytes &contents) {
        // Every call writes the same name, so a second call in one test replaces the first file.
        std::string path = dir_.file("rows.bin");
        testutil::writeFile(path, contents);
        return path;
    }
    // Sets just the fields that the decoder tests vary; the others stay zero.
    static FilterImage geometry(uint32_t bpp, uint32_t prb, uint32_t body) {
        FilterImage image{};
        image.bitsPerPixel = bpp;
        image.planeRowBytes = prb;
        image.bodyRowBytes = body;
        return image;
    }
};
// The table needs a parameterised class; the single tests use the plain fixture under a suite name
// of their own.
class ToolByteRun1Decode : public DecodeFixture, public ::testing::WithParamInterface<DecodeCase> {};
using ToolByteRun1DecodeFile = DecodeFixture;

TEST_P(ToolByteRun1Decode, StatusOutputAndPosition) {
    const DecodeCase &c = GetParam();
    // The temporary path string lives until the end of this full expression, long enough for the
    // open call.
    KernelFile f(kernelOpen(file(c.stream).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    FilterImage image = geometry(c.bitsPerPixel, c.planeRowBytes, c.bodyRowBytes);
    // The outputs written out by hand never hold 5C, so a byte the decoder failed to write shows
    // up as a difference.
    Bytes out(size_t(c.length), '\x5C');
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, reinterpret_cast<uint8_t *>(out.data()), c.length),
              c.status);
    if (c.status == StatusOk) {
        EXPECT_EQ(out, c.output);
    } else {
        // After a failure just the operations before the failing one are compared. With an empty
        // expected output, the case tests status and position alone.
        EXPECT_EQ(out.substr(0, c.output.size()), c.output);
    }
    // The read-ahead can take in bytes of the next row, which have to be given back: the first
    // case allows 2 x 4 + 5 = 13 bytes, more than its whole file, yet must end at 2.
    EXPECT_EQ(ilbm::tellFile(f.handle), c.position);
}

// The test framework needs a distinct name for each case, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ToolByteRun1Decode, ::testing::ValuesIn(decodeCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolByteRun1DecodeFile, RowsFollowOneAnotherInTheFile) {
    // Eight stored rows of 4 planes x 10 bytes, runs and literals mixed, one after another.
    std::mt19937 rng(11);
    std::vector<Bytes> rows;
    Bytes stream;
    for (int r = 0; r < 8; ++r) {
        Bytes row;
        // Adds pieces of 1 to 6 equal bytes, about a third of them with a random value and the
        // others with the row number. The last piece may pass 40 bytes and is cut below.
        while (row.size() < 40)
            row += Bytes(1 + rng() % 6, char(rng() % 3 == 0 ? rng() : r));
        row.resize(40);
        rows.push_back(row);
        stream += encodeSpan(row);
    }
    KernelFile f(kernelOpen(file(stream).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    // 4 x 10 and the body row are both 40, so the read-ahead is 85 bytes. That is more than one
    // encoded row, so each call must put the position back for the next one to start right.
    FilterImage image = geometry(4, 10, 40);
    int64_t expected = 0;
    for (const Bytes &row : rows) {
        Bytes out(40, '\0');
        ASSERT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, reinterpret_cast<uint8_t *>(out.data()), 40),
                  StatusOk);
        EXPECT_EQ(out, row);
        expected += int64_t(encodeSpan(row).size());
        EXPECT_EQ(ilbm::tellFile(f.handle), expected);
    }
    uint8_t out[40];
    // With nothing left to read the result is end of file, not a corrupt run, and the position
    // stays where it was.
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, out, 40), StatusEndOfFile);
    EXPECT_EQ(ilbm::tellFile(f.handle), int64_t(stream.size()));
}

TEST_F(ToolByteRun1DecodeFile, FileAtItsEndGivesEndOfFileInPlace) {
    KernelFile f(kernelOpen(file(hex("FF 41 FF 42")).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    ASSERT_EQ(ilbm::seekFile(f.handle, 0, KernelSeekEnd), 4);
    FilterImage image = geometry(1, 2, 2);
    // Marks that the decoder must leave alone; the first is checked after the call.
    uint8_t out[2] = {0x11, 0x22};
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, out, 2), StatusEndOfFile);
    EXPECT_EQ(ilbm::tellFile(f.handle), 4);
    EXPECT_EQ(out[0], 0x11);
}

TEST_F(ToolByteRun1DecodeFile, EmptyRowTouchesNothing) {
    KernelFile f(kernelOpen(file(hex("FF 41")).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    // Starts inside the data, so that a read or a seek to either end would move the position away
    // from 1.
    ASSERT_EQ(ilbm::seekFile(f.handle, 1, KernelSeekSet), 1);
    FilterImage image = geometry(1, 0, 0);
    // Clears the counts left by the open and the seek, so that those below belong to the decode
    // call alone. They are read before tellFile can add to them.
    kernelFaultReset();
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, nullptr, 0), StatusOk);
    EXPECT_EQ(kernelFaultCalls(KernelFaultRead), 0u);
    EXPECT_EQ(kernelFaultCalls(KernelFaultSeek), 0u);
    EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 0u);
    EXPECT_EQ(ilbm::tellFile(f.handle), 1);
}

TEST_F(ToolByteRun1DecodeFile, FailedAllocationReadsNothing) {
    KernelFile f(kernelOpen(file(hex("FD 41")).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    FilterImage image = geometry(1, 4, 4);
    uint8_t out[4] = {};
    kernelFaultReset();
    // Calls are counted from 1, so this fails the decoder's first allocation. With no buffer it
    // must give up before any read, leaving the position at 0.
    kernelFaultInject(KernelFaultAlloc, 1, KernelFaultFail);
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, out, 4), StatusNoBufferMemory);
    EXPECT_EQ(kernelFaultCalls(KernelFaultRead), 0u);
    EXPECT_EQ(ilbm::tellFile(f.handle), 0);
}

TEST_F(ToolByteRun1DecodeFile, FailedReadIsReported) {
    KernelFile f(kernelOpen(file(hex("FD 41")).c_str(), KernelModeRead, KernelPermRead));
    ASSERT_GE(f.handle, 0);
    FilterImage image = geometry(1, 4, 4);
    uint8_t out[4] = {};
    // The fault stays armed until TearDown resets it. The block count there also shows whether the
    // decoder released its buffer after the failed read.
    kernelFaultInject(KernelFaultRead, 1, KernelFaultFail);
    EXPECT_EQ(ilbm::decodeByteRun1Row(&image, f.handle, out, 4), StatusReadFailed);
}

// ------------------------------------------------------------------------------------------------
// Encoder over a span

struct EncodeCase {
    const char *name;
    Bytes source;
    Bytes output;
};

std::vector<EncodeCase> encodeCases() {
    // Neighbours differ throughout, even where the values wrap from 255 to 0, so these rows encode
    // to literals alone and the source itself supplies the expected bytes.
    const Bytes s128 = sequence(0, 128), s129 = sequence(0, 129), s130 = sequence(0, 130);
    const Bytes s300 = sequence(0, 300);
    // A final pair stays inside the literal that reaches it: 01 02 03 03 becomes 03 01 02 03 03.
    // With 04 behind it the pair is no longer final, so the literal ends after 01 02 and FF 03
    // follows. Runs stop at 128 bytes (control 81), so 129 equal bytes leave one for 00 05. A row
    // of 129 different bytes splits into 128 + 1, one of 130 into 127 + 3, and one of 300 into 127
    // + 127 + 46.
    return {
        {"Pair", hex("01 01"), hex("FF 01")},
        {"TwoDifferent", hex("01 02"), hex("01 01 02")},
        {"RunThenLoneFinal", hex("04 04 01"), hex("FF 04 00 01")},
        {"RunOfThreeThenFinal", hex("01 01 01 02"), hex("FE 01 00 02")},
        {"TwoPairs", hex("01 01 02 02"), hex("FF 01 FF 02")},
        {"Alternating", hex("01 02 01 02"), hex("03 01 02 01 02")},
        {"FinalPairSwallowed", hex("01 02 03 03"), hex("03 01 02 03 03")},
        {"PairStopsLiteral", hex("01 02 03 03 04"), hex("01 01 02 FF 03 00 04")},
        {"LoneLiteralBeforeRun", hex("01 02 02 02 03 04"), hex("00 01 FE 02 01 03 04")},
        {"RunsAndLoneLiteral", hex("01 02 02 03 03 03 04 04"), hex("00 01 FF 02 FE 03 FF 04")},
        {"RunLiteralWithFinalPair", hex("07 07 01 02 03 09 09"), hex("FF 07 04 01 02 03 09 09")},
        {"RunThenLiteralToEnd", hex("09 09 09 09 01 02"), hex("FD 09 01 01 02")},
        {"Run4", Bytes(4, '\x05'), hex("FD 05")},
        {"Run127", Bytes(127, '\x05'), hex("82 05")},
        {"Run128", Bytes(128, '\x05'), hex("81 05")},
        {"Run129", Bytes(129, '\x05'), hex("81 05 00 05")},
        {"Run130", Bytes(130, '\x05'), hex("81 05 FF 05")},
        {"Run257", Bytes(257, '\x05'), hex("81 05 81 05 00 05")},
        {"Literal128", s128, hex("7F") + s128},
        {"Literal129", s129, hex("7F") + s128 + hex("00 80")},
        {"Literal130", s130, hex("7E") + s130.substr(0, 127) + hex("02 7F 80 81")},
        {"Literal300", s300,
         hex("7E") + s300.substr(0, 127) + hex("7E") + s300.substr(127, 127) + hex("2D") + s300.substr(254)},
    };
}

class ToolByteRun1EncodeTable : public testutil::KernelTest,
                                public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(ToolByteRun1EncodeTable, OutputAndRoundTrip) {
    const EncodeCase &c = GetParam();
    const Bytes encoded = encodeSpan(c.source);
    EXPECT_EQ(encoded, c.output);
    Bytes decoded(c.source.size(), '\0');
    size_t consumed = 0;
    EXPECT_EQ(ilbm::decodeByteRun1Span(u8(encoded), encoded.size(),
                                       reinterpret_cast<uint8_t *>(decoded.data()), decoded.size(),
                                       &consumed),
              StatusOk);
    EXPECT_EQ(decoded, c.source);
    // A surplus byte at the end would still decode to the right row, but it would shift the start
    // of the next one in a file.
    EXPECT_EQ(consumed, encoded.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolByteRun1EncodeTable, ::testing::ValuesIn(encodeCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Random rows of every length up to 600: they decode to the source with every byte consumed, stay within
// the bound, and keep the encoder's shape: no -128, runs of 2 to 128, a literal stopped only by a pair
// (which then follows as a run) or by the 128-byte limit, equal neighbours in a literal only as the row's
// last two bytes, a lone trailing literal only behind a run or a full 128-byte operation.
enum class Data { Random, TwoValues, RunHeavy };

// Random bytes seldom have equal neighbours and give long literals; two values give many short
// runs between short literals; the run-heavy kind also passes the 128-byte limit of a run.
Bytes randomRow(Data kind, size_t n, std::mt19937 &rng) {
    Bytes row;
    while (row.size() < n) {
        switch (kind) {
        case Data::Random:
            row.push_back(char(rng()));
            break;
        case Data::TwoValues:
            row.push_back(char(rng() & 1));
            break;
        case Data::RunHeavy:
            // One piece in four is a single byte, the others 1 to 300 bytes long. The overshoot is
            // cut off after the loop.
            row += Bytes(rng() % 4 == 0 ? 1 : 1 + rng() % 300, char(rng() % 4));
            break;
        }
    }
    row.resize(n);
    return row;
}

class ToolByteRun1RoundTrip : public testutil::KernelTest, public ::testing::WithParamInterface<Data> {};

TEST_P(ToolByteRun1RoundTrip, EveryLengthUpTo600) {
    // A fixed seed for each kind: 1, 978 and 1955. One generator serves all lengths, so the row of
    // a given length depends on the draws made for the shorter ones.
    std::mt19937 rng(unsigned(GetParam()) * 977 + 1);
    for (size_t n = 0; n <= 600; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes src = randomRow(GetParam(), n, rng);
        const Bytes enc = encodeSpan(src);
        ASSERT_LE(enc.size(), ilbm::byteRun1Bound(n));
        Bytes dec(n, '\0');
        size_t consumed = 0;
        ASSERT_EQ(ilbm::decodeByteRun1Span(u8(enc), enc.size(), reinterpret_cast<uint8_t *>(dec.data()), n,
                                           &consumed),
                  StatusOk);
        ASSERT_EQ(dec, src);
        ASSERT_EQ(consumed, enc.size());

        // q walks the encoded string and pos the source. The string has already decoded with every
        // byte used, so the bytes an operation needs are there to read.
        size_t q = 0, pos = 0;
        bool prevRun = false;
        size_t prevCount = 0;
        uint8_t prevByte = 0;
        while (q < enc.size()) {
            // The cast gives a signed control byte even where char is unsigned.
            const int k = int8_t(enc[q]);
            ASSERT_NE(k, -128);
            if (k < 0) {
                const size_t count = size_t(1 - k);
                // Two runs of the same byte may meet only when the first is full: 300 equal bytes
                // give 128, 128 and 44.
                if (prevRun && prevByte == uint8_t(enc[q + 1])) {
                    ASSERT_EQ(prevCount, 128u) << "run split below 128 at " << pos;
                }
                prevRun = true;
                prevCount = count;
                prevByte = uint8_t(enc[q + 1]);
                pos += count;
                q += 2;
            } else {
                const size_t count = size_t(k) + 1;
                const bool reachesEnd = pos + count == n;
                // With n = 129 a first literal of 128 bytes ends at n - 1 and is allowed; with n =
                // 130 it would end below that, so 127 is the most.
                if (pos + count < n - 1) { // 128 bytes only up to the final byte or the one before it
                    ASSERT_LE(count, 127u) << "literal at " << pos;
                }
                // A row of one byte is a lone literal with nothing before it, so it is left out
                // here.
                if (reachesEnd && count == 1 && n > 1) {
                    ASSERT_TRUE(prevRun || prevCount == 128) << "lone trailing literal at " << pos;
                }
                // Starts at the second byte, since a literal may begin with the byte that ended a
                // full run before it.
                for (size_t j = pos + 1; j < pos + count; ++j) {
                    if (src[j] == src[j - 1]) {
                        ASSERT_EQ(j, n - 1) << "equal neighbours inside a literal at " << j;
                    }
                }
                // A literal of 127 or 128 bytes may have stopped at the limit, so no run has to
                // follow it.
                if (!reachesEnd && count < 127) {
                    // The pair that stopped the literal follows as a run.
                    ASSERT_LT(q + count + 1, enc.size());
                    ASSERT_LT(int8_t(enc[q + count + 1]), 0);
                }
                prevRun = false;
                prevCount = count;
                q += count + 1;
                pos += count;
            }
        }
        // The operations together cover the source exactly, with no gap or excess.
        ASSERT_EQ(pos, n);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolByteRun1RoundTrip,
                         ::testing::Values(Data::Random, Data::TwoValues, Data::RunHeavy),
                         [](const auto &info) {
                             return info.param == Data::Random      ? std::string("Random")
                                    : info.param == Data::TwoValues ? std::string("TwoValues")
                                                                    : std::string("RunHeavy");
                         });

// ------------------------------------------------------------------------------------------------
// Encoder writing a stored row

struct RowCase {
    const char *name;
    Bytes source;
    // Length of a plane row, which no operation may cross. With 0, or more than the source length,
    // the whole row becomes one string.
    uint32_t segment;
    Bytes written;
};

// Eight 07 bytes in plane rows of 4 give FD 07 twice, where one string would be F9 07. Six bytes
// leave a last plane row of two, FF 07. In one-byte plane rows even equal neighbours become
// separate literals.
const std::vector<RowCase> rowCases = {
    {"TwoPlaneZeroRowWidth16", Bytes(4, '\0'), 2, hex("FF 00 FF 00")},
    {"RunsStopAtPlaneRows", Bytes(8, '\x07'), 4, hex("FD 07 FD 07")},
    {"LiteralsStopAtPlaneRows", hex("01 02 03 04"), 2, hex("01 01 02 01 03 04")},
    {"SegmentZeroIsOneString", Bytes(8, '\x07'), 0, hex("F9 07")},
    {"SegmentAboveLengthIsOneString", Bytes(4, '\x07'), 8, hex("FD 07")},
    {"ShortLastSegment", Bytes(6, '\x07'), 4, hex("FD 07 FF 07")},
    {"OneBytePlaneRows", hex("01 01 02"), 1, hex("00 01 00 01 00 02")},
};

class EncodeRowFixture : public testutil::KernelTest {
  protected:
    testutil::TempDir dir_;
    // Built from dir_, which therefore has to be declared first.
    std::string path_ = dir_.file("out.bin");
    int32_t create() { return kernelOpen(path_.c_str(), KernelModeCreate, KernelPermWrite); }
};
class ToolByteRun1EncodeRow : public EncodeRowFixture, public ::testing::WithParamInterface<RowCase> {};
using ToolByteRun1EncodeFile = EncodeRowFixture;

TEST_P(ToolByteRun1EncodeRow, OneWriteOfEveryPlaneRow) {
    const RowCase &c = GetParam();
    {
        // The inner scope closes the file before it is read back.
        KernelFile f(create());
        ASSERT_GE(f.handle, 0);
        kernelFaultReset();
        EXPECT_EQ(ilbm::encodeByteRun1Row(f.handle, u8(c.source), uint32_t(c.source.size()), c.segment),
                  StatusOk);
        // The plane rows are gathered in one buffer and written with one call, however many there
        // are. The counts are read here because the second row would add to them.
        EXPECT_EQ(kernelFaultCalls(KernelFaultWrite), 1u);
        EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 1u);
        // A second row goes straight behind the first.
        EXPECT_EQ(ilbm::encodeByteRun1Row(f.handle, u8(c.source), uint32_t(c.source.size()), c.segment),
                  StatusOk);
    }
    EXPECT_EQ(testutil::readFile(path_), c.written + c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolByteRun1EncodeRow, ::testing::ValuesIn(rowCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolByteRun1EncodeFile, EmptyRowWritesNothing) {
    testutil::writeFile(path_, "abc");
    {
        KernelFile f(kernelOpen(path_.c_str(), KernelModeReadWrite, KernelPermWrite));
        ASSERT_GE(f.handle, 0);
        // From position 1 a stray write would change the "bc" that is compared at the end.
        ASSERT_EQ(ilbm::seekFile(f.handle, 1, KernelSeekSet), 1);
        kernelFaultReset();
        EXPECT_EQ(ilbm::encodeByteRun1Row(f.handle, nullptr, 0, 2), StatusOk);
        EXPECT_EQ(kernelFaultCalls(KernelFaultWrite), 0u);
        EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 0u);
    }
    EXPECT_EQ(testutil::readFile(path_), "abc");
}

struct EncodeFault {
    const char *name;
    KernelFaultKind kind;
    KernelFaultMode mode;
    ilbm::Status status;
    // False for a write cut short, which may leave the first part of the row in the file.
    bool nothingWritten;
};

class ToolByteRun1EncodeFault : public testutil::KernelTest,
                                public ::testing::WithParamInterface<EncodeFault> {
  protected:
    testutil::TempDir dir_;
};

TEST_P(ToolByteRun1EncodeFault, IsReported) {
    const EncodeFault &c = GetParam();
    const std::string path = dir_.file("out.bin");
    // No two neighbours are equal, so each of the four plane rows becomes one literal of 1 + 10
    // bytes, 44 bytes in all.
    const Bytes row = sequence(3, 40);
    {
        KernelFile f(kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite));
        ASSERT_GE(f.handle, 0);
        kernelFaultInject(c.kind, 1, c.mode);
        EXPECT_EQ(ilbm::encodeByteRun1Row(f.handle, u8(row), 40, 10), c.status);
        // The buffer comes before any output, so a failed allocation must not lead to a write
        // call.
        if (c.kind == KernelFaultAlloc) {
            EXPECT_EQ(kernelFaultCalls(KernelFaultWrite), 0u);
        }
    }
    const Bytes written = testutil::readFile(path);
    if (c.nothingWritten) {
        EXPECT_TRUE(written.empty());
    } else {
        // All four plane rows encode to the same length, so a short write has to leave fewer than
        // 4 x 11 = 44 bytes.
        EXPECT_LT(written.size(), 4 * encodeSpan(row.substr(0, 10)).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ToolByteRun1EncodeFault,
                         ::testing::Values(EncodeFault{"AllocFails", KernelFaultAlloc, KernelFaultFail,
                                                       StatusNoBufferMemory, true},
                                           EncodeFault{"WriteFails", KernelFaultWrite, KernelFaultFail,
                                                       StatusWriteFailed, true},
                                           EncodeFault{"WriteShort", KernelFaultWrite, KernelFaultShort,
                                                       StatusWriteFailed, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
