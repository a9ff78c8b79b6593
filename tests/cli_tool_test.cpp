// SPDX-License-Identifier: MIT
// The ilbm tool as scripts see it: usage errors and exit codes, info lines and JSON, page selection, the
// forgiving read of files whose outer size is off, and the read of what an interrupted edit left.
#include "cli_helpers.h"
#include "report.h"

namespace {

using clitest::CliTest;
using clitest::jsonInt;
using clitest::jsonText;
using clitest::lines;
using clitest::runTool;
using testutil::Bytes;
using testutil::chunk;

// ---- Usage ----

struct UsageCase {
    // What follows the tool's name on the command line. An entry with a dot in it that does not
    // begin with '-' is taken for a file name and moved into the scratch folder before the run.
    std::vector<std::string> args;
    int code;
    const char *errText; // a part of standard error ("" for no check)
};
// googletest finds this by argument-dependent lookup and shows the arguments of a failing case
// instead of a dump of its bytes. It has to stay in the same namespace as UsageCase for that.
void PrintTo(const UsageCase &c, std::ostream *os) {
    for (const auto &a : c.args)
        *os << a << ' ';
}

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// Runs one argument list against an empty scratch folder and checks the exit code, the message and
// that nothing was written there.
TEST_P(CliUsage, ExitStatusAndMessage) {
    const UsageCase &c = GetParam();
    testutil::TempDir dir;
    // Relative names land in a scratch folder; none of them exists, so usage must be judged first.
    std::vector<std::string> args;
    // "a.iff" becomes a path in the scratch folder, while "noextension" and "--json=yes" go
    // through as they stand. The page number "1.5" is caught by the dot rule too and reaches the
    // tool as a path ending in 1.5, so its row expects just "page number" and not the quoted
    // value.
    for (const auto &a : c.args)
        args.push_back(a.find(".") != std::string::npos && a[0] != '-' ? dir.file(a) : a);
    clitest::Run r = runTool(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The message is matched as a part of standard error, so a row can name the words that matter
    // and leave the rest of the sentence free to change.
    if (*c.errText) {
        EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    }
    // rfind with position 0 looks at the start of the text alone, which makes this a test for the
    // prefix.
    EXPECT_EQ(r.err.rfind("ilbm: ", 0), 0u) << r.err;
    // The tool alone also shows its usage and commands.
    if (c.code == 2 && !c.args.empty()) {
        // Scripts can rely on one line per usage error. Rows with exit code 1 are left out of this
        // count.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    // A refused command must not leave an output file or folder behind, even when its arguments
    // name one.
    EXPECT_TRUE(clitest::folderEntries(dir.path()).empty());
}

// Code 2 stands for a command line that is wrong in itself, code 1 for a correct one whose file
// could not be read. The last two rows are of the second kind: they pass the usage checks and fail
// on opening missing.iff. A new row that expects 2 must be wrong without regard to its files,
// since none of them exists.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CliUsage,
    ::testing::ValuesIn(std::vector<UsageCase>{
        {{}, 2, "ilbm: no command given"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--frob"}, 2, "unknown option '--frob'"},
        {{"info"}, 2, "no FILE"},
        {{"info", "--bogus", "a.iff"}, 2, "unknown option '--bogus'"},
        {{"info", "--page", "-1", "a.iff"}, 2, "page number '-1'"},
        {{"info", "--page", "two", "a.iff"}, 2, "page number 'two'"},
        {{"info", "--page"}, 2, "needs a value"},
        {{"info", "--page", "1", "--all-pages", "a.iff"}, 2, "--all-pages"},
        {{"info", "--json=yes", "a.iff"}, 2, "takes no value"},
        {{"pages"}, 2, "no FILE"},
        {{"convert", "a.iff"}, 2, "INPUT and OUTPUT"},
        {{"convert", "a.iff", "b.ppm", "c.ppm"}, 2, "--to"},
        {{"convert", "a.iff", "b.bmp"}, 2, "output extension"},
        {{"convert", "a.iff", "noextension"}, 2, "output extension"},
        {{"convert", "--depth", "9", "a.png", "b.iff"}, 2, "--depth takes 1 to 8 or 24"},
        {{"convert", "--depth", "0", "a.png", "b.iff"}, 2, "--depth"},
        {{"convert", "--depth", "4", "a.iff", "b.png"}, 2, "only when writing ILBM"},
        {{"convert", "--raw", "a.iff", "b.ppm"}, 2, "only when writing ILBM"},
        {{"convert", "--page", "1.5", "a.iff", "b.ppm"}, 2, "page number"},
        {{"convert", "-j", "2", "a.iff", "b.ppm"}, 2, "go with --to"},
        {{"convert", "--to", "gif", "a.iff"}, 2, "--to takes png, ppm, pam or iff"},
        {{"convert", "--to", "png", "-j", "0", "a.iff"}, 2, "-j takes"},
        {{"convert", "--to", "png"}, 2, "no FILE"},
        {{"convert", "--to", "png", "--depth", "4", "a.iff"}, 2, "only when writing ILBM"},
        {{"add", "--at", "1", "--replace", "2", "c.iff", "x.png"}, 2, "cannot be used together"},
        {{"add", "--new", "--at", "1", "c.iff", "x.png"}, 2, "cannot be used together"},
        {{"add", "--at", "x", "c.iff", "x.png"}, 2, "page number 'x'"},
        {{"add", "c.iff"}, 2, "CATFILE and IMAGE"},
        {{"delete", "c.iff", "first"}, 2, "page number 'first'"},
        {{"delete", "c.iff"}, 2, "CATFILE and N"},
        {{"extract", "--format", "gif", "c.iff", "out"}, 2, "--format takes png, ppm or pam"},
        {{"extract", "c.iff"}, 2, "CATFILE and OUTDIR"},
        {{"join", "out.iff"}, 2, "at least one IMAGE"},
        {{"join", "--depth", "12", "out.iff", "a.png"}, 2, "--depth"},
        {{"info", "missing.iff"}, 1, "missing.iff: StatusOpenReadFailed (-10): "},
        {{"convert", "missing.iff", "b.ppm"}, 1, "No such file or directory"},
    }));

// The command names are written out twice here, once for each command's own help and once for the
// general list. A new command has to be added to both loops to be covered.
TEST(CliHelp, EveryCommandHasHelpAndVersionWorks) {
    for (const char *command : {"info", "pages", "convert", "extract", "add", "delete", "join"}) {
        clitest::Run r = runTool({command, "--help"});
        EXPECT_EQ(r.code, 0) << command;
        // Help that was asked for goes to standard output with exit code 0, unlike the usage
        // errors above, which go to standard error with code 2.
        EXPECT_EQ(r.out.rfind(std::string("Usage: ilbm ") + command, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    clitest::Run r = runTool({"--help"});
    EXPECT_EQ(r.code, 0);
    // The two spaces before the name and the one after it tie the match to an entry of the command
    // list, so "add" is not found inside some longer word.
    for (const char *command : {"info", "pages", "convert", "extract", "add", "delete", "join"})
        EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    r = runTool({"--version"});
    EXPECT_EQ(r.code, 0);
    // The whole output is compared, so the version line may carry nothing more than the name, the
    // version and one newline.
    EXPECT_EQ(r.out, std::string("ilbm ") + ILBM_VERSION + "\n");
}

// The tool's libraries come from beside it and from the system, never from the folder it is run in.
TEST(CliHelp, LibrariesInTheCurrentFolderAreNotLoaded) {
    // Each decoy has the name of a library but no ELF content. If the loader picked one up from
    // the current folder, the tool could not start, and both the exit code and the version line
    // would be wrong.
    testutil::TempDir dir;
    for (const char *name : {"libilbmkernel.so.0", "libpng16.so.16", "libz.so.1", "libstdc++.so.6",
                             "libgcc_s.so.1", "libm.so.6", "libc.so.6"})
        testutil::writeFile(dir.file(name), Bytes("not ELF"));
    // The shell changes into the folder with the decoys first, so ILBM_TOOL must be a path that
    // still leads to the tool from there. Both paths are quoted because they pass through the
    // shell.
    clitest::Run r = clitest::runShell("cd " + clitest::shellQuote(dir.path()) + " && " +
                                       clitest::shellQuote(ILBM_TOOL) + " --version");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("ilbm ") + ILBM_VERSION + "\n");
}

// ---- info ----

Bytes zeroBody(uint16_t w, uint16_t h, unsigned planes) {
    // Each plane's row is padded to whole 16-bit words: a width of 7 gives ((7 + 15) / 16) * 2 = 2
    // bytes, so 7x1 with 8 planes needs a BODY of 16 bytes.
    return chunk("BODY", Bytes(size_t(((w + 15) / 16) * 2) * planes * h, '\0'));
}

// One picture with what info must say about it, both as text and as JSON fields.
struct InfoCase {
    const char *name;
    Bytes file;
    const char *line; // after "FILE: "
    // These follow the picture as it is read, not as it is stored: the HAM rows have 6 or 8 planes
    // in the file but expect 24 bits.
    int format, bits, colourOrder;
    const char *compression;
    // Bytes of the unpacked picture, with each row rounded up to a multiple of 4. A 33x5 picture
    // of 3 bits has 99 bits or 13 bytes a row, padded to 16, so 16 * 5. A 7x1 HAM picture has 21
    // bytes, padded to 24.
    long long imageSize;
};
void PrintTo(const InfoCase &c, std::ostream *os) {
    *os << c.name;
}

// Builds the table at run time because the files are put together from chunks. The rows cover
// indexed pictures with and without a CMAP, HAM in both plane counts, direct colour and a CAT of
// two pages, for which info without options describes the first.
std::vector<InfoCase> infoCases() {
    using testutil::bmhd;
    using testutil::camg;
    using testutil::cmapRamp;
    using testutil::form;
    // A compressed body: every row one literal run of the plane bytes, here all zero.
    auto runBody = [](uint16_t w, uint16_t h, unsigned planes) {
        // The planes of a row are taken as one stretch of bytes: 20 pixels take 4 bytes a plane,
        // so 6 planes give 24.
        size_t rowBytes = size_t(((w + 15) / 16) * 2) * planes;
        Bytes row;
        // A ByteRun1 literal run holds at most 128 bytes, so a longer row is split into several.
        // The 24 bytes of the HAM6 row fit into one run: a control byte of 23, then 24 zeros.
        for (size_t left = rowBytes; left;) {
            size_t n = std::min<size_t>(left, 128);
            // The control byte of a literal run is its length less one, which keeps it within 0 to
            // 127. Larger byte values would be read as a repeat or as no operation.
            row.push_back(char(n - 1));
            row += Bytes(n, '\0');
            left -= n;
        }
        Bytes body;
        for (unsigned y = 0; y < h; ++y)
            body += row;
        return chunk("BODY", body);
    };
    // The expected lines are compared to the last character, including the space inside the quotes
    // after "HAM6 " and "HAM8 ". The part about colours is expected where the file has a CMAP and
    // is left out where it has none.
    return {
        {"palette from CMAP", testutil::simplePicture(640, 480, 4),
         "ILBM 640x480, 4 bits, \"No Compression\", palette from CMAP, page 1 of 1, colours 16", 111, 4, 0,
         "No Compression", 320 * 480},
        {"default palette", testutil::simplePicture(33, 5, 3, false),
         "ILBM 33x5, 3 bits, \"No Compression\", default palette, page 1 of 1", 111, 3, 2, "No Compression",
         16 * 5},
        {"HAM6 compressed", form(bmhd(20, 2, 6, 0, 1) + camg(0x800) + cmapRamp(16) + runBody(20, 2, 6)),
         "ILBM 20x2, 24 bits, \"Run Length + HAM6 \", HAM, page 1 of 1, modes HAM6, colours 16", 111, 24, 0,
         "Run Length + HAM6 ", 60 * 2},
        {"HAM8 raw", form(bmhd(7, 1, 8) + camg(0x800) + cmapRamp(64) + zeroBody(7, 1, 8)),
         "ILBM 7x1, 24 bits, \"HAM8 \", HAM, page 1 of 1, modes HAM8, colours 64", 111, 24, 0, "HAM8 ", 24},
        {"HAM without CMAP", form(bmhd(7, 1, 6) + camg(0x800) + zeroBody(7, 1, 6)),
         "ILBM 7x1, 24 bits, \"HAM6 \", HAM, page 1 of 1, modes HAM6", 111, 24, 2, "HAM6 ", 24},
        {"24 planes", testutil::simplePicture(17, 3, 24),
         "ILBM 17x3, 24 bits, \"No Compression\", RGB, page 1 of 1", 111, 24, 1, "No Compression", 52 * 3},
        {"12 planes", testutil::simplePicture(5, 2, 12),
         "ILBM 5x2, 12 bits, \"No Compression\", deep, page 1 of 1", 111, 12, 0, "No Compression", 8 * 2},
        {"32 planes", testutil::simplePicture(3, 2, 32),
         "ILBM 3x2, 32 bits, \"No Compression\", deep, page 1 of 1", 111, 32, 0, "No Compression", 12 * 2},
        {"multi-page", testutil::cat(testutil::simplePicture(9, 4, 1) + testutil::simplePicture(16, 2, 2)),
         "ILBM CAT 9x4, 1 bit, \"No Compression\", palette from CMAP, page 1 of 2, colours 2", 112, 1, 0,
         "No Compression", 4 * 4},
    };
}

// CliTest is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class CliInfo : public CliTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CliInfo, TextLineAndJson) {
    const InfoCase &c = GetParam();
    std::string file = put("pic.iff", c.file);
    clitest::Run text = runTool({"info", file});
    EXPECT_EQ(text.code, 0) << text.err;
    // Comparing the whole of standard output also proves that a single picture gives exactly one
    // line.
    EXPECT_EQ(text.out, file + ": " + c.line + "\n");
    EXPECT_TRUE(text.err.empty()) << text.err;

    clitest::Run json = runTool({"info", "--json", file});
    EXPECT_EQ(json.code, 0) << json.err;
    auto ls = lines(json.out);
    // This has to be an ASSERT, because ls[0] below must exist.
    ASSERT_EQ(ls.size(), 1u) << json.out;
    const std::string &l = ls[0];
    EXPECT_EQ(jsonText(l, "file"), file);
    EXPECT_EQ(jsonInt(l, "status"), 1);
    EXPECT_EQ(jsonText(l, "status_name"), "StatusOk");
    EXPECT_EQ(jsonInt(l, "format"), c.format);
    EXPECT_EQ(jsonInt(l, "bits_per_pixel"), c.bits);
    EXPECT_EQ(jsonInt(l, "colour_order"), c.colourOrder);
    EXPECT_EQ(jsonText(l, "compression"), c.compression);
    EXPECT_EQ(jsonInt(l, "image_size"), c.imageSize);
    // Row order and page are the same for each row of the table, so they are fixed here and not
    // fields of InfoCase.
    EXPECT_EQ(jsonInt(l, "row_order"), 1);
    EXPECT_EQ(jsonInt(l, "page"), 1);
}

// No name generator is given, so the cases are numbered by their place in the table, and the name
// field is seen through PrintTo when a case fails.
INSTANTIATE_TEST_SUITE_P(Pictures, CliInfo, ::testing::ValuesIn(infoCases()));

class CliInfoFiles : public CliTest {};

// Passes one good file and four bad ones to a single run, to show that a failure neither stops the
// files after it nor drops its own JSON line.
TEST_F(CliInfoFiles, FailuresGiveStatusLinesAndJsonWithoutDescription) {
    std::string good = put("good.iff", testutil::simplePicture(4, 2, 1));
    std::string junk = put("junk.iff", "not an image at all");
    std::string list = put("list.iff", testutil::group("LIST", "ILBM", testutil::simplePicture(4, 2, 1)));
    std::string empty = put("empty.iff", testutil::cat(""));
    // A picture type no module reads (PBM is read now).
    std::string pbm = put("yuvn.iff", testutil::form(testutil::bmhd(8, 1, 8) + zeroBody(8, 1, 8), "YUVN"));

    // One failed file is enough for exit code 1, although the first file is read without trouble.
    clitest::Run r = runTool({"info", "--json", good, junk, list, empty, pbm});
    EXPECT_EQ(r.code, 1);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(jsonInt(out[0], "width"), 4);
    // The index of the file's line in standard output, which keeps the order of the arguments.
    // Index 0 is the good picture and has no row here.
    const struct {
        size_t line;
        int status;
        const char *name;
    } failures[] = {{1, -9, "StatusBadFormat"},
                    {2, -16, "StatusUnsupported"},
                    {3, -144, "StatusNoPages"},
                    {4, -9, "StatusBadFormat"}};
    for (const auto &f : failures) {
        EXPECT_EQ(jsonInt(out[f.line], "status"), f.status) << out[f.line];
        EXPECT_EQ(jsonText(out[f.line], "status_name"), f.name);
        // A failure line must not carry a width at all, so that a script cannot take a left-over
        // or zero value for a real one.
        EXPECT_EQ(out[f.line].find("\"width\""), std::string::npos) << out[f.line];
    }
    auto err = lines(r.err);
    // The good file has no error line, so err[i] belongs to out[i + 1].
    ASSERT_EQ(err.size(), 4u) << r.err;
    EXPECT_EQ(err[0], "ilbm: " + junk + ": StatusBadFormat (-9): " + ilbmStatusMessage(StatusBadFormat));
    EXPECT_EQ(err[1].rfind("ilbm: " + list + ": StatusUnsupported (-16): ", 0), 0u) << err[1];
    EXPECT_EQ(err[2].rfind("ilbm: " + empty + ": StatusNoPages (-144): ", 0), 0u) << err[2];
    EXPECT_NE(err[3].find("FORM of type 'YUVN'"), std::string::npos) << err[3];

    // Text output of a failure: nothing on standard output.
    r = runTool({"info", junk});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty());
}

// Page i is 10 + i pixels wide and has i planes, so the width, the reported number and the colour
// count each tell which page was read.
TEST_F(CliInfoFiles, PageSelectionAndAllPages) {
    // Pages told apart by their widths.
    std::string file =
        put("three.iff", testutil::cat(testutil::simplePicture(11, 2, 1) + testutil::simplePicture(12, 2, 2) +
                                       testutil::simplePicture(13, 2, 3)));
    // Page 0 means the first page, and a number past the end means the last one. That holds for
    // the largest 32-bit value and for 99999999999, which does not fit into 32 bits: both are
    // accepted and give page 3.
    const struct {
        const char *page;
        int width, reported;
    } cases[] = {{"0", 11, 1}, {"1", 11, 1},          {"2", 12, 2},          {"3", 13, 3},
                 {"4", 13, 3}, {"4294967295", 13, 3}, {"99999999999", 13, 3}};
    for (const auto &c : cases) {
        clitest::Run r = runTool({"info", "--json", "--page", c.page, file});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(jsonInt(r.out, "width"), c.width) << c.page;
        EXPECT_EQ(jsonInt(r.out, "page"), c.reported) << c.page;
        EXPECT_EQ(jsonInt(r.out, "page_count"), 3) << c.page;
        clitest::Run t = runTool({"info", "--page", c.page, file});
        // A page has as many planes as its number, so the colours are 1 << reported: 8 for page 3.
        // The newline in the pattern pins the match to the end of the line.
        EXPECT_NE(t.out.find("page " + std::to_string(c.reported) + " of 3, colours " +
                             std::to_string(1 << c.reported) + "\n"),
                  std::string::npos)
            << t.out;
    }

    clitest::Run all = runTool({"info", "--all-pages", "--json", file});
    auto ls = lines(all.out);
    ASSERT_EQ(ls.size(), 3u) << all.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(jsonInt(ls[size_t(i)], "width"), 11 + i);
        EXPECT_EQ(jsonInt(ls[size_t(i)], "page"), i + 1);
    }
    clitest::Run allText = runTool({"info", "--all-pages", file});
    clitest::Run pages = runTool({"pages", file});
    EXPECT_EQ(pages.code, 0);
    // pages is held to the very same text as info --all-pages, so a change to the line format has
    // to reach both.
    EXPECT_EQ(pages.out, allText.out);
    EXPECT_EQ(lines(pages.out).size(), 3u);
    EXPECT_NE(pages.out.find(
                  file +
                  ": ILBM CAT 13x2, 3 bits, \"No Compression\", palette from CMAP, page 3 of 3, colours 8\n"),
              std::string::npos)
        << pages.out;

    // A single picture has one page whatever page is asked.
    std::string single = put("single.iff", testutil::simplePicture(5, 5, 2));
    // The page is reported as 1 and not as the 3 asked for, because the page count limits it.
    clitest::Run r = runTool({"info", "--json", "--page", "3", single});
    EXPECT_EQ(jsonInt(r.out, "page"), 1);
    EXPECT_EQ(jsonInt(r.out, "page_count"), 1);
}

TEST_F(CliInfoFiles, JsonEscapesFileNames) {
    // The name holds a quote, a backslash and a control character, which JSON does not allow bare
    // in a string. In the literal, the dot after \x01 ends the hex escape.
    std::string file = put("we\"ird\\name\x01.iff", testutil::simplePicture(4, 2, 1));
    clitest::Run r = runTool({"info", "--json", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("we\\\"ird\\\\name\\u0001.iff\""), std::string::npos) << r.out;
}

// ---- The forgiving read ----

struct DamageCase {
    // A file whose outer size disagrees with its content, next to its sound twin. The test runs
    // both and expects the same pictures from them.
    const char *name;
    Bytes file;
    Bytes intact; // the same pictures with a correct outer size
    // Bytes that follow the last whole chunk, the number the warning gives first. It can be 0
    // while off is not, as when just the size field is wrong.
    uint64_t after;
    // The size stored in the file less the size its chunks call for: negative when the stored one
    // is too small.
    int64_t off;
};
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

// The size field is the big-endian 32-bit number at bytes 4 to 7, after the group's id. It does
// not count the 8 bytes of id and size, so the correct value is data.size() - 8. The data must be
// at least 8 bytes long to have this field.
Bytes setOuterSize(Bytes data, uint32_t size) {
    data.replace(4, 4, testutil::be32(size));
    return data;
}

// Neighbouring pixels differ, so a read at a wrong offset changes the picture. The mask keeps each
// value within the palette of 1 << planes colours: with 3 planes and seed 1, pixel (2, 1) is 14 +
// 3 + 1 = 18, and 18 & 7 is 2.
Bytes patternPicture(uint32_t w, uint32_t h, unsigned planes, unsigned seed) {
    return clitest::rawPicture(
        w, h, planes, [=](uint32_t x, uint32_t y) { return (x * 7 + y * 3 + seed) & ((1u << planes) - 1); },
        testutil::cmapRamp(1u << planes));
}

// Appended bytes leave the stored size untouched, so they count both as bytes after the last chunk
// and as a size that is too small. The rows with setOuterSize change only the field, so nothing
// follows the last chunk.
std::vector<DamageCase> damageCases() {
    Bytes pic = patternPicture(19, 5, 3, 1);
    Bytes two = testutil::cat(patternPicture(19, 5, 3, 1) + patternPicture(8, 3, 2, 4));
    // ByteRun1 rows of 3 and 2 bytes: a BODY of odd size, followed by its pad byte.
    Bytes oddBody = testutil::form(testutil::bmhd(8, 2, 1, 0, 1) + testutil::cmapRamp(2) +
                                   chunk("BODY", Bytes("\x01\xA5\x00\xFF\x5A", 5)));
    // The correct size is size() - 8. Hence size() - 12 is 4 too small, size() + 40 is 48 too
    // large, and size() - 9 is 1 too small, the pad byte of the odd BODY. In that BODY, 01 copies
    // the two bytes A5 00, and FF repeats 5A twice.
    return {
        {"trailing junk", pic + "junkjunk12345", pic, 13, -13},
        {"a pad byte", pic + Bytes(1, '\0'), pic, 1, -1},
        {"transfer padding", pic + Bytes(92, '\x1a'), pic, 92, -92},
        {"CAT size 4 too small", setOuterSize(two, uint32_t(two.size() - 12)), two, 0, -4},
        {"CAT with trailing bytes", two + "xyz", two, 3, -3},
        {"outer size too large", setOuterSize(pic, uint32_t(pic.size() + 40)), pic, 0, 48},
        {"odd body, pad byte not counted", setOuterSize(oddBody, uint32_t(oddBody.size() - 9)), oddBody, 0,
         -1},
    };
}

class CliForgiving : public CliTest, public ::testing::WithParamInterface<DamageCase> {};

std::string byteCount(uint64_t n) {
    // The singular is used for 1 alone, so 0 gives "0 bytes".
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}
// "outer size N bytes too large" for an outer size off by off, "too small" below 0.
std::string outerOff(int64_t off) {
    // The sign picks the words and the number is printed without it: -13 gives "outer size 13
    // bytes too small", 48 gives "outer size 48 bytes too large".
    return "outer size " + byteCount(uint64_t(off < 0 ? -off : off)) +
           (off < 0 ? " too small" : " too large");
}

// Reading commands must give the result of the intact file plus one warning and exit code 0.
// Commands that edit in place must refuse the same file.
TEST_P(CliForgiving, InfoConvertPagesAndExtractReadTheChunksThatAreThere) {
    const DamageCase &c = GetParam();
    std::string bad = put("bad.iff", c.file);
    std::string good = put("good.iff", c.intact);
    const std::string warning = "ilbm: " + bad + ": warning: outer size does not match the file (" +
                                byteCount(c.after) + " after the last chunk, " + outerOff(c.off) +
                                "); reading the chunks that are there\n";

    clitest::Run info = runTool({"info", "--all-pages", bad});
    clitest::Run infoGood = runTool({"info", "--all-pages", good});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(info.err, warning);
    // The output for the good file becomes the expected one by swapping the paths, since the path
    // is the only part that may differ.
    std::string expected = infoGood.out;
    // The search starts again from the front after each swap, so it ends only because the path of
    // bad.iff does not contain that of good.iff.
    for (size_t at; (at = expected.find(good)) != std::string::npos;)
        expected.replace(at, good.size(), bad);
    EXPECT_EQ(info.out, expected);

    clitest::Run pages = runTool({"pages", bad});
    EXPECT_EQ(pages.code, 0);
    EXPECT_EQ(pages.err, warning);

    clitest::Run conv = runTool({"convert", bad, path("bad.ppm")});
    ASSERT_EQ(conv.code, 0) << conv.err;
    EXPECT_EQ(conv.err, warning);
    ASSERT_EQ(runTool({"convert", good, path("good.ppm")}).code, 0);
    EXPECT_EQ(testutil::readFile(path("bad.ppm")), testutil::readFile(path("good.ppm")));

    clitest::Run ex = runTool({"extract", "--format", "ppm", bad, path("pages")});
    EXPECT_EQ(ex.code, 0) << ex.err;
    EXPECT_EQ(ex.err, warning);
    // convert without a page option takes page 1, so its result also serves as the reference for
    // the first extracted page. For the CAT rows the second page is not compared here.
    EXPECT_EQ(testutil::readFile(path("pages/page-001.ppm")), testutil::readFile(path("good.ppm")));

    // Edits refuse it before the module is called, and leave it as it was.
    std::string image = put("img.ppm", clitest::ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    // Appending, inserting and deleting are each tried. The image is a valid 2x1 PPM, so the
    // refusal comes from the container and not from the picture to be added.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"add", bad, image}, {"add", "--at", "1", bad, image}, {"delete", bad, "1"}}) {
        clitest::Run edit = runTool(args);
        EXPECT_EQ(edit.code, 1) << args[0];
        // The edit message has no "warning:" in it, and it gives the size error without the count
        // of bytes after the last chunk.
        EXPECT_NE(
            edit.err.find("ilbm: " + bad + ": outer size does not match the file (" + outerOff(c.off) + ")"),
            std::string::npos)
            << edit.err;
        // Checked after each command, because the next one runs on the same file and must meet the
        // same damage.
        EXPECT_EQ(testutil::readFile(bad), c.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, CliForgiving, ::testing::ValuesIn(damageCases()));

// The limit of the forgiving read: when the outer size asks for more than the file has and the
// last chunk is itself incomplete, the command fails with exit code 1 and reads nothing.
TEST_F(CliInfoFiles, FileCutShortIsNotHelped) {
    Bytes pic = patternPicture(19, 5, 3, 1);
    // One byte missing tests the singular in the message, 20 missing leaves the picture incomplete
    // by more, and 60 bytes keep just the start of the file.
    for (size_t cut : {pic.size() - 1, pic.size() - 20, size_t(60)}) {
        std::string file = put("cut.iff", pic.substr(0, cut));
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"info", file}, {"convert", file, path("cut.png")}}) {
            clitest::Run r = runTool(args);
            EXPECT_EQ(r.code, 1);
            auto err = lines(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0], "ilbm: " + file + ": the file is cut short: " + byteCount(pic.size() - cut) +
                                  " missing (its outer size asks for " + byteCount(pic.size()) +
                                  ", the file has " + std::to_string(cut) + ")");
        }
        // Neither cut.png nor a temporary file may remain. The input has the same name in each
        // round, so the set stays at one entry.
        EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"cut.iff"});
    }
}

