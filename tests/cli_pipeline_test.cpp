// SPDX-License-Identifier: MIT
// The tool's pipelined files: decoded rows expanded and written by a second thread through a few buffers in
// rotation, raw PNM rows read ahead (and packed for the save) by a second thread, and the per-pixel
// conversions these use.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>

#include "cli_helpers.h"
#include "decode.h"
#include "encode.h"
#include "pixel_convert.h"
#include "rows.h"

namespace {

using clitest::CliTest;
using clitest::runTool;
using testutil::Bytes;

uint32_t mix(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (seed * 0xC2B2AE3Du);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

Bytes bigPicture(uint32_t w, uint32_t h, unsigned planes) {
    Bytes extra;
    if (planes <= 8)
        extra += testutil::cmapRamp(1u << planes);
    return clitest::rawPicture(
        w, h, planes,
        [planes](uint32_t x, uint32_t y) {
            uint32_t v = mix(x, y, planes);
            return planes >= 32 ? v : v & ((uint32_t(1) << planes) - 1);
        },
        extra);
}

// ---- The per-pixel conversions against byte-by-byte references ----

// Every width up to a few shuffle steps, each output exactly as long as the contract allows (no slack for
// the swap, one byte for the table), so that AddressSanitizer sees any access past the row.
TEST(PipelinePixels, SwapAndTableMatchByteByByte) {
    std::mt19937 rng(7);
    cli::RgbTable table{};
    std::vector<std::array<uint8_t, 3>> palette(256);
    for (auto &c : palette)
        c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    table = cli::makeRgbTable(palette);
    for (bool shuffle : {false, cli::cpuHasByteShuffle()}) {
        for (uint32_t w = 0; w <= 75; ++w) {
            SCOPED_TRACE("width " + std::to_string(w) + (shuffle ? " shuffled" : ""));
            std::vector<uint8_t> in(size_t(w) * 3), out(size_t(w) * 3), want(size_t(w) * 3);
            for (auto &b : in)
                b = uint8_t(rng());
            for (uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    want[3 * x + c] = in[3 * x + 2 - c];
            cli::swapRedBlue(in.data(), w, out.data(), shuffle);
            EXPECT_EQ(out, want);

            std::vector<uint8_t> indices(w), rgb(size_t(w) * 3 + 1);
            for (auto &i : indices)
                i = uint8_t(rng());
            cli::indexedToRgb(indices.data(), w, table, rgb.data());
            for (uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    want[3 * x + c] = palette[indices[x]][c];
            EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + std::ptrdiff_t(w) * 3), want);
        }
    }
}

// Palettes of 1 to 16 colours (the table black beyond them), indices of any byte value and rows packed at 1
// and 4 bits (padding bits random), every width up to a few 16-pixel steps: the byte-shuffle lookups and
// their fallbacks give what a lookup a pixel gives. Inputs and outputs are exactly as long as the contract
// allows (one byte of slack after the indexed output, none after the packed one).
TEST(PipelinePixels, SmallPaletteAndPackedRowsMatchByteByByte) {
    std::mt19937 rng(11);
    for (size_t colours = 1; colours <= 16; ++colours) {
        std::vector<std::array<uint8_t, 3>> palette(colours);
        for (auto &c : palette)
            c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        const cli::RgbTable table = cli::makeRgbTable(palette);
        const cli::SmallPalette small = cli::makeSmallPalette(table);
        auto colour = [&palette](unsigned index, int c) {
            return index < palette.size() ? palette[index][size_t(c)] : uint8_t(0);
        };
        for (bool shuffle : {false, cli::cpuHasByteShuffle()}) {
            for (uint32_t w = 0; w <= 75; ++w) {
                SCOPED_TRACE(std::to_string(colours) + " colours, width " + std::to_string(w) +
                             (shuffle ? " shuffled" : ""));
                std::vector<uint8_t> indices(w), want(size_t(w) * 3), rgb(size_t(w) * 3 + 1);
                for (auto &i : indices)
                    i = uint8_t(rng() % 3 == 0 ? rng() : rng() % 17);
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        want[3 * x + c] = colour(indices[x], c);
                cli::smallIndexedToRgb(indices.data(), w, small, table, rgb.data(), shuffle);
                EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + std::ptrdiff_t(w) * 3), want);

                for (unsigned bits : {1u, 4u}) {
                    std::vector<uint8_t> packed((size_t(w) * bits + 7) / 8), out(size_t(w) * 3);
                    for (auto &b : packed)
                        b = uint8_t(rng());
                    for (uint32_t x = 0; x < w; ++x) {
                        const size_t bit = size_t(x) * bits;
                        const unsigned index = (packed[bit / 8] >> (8 - bit % 8 - bits)) & ((1u << bits) - 1);
                        for (int c = 0; c < 3; ++c)
                            want[3 * x + c] = colour(index, c);
                    }
                    cli::packedToRgb(packed.data(), bits, w, small, table, out.data(), shuffle);
                    EXPECT_EQ(out, want) << bits << " bits";
                }
            }
        }
    }
}

