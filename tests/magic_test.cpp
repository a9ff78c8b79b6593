// SPDX-License-Identifier: MIT
// The magic file for file(1): every IFF picture kind named, with its size and planes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::be16;
using testutil::be32;
using testutil::bmhd;
using testutil::Bytes;
using testutil::cat;
using testutil::chunk;
using testutil::form;
using testutil::TempDir;

const std::string kMagic = ILBM_TEST_DATA "/../../data/ilbm.magic";

// What `file -b -m MAGIC path` prints, without the line end; empty when file(1) cannot be run.
std::string describe(const std::string &path) {
    // The single quotes keep a path with spaces in one piece, so neither path may itself hold a
    // single quote. Standard error joins the output, so a complaint about the magic file ends up
    // in the result and fails the comparison.
    const std::string command = "file -b -m '" + kMagic + "' '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[256];
    // The buffer gets no terminating null, so the count goes along with it; a count of 0 ends the
    // loop.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct MagicCase {
    const char *name;
    Bytes data;
    const char *expected;
};

TEST(Magic, NamesEveryPictureKindWithItsSizeAndPlanes) {
    // The shell gives a nonzero status when it cannot find the command, so the test is skipped
    // there instead of failing.
    if (std::system("file --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "file(1) is not installed";
    const Bytes body = chunk("BODY", Bytes(8, '\0'));
    // DGBL: width, height, compression, aspect.
    const Bytes dgbl = chunk("DGBL", be16(800) + be16(600) + be16(0) + Bytes(2, '\1'));
    // The ANNO chunk takes 20 bytes, so that BMHD starts at 32 instead of 12 and has to be
    // searched for. The first CAT holds pages of 131 x 131 and 9 x 9 and expects the size of the
    // first. The RGB8, RGBN and DEEP texts carry no plane count.
    const std::vector<MagicCase> cases = {
        {"ILBM", form(bmhd(320, 200, 5) + body), "IFF ILBM picture, 320 x 200, 5 planes"},
        {"ILBM with a chunk before its header", form(chunk("ANNO", "made by hand") + bmhd(7, 3, 1) + body),
         "IFF ILBM picture, 7 x 3, 1 plane"},
        {"PBM", form(bmhd(640, 480, 8) + body, "PBM "), "IFF PBM picture (chunky), 640 x 480, 8 planes"},
        {"ACBM", form(bmhd(112, 112, 4) + chunk("ABIT", Bytes(8, '\0')), "ACBM"),
         "IFF ACBM picture (contiguous planes), 112 x 112, 4 planes"},
        {"RGB8", form(bmhd(640, 480, 25) + body, "RGB8"), "IFF RGB8 picture (24-bit), 640 x 480"},
        {"RGBN", form(bmhd(64, 32, 13) + body, "RGBN"), "IFF RGBN picture (12-bit), 64 x 32"},
        {"DEEP", form(dgbl + chunk("DBOD", Bytes(8, '\0')), "DEEP"), "IFF DEEP picture, 800 x 600"},
        {"ANIM", form(form(bmhd(320, 256, 6) + body) + form(chunk("ANHD", Bytes(40, '\0'))), "ANIM"),
         "IFF ANIM animation of ILBM frames, 320 x 256, 6 planes"},
        {"CAT of ILBM", cat(form(bmhd(131, 131, 24) + body) + form(bmhd(9, 9, 1) + body)),
         "IFF CAT multi-page ILBM file, 131 x 131, 24 planes"},
        {"CAT of PBM", cat(form(bmhd(16, 16, 8) + body, "PBM "), "PBM "),
         "IFF CAT multi-page PBM file, 16 x 16, 8 planes"},
    };
    TempDir dir;
    for (const MagicCase &c : cases) {
        // One name without an extension serves every row, so nothing in it hints at the kind.
        const std::string path = dir.file("picture");
        testutil::writeFile(path, c.data);
        EXPECT_EQ(describe(path), c.expected) << c.name;
    }
    // A FORM of another type keeps file's own answer rather than a picture's.
    const std::string text = dir.file("text");
    testutil::writeFile(text, form(chunk("CHRS", "hello"), "FTXT"));
    // Only the absence of the word is checked, which leaves the exact wording open.
    EXPECT_EQ(describe(text).find("picture"), std::string::npos);
}

} // namespace