// ---- What an in-place edit left when it was stopped half way ----

Bytes markedAsEditing(Bytes data) {
    // The marker takes the place of the outer size, and the content stays whole. What the real
    // size was can then be told only from the pages themselves.
    return setOuterSize(std::move(data), KERNEL_OUTER_SIZE_EDITING);
}

std::string interruptedWarning(const std::string &file) {
    // The complete line with its newline, so that it can be compared with the whole of standard
    // error or have further lines appended.
    return "ilbm: " + file +
           ": warning: an edit was interrupted (the outer size is still 0xFFFFFFFF); reading the whole pages "
           "that "
           "are left, pages may be lost\n";
}

// What an interrupted edit may leave on disk, paired with a clean CAT of the pages that must still
// be found in it.
struct InterruptedCase {
    const char *name;
    Bytes file;
    Bytes left; // a CAT of the whole pages that are left
};
void PrintTo(const InterruptedCase &c, std::ostream *os) {
    *os << c.name;
}

// Each file is cut or extended by hand from the same three pages, so the pages that must survive
// are known beforehand: the three of them, or the first two.
std::vector<InterruptedCase> interruptedCases() {
    const Bytes p1 = patternPicture(19, 5, 3, 1), p2 = patternPicture(8, 3, 2, 4),
                p3 = patternPicture(11, 4, 1, 2);
    const Bytes all = testutil::cat(p1 + p2 + p3), firstTwo = testutil::cat(p1 + p2);
    // Marking changes no lengths, so offsets worked out from the unmarked files hold for this one
    // too.
    const Bytes marked = markedAsEditing(all);
    // A page counts when it is there in full. Dropping 9 bytes breaks p3 and leaves two pages,
    // while the first 40 bytes of p2 behind p3 announce more than follows and are passed over. In
    // the last row the cut at firstTwo.size() falls just behind p2, because both CATs begin with
    // the same header and pages, and a broken head of p3 follows.
    return {
        {"every page whole", marked, all},
        {"the last page cut short", marked.substr(0, marked.size() - 9), firstTwo},
        {"stray bytes that are no member", marked + Bytes("\x07\x00\x13garbage", 10), all},
        {"the head of a page half moved", marked + p2.substr(0, 40), all},
        {"a page half moved over the last", marked.substr(0, firstTwo.size()) + p3.substr(0, 30) + "\x01\x02",
         firstTwo},
    };
}