// ---- Decoding through the writer thread ----

struct BigDecode {
    const char *name;
    uint32_t width, height;
    unsigned planes;
};

// Outputs of several buffers and more, widths that no buffer size divides; packed rows whose output is large
// enough to go to the writers from the first rows on.
const BigDecode kBigDecodes[] = {
    {"p1_w2011", 2011, 700, 1},     {"p4_w1003", 1003, 1500, 4},     {"p8_w1201", 1201, 1300, 8},
    {"p24_w999", 999, 1500, 24},    {"p32_w777", 777, 1400, 32},     {"p5_w13", 13, 60000, 5},
    {"p8_w40000", 40000, 40, 8},    {"p1_w37", 37, 20000, 1},        {"p4_w47", 47, 20000, 4},
    {"p1_w4096", 4096, 300, 1},     {"p2_w1001", 1001, 1200, 2},     {"p24_w40000", 40000, 30, 24},
    {"p1_w4001_big", 4001, 800, 1}, {"p4_w2001_big", 2001, 1500, 4},
};

class PipelineDecode : public CliTest, public ::testing::WithParamInterface<BigDecode> {};

// Byte for byte what the whole-image writers give for the decoded image.
TEST_P(PipelineDecode, SameBytesAsWholeImageWriters) {
    const BigDecode &c = GetParam();
    std::string input = put("in.iff", bigPicture(c.width, c.height, c.planes));
    expectStreamedAsWhole(input);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipelineDecode, ::testing::ValuesIn(kBigDecodes),
                         [](const auto &info) { return std::string(info.param.name); });

// A write that fails, in the first buffer (written at the end by the caller) or far into the file (written
// by the writer thread while rows still come), is reported as one line, and no file is left; an existing
// output stays as it was.
TEST_F(CliTest, PipelineFailedWriteLeavesNothing) {
    std::string input = put("in.iff", bigPicture(1201, 1300, 8)); // a PPM of 4.7 MB
    // `ulimit -f` counts blocks of 512 or 1024 bytes depending on the shell: both limits below fall inside
    // the first buffer or well past it either way.
    for (unsigned blocks : {100u, 4000u}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        testutil::TempDir out;
        std::string target = out.file("out.ppm");
        std::string line = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec " +
                           clitest::shellQuote(ILBM_TOOL) + " convert " + clitest::shellQuote(input) + " " +
                           clitest::shellQuote(target);
        clitest::Run r = clitest::runShell(line);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "ilbm: " + target + ": cannot write file: File too large\n");
        EXPECT_TRUE(clitest::folderEntries(out.path()).empty()) << "something left behind";

        testutil::writeFile(target, "old contents");
        r = clitest::runShell(line);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(testutil::readFile(target), "old contents");
        EXPECT_EQ(clitest::folderEntries(out.path()).size(), 1u);
    }
}

// ---- Encoding from rows read ahead ----

Bytes pgmOf(uint32_t w, uint32_t h, unsigned levels, uint32_t seed) {
    Bytes data = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            data.push_back(char(mix(x, y, seed) % levels * 3));
    return data;
}

