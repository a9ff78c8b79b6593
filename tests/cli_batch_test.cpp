// SPDX-License-Identifier: MIT
// Batch conversion (`convert --to`): many files on worker threads, each to the same base name, failures
// reported one by one, and clashing outputs refused before any work.
#include <unistd.h>

#include "cli_helpers.h"

namespace {

using clitest::CliTest;
using clitest::runTool;
using testutil::Bytes;

// Runs the tool's batch conversion on small generated pictures and checks the exit code, the
// messages and the files on disk. makePictures supplies inputs: it writes PPM sources, has the
// tool turn them into ILBM files and returns the ILBM paths, while the PPMs stay beside them. The
// tests expect exit code 0 for full success, 1 when a file of the batch failed and 2 for refused
// arguments.
class CliBatch : public CliTest {
  protected:
    // n ILBM pictures of different sizes and depths, made by the tool itself from PPM sources.
    std::vector<std::string> makePictures(const std::string &folder, size_t n) {
        std::filesystem::create_directories(path(folder));
        std::vector<std::string> files;
        for (size_t i = 0; i < n; ++i) {
            // Number 0 is 3x2 and number 11 is 58x5. Widths such as 3, 13 and 58 are no multiple
            // of 16, so their ILBM rows need padding.
            uint32_t w = uint32_t(3 + 5 * i), h = uint32_t(2 + i % 4);
            std::string base = folder + "/pic" + std::to_string(i);
            put(base + ".ppm",
                clitest::ppm(w, h, clitest::randomPixels(w, h, unsigned(2 + 37 * i), uint32_t(i))));
            EXPECT_EQ(runTool({"convert", path(base + ".ppm"), path(base + ".iff")}).code, 0);
            files.push_back(path(base + ".iff"));
        }
        return files;
    }
};

TEST_F(CliBatch, ConvertsEveryFileBesideItsInput) {
    std::vector<std::string> files = makePictures("in", 12);
    // One worker, fewer workers than the 12 files and more workers than files must all give the
    // same result.
    for (const char *jobs : {"1", "4", "32"}) {
        for (const char *to : {"png", "ppm", "pam"}) {
            std::vector<std::string> args = {"convert", "--to", to, "-j", jobs};
            args.insert(args.end(), files.begin(), files.end());
            clitest::Run r = runTool(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // No progress bar when standard error is not a terminal; the closing line alone.
            EXPECT_EQ(r.err, "ilbm: 12 converted, 0 failed\n");
            for (const std::string &f : files) {
                std::string out = f.substr(0, f.size() - 3) + to;
                // Converting the same input alone gives the reference bytes.
                ASSERT_EQ(runTool({"convert", f, path(std::string("single.") + to)}).code, 0);
                EXPECT_EQ(testutil::readFile(out), testutil::readFile(path(std::string("single.") + to)))
                    << out;
                // Without this, a later round could pass on a file left by an earlier one. For ppm
                // it also deletes the source PPM, which the batch has overwritten and no later
                // round reads.
                std::remove(out.c_str());
            }
        }
    }
}

TEST_F(CliBatch, EncodesIntoAnOutputFolderAndAppliesTheOptions) {
    std::vector<std::string> sources;
    for (size_t i = 0; i < 5; ++i)
        sources.push_back(put("src" + std::to_string(i) + ".ppm",
                              clitest::ppm(9, 4, clitest::randomPixels(9, 4, 3, uint32_t(i)))));
    // The test does not create out/deeper, so the tool has to make the missing folders.
    std::vector<std::string> args = {"convert", "--to", "iff", "--raw",
                                     "--depth", "6",    "-o",  path("out/deeper")};
    args.insert(args.end(), sources.begin(), sources.end());
    clitest::Run r = runTool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (size_t i = 0; i < sources.size(); ++i) {
        std::string iff = path("out/deeper/src" + std::to_string(i) + ".iff");
        clitest::Run info = runTool({"info", "--json", iff});
        EXPECT_EQ(clitest::jsonInt(info.out, "bits_per_pixel"), 6);
        EXPECT_EQ(clitest::jsonText(info.out, "compression"), "No Compression");
        // The way back must give the source byte for byte, so the forced depth of 6 may not change
        // a colour.
        ASSERT_EQ(runTool({"convert", iff, path("back.ppm")}).code, 0);
        EXPECT_EQ(testutil::readFile(path("back.ppm")), testutil::readFile(sources[i]));
    }
}

TEST_F(CliBatch, OneFailureIsReportedAndTheRestGoOn) {
    std::vector<std::string> files = makePictures("in", 6);
    std::string broken = put("in/broken.iff", "FORM\0\0\0\4ILBM");
    // Fourth of seven, so good files stand on both sides of the failing one.
    files.insert(files.begin() + 3, broken);
    std::vector<std::string> args = {"convert", "--to", "png", "-j", "3"};
    args.insert(args.end(), files.begin(), files.end());
    clitest::Run r = runTool(args);
    EXPECT_EQ(r.code, 1);
    auto err = clitest::lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("ilbm: " + broken + ": ", 0), 0u) << err[0];
    EXPECT_EQ(err[1], "ilbm: 6 converted, 1 failed");
    for (const std::string &f : files)
        EXPECT_EQ(testutil::fileExists(f.substr(0, f.size() - 3) + "png"), f != broken) << f;
}

// Two inputs may not share an output and no output may replace an input, even under another
// spelling: a/../a/pic0.iff and a/pic0.iff both lead to a/pic0.png.
TEST_F(CliBatch, ClashingOutputsAreUsageErrorsBeforeAnyWork) {
    std::vector<std::string> a = makePictures("a", 2), b = makePictures("b", 1);
    std::string ppm = path("a/pic0.ppm"); // beside a/pic0.iff, made by makePictures
    // Another name of a/pic0.iff: writing a/pic0.iff from the PPM would replace this input too.
    std::string alias = path("a/alias.iff");
    // The link target is relative, so it is resolved from folder a, where the link lies.
    ASSERT_EQ(symlink("pic0.iff", alias.c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"convert", "--to", "png", "-o", path("out"), a[0], b[0]}, "would both be written to"},
        {{"convert", "--to", "iff", a[1]}, "would be written over input"},
        {{"convert", "--to", "iff", a[0], ppm}, "would be written over input"},
        {{"convert", "--to", "png", a[0], a[0]}, "would both be written"},
        {{"convert", "--to", "iff", ppm, alias}, "would be written over input '" + alias},
        {{"convert", "--to", "png", path("a/../a/pic0.iff"), a[0]}, "would both be written"},
    };
    for (const auto &c : cases) {
        // The unchanged listing and the absent out folder show that the refusal came before
        // anything was written.
        auto before = clitest::folderEntries(path("a"));
        clitest::Run r = runTool(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(clitest::folderEntries(path("a")), before);
        EXPECT_FALSE(testutil::fileExists(path("out")));
    }
}

} // namespace