class CliInterrupted : public CliTest, public ::testing::WithParamInterface<InterruptedCase> {
  protected:
    // out with every good replaced by bad.
    static std::string renamed(std::string out, const std::string &good, const std::string &bad) {
        // Ends only if bad does not contain good, since each search starts from the front again.
        for (size_t at; (at = out.find(good)) != std::string::npos;)
            out.replace(at, good.size(), bad);
        return out;
    }
};

// Each reading command must give the result it gives for a clean file of the surviving pages, but
// with the warning and exit code 1, so that a script notices that pages may be lost.
TEST_P(CliInterrupted, EveryCommandReadsTheWholePagesLeftAndExitsOne) {
    const InterruptedCase &c = GetParam();
    std::string bad = put("bad.iff", c.file);
    std::string good = put("good.iff", c.left);
    const std::string warning = interruptedWarning(bad);
    // The count comes from the clean file, so it does not depend on the recovery under test. At
    // least two pages are needed because the options below ask for page 2.
    const uint32_t pages = uint32_t(lines(runTool({"pages", good}).out).size());
    ASSERT_GE(pages, 2u);

    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"pages"},
                                               {"info"},
                                               {"info", "--all-pages"},
                                               {"info", "--all-pages", "--json"},
                                               {"info", "--page", "2"}}) {
        std::vector<std::string> args = options, goodArgs = options;
        args.push_back(bad);
        goodArgs.push_back(good);
        clitest::Run r = runTool(args), g = runTool(goodArgs);
        EXPECT_EQ(r.code, 1) << options.back();
        EXPECT_EQ(r.err, warning);
        // The JSON form is compared as well, so page numbers and counts must be those of the pages
        // left, not of the file before the edit.
        EXPECT_EQ(r.out, renamed(g.out, good, bad)) << options.back();
    }

    clitest::Run ex = runTool({"extract", "--format", "ppm", bad, path("bad")});
    EXPECT_EQ(ex.code, 1);
    EXPECT_EQ(ex.err, warning);
    ASSERT_EQ(runTool({"extract", "--format", "ppm", good, path("good")}).code, 0);
    // The names are compared before the contents. The loop goes over the good folder alone and
    // would not notice an extra page in the other one.
    EXPECT_EQ(clitest::folderEntries(path("bad")), clitest::folderEntries(path("good")));
    for (const std::string &name : clitest::folderEntries(path("good")))
        EXPECT_EQ(testutil::readFile(path("bad/" + name)), testutil::readFile(path("good/" + name))) << name;

    // convert: the page asked for, the last page left beyond them (with a word on it), the first page
    // re-encoded; the batch form too.
    const std::string last = std::to_string(pages);
    // With two pages left, "2" and last are the same page; with three they differ. One past the
    // end falls back to the last page, for the good file as well, where the exit code stays 0.
    for (const std::string &page : {std::string("2"), last, std::to_string(pages + 1)}) {
        clitest::Run r = runTool({"convert", "--page", page, bad, path("bad.ppm")});
        EXPECT_EQ(r.code, 1) << page;
        ASSERT_EQ(runTool({"convert", "--page", page, good, path("good.ppm")}).code, 0);
        EXPECT_EQ(testutil::readFile(path("bad.ppm")), testutil::readFile(path("good.ppm"))) << page;
        // A page that exists adds nothing to the interrupted-edit warning. Asking for page 4 of 3
        // adds a second line that names the page converted in its place.
        EXPECT_EQ(r.err,
                  warning + (page == last || page == "2" ? ""
                                                         : "ilbm: " + bad + ": warning: page " + page +
                                                               " asked for, but the file has " + last +
                                                               " pages; converting page " + last + "\n"));
    }
    clitest::Run reencode = runTool({"convert", bad, path("again.iff")});
    EXPECT_EQ(reencode.code, 1);
    EXPECT_EQ(reencode.err, warning);
    EXPECT_TRUE(testutil::fileExists(path("again.iff")));
    clitest::Run batch = runTool({"convert", "--to", "ppm", "-o", path("batch"), bad});
    EXPECT_EQ(batch.code, 1);
    // The file counts as failed in the summary although its picture is written, in line with the
    // exit code of 1.
    EXPECT_EQ(batch.err, warning + "ilbm: 0 converted, 1 failed\n");
    EXPECT_TRUE(testutil::fileExists(path("batch/bad.ppm")));

    // join: the pages left, in order.
    clitest::Run joined = runTool({"join", path("bad-join.iff"), bad});
    EXPECT_EQ(joined.code, 1);
    EXPECT_EQ(joined.err, warning);
    ASSERT_EQ(runTool({"join", path("good-join.iff"), good}).code, 0);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two binary files into the
    // log.
    EXPECT_TRUE(testutil::readFile(path("bad-join.iff")) == testutil::readFile(path("good-join.iff")));

    // The contact sheet of the pages left.
    clitest::Run sheet = runTool({"extract", "--sheet", path("bad.png"), bad});
    EXPECT_EQ(sheet.code, 1);
    EXPECT_EQ(sheet.err, warning);
    ASSERT_EQ(runTool({"extract", "--sheet", path("good.png"), good}).code, 0);
    EXPECT_TRUE(testutil::readFile(path("bad.png")) == testutil::readFile(path("good.png")));
}