// Colours that share red and green, or blue, often: the colour table's blocks are shared and filled.
std::vector<uint8_t> crowdedPixels(uint32_t w, uint32_t h, unsigned colours, uint32_t seed) {
    std::vector<std::array<uint8_t, 3>> palette(colours);
    for (unsigned i = 0; i < colours; ++i)
        palette[i] = {uint8_t(i % 3 * 100), uint8_t(i % 2 ? 9 : i * 11), uint8_t(i * 37 + seed)};
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Runs of one colour now and then, new colours turning up all the way down.
            const auto &c = palette[(mix(x / 3, y, seed) % colours) * (y + 1) / h];
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    return rgb;
}

struct BigEncode {
    const char *name;
    Bytes (*make)();
    std::vector<int> depths; // 0: the image decides
};

const BigEncode kBigEncodes[] = {
    {"ppm_256colours_w1031",
     [] { return clitest::ppm(1031, 1100, crowdedPixels(1031, 1100, 256, 1)); },
     {0, 8, 24}},
    {"ppm_257colours_w517", [] { return clitest::ppm(517, 2100, crowdedPixels(517, 2100, 257, 2)); }, {0, 8}},
    {"ppm_5colours_w3001",
     [] { return clitest::ppm(3001, 400, crowdedPixels(3001, 400, 5, 3)); },
     {0, 3, 24}},
    {"ppm_noise_w333", [] { return clitest::ppm(333, 3300, clitest::noisePixels(333, 3300, 4)); }, {0, 24}},
    {"pgm_w1999", [] { return pgmOf(1999, 1700, 60, 5); }, {0, 6, 24}},
    // Small enough for the colour table of small images.
    {"ppm_small_200colours", [] { return clitest::ppm(61, 37, crowdedPixels(61, 37, 200, 7)); }, {0, 8}},
    {"ppm_w1_tall", [] { return clitest::ppm(1, 60000, crowdedPixels(1, 60000, 40, 6)); }, {0, 24}},
};

class PipelineEncode : public CliTest, public ::testing::WithParamInterface<BigEncode> {};

