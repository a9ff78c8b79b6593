// SPDX-License-Identifier: MIT
// Cross-check of written pictures against netpbm's ilbmtoppm (every pixel must decode to its colour, with no
// warning) and ffprobe (square pixels).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"
#include "write_fixture.h"

namespace {

using ilbm::Status;
using testutil::Bytes;
using writetest::Buffer;

// Writes pictures through the handler and lets two outside programs judge them. For each case
// writeCase() produces a closed file at path_ and hands back the random rows and palette it used.
// One test has ilbmtoppm convert the file and rebuilds each expected colour from those rows and
// that palette; the other asks ffprobe for the pixel shape. A test is skipped when its program is
// not installed.
struct PeerCase {
    const char *name;
    int32_t format, bits, width, height;
};
void PrintTo(const PeerCase &c, std::ostream *os) {
    *os << c.name;
}

const PeerCase peerCases[] = {
    {"Compressed1", FormatIlbm, 1, 33, 5},  {"Raw1", FormatIlbmRaw, 1, 17, 3},
    {"Compressed3", FormatIlbm, 3, 100, 4}, {"Raw4", FormatIlbmRaw, 4, 320, 6},
    {"Compressed5", FormatIlbm, 5, 7, 9},   {"Compressed8", FormatIlbm, 8, 641, 3},
    {"Raw8", FormatIlbmRaw, 8, 16, 2},      {"Compressed24", FormatIlbm, 24, 65, 4},
    {"Raw24", FormatIlbmRaw, 24, 1, 3},     {"Compressed6Narrow", FormatIlbm, 6, 2, 2},
};

// P6 header fields; false when the text is not a binary PPM of maxval 255.
bool parsePpm(const Bytes &ppm, int *width, int *height, size_t *pixels) {
    // Formatted reads skip the white space between header fields. If one is missing or not a
    // number the stream fails, which the check below catches along with a wrong magic or maxval.
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    if (!in || magic != "P6" || maxval != 255)
        return false;
    *pixels = size_t(in.tellg()) + 1;
    // The pixels begin one white-space byte after maxval. For "P6", "33 5" and "255" on three
    // lines, the digits end at 11 and the pixels start at 12, so at least 12 + 33 * 5 * 3 = 507
    // bytes are needed.
    return ppm.size() >= *pixels + size_t(*width) * size_t(*height) * 3;
}

class WritePeer : public writetest::WriterTest, public ::testing::WithParamInterface<PeerCase> {
  protected:
    // Writes the case's picture of random rows and palette to path_.
    void writeCase(std::vector<Buffer> &rows, HostPalette &pal) {
        // The ASSERT macros return from this function only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        const PeerCase &c = GetParam();
        ASSERT_EQ(describe(c.width, c.height, c.bits, c.format), StatusOk);
        std::mt19937 rng(uint32_t(c.bits * 1000 + c.width));
        rows = randomRows(rng, image_.height);
        pal = randomPalette(rng);
        ASSERT_NO_FATAL_FAILURE(openFile());
        ASSERT_EQ(writePicture(rows, &pal), StatusOk);
        // Closed before the outside program opens the same path.
        closeFile();
    }
};

TEST_P(WritePeer, IlbmtoppmDecodesEveryPixel) {
    if (!testutil::haveCommand("ilbmtoppm"))
        GTEST_SKIP() << "ilbmtoppm is not installed";
    const PeerCase &c = GetParam();
    std::vector<Buffer> rows;
    HostPalette pal;
    ASSERT_NO_FATAL_FAILURE(writeCase(rows, pal));

    const std::string ppmPath = dir_.file("picture.ppm");
    const std::string errPath = dir_.file("ilbmtoppm.err");
    // Messages go to their own file, which keeps them out of the binary PPM and lets them be
    // searched afterwards.
    const std::string command = "ilbmtoppm '" + path_ + "' > '" + ppmPath + "' 2>'" + errPath + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // ilbmtoppm names the picture's kind and nothing more: no word on pixel shape or chunk sizes.
    const Bytes said = testutil::readFile(errPath);
    for (const char *word : {"non-square", "extraneous", "warning", "short", "error"})
        EXPECT_EQ(said.find(word), Bytes::npos) << said;
    const Bytes ppm = testutil::readFile(ppmPath);
    int width = 0, height = 0;
    size_t at = 0;
    ASSERT_TRUE(parsePpm(ppm, &width, &height, &at));
    // Fatal on a mismatch, because the loop below computes its PPM offsets from the case's width
    // and height.
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);

    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            // The pixel's bits, first bit most significant.
            uint32_t v = 0;
            for (int t = 0; t < c.bits; ++t) {
                // Pixels are packed without gaps and may cross bytes. With 3 bits, pixel 2 takes
                // bits 6, 7 and 8, so two from byte 0 and the top one of byte 1.
                const uint64_t bit = uint64_t(x) * uint64_t(c.bits) + uint64_t(t);
                v = (v << 1) | ((rows[size_t(y)].data()[bit >> 3] >> (7 - (bit & 7))) & 1);
            }
            // Host colours: deep pixels blue, green, red; palette entries blue, green, red, unused.
            uint8_t rgb[3];
            // The first byte of a deep pixel ends up highest in v: bytes 0x10, 0x20, 0x30 give
            // 0x102030, so red is the low byte 0x30 and blue the high byte 0x10.
            if (c.bits == 24) {
                rgb[0] = uint8_t(v), rgb[1] = uint8_t(v >> 8), rgb[2] = uint8_t(v >> 16);
            } else {
                rgb[0] = pal.entries[v][2], rgb[1] = pal.entries[v][1], rgb[2] = pal.entries[v][0];
            }
            const size_t p = at + 3 * (size_t(y) * size_t(c.width) + size_t(x));
            ASSERT_EQ(ppm.substr(p, 3), (Bytes{char(rgb[0]), char(rgb[1]), char(rgb[2])}))
                << "pixel " << x << ", " << y;
        }
    }
}

TEST_P(WritePeer, FfprobeSeesSquarePixels) {
    if (!testutil::haveCommand("ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    std::vector<Buffer> rows;
    HostPalette pal;
    ASSERT_NO_FATAL_FAILURE(writeCase(rows, pal));
    const std::string outPath = dir_.file("probe.txt");
    // Errors are sent to the same file as the answer, so the exact comparison below fails if
    // ffprobe reports one.
    const std::string command = "ffprobe -v error -show_entries stream=sample_aspect_ratio -of csv=p=0 '" +
                                path_ + "' > '" + outPath + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(testutil::readFile(outPath), "1:1\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePeer, ::testing::ValuesIn(peerCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
