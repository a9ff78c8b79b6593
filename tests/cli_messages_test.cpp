// SPDX-License-Identifier: MIT
// The tool's messages for files it cannot read or edit: exact lines and exit codes, inputs left as they were.
#include <sys/stat.h>

#include <map>

#include "cli_helpers.h"
#include "image.h"

namespace {

using clitest::lines;
using clitest::runShell;
using clitest::runTool;
using clitest::shellQuote;
using testutil::bmhd;
using testutil::Bytes;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;

// Turns a size into text, so that the messages below follow the fixtures' real sizes and need no
// editing when a fixture grows.
std::string n(size_t v) {
    return std::to_string(v);
}

// Plane rows of 16 pixels in ByteRun1: a literal of two zero bytes each.
Bytes byteRunRows(size_t planeRows) {
    Bytes rows;
    // The length 3 is given because the literal holds zero bytes; as a plain C string it would end
    // after the first byte. A control byte of 1 copies the next 1 + 1 = 2 bytes, which is one
    // plane row of 16 pixels.
    for (size_t i = 0; i < planeRows; ++i)
        rows += Bytes("\x01\x00\x00", 3);
    return rows;
}

// Nothing checks that the body fits the header, which is what lets the fixtures pair a header with
// a short, empty or undecodable body. The palette gets 2^planes entries, so 2 planes give 4
// colours.
Bytes pictureOf(uint16_t w, uint16_t h, uint8_t planes, uint8_t compression, const Bytes &body) {
    return form(bmhd(w, h, planes, 0, compression) + cmapRamp(1u << planes) + chunk("BODY", body));
}

// The constants below that are built from this one rely on its standing first: globals of one
// source file are initialised in the order they are written.
const Bytes kGood = testutil::simplePicture(16, 4, 2);
// The three pages have 2, 1 and 3 planes, so the bits and colour counts in a printed line tell
// which page it describes.
const Bytes kThree = testutil::cat(testutil::simplePicture(16, 4, 2) + testutil::simplePicture(16, 4, 1) +
                                   testutil::simplePicture(16, 4, 3));
// The third page's FORM, whose last 20 bytes the cut file lacks.
const size_t kThirdPage = testutil::simplePicture(16, 4, 3).size();

// The files every case starts from, by name in the folder the tool runs in.
std::map<std::string, Bytes> fixtures() {
    // Two RGB pixels with the same six samples as x.ppm. The PNG comes from the tool's own writer
    // instead of being spelled out byte by byte.
    cli::Image rgb;
    rgb.kind = cli::Image::Kind::Rgb;
    rgb.width = 2;
    rgb.height = 1;
    rgb.pixels = {1, 2, 3, 4, 5, 6};
    // The writer takes a path, so the PNG goes through a scratch folder and is read back below.
    // The map holds its bytes, not its path.
    testutil::TempDir scratch;
    std::string error;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a map.
    EXPECT_TRUE(cli::writePng(scratch.file("x.png"), rgb, error)) << error;
    // The cut in trunc.pbm.iff counts 12 bytes of FORM header, 28 of BMHD, 776 of CMAP (8 + 256 *
    // 3) and 40 of BODY (8 + 32 of its 64 data bytes). That leaves 856 of 888 bytes, the numbers
    // its message must name. Literals with zero bytes inside carry an explicit length for the same
    // reason as in byteRunRows.
    return {
        {"good.iff", kGood},
        {"one.iff", testutil::simplePicture(16, 4, 1)},
        {"trunc.iff", kGood.substr(0, kGood.size() - 10)},
        {"trunc.pbm.iff", form(bmhd(16, 4, 8) + cmapRamp(256) + chunk("BODY", Bytes(64, '\0')), "PBM ")
                              .substr(0, 12 + 28 + 776 + 40)},
        {"head.iff", Bytes("FORM\0\0\0", 7)},
        // Rows 1 and 2 whole, row 3 ends after its first plane row.
        {"rle.iff", pictureOf(16, 4, 2, 1, byteRunRows(5))},
        {"c3.iff", pictureOf(16, 4, 2, 3, Bytes(16, '\0'))},
        {"pbm2.iff", form(bmhd(16, 4, 8, 0, 2) + cmapRamp(256) + chunk("BODY", Bytes(64, '\0')), "PBM ")},
        {"mixed.iff", testutil::cat(kGood + pictureOf(16, 4, 2, 3, Bytes(16, '\0')) + kGood)},
        {"two.iff", testutil::cat(kGood + kGood)},
        {"cut.iff", kThree.substr(0, kThree.size() - 20)},
        {"stray.iff", kThree + Bytes(4, '\0')},
        {"odd.iff", kGood + Bytes(1, '\0')},
        {"w0.iff", pictureOf(0, 4, 2, 0, "")},
        {"h0.iff", pictureOf(16, 0, 2, 0, "")},
        {"x.png", testutil::readFile(scratch.file("x.png"))},
        {"x.ppm", clitest::ppm(2, 1, {1, 2, 3, 4, 5, 6})},
    };
}

// One run of the tool with everything it may print. Both streams are compared as a whole, so an
// extra or missing line fails the case just as a wrong word does.
struct MessageCase {
    // Also the source of the gtest name, in which every character but letters and digits becomes
    // '_'. Two names must still differ after that, since gtest refuses duplicates.
    const char *name;
    // What follows the program name. File names are relative to the test's folder, and the
    // messages quote them in that form.
    std::vector<std::string> args;
    int code;
    std::string err; // the whole of standard error
    std::string out; // the whole of standard output
};
// gtest finds this through the argument's namespace and prints the case name on a failure; without
// it the parameter would be dumped as raw bytes.
void PrintTo(const MessageCase &c, std::ostream *os) {
    *os << c.name;
}

std::string line(const std::string &text) {
    return text + "\n";
}
// The form of every message about a file on standard error. Each result ends with its own newline,
// so cases that expect two messages simply join two calls.
std::string error(const std::string &file, const std::string &message) {
    return line("ilbm: " + file + ": " + message);
}
// The same for standard output, where lines start with the file name and have no "ilbm: " in
// front.
std::string infoLine(const std::string &file, const std::string &rest) {
    return line(file + ": " + rest);
}

// The 10 has to match the cut that makes trunc.iff in fixtures(). The two sizes are computed, so
// only that number is written twice.
const std::string kCutShort = "the file is cut short: 10 bytes missing (its outer size asks for " +
                              n(kGood.size()) + " bytes, the file has " + n(kGood.size() - 10) + ")";
// For ILBM pages only; the PBM case spells out its own text because that form allows just 0 or 1.
// In a file of several pages the message gets the page in front, as in "page 2: " for mixed.iff.
const std::string kCompression3 =
    "compression 3 is not supported (an ILBM picture is stored with compression 0, 1 or 2)";
const std::string kDirectory = "is a directory, not a picture file";
// Expected from add with and without --replace. Deleting from a single picture has another
// message, since joining would not help there.
const std::string kSingle =
    "the file is a single picture, not a multi-page file; 'ilbm join NEW.iff single.iff "
    "x.ppm' makes a multi-page file of both";
// Follows the size, as in "the picture is 0x4" for w0.iff, and is the same for every output
// format.
const std::string kNoPixels = ": it has no pixels to write";
// Serves good.iff and odd.iff alike: one stray byte at the end adds a warning on standard error
// but must not change the description.
const std::string kGoodLine =
    "ILBM 16x4, 2 bits, \"No Compression\", palette from CMAP, page 1 of 1, colours 4";
// Stops before the page count, which the caller adds with the colours: "3, colours 4" for
// stray.iff, but "2, colours 4" for cut.iff, where the lost page is not counted.
const std::string kCatLine = "ILBM CAT 16x4, 2 bits, \"No Compression\", palette from CMAP, page 1 of ";
// The advice given when an edit of cut.iff is refused. CliSalvage below carries out these two
// commands and checks that they work.
const std::string kRebuild = "'ilbm extract cut.iff DIR' writes its whole pages, and 'ilbm join NEW.iff "
                             "DIR/page-*.png' makes a new file of them";
// The third page has lost its last 20 bytes, so what is left of it, kThirdPage - 20 bytes, is no
// whole chunk and counts as bytes after the last one.
const std::string kCutWarning = "warning: outer size does not match the file (" + n(kThirdPage - 20) +
                                " bytes after the last chunk, outer size 20 bytes too large); reading the "
                                "chunks that are there";
// Comes after the warning above, on a line of its own. This lost page is what turns the exit code
// to 1; stray.iff has only a size warning and exits with 0.
const std::string kCutPage = "page 3 is cut short (20 bytes missing) and is lost; reading the 2 whole pages "
                             "before it";

// The entries are positional: name, arguments, exit code, standard error, standard output. Files
// named here must come from fixtures() or SetUp, except for outputs such as o.png, which must not
// exist afterwards.
std::vector<MessageCase> messageCases() {
    // With --json a refused file still gives one object on standard output, holding the negative
    // status, while the message goes to standard error. Pages described before a failure also stay
    // on standard output, as page 1 of mixed.iff does.
    return {
        // A file cut short says so, and how much is missing.
        {"info on a file cut short", {"info", "trunc.iff"}, 1, error("trunc.iff", kCutShort), ""},
        {"convert of a file cut short",
         {"convert", "trunc.iff", "o.png"},
         1,
         error("trunc.iff", kCutShort),
         ""},
        {"JSON of a file cut short",
         {"info", "--json", "trunc.iff"},
         1,
         error("trunc.iff", kCutShort),
         line(R"({"file": "trunc.iff", "status": -9, "status_name": "StatusBadFormat"})")},
        // A picture the family module reads, cut inside its body, is cut short too.
        {"info on a PBM cut short",
         {"info", "trunc.pbm.iff"},
         1,
         error("trunc.pbm.iff",
               "the file is cut short: 32 bytes missing (its outer size asks for 888 bytes, the "
               "file has 856)"),
         ""},
        {"cut inside the group header",
         {"info", "head.iff"},
         1,
         error("head.iff", "the file is cut short: it ends inside the IFF header, after 7 bytes"),
         ""},
        // Damaged ByteRun1 data: described, then refused at its row.
        {"info on damaged ByteRun1 data",
         {"info", "rle.iff"},
         0,
         "",
         infoLine("rle.iff", "ILBM 16x4, 2 bits, \"Run Length\", palette from CMAP, page 1 of 1, colours 4")},
        {"convert of damaged ByteRun1 data",
         {"convert", "rle.iff", "o.png"},
         1,
         error("rle.iff", "page 1, row 3 of 4: the compressed (ByteRun1) data is damaged"),
         ""},
        // A compression no reader knows, refused in every command that reads the page.
        {"info, compression 3", {"info", "c3.iff"}, 1, error("c3.iff", kCompression3), ""},
        {"JSON, compression 3",
         {"info", "--json", "c3.iff"},
         1,
         error("c3.iff", kCompression3),
         line(R"({"file": "c3.iff", "status": -16, "status_name": "StatusUnsupported"})")},
        {"pages, compression 3", {"pages", "c3.iff"}, 1, error("c3.iff", kCompression3), ""},
        {"convert to PNG, compression 3",
         {"convert", "c3.iff", "o.png"},
         1,
         error("c3.iff", kCompression3),
         ""},
        {"convert to ILBM, compression 3",
         {"convert", "c3.iff", "o.iff"},
         1,
         error("c3.iff", kCompression3),
         ""},
        {"extract, compression 3", {"extract", "c3.iff", "pages"}, 1, error("c3.iff", kCompression3), ""},
        {"contact sheet, compression 3",
         {"extract", "--sheet", "s.png", "c3.iff"},
         1,
         error("c3.iff", kCompression3),
         ""},
        {"join, compression 3", {"join", "j.iff", "c3.iff"}, 1, error("c3.iff", kCompression3), ""},
        {"add, compression 3", {"add", "two.iff", "c3.iff"}, 1, error("c3.iff", kCompression3), ""},
        {"a batch ends with its count",
         {"convert", "--to", "png", "-j", "1", "c3.iff", "trunc.iff"},
         1,
         error("c3.iff", kCompression3) + error("trunc.iff", kCutShort) + line("ilbm: 0 converted, 2 failed"),
         ""},
        {"a batch with --quiet",
         {"convert", "--to", "png", "--quiet", "c3.iff"},
         1,
         error("c3.iff", kCompression3),
         ""},
        {"PBM of compression 2",
         {"info", "pbm2.iff"},
         1,
         error("pbm2.iff",
               "compression 2 is not supported (a PBM picture is stored with compression 0 or 1)"),
         ""},
        {"a page of compression 3 in a CAT",
         {"pages", "mixed.iff"},
         1,
         error("mixed.iff", "page 2: " + kCompression3),
         infoLine("mixed.iff", kCatLine + "3, colours 4")},
        // Edits of a single picture.
        {"add into a single picture", {"add", "single.iff", "x.ppm"}, 1, error("single.iff", kSingle), ""},
        {"add --replace 1 into a single picture",
         {"add", "--replace", "1", "single.iff", "x.ppm"},
         1,
         error("single.iff", kSingle),
         ""},
        {"delete from a single picture",
         {"delete", "single.iff", "1"},
         1,
         error("single.iff", "the file is a single picture: it has only one page, which cannot be deleted"),
         ""},
        // A directory, and pictures of other formats.
        {"info of a directory", {"info", "sub"}, 1, error("sub", kDirectory), ""},
        {"pages of a directory", {"pages", "sub"}, 1, error("sub", kDirectory), ""},
        {"convert of a directory", {"convert", "sub", "o.png"}, 1, error("sub", kDirectory), ""},
        {"join of a directory", {"join", "j.iff", "sub"}, 1, error("sub", kDirectory), ""},
        {"add of a directory", {"add", "two.iff", "sub"}, 1, error("sub", kDirectory), ""},
        {"info of a PNG", {"info", "x.png"}, 1, error("x.png", "a PNG picture, not an ILBM file"), ""},
        {"pages of a PNG", {"pages", "x.png"}, 1, error("x.png", "a PNG picture, not an ILBM file"), ""},
        {"info of a PPM", {"info", "x.ppm"}, 1, error("x.ppm", "a PPM image, not an ILBM file"), ""},
        // Pictures without rows or columns, for every output format.
        {"width 0 to PNG",
         {"convert", "w0.iff", "o.png"},
         1,
         error("w0.iff", "the picture is 0x4" + kNoPixels),
         ""},
        {"width 0 to PPM",
         {"convert", "w0.iff", "o.ppm"},
         1,
         error("w0.iff", "the picture is 0x4" + kNoPixels),
         ""},
        {"width 0 to PAM",
         {"convert", "w0.iff", "o.pam"},
         1,
         error("w0.iff", "the picture is 0x4" + kNoPixels),
         ""},
        {"width 0 to ILBM",
         {"convert", "w0.iff", "o.iff"},
         1,
         error("w0.iff", "the picture is 0x4" + kNoPixels),
         ""},
        {"height 0 to PNG",
         {"convert", "h0.iff", "o.png"},
         1,
         error("h0.iff", "the picture is 16x0" + kNoPixels),
         ""},
        {"height 0 to PPM",
         {"convert", "h0.iff", "o.ppm"},
         1,
         error("h0.iff", "the picture is 16x0" + kNoPixels),
         ""},
        {"height 0 to PAM",
         {"convert", "h0.iff", "o.pam"},
         1,
         error("h0.iff", "the picture is 16x0" + kNoPixels),
         ""},
        {"height 0 into a new multi-page file",
         {"join", "j.iff", "h0.iff"},
         1,
         error("h0.iff", "the picture is 16x0" + kNoPixels),
         ""},
        // Grammar and warnings.
        {"info --page past the page count",
         {"info", "--page", "5", "good.iff"},
         0,
         error("good.iff", "warning: page 5 asked for, but the file has 1 page; describing page 1"),
         infoLine("good.iff", kGoodLine)},
        {"one bit",
         {"info", "one.iff"},
         0,
         "",
         infoLine("one.iff",
                  "ILBM 16x4, 1 bit, \"No Compression\", palette from CMAP, page 1 of 1, colours 2")},
        {"one stray byte",
         {"info", "odd.iff"},
         0,
         error("odd.iff",
               "warning: outer size does not match the file (1 byte after the last chunk, outer size "
               "1 byte too small); reading the chunks that are there"),
         infoLine("odd.iff", kGoodLine)},
        // A CAT cut short inside its third page: the two whole pages, and exit 1 for the page lost.
        {"pages of a CAT cut short",
         {"pages", "cut.iff"},
         1,
         error("cut.iff", kCutWarning) + error("cut.iff", kCutPage),
         infoLine("cut.iff", kCatLine + "2, colours 4") +
             infoLine("cut.iff",
                      "ILBM CAT 16x4, 1 bit, \"No Compression\", palette from CMAP, page 2 of 2, colours 2")},
        {"info of a CAT cut short",
         {"info", "cut.iff"},
         1,
         error("cut.iff", kCutWarning) + error("cut.iff", kCutPage),
         infoLine("cut.iff", kCatLine + "2, colours 4")},
        {"stray bytes alone",
         {"info", "stray.iff"},
         0,
         error("stray.iff",
               "warning: outer size does not match the file (4 bytes after the last chunk, outer "
               "size 4 bytes too small); reading the chunks that are there"),
         infoLine("stray.iff", kCatLine + "3, colours 4")},
        {"add into a CAT cut short",
         {"add", "cut.iff", "x.ppm"},
         1,
         error("cut.iff", "the file is cut short (20 bytes missing); " + kRebuild),
         ""},
        {"delete from a CAT cut short",
         {"delete", "cut.iff", "1"},
         1,
         error("cut.iff", "the file is cut short (20 bytes missing); " + kRebuild),
         ""},
        {"delete from a CAT with stray bytes",
         {"delete", "stray.iff", "1"},
         1,
         error("stray.iff",
               "outer size does not match the file (outer size 4 bytes too small); editing it in "
               "place would pull the stray bytes into the container. Instead, 'ilbm extract "
               "stray.iff DIR' writes its whole pages, and 'ilbm join NEW.iff DIR/page-*.png' makes "
               "a new file of them"),
         ""},
    };
}

// Runs the tool in folder, where the names of the arguments are.
clitest::Run runIn(const std::string &folder, const std::vector<std::string> &args) {
    // The && keeps the tool from running in some other folder when cd fails. ILBM_TOOL is looked
    // up after the cd, so it has to be a path that holds from inside the folder.
    std::string command = "cd " + shellQuote(folder) + " && " + shellQuote(ILBM_TOOL);
    // Each argument is quoted on its own, so spaces survive and the shell expands nothing; a
    // pattern like page-*.png would reach the tool as it stands.
    for (const std::string &a : args) {
        command += ' ';
        command += shellQuote(a);
    }
    return clitest::runShell(command);
}

// gtest builds a new fixture for each parameter, so every case starts from freshly written files
// and cannot see what another one did.
class CliMessages : public clitest::CliTest, public ::testing::WithParamInterface<MessageCase> {
  protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        files = fixtures();
        // The bytes of good.iff under the name that the hint in kSingle uses. Being in the map,
        // this file is checked for changes like the others.
        files["single.iff"] = kGood;
        for (const auto &[name, data] : files)
            put(name, data);
        // The directory that the directory cases pass as a picture. It is no entry of files, so
        // the test adds it to the expected names by hand.
        ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    }
    // Kept after writing, as the reference for the comparison once the tool has run.
    std::map<std::string, Bytes> files;
};

