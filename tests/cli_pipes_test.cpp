// SPDX-License-Identifier: MIT
// The tool in pipes: - as standard input and output, each pipeline giving the bytes of its file-to-file
// form; the invocations refused (exact message and status, every file left as it was); outputs replaced
// through links and read-only outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cli_helpers.h"

namespace {

using clitest::runShell;
using clitest::shellQuote;
using testutil::Bytes;

namespace fs = std::filesystem;

// A folder holding a colour picture as PPM and ILBM (both written by the tool from files), a PNG of it,
// a two-page CAT, and the tool's path, for shell lines run inside the folder.
class PipesTest : public clitest::CliTest {
  protected:
    void SetUp() override {
        put("x.ppm", clitest::ppm(13, 7, clitest::randomPixels(13, 7, 11, 5)));
        put("y.ppm", clitest::ppm(6, 9, clitest::randomPixels(6, 9, 200, 6)));
        ASSERT_EQ(shell("$ILBM convert x.ppm x.iff && $ILBM convert x.iff x.png && "
                        "$ILBM join cat.iff x.ppm y.ppm")
                      .code,
                  0);
    }
    // Runs line in the folder, $ILBM naming the tool; standard input is /dev/null unless line says.
    clitest::Run shell(const std::string &line) {
        return runShell("cd " + shellQuote(dir.path()) + " && { ILBM=" + shellQuote(ILBM_TOOL) + "; " + line +
                        "; }");
    }
    std::map<std::string, Bytes> snapshot() const {
        std::map<std::string, Bytes> files;
        for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
            if (fs::is_regular_file(entry.symlink_status()))
                files[fs::relative(entry.path(), dir.path()).string()] =
                    testutil::readFile(entry.path().string());
        return files;
    }
};

struct Pipeline {
    const char *name;
    const char *pipe;  // writes the result to standard output
    const char *files; // the same from files, leaving the result in out.bin
    const char *peer;  // a program the line needs, or null
};

const Pipeline kPipelines[] = {
    {"ToPpmIntoPnmtopng", "$ILBM convert --to ppm x.iff - | pnmtopng",
     "$ILBM convert x.iff f.ppm && pnmtopng f.ppm > out.bin", "pnmtopng"},
    {"PpmFromRedirectedFile", "$ILBM convert --to ppm - - < x.iff",
     "$ILBM convert x.iff out.ppm && mv out.ppm out.bin", nullptr},
    {"PpmFromPipe", "cat x.iff | $ILBM convert --to ppm - -",
     "$ILBM convert x.iff out.ppm && mv out.ppm out.bin", nullptr},
    {"PpmAsIlbmtoppm", "cat x.iff | $ILBM convert --to ppm - - | pnmtopng",
     "ilbmtoppm x.iff 2>/dev/null | pnmtopng > out.bin", "ilbmtoppm"},
    {"IffFromRedirectedPpm", "$ILBM convert --to iff - - < x.ppm",
     "$ILBM convert x.ppm out.iff && mv out.iff out.bin", nullptr},
    {"IffFromPipedPpm", "cat x.ppm | $ILBM convert --to iff - -",
     "$ILBM convert x.ppm out.iff && mv out.iff out.bin", nullptr},
    {"IffFromPipedPng", "cat x.png | $ILBM convert --to iff /dev/stdin /dev/stdout",
     "$ILBM convert x.png out.iff && mv out.iff out.bin", nullptr},
    {"IffReadByIlbmtoppm", "cat x.ppm | $ILBM convert --to iff - - | ilbmtoppm 2>/dev/null",
     "$ILBM convert x.ppm f.iff && ilbmtoppm f.iff > out.bin 2>/dev/null", "ilbmtoppm"},
    {"PpmtoilbmIntoTool", "ppmtoilbm x.ppm 2>/dev/null | $ILBM convert --to ppm - -",
     "ppmtoilbm x.ppm > p.iff 2>/dev/null && $ILBM convert p.iff out.ppm && mv out.ppm out.bin", "ppmtoilbm"},
    {"PngToStandardOutput", "$ILBM convert --to png x.iff /dev/stdout",
     "$ILBM convert x.iff out.png && mv out.png out.bin", nullptr},
    {"PageOfPipedCat", "cat cat.iff | $ILBM convert --page 2 --to pam - -",
     "$ILBM convert --page 2 cat.iff out.pam && mv out.pam out.bin", nullptr},
    {"SheetFromPipe", "cat cat.iff | $ILBM extract --sheet - -",
     "$ILBM extract --sheet out.png cat.iff && mv out.png out.bin", nullptr},
    {"ExtractFromPipe", "cat cat.iff | $ILBM extract --format ppm - o && cat o/page-001.ppm o/page-002.ppm",
     "$ILBM extract --format ppm cat.iff f && cat f/page-001.ppm f/page-002.ppm > out.bin", nullptr},
    {"InfoOfPipe", "cat cat.iff | $ILBM info --all-pages - | sed 's/^-:/cat.iff:/'",
     "$ILBM info --all-pages cat.iff > out.bin", nullptr},
    {"InfoJsonOfPipe", "cat x.iff | $ILBM info --json /dev/stdin | sed 's|\"/dev/stdin\"|\"x.iff\"|'",
     "$ILBM info --json x.iff > out.bin", nullptr},
    {"PagesOfPipe", "cat cat.iff | $ILBM pages - | sed 's/^-:/cat.iff:/'", "$ILBM pages cat.iff > out.bin",
     nullptr},
};

class PipelineTest : public PipesTest, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(PipelineTest, GivesTheBytesOfTheFileForm) {
    const Pipeline &p = GetParam();
    if (p.peer && !testutil::haveCommand(p.peer))
        GTEST_SKIP() << p.peer << " is not installed";
    const clitest::Run piped = shell(p.pipe);
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    const clitest::Run files = shell(p.files);
    ASSERT_EQ(files.code, 0) << files.err;
    const Bytes expected = testutil::readFile(path("out.bin"));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(piped.out == expected)
        << "piped " << piped.out.size() << " bytes, from files " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipelineTest, ::testing::ValuesIn(kPipelines),
                         [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
    const char *name;
    const char *setup; // run before the files are taken stock of, or null
    const char *line;
    int code;
    const char *err; // standard error, exactly (null: any error line)
};

const char kFull[] = "ilbm: standard output: cannot write: No space left on device\n";

const Refusal kRefusals[] = {
    {"InputAsOutput", nullptr, "$ILBM convert x.iff x.iff", 2,
     "ilbm: 'x.iff' would be written over input 'x.iff' (see 'ilbm convert --help')\n"},
    {"InputByAnotherPath", nullptr, "$ILBM convert x.ppm ../$(basename $PWD)/x.ppm", 2, nullptr},
    {"InputThroughSymlink", "ln -s x.iff link.iff", "$ILBM convert x.iff link.iff", 2,
     "ilbm: 'link.iff' would be written over input 'x.iff' (see 'ilbm convert --help')\n"},
    {"InputThroughHardLink", "ln x.iff hard.iff", "$ILBM convert hard.iff x.iff", 2,
     "ilbm: 'x.iff' would be written over input 'hard.iff' (see 'ilbm convert --help')\n"},
    {"RedirectedOverInput", nullptr, "$ILBM convert --to iff - - < x.ppm >> x.ppm", 2,
     "ilbm: '-' would be written over input '-' (see 'ilbm convert --help')\n"},
    {"SheetOverInput", "cp x.iff s.png", "$ILBM extract --sheet s.png s.png", 2,
     "ilbm: 's.png' would be written over input 's.png' (see 'ilbm extract --help')\n"},
    {"OutputNeedsTo", nullptr, "$ILBM convert x.iff -", 2,
     "ilbm: an OUTPUT of - (standard output) needs --to png, ppm, pam or iff to say what to write (see 'ilbm "
     "convert --help')\n"},
    {"StandardInputAmongMany", nullptr, "$ILBM convert --to ppm x.iff cat.iff - < x.iff", 2,
     "ilbm: standard input has no name to write beside; with one input, give OUTPUT - to write to standard "
     "output (ilbm convert --to ppm - -) (see 'ilbm convert --help')\n"},
    {"ToUnknownFormat", nullptr, "$ILBM convert --to gif x.iff -", 2,
     "ilbm: --to takes png, ppm, pam or iff, not 'gif' (see 'ilbm convert --help')\n"},
    {"FromUnknownFormat", nullptr, "$ILBM convert --from gif --to iff - - < x.ppm", 2,
     "ilbm: --from takes iff, png, ppm, pgm, pbm, pnm or pam, not 'gif' (see 'ilbm convert --help')\n"},
    {"FromWithAFile", nullptr, "$ILBM convert --from ppm x.ppm new.iff", 2,
     "ilbm: --from names the format of an INPUT of - (standard input) (see 'ilbm convert --help')\n"},
    {"FromNotMatched", nullptr, "echo hello | $ILBM convert --from ppm --to iff - -", 1,
     "ilbm: -: not a PNM image (--from ppm): its first bytes are not those of one\n"},
    {"FromOverruledByContent", nullptr, "cat x.png | $ILBM convert --from ppm --to iff - - > /dev/null", 0,
     "ilbm: -: warning: given as --from ppm, but the content is a PNG image; read as that\n"},
    {"JobsWithStandardOutput", nullptr, "$ILBM convert --to ppm -j 2 x.iff -", 2,
     "ilbm: -j and -o do not go with an OUTPUT of - (see 'ilbm convert --help')\n"},
    {"PipeLargerThanLimit", nullptr, "cat x.ppm | $ILBM convert --max-input-size 100 --to iff - -", 1,
     "ilbm: -: the input holds more than 100 bytes, the most read from a pipe; give a larger "
     "--max-input-size\n"},
    {"PipeLargerThanLimitInfo", nullptr, "cat cat.iff | $ILBM info --max-input-size 1 /dev/stdin", 1,
     "ilbm: /dev/stdin: the input holds more than 1 byte, the most read from a pipe; give a larger "
     "--max-input-size\n"},
    {"LimitNotASize", nullptr, "$ILBM info --max-input-size lots -", 2,
     "ilbm: --max-input-size takes a size of 1 byte or more, in bytes or with K, M or G (powers of 1024), "
     "not "
     "'lots' (see 'ilbm info --help')\n"},
    {"InfoToFullDisk", nullptr, "$ILBM info x.iff > /dev/full", 1, kFull},
    {"JsonToFullDisk", nullptr, "$ILBM info --json x.iff cat.iff > /dev/full", 1, kFull},
    {"HelpToFullDisk", nullptr, "$ILBM --help > /dev/full", 1, kFull},
    {"CommandHelpToFullDisk", nullptr, "$ILBM convert --help > /dev/full", 1, kFull},
    {"ConvertedToFullDisk", nullptr, "$ILBM convert --to ppm x.iff - > /dev/full", 1,
     "ilbm: -: cannot write to standard output: No space left on device\n"},
    {"NothingOnStandardOutputOnFailure", nullptr,
     "printf 'FORM\\0\\0\\0\\4ILBM' | $ILBM convert --to ppm - -", 1, nullptr},
    {"ReadOnlyOutput", "cp x.iff ro.iff && chmod 444 ro.iff", "$ILBM convert x.ppm ro.iff", 1,
     "ilbm: ro.iff: the file is read-only (mode 0444); give --force to replace it\n"},
    {"ReadOnlyThroughLink", "cp x.iff ro.iff && chmod 400 ro.iff && ln -s ro.iff l.iff",
     "$ILBM convert y.ppm l.iff", 1,
     "ilbm: l.iff: the file is read-only (mode 0400); give --force to replace it\n"},
    {"ReadOnlyToStandardInputName", "cp x.iff ro.iff && chmod 444 ro.iff",
     "cat y.ppm | $ILBM convert --to iff - ro.iff", 2, nullptr}, // a batch: - has no name
    {"ReadOnlyBatchOutput", "mkdir o && cp x.png o/x.png && chmod 444 o/x.png",
     "$ILBM convert --to png -o o x.iff", 1, nullptr},
    {"ReadOnlySheet", "cp x.png ro.png && chmod 444 ro.png", "$ILBM extract --sheet ro.png cat.iff", 1,
     "ilbm: ro.png: the file is read-only (mode 0444); give --force to replace it\n"},
    {"ReadOnlyPage", "mkdir o && cp x.png o/page-002.png && chmod 444 o/page-002.png",
     "$ILBM extract cat.iff o", 1,
     "ilbm: o/page-002.png: the file is read-only (mode 0444); give --force to replace it\n"},
    {"ReadOnlyAdd", "cp cat.iff ro.iff && chmod 444 ro.iff", "$ILBM add ro.iff x.ppm", 1, nullptr},
    {"ReadOnlyDelete", "cp cat.iff ro.iff && chmod 555 ro.iff", "$ILBM delete ro.iff 1", 1, nullptr},
    {"ReadOnlyJoin", "cp cat.iff ro.iff && chmod 444 ro.iff", "$ILBM join ro.iff x.ppm", 1, nullptr},
};

class RefusalTest : public PipesTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, SaysWhyAndLeavesEveryFile) {
    const Refusal &r = GetParam();
    if (r.setup) {
        ASSERT_EQ(shell(r.setup).code, 0);
    }
    const std::map<std::string, Bytes> before = snapshot();
    const clitest::Run run = shell(r.line);
    EXPECT_EQ(run.code, r.code) << run.err;
    if (r.err)
        EXPECT_EQ(run.err, r.err);
    else
        EXPECT_EQ(run.err.rfind("ilbm: ", 0), 0u) << run.err;
    if (r.code != 0) {
        EXPECT_EQ(run.out, "");
    }
    // Every file there before is there unchanged (a page the line did write may be new).
    const std::map<std::string, Bytes> after = snapshot();
    for (const auto &[name, bytes] : before) {
        auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Pipes, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A link is written through: its target gets the new bytes and keeps its mode, and the link stays.
TEST_F(PipesTest, OutputThroughSymlinkWritesItsTarget) {
    ASSERT_EQ(shell("mkdir sub && cp x.iff sub/t.iff && chmod 640 sub/t.iff && ln -s sub/t.iff l.iff && "
                    "$ILBM convert y.ppm l.iff && $ILBM convert y.ppm direct.iff && "
                    "$ILBM convert --to ppm x.iff - > sub/p.ppm && ln -s sub/p.ppm lp.ppm && "
                    "$ILBM convert --page 2 cat.iff lp.ppm")
                  .code,
              0);
    struct stat st;
    ASSERT_EQ(lstat(path("l.iff").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("sub/t.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(testutil::readFile(path("sub/t.iff")) == testutil::readFile(path("direct.iff")));
    EXPECT_TRUE(testutil::readFile(path("sub/p.ppm")) == testutil::readFile(path("y.ppm")));
    EXPECT_TRUE(fs::is_symlink(path("lp.ppm")));
    // No temporary name is left in either folder.
    for (const std::string &folder : {dir.path(), path("sub")})
        for (const auto &entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".ilbm-tmp-"), std::string::npos) << entry.path();
}

// --force replaces a read-only output, which keeps its mode; root is refused without it like anyone.
TEST_F(PipesTest, ForceReplacesReadOnlyOutputKeepingItsMode) {
    const clitest::Run run =
        shell("cp x.iff ro.iff && chmod 444 ro.iff && $ILBM convert --force y.ppm ro.iff && "
              "$ILBM convert y.ppm direct.iff && cp x.png rs.png && chmod 400 rs.png && "
              "$ILBM extract --force --sheet rs.png cat.iff && cp cat.iff rc.iff && chmod 444 rc.iff && "
              "$ILBM delete --force rc.iff 2 && $ILBM pages rc.iff");
    ASSERT_EQ(run.code, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat(path("ro.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_TRUE(testutil::readFile(path("ro.iff")) == testutil::readFile(path("direct.iff")));
    ASSERT_EQ(stat(path("rs.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_FALSE(testutil::readFile(path("rs.png")) == testutil::readFile(path("x.png")));
    EXPECT_EQ(clitest::lines(run.out).size(), 1u) << run.out;
    ASSERT_EQ(stat(path("rc.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Standard input named twice is one stream, read once.
TEST_F(PipesTest, StandardInputTwiceIsReadOnce) {
    const clitest::Run run = shell("cat x.iff | $ILBM info - /dev/stdin");
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = clitest::lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 3), "-: ");
    EXPECT_EQ(lines[1].substr(lines[1].find(':')), lines[0].substr(1));
}

} // namespace