INSTANTIATE_TEST_SUITE_P(Edits, CliInterrupted, ::testing::ValuesIn(interruptedCases()));

// Separates two kinds of bad page after an interrupted edit: one that cannot even be described,
// and one whose header is fine but whose pixels do not decode. Neither may stop the pages after
// it.
TEST_F(CliInfoFiles, AfterAnInterruptedEditAPageThatFailsIsReportedAndTheRestGoOn) {
    const Bytes p1 = patternPicture(19, 5, 3, 1), p2 = patternPicture(8, 3, 2, 4),
                p3 = patternPicture(11, 4, 1, 2);
    // Page 2 is no picture at all; page 4 is described but its first ByteRun1 run goes past the row and
    // past the whole picture (a run that only crosses into the next row is read by the family module).
    const Bytes unreadable = testutil::form("junkjunkjunk");
    // The control byte 7F asks for 128 literal bytes, while 8x2 with one plane has 2 rows of 2
    // bytes, 4 in total.
    const Bytes undecodable = testutil::form(testutil::bmhd(8, 2, 1, 0, 1) + testutil::cmapRamp(2) +
                                             chunk("BODY", Bytes("\x7F", 1) + Bytes(127, '\x01')));
    // The bad pages are members 2 and 4, with good ones on both sides, so the test sees whether
    // reading goes on after each of them.
    std::string bad = put("bad.iff", markedAsEditing(testutil::cat(p1 + unreadable + p2 + undecodable + p3)));
    std::string good = put("good.iff", testutil::cat(p1 + p2 + p3));
    const std::string warning = interruptedWarning(bad);

    clitest::Run r = runTool({"info", "--all-pages", "--json", bad});
    EXPECT_EQ(r.code, 1);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    const long long widths[] = {19, -1000000, 8, 8, 11};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(jsonInt(out[i], "width"), widths[i]) << out[i];
        EXPECT_EQ(jsonInt(out[i], "page_count"), i == 1 ? -1000000 : 5) << out[i];
    }
    EXPECT_NE(jsonInt(out[1], "status"), StatusOk);
    auto err = lines(r.err);
    // The warning and the one page that cannot be described. Page 4 causes no message here because
    // info does not unpack it.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0] + "\n", warning);
    EXPECT_EQ(err[1].rfind("ilbm: " + bad + ": Status", 0), 0u) << err[1];
    // The last 8 characters are exactly "; page 2", which tells the user which member of the file
    // failed.
    EXPECT_EQ(err[1].substr(err[1].size() - 8), "; page 2") << err[1];
    clitest::Run text = runTool({"pages", bad});
    EXPECT_EQ(text.code, 1);
    // In text form a failed page has no line on standard output, so four lines remain where JSON
    // has five.
    EXPECT_EQ(lines(text.out).size(), 4u) << text.out;
    EXPECT_EQ(text.err, r.err);

    clitest::Run ex = runTool({"extract", "--format", "ppm", bad, path("bad")});
    EXPECT_EQ(ex.code, 1);
    err = lines(ex.err);
    // Extracting does unpack the pixels, so page 4 now fails too: the warning, then one line for
    // each of the two bad pages.
    ASSERT_EQ(err.size(), 3u) << ex.err;
    EXPECT_EQ(err[0] + "\n", warning);
    // A failed page leaves a gap in the numbers. The files keep the page numbers of the source and
    // are not renumbered.
    EXPECT_EQ(clitest::folderEntries(path("bad")),
              (std::set<std::string>{"page-001.ppm", "page-003.ppm", "page-005.ppm"}));
    ASSERT_EQ(runTool({"extract", "--format", "ppm", good, path("good")}).code, 0);
    // The good file lacks the two bad members, so its second page is page 3 here and its third is
    // page 5.
    const std::pair<const char *, const char *> same[] = {
        {"page-001.ppm", "page-001.ppm"}, {"page-003.ppm", "page-002.ppm"}, {"page-005.ppm", "page-003.ppm"}};
    for (const auto &[ours, theirs] : same)
        EXPECT_EQ(testutil::readFile(path("bad/") + ours), testutil::readFile(path("good/") + theirs))
            << ours;

    // A first page that fails does not end the listing either.
    std::string first = put("first.iff", markedAsEditing(testutil::cat(unreadable + p3)));
    // The bad page still counts: the picture after it is listed as page 2 of 2.
    r = runTool({"pages", first});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines(r.out),
              std::vector<std::string>{first + ": ILBM CAT 11x4, 1 bit, \"No Compression\", palette "
                                               "from CMAP, page 2 of 2, colours 2"});
    err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[1].substr(err[1].size() - 8), "; page 1") << err[1];
    ex = runTool({"extract", "--format", "ppm", first, path("first")});
    EXPECT_EQ(ex.code, 1);
    EXPECT_EQ(clitest::folderEntries(path("first")), std::set<std::string>{"page-002.ppm"});
    // The only readable page of first.iff is p3, which is the third page of the good file.
    EXPECT_EQ(testutil::readFile(path("first/page-002.ppm")), testutil::readFile(path("good/page-003.ppm")));

    // With no whole page left, nothing is read, and the error says so.
    std::string none = put("none.iff", markedAsEditing(testutil::cat(p1)).substr(0, 40));
    // The file is cut to 40 bytes, the 12-byte CAT header and the first 28 bytes of its only page,
    // so no member is complete.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"pages", none},
                                               {"info", none},
                                               {"extract", none, path("none")},
                                               {"convert", none, path("none.png")}}) {
        clitest::Run n = runTool(args);
        EXPECT_EQ(n.code, 1) << args[0];
        EXPECT_TRUE(n.out.empty());
        // The warning comes first and the error after it, so the user learns why the file is bad
        // before being told that nothing could be saved.
        EXPECT_EQ(n.err, interruptedWarning(none) + "ilbm: " + none + ": " +
                             cli::statusText(StatusBadFormat) + "; no whole page is left\n")
            << args[0];
    }
    // The failure must come before the output is created: neither an empty folder nor an empty
    // picture may be left.
    EXPECT_FALSE(testutil::fileExists(path("none")));
    EXPECT_FALSE(testutil::fileExists(path("none.png")));
}

} // namespace
