// SPDX-License-Identifier: MIT
// The tool on every hostile fixture: a clean exit, one error line naming the file, no output left behind.
#include <algorithm>
#include <filesystem>

#include "cli_helpers.h"

namespace {

using namespace clitest;

// Runs the tool's info and convert commands on every .iff file in the invalid fixture folder and
// checks how each run ends. The sorted list of paths feeds one test, which hands each run to a
// shared check of exit status and error lines, then looks at what the conversion left in its
// output folder.
std::vector<std::string> hostileFiles() {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(ILBM_TEST_DATA) + "/invalid"))
        if (entry.path().extension() == ".iff")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Error lines name the file; warnings may come before them.
void expectOneErrorLine(const Run &r, const std::string &file, const std::string &what,
                        const std::string &output = "") {
    std::vector<std::string> errors;
    for (const std::string &line : lines(r.err))
        if (line.find(": warning: ") == std::string::npos)
            errors.push_back(line);
    // Success is accepted too, for a fixture the tool can still read, but then nothing except
    // warnings may have been printed.
    if (r.code == 0) {
        EXPECT_TRUE(errors.empty()) << what << ": " << r.err;
        return;
    }
    EXPECT_EQ(r.code, 1) << what << ": " << r.err;
    // errors[0] below needs this entry. A failed ASSERT leaves only this function, so the test
    // goes on with its next check.
    ASSERT_EQ(errors.size(), 1u) << what << ": " << r.err;
    bool namesInput = errors[0].rfind("ilbm: " + file + ": ", 0) == 0;
    bool namesOutput = !output.empty() && errors[0].rfind("ilbm: " + output + ": ", 0) == 0;
    EXPECT_TRUE(namesInput || namesOutput) << what << ": " << errors[0];
}

TEST(CliHostile, EveryFixtureGivesOneClearLine) {
    std::vector<std::string> files = hostileFiles();
    ASSERT_GT(files.size(), 10u);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        expectOneErrorLine(runTool({"info", file}), file, "info");
        for (const char *ext : {".ppm", ".png"}) {
            testutil::TempDir dir;
            std::string out = dir.file(std::string("out") + ext);
            clitest::Run r = runTool({"convert", file, out});
            expectOneErrorLine(r, file, std::string("convert to ") + ext, out);
            if (r.code != 0) {
                EXPECT_FALSE(testutil::fileExists(out)) << "a failed convert left its output";
            }
            // The folder is fresh for each conversion, so the count is exact: the output alone
            // after success, nothing after failure.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), r.code == 0 ? 1 : 0)
                << "no temporary file is left";
        }
    }
}

} // namespace