// The file (or refusal) of the whole-image encoder; and, independently of the colour table both use, a
// palette in order of first appearance that gives back every pixel.
TEST_P(PipelineEncode, SameFileAsWholeImageEncode) {
    const BigEncode &c = GetParam();
    std::string input = put("in.pnm", c.make());
    cli::Image image;
    std::string error;
    ASSERT_TRUE(cli::readImage(input, image, error)) << error;
    std::vector<std::array<uint8_t, 3>> firstSeen;
    {
        std::map<std::array<uint8_t, 3>, size_t> seen;
        const std::vector<uint8_t> rgb = clitest::rgbOf(image);
        for (size_t i = 0; i < rgb.size() && firstSeen.size() <= 256; i += 3) {
            std::array<uint8_t, 3> colour{rgb[i], rgb[i + 1], rgb[i + 2]};
            if (seen.emplace(colour, firstSeen.size()).second)
                firstSeen.push_back(colour);
        }
    }
    for (int depth : c.depths) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        cli::EncodePlan plan;
        std::string planError;
        bool fits = cli::planEncoding(image, depth, plan, planError);
        std::string expected = path("whole.iff"), streamed = path("out.iff");
        std::remove(streamed.c_str());
        std::vector<std::string> args = {"convert", input, streamed};
        if (depth)
            args.insert(args.end(), {"--depth", std::to_string(depth)});
        clitest::Run r = runTool(args);
        if (!fits) {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, "ilbm: " + input + ": " + planError + "\n");
            EXPECT_FALSE(testutil::fileExists(streamed));
            continue;
        }
        ASSERT_EQ(cli::saveIlbm(plan, expected.c_str(), FormatIlbm, 0, nullptr), StatusOk);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(testutil::readFile(streamed) == testutil::readFile(expected)) << "files differ";

        cli::Image back;
        FileInfoRecord info{};
        cli::IlbmSource source(streamed);
        ASSERT_TRUE(cli::decodeIlbm(source, 1, false, back, info));
        EXPECT_EQ(clitest::rgbOf(back), clitest::rgbOf(image)) << "pixels lost";
        if (back.kind == cli::Image::Kind::Indexed && image.kind == cli::Image::Kind::Rgb) {
            ASSERT_LE(firstSeen.size(), back.palette.size());
            using Palette = std::vector<std::array<uint8_t, 3>>;
            EXPECT_EQ(Palette(back.palette.begin(), back.palette.begin() + std::ptrdiff_t(firstSeen.size())),
                      firstSeen);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PipelineEncode, ::testing::ValuesIn(kBigEncodes),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- In this process, for the thread checker ----

// Limits the size of files this process may write; the write fails with EFBIG instead of a signal.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

// Rows handed to the writer from this thread while its writer thread expands and writes them: the file
// is the whole-image writer's; a writer given up part way (a failed load) ends cleanly; a failing write on
// the writer thread comes back to this one, on a later row or at the end.
TEST_F(CliTest, ConcurrencyPipelineRowWriter) {
    cli::Image image;
    image.width = 1001;
    image.height = 1700;
    image.kind = cli::Image::Kind::Indexed;
    for (unsigned i = 0; i < 256; ++i)
        image.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    image.pixels.resize(size_t(image.width) * image.height);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = uint8_t(mix(uint32_t(i), 1, 2));
    cli::RowFormat format;
    format.width = image.width;
    format.height = image.height;
    format.kind = image.kind;
    format.palette = image.palette;
    std::string error, expected = path("whole.ppm");
    ASSERT_TRUE(cli::writePpm(expected, image, error)) << error;

    auto writeRows = [&](cli::RowWriter &w, const std::string &file, uint32_t rows) {
        if (!w.begin(file, format, error))
            return false;
        for (uint32_t y = 0; y < rows; ++y)
            if (!w.writeRow(image.pixels.data() + size_t(y) * image.width, error))
                return false;
        return true;
    };
    {
        auto writer = cli::makeRowWriter(cli::FileKind::Ppm);
        ASSERT_TRUE(writeRows(*writer, path("out.ppm"), image.height)) << error;
        ASSERT_TRUE(writer->finish(error)) << error;
        EXPECT_TRUE(testutil::readFile(path("out.ppm")) == testutil::readFile(expected));
    }
    {
        auto writer = cli::makeRowWriter(cli::FileKind::Ppm);
        ASSERT_TRUE(writeRows(*writer, path("part.ppm"), image.height / 2)) << error;
        writer.reset(); // buffers still queued are dropped; the writer thread ends
    }
    {
        FileSizeLimit limit(1500000);
        ASSERT_TRUE(limit.ok());
        auto writer = cli::makeRowWriter(cli::FileKind::Ppm);
        error.clear();
        bool rowsOk = writeRows(*writer, path("full.ppm"), image.height);
        if (rowsOk) {
            EXPECT_FALSE(writer->finish(error));
        }
        EXPECT_EQ(error, "cannot write file: File too large");
    }
}

// A decode to PPM and a save from a PPM in this process, each through its second thread, then the same
// source read again after a rewind part way.
TEST_F(CliTest, ConcurrencyPipelineDecodeAndEncode) {
    std::string input = put("in.iff", bigPicture(999, 1500, 24));
    cli::Image image;
    {
        FileInfoRecord info{};
        cli::IlbmSource source(input);
        ASSERT_TRUE(cli::decodeIlbm(source, 1, false, image, info));
    }
    std::string error, expected = path("whole.ppm"), out = path("out.ppm");
    ASSERT_TRUE(cli::writePpm(expected, image, error)) << error;
    {
        cli::IlbmSource source(input);
        ASSERT_TRUE(cli::decodeIlbmToFile(source, 1, false, out, cli::FileKind::Ppm));
    }
    ASSERT_TRUE(testutil::readFile(out) == testutil::readFile(expected));

    for (int depth : {0, 24}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        cli::EncodePlan plan;
        ASSERT_TRUE(cli::planEncoding(image, depth, plan, error)) << error;
        std::string whole = path("whole.iff"), streamed = path("out.iff");
        ASSERT_EQ(cli::saveIlbm(plan, whole.c_str(), FormatIlbm, 0, nullptr), StatusOk);
        cli::SavePlanner encoding;
        ASSERT_EQ(encoding.plan(out, depth, error), cli::SavePlanner::Plan::Ready) << error;
        ASSERT_EQ(encoding.save(streamed.c_str(), FormatIlbm, 0, nullptr), StatusOk);
        EXPECT_FALSE(encoding.sourceFailed());
        EXPECT_TRUE(testutil::readFile(streamed) == testutil::readFile(whole));
    }

    std::unique_ptr<cli::RowSource> source = cli::openRowSource(out);
    ASSERT_NE(source, nullptr);
    for (uint32_t stop : {37u, image.height}) {
        ASSERT_TRUE(source->rewind(error)) << error;
        std::vector<uint8_t> rows;
        for (uint32_t y = 0; y < stop; ++y) {
            ASSERT_TRUE(source->next(error)) << error;
            rows.insert(rows.end(), source->pixels(), source->pixels() + size_t(image.width) * 3);
        }
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), image.pixels.begin())) << stop << " rows";
    }
    EXPECT_FALSE(source->next(error));
    EXPECT_EQ(error, "truncated PNM data");
}

