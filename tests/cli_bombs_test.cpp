// SPDX-License-Identifier: MIT
// Small images that claim huge pictures, or whose IDAT stream runs on past the rows: the tool refuses the
// first from their header with one line naming the limit and leaves nothing behind, and reads the second as
// far as the rows; --max-memory and the sizes it takes.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "byte_size.h"
#include "cli_helpers.h"
#include "image_fixtures.h"

namespace {

using namespace clitest;
using imagefix::pngChunk;
using imagefix::pngIhdr;
using testutil::Bytes;
using testutil::TempDir;

// Deflate of `in` (raw, no header) ending in a full flush, so that the stream goes on byte-aligned and with
// no history: the same input then deflates to the same bytes again.
Bytes deflateFlushed(z_stream &z, const Bytes &in) {
    Bytes out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    char buffer[65536];
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        EXPECT_NE(deflate(&z, Z_FULL_FLUSH), Z_STREAM_ERROR);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

// A zlib stream of head and then `zeros` zero bytes, made without deflating every zero: each MiB of them
// deflates to the same piece, repeated.
Bytes zlibThenZeros(const Bytes &head, uint64_t zeros) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out = Bytes("\x78\x01", 2) + deflateFlushed(z, head);
    const uint64_t mib = uint64_t(1) << 20;
    const Bytes piece = deflateFlushed(z, Bytes(mib, '\0'));
    for (uint64_t i = 0; i < zeros / mib; ++i)
        out += piece;
    if (zeros % mib)
        out += deflateFlushed(z, Bytes(zeros % mib, '\0'));
    deflateEnd(&z);
    out += Bytes("\x03\x00", 2); // the last block: fixed codes, its end code at once
    // Zeros leave the first Adler-32 sum as it is (1) and add it to the second.
    const uLong zerosAdler = uLong((zeros % 65521) << 16 | 1);
    const uLong adler = adler32_combine(
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(head.data()), uInt(head.size())),
        zerosAdler, z_off_t(zeros));
    return out + testutil::be32(uint32_t(adler));
}

// The bytes a whole zlib stream inflates to, or -1 when it does not end well.
int64_t inflatedSize(const Bytes &stream) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = uInt(stream.size());
    char buffer[1 << 16];
    int64_t total = 0;
    int status;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        total += int64_t(sizeof buffer - z.avail_out);
    } while (status == Z_OK);
    inflateEnd(&z);
    return status == Z_STREAM_END && z.avail_in == 0 ? total : -1;
}

Bytes pngFile(uint32_t w, uint32_t h, int depth, int colourType, bool interlaced, const Bytes &stream) {
    return imagefix::kPngSignature + pngIhdr(w, h, depth, colourType, interlaced) + pngChunk("IDAT", stream) +
           pngChunk("IEND", "");
}

// The filtered rows of an interlaced picture of zeros: a filter byte and the packed samples of each row of
// each pass.
uint64_t interlacedZeroBytes(uint32_t w, uint32_t h, unsigned bitsPerPixel) {
    static const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const auto &p : passes) {
        const uint64_t columns = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
        const uint64_t rows = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
        if (columns)
            total += rows * (1 + (columns * bitsPerPixel + 7) / 8);
    }
    return total;
}

// ---- Refused from the header ----

struct Bomb {
    const char *name;
    Bytes (*bytes)();
    const char *extension;
    const char *message; // the error line after "ilbm: FILE: "
};

std::ostream &operator<<(std::ostream &os, const Bomb &b) {
    return os << b.name;
}