TEST_P(CliMessages, ExactMessageAndExitCodeInputsUnchanged) {
    const MessageCase &c = GetParam();
    const clitest::Run r = runIn(dir.path(), c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    // Nothing written, nothing changed: the folder holds what it held.
    std::set<std::string> expected{"sub"};
    // The successful cases are all info runs and the others are refusals or reads, so there is no
    // case in which a file may change.
    for (const auto &[name, data] : files) {
        expected.insert(name);
        // The comparison sits inside EXPECT_TRUE so that a failure prints the file's name and not
        // two binary files.
        EXPECT_TRUE(testutil::readFile(path(name)) == data) << name << " changed";
    }
    // Comparing sets catches both a leftover such as o.png or j.iff and an input that has
    // vanished.
    EXPECT_EQ(clitest::folderEntries(dir.path()), expected);
    EXPECT_TRUE(clitest::folderEntries(path("sub")).empty());
}

INSTANTIATE_TEST_SUITE_P(Invocations, CliMessages, ::testing::ValuesIn(messageCases()),
                         [](const ::testing::TestParamInfo<MessageCase> &info) {
                             // gtest allows only letters, digits and underscores here: "info,
                             // compression 3" becomes "info__compression_3".
                             std::string name;
                             // The cast to uint8_t matters because isalnum is undefined for
                             // negative values, which a plain char may hold.
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

// Starts without the shared fixtures, so each test writes just the files it needs.
class CliSalvage : public clitest::CliTest {};

// The whole pages of a CAT cut short come out of extract, and the rebuild the edits point to works.
TEST_F(CliSalvage, ExtractGivesTheWholePagesAndTheHintedRebuildWorks) {
    // The same 20 bytes are missing as from the cut.iff of fixtures(), so kCutWarning and kCutPage
    // hold here too.
    const std::string cut = put("cut.iff", kThree.substr(0, kThree.size() - 20));
    const std::string whole = put("whole.iff", kThree);
    // Run from inside the folder, so that the messages name plain "cut.iff" and not a full path.
    const clitest::Run ex = runIn(dir.path(), {"extract", "cut.iff", "pages"});
    EXPECT_EQ(ex.code, 1);
    EXPECT_EQ(ex.err, error("cut.iff", kCutWarning) + error("cut.iff", kCutPage));
    EXPECT_EQ(clitest::folderEntries(path("pages")), (std::set<std::string>{"page-001.png", "page-002.png"}));
    // Extracting the undamaged file gives the reference. It has a third page as well, which is not
    // compared; the two saved pages must match byte for byte.
    ASSERT_EQ(runTool({"extract", whole, path("reference")}).code, 0);
    for (const char *page : {"page-001.png", "page-002.png"})
        EXPECT_TRUE(testutil::readFile(path("pages/") + page) ==
                    testutil::readFile(path("reference/") + page))
            << page;

    // Written out instead of using runIn, whose quoting would stop the shell from expanding the
    // pattern. The expansion is sorted, so page-001.png is joined before page-002.png.
    const clitest::Run join = runShell("cd " + shellQuote(dir.path()) + " && " + shellQuote(ILBM_TOOL) +
                                       " join NEW.iff pages/page-*.png");
    ASSERT_EQ(join.code, 0) << join.err;
    const clitest::Run pages = runIn(dir.path(), {"pages", "NEW.iff"});
    EXPECT_EQ(pages.code, 0) << pages.err;
    EXPECT_EQ(lines(pages.out).size(), 2u) << pages.out;
    EXPECT_TRUE(testutil::readFile(cut) == kThree.substr(0, kThree.size() - 20));
}

// Each prefix of a CAT that ends inside a page after the first gives the pages before it, and exit 1.
TEST_F(CliSalvage, EveryCutInsideALaterPageKeepsThePagesBeforeIt) {
    const Bytes first = kGood, second = testutil::simplePicture(16, 4, 1);
    const Bytes file = testutil::cat(first + second);
    // 12 bytes of CAT header and the first page, plus 1, leave a single byte of page 2; the last
    // round lacks only the final byte. A cut exactly between the pages is not among these lengths.
    for (size_t length = 12 + first.size() + 1; length < file.size(); ++length) {
        const std::string name = put("cut.iff", file.substr(0, length));
        const clitest::Run r = runTool({"pages", name});
        EXPECT_EQ(r.code, 1) << length;
        EXPECT_EQ(r.out, infoLine(name, kCatLine + "1, colours 4")) << length;
        // One line warns about the outer size and one names the lost page. ASSERT, because the
        // next check indexes the second line.
        ASSERT_EQ(lines(r.err).size(), 2u) << length << ": " << r.err;
        // rfind from position 0 yields 0 only for a prefix. The number of missing bytes changes
        // with every length, so the comparison stops at the bracket.
        EXPECT_EQ(lines(r.err)[1].rfind("ilbm: " + name + ": page 2 is cut short (", 0), 0u) << r.err;
    }
}

TEST(CliMessagesAlone, TheToolAloneGivesItsUsageAndCommands) {
    // The help text is taken from the tool itself, so the test needs no copy of it: running
    // without arguments must print one error line and then this same text, on standard error.
    const clitest::Run help = clitest::runTool({"--help"});
    ASSERT_EQ(help.code, 0);
    const clitest::Run r = clitest::runTool({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ilbm: no command given\n" + help.out);
    // Guards the comparison above, which would also hold if the help were empty.
    EXPECT_NE(r.err.find("\nCommands:\n"), std::string::npos);
}

// The JSON of pictures without rows or columns is read by Python's json module, keys and values intact.
TEST_F(CliSalvage, JsonOfAPictureWithoutPixelsIsValid) {
    if (!testutil::haveCommand("python3"))
        GTEST_SKIP() << "python3 is not installed; the JSON is not checked";
    put("w0.iff", pictureOf(0, 4, 2, 0, ""));
    put("h0.iff", pictureOf(16, 0, 2, 0, ""));
    // Describing a picture without pixels succeeds, although converting the same two files is
    // refused.
    const clitest::Run r = runIn(dir.path(), {"info", "--json", "w0.iff", "h0.iff"});
    ASSERT_EQ(r.code, 0) << r.err;
    put("lines.jsonl", r.out);
    // json.loads raises on a malformed line and a missing key raises too; either way Python exits
    // with an error and the code check below fails.
    const clitest::Run py = runShell(
        "python3 -c " +
        shellQuote(
            "import json, sys\nfor l in open(sys.argv[1]):\n    o = json.loads(l)\n    print(o['file'], "
            "o['status'], o['width'], o['height'], o['image_size'], o['page_size'])") +
        " " + shellQuote(path("lines.jsonl")));
    EXPECT_EQ(py.code, 0) << py.err;
    // For w0.iff that is status 1, width 0, height 4, image size 0 and page size [0, 4]: the zero
    // side is reported as it is.
    EXPECT_EQ(py.out, "w0.iff 1 0 4 0 [0, 4]\nh0.iff 1 16 0 0 [16, 0]\n");
}

} // namespace