// A file cut short after it was opened: every row before the cut comes, in order, and the first one it
// cuts fails as a short file; alike when the rows are transformed on two reading threads at once.
TEST_F(CliTest, ConcurrencyPipelineSourceCutShort) {
    const uint32_t w = 1001, h = 900;
    const std::vector<uint8_t> rgb = clitest::noisePixels(w, h, 9);
    const Bytes data = clitest::ppm(w, h, rgb);
    const size_t header = data.size() - rgb.size(), rowBytes = size_t(w) * 3;
    std::string input = put("in.ppm", data);
    std::unique_ptr<cli::RowSource> source = cli::openRowSource(input);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->transformsRows());
    const uint32_t keep = 613;
    std::filesystem::resize_file(input, header + keep * rowBytes + rowBytes / 2);
    // Swaps red and blue, and refuses nothing.
    cli::RowTransform swap{rowBytes,
                           [](void *, const uint8_t *row, uint8_t *out, uint8_t *) {
                               cli::swapRedBlue(row, 1001, out, false);
                               return true;
                           },
                           nullptr, 0, true};
    for (bool transformed : {false, true}) {
        SCOPED_TRACE(transformed ? "transformed" : "as read");
        std::string error;
        ASSERT_TRUE(transformed ? source->rewindTransformed(swap, error) : source->rewind(error)) << error;
        uint32_t y = 0;
        for (; y < h && source->next(error); ++y) {
            std::vector<uint8_t> want(rgb.begin() + std::ptrdiff_t(y * rowBytes),
                                      rgb.begin() + std::ptrdiff_t((y + 1) * rowBytes));
            if (transformed)
                cli::swapRedBlue(std::vector<uint8_t>(want).data(), w, want.data(), false);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), source->pixels())) << "row " << y;
        }
        EXPECT_EQ(y, keep);
        EXPECT_EQ(error, "truncated PNM data");
        EXPECT_FALSE(source->next(error)) << "a failed source goes on failing";
    }
}

// ---- One thread ----

// The tool's command line with ILBM_THREADS=1 in its environment when oneThread is set; traced for the
// threads it starts (into trace) when that is given.
std::string toolLine(const std::vector<std::string> &args, bool oneThread, const std::string &trace = {}) {
    std::string line = oneThread ? "ILBM_THREADS=1 " : "";
    // A leak check cannot run under ptrace.
    if (!trace.empty())
        line += "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
                "trace=clone,clone3 -o " +
                clitest::shellQuote(trace) + " ";
    line += clitest::shellQuote(ILBM_TOOL);
    for (const std::string &a : args)
        line.append(1, ' ').append(clitest::shellQuote(a));
    return line;
}

// Threads a traced run started: the clone calls it made.
size_t threadsStarted(const std::string &trace) {
    size_t n = 0;
    for (const std::string &line : clitest::lines(testutil::readFile(trace)))
        n += line.find("clone") != std::string::npos;
    return n;
}