const Bomb bombs[] = {
    // 69 bytes.
    {"PngBeyondEverySide", [] { return pngFile(0x7FFFFFFF, 0x7FFFFFFF, 8, 2, false, zlibThenZeros("", 64)); },
     ".png", "image too large (2147483647x2147483647): an ILBM picture holds at most 65535 x 65535 pixels"},
    {"PngOneWiderThanIlbm", [] { return pngFile(65536, 1, 8, 0, false, zlibThenZeros("", 65537)); }, ".png",
     "image too large (65536x1): an ILBM picture holds at most 65535 x 65535 pixels"},
    {"PngOneTallerThanIlbm", [] { return pngFile(1, 65536, 1, 3, false, zlibThenZeros("", 2 * 65536)); },
     ".png", "image too large (1x65536): an ILBM picture holds at most 65535 x 65535 pixels"},
    // 266 KB inflating to the 268 MB of rows that 46340 x 46340 one-bit samples make.
    {"PngInterlaced46340",
     [] {
         return pngFile(46340, 46340, 1, 0, true, zlibThenZeros("", interlacedZeroBytes(46340, 46340, 1)));
     },
     ".png",
     "image too large (46340x46340): its pixels need 4.0 GiB, more than the memory limit of 2.0 GiB "
     "(--max-memory)"},
    // 30000 x 30000 RGB streamed would need little; it is weighed as a picture all the same.
    {"PngRgb30000", [] { return pngFile(30000, 30000, 8, 2, false, zlibThenZeros("", 30000 * 90001ull)); },
     ".png",
     "image too large (30000x30000): its pixels need 2.5 GiB, more than the memory limit of 2.0 GiB "
     "(--max-memory)"},
    {"PpmHeaderOf2To31", [] { return Bytes("P6\n2147483648 2147483648\n255\n") + Bytes(64, '\0'); }, ".ppm",
     "image too large (2147483648x2147483648): an ILBM picture holds at most 65535 x 65535 pixels"},
    {"PbmOneWiderThanIlbm", [] { return Bytes("P4 65536 1\n") + Bytes(8192, '\0'); }, ".pbm",
     "image too large (65536x1): an ILBM picture holds at most 65535 x 65535 pixels"},
    {"PamOneTallerThanIlbm",
     [] { return Bytes("P7\nWIDTH 1\nHEIGHT 65536\nDEPTH 1\nMAXVAL 255\nENDHDR\n") + Bytes(65536, '\0'); },
     ".pam", "image too large (1x65536): an ILBM picture holds at most 65535 x 65535 pixels"},
};

class CliBombs : public ::testing::TestWithParam<Bomb> {};

// Exit status 1 and one error line: the file, then the message (or, not whole, a line that starts so).
void expectRefused(const Run &r, const std::string &input, const std::string &message, bool whole = true) {
    EXPECT_EQ(r.code, 1) << r.err;
    const std::vector<std::string> errors = lines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    if (whole) {
        EXPECT_EQ(errors[0], "ilbm: " + input + ": " + message);
    } else {
        EXPECT_EQ(errors[0].rfind("ilbm: " + input + ": " + message, 0), 0u) << errors[0];
    }
}

size_t filesIn(const std::string &folder) {
    return size_t(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST_P(CliBombs, RefusedFromTheHeaderByEveryCommand) {
    const Bomb &b = GetParam();
    TempDir in, out;
    const std::string bomb = in.file(std::string("bomb") + b.extension);
    testutil::writeFile(bomb, b.bytes());
    testutil::writeFile(in.file("good.ppm"), ppm(3, 2, randomPixels(3, 2, 4, 1)));
    cli::Image image;
    std::string error;
    EXPECT_FALSE(cli::readImage(bomb, image, error));
    EXPECT_EQ(error, b.message);
    EXPECT_TRUE(image.pixels.empty());

    expectRefused(runTool({"convert", bomb, out.file("a.iff")}), bomb, b.message);
    expectRefused(runTool({"add", "--new", out.file("b.iff"), bomb}), bomb, b.message);
    expectRefused(runTool({"add", out.file("c.iff"), bomb}), bomb, b.message);
    expectRefused(runTool({"join", out.file("d.iff"), in.file("good.ppm"), bomb}), bomb, b.message);
    EXPECT_EQ(filesIn(out.path()), 0u) << "an output or a temporary file was left";
    // In a batch the refused file is told of and the others are converted (--quiet: no closing line).
    const clitest::Run batch = runTool(
        {"convert", "--to", "iff", "--quiet", "-j", "2", "-o", out.path(), bomb, in.file("good.ppm")});
    expectRefused(batch, bomb, b.message);
    EXPECT_TRUE(testutil::fileExists(out.file("good.iff")));
    EXPECT_EQ(filesIn(out.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliBombs, ::testing::ValuesIn(bombs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CliBombFixtures, StreamsInflateToWhatTheyClaim) {
    const uint64_t rows = interlacedZeroBytes(46340, 46340, 1);
    const Bytes stream = zlibThenZeros("", rows);
    EXPECT_LT(stream.size(), 300000u);
    EXPECT_EQ(inflatedSize(stream), int64_t(rows));
    EXPECT_EQ(inflatedSize(zlibThenZeros("abc", (uint64_t(1) << 20) + 7)), int64_t(3 + (1 << 20) + 7));
}

// ---- The memory limit ----

struct AtLimit {
    const char *name;
    Bytes (*bytes)();
    const char *extension;
    const char *command; // convert, add or join
    uint64_t need;       // width x height x the bytes a pixel its reader holds
};

std::ostream &operator<<(std::ostream &os, const AtLimit &a) {
    return os << a.name;
}

Bytes pngOf(uint32_t w, uint32_t h, int colourType, int depth, bool interlaced, uint32_t seed) {
    imagefix::PngPicture p;
    p.width = w;
    p.height = h;
    p.colourType = colourType;
    p.bitDepth = depth;
    p.interlaced = interlaced;
    imagefix::fillRandom(p, seed);
    return imagefix::encodePng(p);
}

const AtLimit atLimits[] = {
    // Decoded pixels: a byte a pixel for grey and palette images, three for colour.
    {"RgbPngStreamed", [] { return pngOf(100, 60, 2, 8, false, 1); }, ".png", "convert", 100 * 60 * 3},
    {"RgbPngWhole", [] { return pngOf(100, 60, 2, 8, false, 1); }, ".png", "add", 100 * 60 * 3},
    {"PalettePng", [] { return pngOf(70, 33, 3, 4, false, 2); }, ".png", "join", 70 * 33},
    // An interlaced PNG adds its rows as libpng decodes them: a byte a sample, two for 16 bits. Its alpha
    // is kept for the ILBM written: four bytes a pixel.
    {"GreyPngInterlaced", [] { return pngOf(64, 50, 0, 8, true, 3); }, ".png", "convert", 64 * 50 * 2},
    {"Rgba16PngInterlaced", [] { return pngOf(20, 10, 6, 16, true, 4); }, ".png", "convert", 20 * 10 * 12},
    {"PpmStreamed", [] { return ppm(30, 20, randomPixels(30, 20, 5, 5)); }, ".ppm", "convert", 30 * 20 * 3},
    {"PpmWhole", [] { return ppm(30, 20, randomPixels(30, 20, 5, 5)); }, ".ppm", "add", 30 * 20 * 3},
    {"PlainPgm", [] { return Bytes("P2 4 3 255\n1 2 3 4 5 6 7 8 9 10 11 12\n"); }, ".pgm", "convert", 12},
    // A PAM with alpha adds its samples as read; its alpha is kept for the ILBM written (four bytes a
    // pixel and the two samples).
    {"GreyAlphaPam",
     [] {
         return Bytes("P7\nWIDTH 30\nHEIGHT 20\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
                Bytes(1200, '\x40');
     },
     ".pam", "join", 30 * 20 * 6},
};

class CliMemoryLimit : public ::testing::TestWithParam<AtLimit> {};

Run runCommand(const std::string &command, const std::string &input, const std::string &output,
               const std::string &limit) {
    if (command == "convert")
        return runTool({"convert", "--max-memory", limit, input, output});
    if (command == "add")
        return runTool({"add", "--max-memory=" + limit, output, input});
    return runTool({"join", output, input, "--max-memory", limit});
}

TEST_P(CliMemoryLimit, PassesAtTheLimitAndIsRefusedOneByteUnder) {
    const AtLimit &a = GetParam();
    TempDir in, out;
    const std::string input = in.file(std::string("picture") + a.extension);
    testutil::writeFile(input, a.bytes());
    const clitest::Run at = runCommand(a.command, input, out.file("at.iff"), std::to_string(a.need));
    EXPECT_EQ(at.code, 0) << at.err;
    EXPECT_TRUE(testutil::fileExists(out.file("at.iff")));
    const clitest::Run under =
        runCommand(a.command, input, out.file("under.iff"), std::to_string(a.need - 1));
    expectRefused(under, input, "image too large (", false);
    const std::string line = lines(under.err).empty() ? "" : lines(under.err)[0];
    for (const std::string &part : {std::string("its pixels need "), std::to_string(a.need) + " byte",
                                    std::string("more than the memory limit of "),
                                    std::to_string(a.need - 1) + " byte", std::string(" (--max-memory)")})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_FALSE(testutil::fileExists(out.file("under.iff")));
    EXPECT_EQ(filesIn(out.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliMemoryLimit, ::testing::ValuesIn(atLimits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CliMemoryOption, NotASizeIsAUsageError) {
    TempDir dir;
    const std::string png = dir.file("a.png");
    testutil::writeFile(png, pngOf(4, 4, 2, 8, false, 7));
    for (const char *value :
         {"", "0", "0K", "-1", "1.5", "2X", "1e9", "1 K", "K", "18446744073709551616", "16E"}) {
        SCOPED_TRACE(std::string("--max-memory '") + value + "'");
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"convert", "--max-memory", value, png, dir.file("a.iff")},
                                                   {"convert", "--to", "iff", "--max-memory", value, png},
                                                   {"add", "--max-memory", value, dir.file("b.iff"), png},
                                                   {"join", "--max-memory", value, dir.file("c.iff"), png}}) {
            const clitest::Run r = runTool(args);
            EXPECT_EQ(r.code, 2) << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find("--max-memory takes a size"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(CliMemoryOption, SizesAsWritten) {
    const std::pair<const char *, std::optional<uint64_t>> cases[] = {
        {"1", 1},
        {"4096", 4096},
        {"512B", 512},
        {"64K", 65536},
        {"64k", 65536},
        {"64KiB", 65536},
        {"64KB", 65536},
        {"0.5K", 512},
        {"1.5M", 1572864},
        {"2G", uint64_t(1) << 31},
        {"2gib", uint64_t(1) << 31},
        {"1.25T", uint64_t(5) << 38},
        {"18446744073709551615", UINT64_MAX},
        {"16777215T", uint64_t(16777215) << 40},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0.0G", std::nullopt},
        {".5K", std::nullopt},
        {"1.", std::nullopt},
        {"1.5", std::nullopt},
        {"0.1K", std::nullopt}, // 102.4 bytes
        {"1.0000001K", std::nullopt},
        {"1iB", std::nullopt},
        {"1KX", std::nullopt},
        {"1KiBB", std::nullopt},
        {"-1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"16777216T", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(bytesize::parse(text), want) << "'" << text << "'";
    const std::pair<uint64_t, const char *> texts[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},
        {uint64_t(1) << 31, "2.0 GiB"},
        {6442186800, "6.0 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto &[bytes, want] : texts)
        EXPECT_EQ(bytesize::text(bytes), want) << bytes;
}

// ---- Read as far as the rows ----

struct Tail {
    const char *name;
    // The file made of a picture's signature and header (head), its IDAT stream and its IEND.
    Bytes (*make)(const Bytes &head, const Bytes &stream);
    bool read; // false: the file is cut short
};

std::ostream &operator<<(std::ostream &os, const Tail &t) {
    return os << t.name;
}

Bytes idatPieces(const Bytes &stream, size_t piece) {
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += piece)
        out += pngChunk("IDAT", stream.substr(at, piece));
    return out;
}

const Bytes kIend = pngChunk("IEND", "");

const Tail tails[] = {
    {"AsItIs", [](const Bytes &h, const Bytes &s) { return h + pngChunk("IDAT", s) + kIend; }, true},
    {"IdatInPiecesOf100", [](const Bytes &h, const Bytes &s) { return h + idatPieces(s, 100) + kIend; },
     true},
    // Text, compressed text and a chunk of the tool's own kind after the rows; a 2 MiB private chunk, more
    // than libpng keeps for one, before them.
    {"ChunksAroundIdat",
     [](const Bytes &h, const Bytes &s) {
         return h + pngChunk("prVt", Bytes(2 << 20, 'x')) +
                pngChunk("zTXt", Bytes("Comment\0\0", 9) + zlibThenZeros("", 1 << 20)) + idatPieces(s, 4096) +
                pngChunk("tEXt", Bytes("Title\0after", 11)) +
                pngChunk("zTXt", Bytes("Comment\0\0", 9) + zlibThenZeros("", 1 << 20)) +
                pngChunk("abCd", "1234") + kIend;
     },
     true},
    {"CutBeforeIend", [](const Bytes &h, const Bytes &s) { return h + pngChunk("IDAT", s); }, false},
    {"CutInChunkAfterIdat",
     [](const Bytes &h, const Bytes &s) {
         const Bytes tail = pngChunk("tEXt", Bytes("Title\0after", 11)) + kIend;
         return h + pngChunk("IDAT", s) + tail.substr(0, 9);
     },
     false},
    {"CutInIdatAfterTheRows",
     [](const Bytes &h, const Bytes &s) {
         return (h + pngChunk("IDAT", s)).substr(0, h.size() + s.size() - 100);
     },
     false},
};

class CliPngTail : public ::testing::TestWithParam<Tail> {};

// Rows whose IDAT stream goes on with 64 MiB of zeros (64 KB of deflate), through both readers.
TEST_P(CliPngTail, RowsReadAndTheRestWalked) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced (read whole)" : "not interlaced (streamed by convert)");
        imagefix::PngPicture p;
        p.width = 5;
        p.height = 4;
        p.colourType = 2;
        p.interlaced = interlaced;
        imagefix::fillRandom(p, 9);
        const Bytes plain = imagefix::encodePng(p);
        // The signature and header, the same as the plain file's up to its first IDAT.
        const Bytes head = plain.substr(0, 33);
        Bytes rows;
        if (interlaced) {
            static const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
            for (const auto &pass : passes)
                imagefix::appendPass(p, pass[0], pass[1], pass[2], pass[3], rows);
        } else {
            imagefix::appendPass(p, 0, 0, 1, 1, rows);
        }
        const Bytes file = GetParam().make(head, zlibThenZeros(rows, uint64_t(64) << 20));
        TempDir dir;
        const std::string input = dir.file("tail.png");
        testutil::writeFile(input, file);
        testutil::writeFile(dir.file("plain.png"), plain);

        cli::Image image;
        std::string error;
        const bool read = cli::readImage(input, image, error);
        ASSERT_EQ(read, GetParam().read) << error;
        if (!read) {
            EXPECT_EQ(error, "truncated PNG data");
            expectRefused(runTool({"convert", input, dir.file("a.iff")}), input, "truncated PNG data");
            expectRefused(runTool({"add", dir.file("b.iff"), input}), input, "truncated PNG data");
            EXPECT_FALSE(testutil::fileExists(dir.file("a.iff")));
            EXPECT_FALSE(testutil::fileExists(dir.file("b.iff")));
            continue;
        }
        EXPECT_TRUE(imagefix::sameImage(imagefix::expectedFromPng(p), image));
        for (const char *command : {"convert", "add"}) {
            SCOPED_TRACE(command);
            const std::string got = dir.file(std::string(command) + ".iff");
            const std::string want = dir.file(std::string(command) + "-plain.iff");
            // The text a tail may carry is kept as it would be from any PNG; the pixels are compared alone.
            const clitest::Run r = std::string(command) == "convert"
                                       ? runTool({"convert", "--strip", input, got})
                                       : runTool({"add", "--strip", got, input});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(std::string(command) == "convert"
                          ? runTool({"convert", "--strip", dir.file("plain.png"), want}).code
                          : runTool({"add", "--strip", want, dir.file("plain.png")}).code,
                      0);
            EXPECT_EQ(testutil::readFile(got), testutil::readFile(want));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliPngTail, ::testing::ValuesIn(tails),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