// ILBM_THREADS=1 runs the sink's writers, the read-ahead's readers and the batch's workers on the calling
// thread, and the bytes are those of the threaded run: decodes large enough for the writers to start,
// encodes large enough for the read-ahead and its packers, and a batch of both on several workers.
TEST_F(CliTest, OneThreadGivesTheSameBytes) {
    struct Case {
        std::string input, ext;
    };
    std::vector<Case> cases;
    for (const BigDecode &c : kBigDecodes)
        if (std::string(c.name) == "p24_w999" || std::string(c.name) == "p1_w4001_big" ||
            std::string(c.name) == "p8_w1201")
            for (const char *ext : {"png", "ppm", "pam"})
                cases.push_back(
                    {put(std::string(c.name) + ".iff", bigPicture(c.width, c.height, c.planes)), ext});
    ASSERT_EQ(cases.size(), 9u);
    cases.push_back({put("crowded.ppm", clitest::ppm(1031, 1100, crowdedPixels(1031, 1100, 256, 1))), "iff"});
    cases.push_back({put("noise.ppm", clitest::ppm(333, 3300, clitest::noisePixels(333, 3300, 4))), "iff"});
    cases.push_back({put("grey.pgm", pgmOf(1999, 1700, 60, 5)), "iff"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.input + " to " + c.ext);
        std::string threaded = path("threaded." + c.ext), single = path("single." + c.ext);
        clitest::Run r = clitest::runShell(toolLine({"convert", c.input, threaded}, false));
        ASSERT_EQ(r.code, 0) << r.err;
        r = clitest::runShell(toolLine({"convert", c.input, single}, true));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(testutil::readFile(single) == testutil::readFile(threaded)) << "differs";
    }

    // A batch on four workers and on one thread, into folders of their own.
    for (const char *to : {"png", "iff"}) {
        SCOPED_TRACE(std::string("--to ") + to);
        std::vector<std::string> inputs;
        for (const Case &c : cases)
            if ((c.ext == "iff") == (std::string(to) == "iff") && c.ext != "ppm" && c.ext != "pam")
                inputs.push_back(c.input);
        ASSERT_EQ(inputs.size(), 3u);
        std::string many = path(std::string("many-") + to), one = path(std::string("one-") + to);
        std::vector<std::string> args = {"convert", "--to", to, "-j", "4", "-o", many};
        args.insert(args.end(), inputs.begin(), inputs.end());
        clitest::Run r = clitest::runShell(toolLine(args, false));
        ASSERT_EQ(r.code, 0) << r.err;
        args[6] = one;
        r = clitest::runShell(toolLine(args, true));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "ilbm: 3 converted, 0 failed\n");
        const std::set<std::string> names = clitest::folderEntries(many);
        EXPECT_EQ(names.size(), inputs.size());
        EXPECT_EQ(clitest::folderEntries(one), names);
        for (const std::string &name : names)
            EXPECT_TRUE(testutil::readFile(one + "/" + name) == testutil::readFile(many + "/" + name))
                << name << " differs";
    }

    // Where the threads can be counted, the threaded runs start some and ILBM_THREADS=1 none.
    if (clitest::runShell("strace -f -qq -e trace=clone,clone3 -o /dev/null true").code != 0)
        GTEST_SKIP() << "strace cannot trace here; the bytes were compared";
    const std::string trace = path("trace");
    const std::vector<std::vector<std::string>> runs = {
        {"convert", cases[0].input, path("t.png")},
        {"convert", cases[9].input, path("t.iff")},
        {"convert", "--to", "ppm", "-j", "4", "-o", path("t"), cases[0].input, cases[3].input},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args.back());
        for (bool oneThread : {false, true}) {
            clitest::Run r = clitest::runShell(toolLine(args, oneThread, trace));
            ASSERT_EQ(r.code, 0) << r.err;
            if (oneThread)
                EXPECT_EQ(threadsStarted(trace), 0u) << testutil::readFile(trace);
            else
                EXPECT_GT(threadsStarted(trace), 0u);
        }
    }
}

} // namespace
