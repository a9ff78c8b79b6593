// SPDX-License-Identifier: MIT
// Multi-page files through the tool: add (append, insert, replace, new, keep at end), delete and join, each
// checked by the pages that result; refusals leave the file as it was; listing and extracting in one pass.
#include "cli_helpers.h"
#include "commands.h"
#include "ilbm_source.h"
#include "module.h"
#include "report.h"

namespace {

using clitest::CliTest;
using clitest::jsonInt;
using clitest::runTool;
using testutil::Bytes;

// Pages are told apart by their widths: image W is W pixels wide.
class CliPagesTest : public CliTest {
  protected:
    // The picture is written only on the first request for a width, and its contents depend on
    // nothing but that width. Later calls in the same test return the same file, so a decoded page
    // can be compared with the very file it was made from.
    std::string image(uint32_t width) {
        std::string name = "img" + std::to_string(width) + ".ppm";
        if (!testutil::fileExists(path(name)))
            put(name, clitest::ppm(width, 3, clitest::randomPixels(width, 3, 4 + width % 7, width)));
        return path(name);
    }
    // Builds a multi-page file of the given widths with join.
    std::string makeCat(const std::string &name, const std::vector<uint32_t> &widths) {
        // The arguments are the command, the target, then one input for each width, in page order.
        // A single width still gives a multi-page file, with one page in it.
        std::vector<std::string> args = {"join", path(name)};
        for (uint32_t w : widths)
            args.push_back(image(w));
        clitest::Run r = runTool(args);
        // EXPECT is used because ASSERT needs a function that returns void. After a failed join
        // the path is still returned, and the test goes on to fail where it uses the file.
        EXPECT_EQ(r.code, 0) << r.err;
        return path(name);
    }
    // Reads the widths in page order from the JSON listing, which has one line per page. This list
    // is how the tests see which pages are in a file and where.
    std::vector<long long> widths(const std::string &file) {
        clitest::Run r = runTool({"info", "--all-pages", "--json", file});
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<long long> out;
        for (const std::string &l : clitest::lines(r.out)) {
            EXPECT_EQ(jsonInt(l, "format"), 112) << l;
            out.push_back(jsonInt(l, "width"));
        }
        return out;
    }
    // Every page decodes to the image it was made from.
    void expectPagesDecode(const std::string &file) {
        // Works backwards from each page's reported width to its source image. The page order
        // itself is not judged here, so callers compare widths() with the expected list as well.
        std::vector<long long> ws = widths(file);
        for (size_t p = 0; p < ws.size(); ++p) {
            // Pages are numbered from 1, hence p + 1. The same page.ppm is overwritten on each
            // turn, so a failed conversion must stop the helper, or the picture of the page before
            // would be compared. ASSERT leaves only this helper, not the calling test.
            ASSERT_EQ(runTool({"convert", "--page", std::to_string(p + 1), file, path("page.ppm")}).code, 0);
            EXPECT_EQ(testutil::readFile(path("page.ppm")), testutil::readFile(image(uint32_t(ws[p]))))
                << p + 1;
        }
    }
};

// One edit of a file whose pages are 10, 11 and 12 wide, with the widths expected afterwards. An
// added page is 20 wide, so its place in the result is unmistakable.
struct EditCase {
    const char *name;
    std::vector<std::string> options; // of `ilbm add`, or {"delete", N}
    std::vector<long long> result;
};
// googletest finds this by argument type and prints the case's name in its messages in place of
// the raw bytes of the struct.
void PrintTo(const EditCase &c, std::ostream *os) {
    *os << c.name;
}

class CliPageEdits : public CliPagesTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(CliPageEdits, PagesEndUpInPlace) {
    const EditCase &c = GetParam();
    std::string cat = makeCat("cat.iff", {10, 11, 12});
    std::vector<std::string> args;
    // The size is tested first because the append case has no options, and options[0] would then
    // read past the end. {"--at", "1"} also has two entries, so the first word decides. Delete
    // takes the file before the page number, while add takes its options before the file.
    if (c.options.size() == 2 && c.options[0] == "delete") {
        args = {"delete", cat, c.options[1]};
    } else {
        args = {"add"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {cat, image(20)});
    }
    clitest::Run r = runTool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Success has to be silent, even where the number asked for is adjusted, as with --at 0 or
    // --at 9 on three pages.
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(widths(cat), c.result);
    Bytes data = testutil::readFile(cat);
    // An edit that changes the length must also rewrite the outer size, which counts what follows
    // the first 8 bytes: a file of 108 bytes has to store 100 there.
    EXPECT_EQ(data.substr(0, 4), "CAT ");
    EXPECT_EQ(data.substr(4, 4), testutil::be32(uint32_t(data.size() - 8)));
    expectPagesDecode(cat);
    // The edited file must still be there under its own name, and no file with "tmp" in its name
    // may be left beside it.
    EXPECT_EQ(clitest::folderEntries(dir.path()).count("cat.iff"), 1u);
    for (const std::string &name : clitest::folderEntries(dir.path()))
        EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
}

// --at N puts the new page before page N, so 2 gives 10, 20, 11, 12. With --keep-at-end the other
// position is ignored altogether: together with --replace 2 no page is lost and the result has
// four pages. The names hold spaces, which is allowed because they are only printed and don't
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Operations, CliPageEdits,
    ::testing::ValuesIn(std::vector<EditCase>{
        {"append", {}, {10, 11, 12, 20}},
        {"at 1", {"--at", "1"}, {20, 10, 11, 12}},
        {"at 2", {"--at", "2"}, {10, 20, 11, 12}},
        {"at 3", {"--at", "3"}, {10, 11, 20, 12}},
        {"at 0 means page 1", {"--at", "0"}, {20, 10, 11, 12}},
        {"at beyond the count appends", {"--at", "9"}, {10, 11, 12, 20}},
        {"replace 1", {"--replace", "1"}, {20, 11, 12}},
        {"replace 2", {"--replace", "2"}, {10, 20, 12}},
        {"replace the last", {"--replace", "3"}, {10, 11, 20}},
        {"new", {"--new"}, {20}},
        {"keep at end beats at", {"--at", "1", "--keep-at-end"}, {10, 11, 12, 20}},
        {"keep at end beats replace", {"--replace", "2", "--keep-at-end"}, {10, 11, 12, 20}},
        {"raw append", {"--raw"}, {10, 11, 12, 20}},
        {"append at 24 bits", {"--depth", "24"}, {10, 11, 12, 20}},
        {"delete 1", {"delete", "1"}, {11, 12}},
        {"delete 2", {"delete", "2"}, {10, 12}},
        {"delete the last", {"delete", "3"}, {10, 11}},
    }));

class CliPages : public CliPagesTest {};

TEST_F(CliPages, OptionsReachTheFile) {
    std::string cat = makeCat("cat.iff", {10, 11});
    ASSERT_EQ(runTool({"add", "--raw", "--depth", "24", cat, image(20)}).code, 0);
    clitest::Run r = runTool({"info", "--json", "--page", "3", cat});
    EXPECT_EQ(jsonInt(r.out, "bits_per_pixel"), 24);
    EXPECT_EQ(clitest::jsonText(r.out, "compression"), "No Compression");
    // Page 1 was there before the raw page was added. It has to keep its run-length compression,
    // which shows that --raw applies to the added page and does not re-encode the others.
    r = runTool({"info", "--json", "--page", "1", cat});
    EXPECT_EQ(clitest::jsonText(r.out, "compression"), "Run Length");

    // For join there are no earlier pages to keep, so the options have to show on every page of
    // the result.
    std::string rawCat = path("raw.iff");
    ASSERT_EQ(runTool({"join", "--raw", "--depth", "8", rawCat, image(10), image(11)}).code, 0);
    for (const std::string &l : clitest::lines(runTool({"info", "--all-pages", "--json", rawCat}).out)) {
        EXPECT_EQ(jsonInt(l, "bits_per_pixel"), 8);
        EXPECT_EQ(clitest::jsonText(l, "compression"), "No Compression");
    }
}

TEST_F(CliPages, RefusalsLeaveTheFileUnchanged) {
    std::string cat = makeCat("cat.iff", {10, 11, 12});
    std::string single = put("single.iff", testutil::simplePicture(8, 2, 1));
    // A multi-page file that holds one page, unlike single.iff, which is a bare picture with no
    // container. Deleting page 1 is refused for both, but with different messages.
    std::string one = makeCat("one.iff", {10});
    const Bytes before = testutil::readFile(cat), singleBefore = testutil::readFile(single),
                oneBefore = testutil::readFile(one);
    // Page 0 is an error for --replace and delete, though --at accepts it as page 1: an insertion
    // can be moved to the nearest place, whereas replacing or deleting needs a page that exists.
    const struct {
        std::vector<std::string> args;
        std::string error; // the whole line
    } cases[] = {
        {{"add", "--replace", "0", cat, image(20)},
         "ilbm: " + cat + ": there is no page 0 to replace; the file has 3 pages"},
        {{"add", "--replace", "4", cat, image(20)},
         "ilbm: " + cat + ": there is no page 4 to replace; the file has 3 pages"},
        {{"delete", cat, "0"},
         "ilbm: " + cat + ": " + cli::statusText(StatusBadPageNumber) + "; the file has 3 pages"},
        {{"delete", cat, "4"},
         "ilbm: " + cat + ": " + cli::statusText(StatusBadPageNumber) + "; the file has 3 pages"},
        {{"delete", one, "1"}, "ilbm: " + one + ": " + cli::statusText(StatusOnlyPage)},
        {{"delete", single, "1"},
         "ilbm: " + single + ": the file is a single picture: it has only one page, which cannot be deleted"},
        {{"add", single, image(20)},
         "ilbm: " + single + ": the file is a single picture, not a multi-page file; 'ilbm join NEW.iff " +
             single + " " + image(20) + "' makes a multi-page file of both"},
        {{"add", "--at", "1", single, image(20)},
         "ilbm: " + single + ": the file is a single picture, not a multi-page file; 'ilbm join NEW.iff " +
             single + " " + image(20) + "' makes a multi-page file of both"},
        {{"add", cat, path("missing.png")},
         "ilbm: " + path("missing.png") + ": cannot read the file: No such file or directory"},
    };
    // All three files are compared after every case, not just the one named in the command. This
    // also lets the cases share them, since each must leave them as the next one expects.
    for (const auto &c : cases) {
        clitest::Run r = runTool(c.args);
        EXPECT_EQ(r.code, 1) << c.error;
        // The whole of the error output is compared, so a second message or a missing line end
        // fails the test too.
        EXPECT_EQ(r.err, c.error + "\n");
        EXPECT_EQ(testutil::readFile(cat), before);
        EXPECT_EQ(testutil::readFile(single), singleBefore);
        EXPECT_EQ(testutil::readFile(one), oneBefore);
    }
    // Replacing in a file that does not exist refers to no page at all, and creates nothing.
    clitest::Run r = runTool({"add", "--replace", "1", path("none.iff"), image(20)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ilbm: " + path("none.iff") + ": there is no page 1 to replace; the file has 0 pages\n");
    EXPECT_FALSE(testutil::fileExists(path("none.iff")));
    // For delete only the exit code and the absence of a new file are checked; the wording of the
    // message is left open.
    r = runTool({"delete", path("none.iff"), "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(testutil::fileExists(path("none.iff")));
}

// With no file there are no pages to count, so --at 3 also ends up as page 1 of a new file.
TEST_F(CliPages, AddCreatesAMissingFile) {
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{}, {"--at", "3"}, {"--new"}, {"--keep-at-end"}}) {
        std::string cat = path("fresh.iff");
        std::vector<std::string> args = {"add"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {cat, image(15)});
        clitest::Run r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(widths(cat), std::vector<long long>{15});
        expectPagesDecode(cat);
        // Each set of options has to start without the file. Otherwise the second turn would add
        // to the result of the first and list two pages.
        std::remove(cat.c_str());
    }
}

TEST_F(CliPages, NewAndJoinReplaceOnlyIffFilesUnlessForced) {
    const Bytes png = "\x89PNG\r\n\x1a\n precious";
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"add", "--new"}, {"join"}}) {
        // Written afresh for each command, because the forced run at the end of the turn replaces
        // it.
        std::string target = put("precious.png", png);
        std::vector<std::string> args = command;
        args.insert(args.end(), {target, image(10)});
        clitest::Run r = runTool(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "ilbm: " + target +
                             ": not an IFF file; refusing to replace it (use --force to replace it "
                             "all the same)\n");
        EXPECT_EQ(testutil::readFile(target), png);

        // The option goes directly after the command word, giving "add --force --new ..." or "join
        // --force ...". The rest of the refused command is reused unchanged, so --force is the
        // only difference between the two runs.
        args.insert(args.begin() + 1, "--force");
        r = runTool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(widths(target), std::vector<long long>{10});
    }
    // An IFF file is replaced without asking: a single picture becomes a multi-page file.
    std::string single = put("single.iff", testutil::simplePicture(8, 2, 1));
    // Without --new, add refuses a single picture. With it the old contents are dropped, so no
    // page 8 wide remains.
    ASSERT_EQ(runTool({"add", "--new", single, image(12)}).code, 0);
    EXPECT_EQ(widths(single), std::vector<long long>{12});
    std::string cat = makeCat("cat.iff", {10, 11, 12});
    // Join does not append to an existing target: the three old pages are gone and only 13 and 14
    // remain.
    ASSERT_EQ(runTool({"join", cat, image(13), image(14)}).code, 0);
    EXPECT_EQ(widths(cat), (std::vector<long long>{13, 14}));
}

TEST_F(CliPages, FailedJoinLeavesNothingAndKeepsTheOldFile) {
    std::string cat = makeCat("cat.iff", {10, 11});
    const Bytes before = testutil::readFile(cat);
    // The header promises 4 x 4 pixels of 3 bytes, 48 bytes in all, but only 2 follow.
    std::string bad = put("bad.ppm", "P6\n4 4\n255\nxx");
    // The bad input stands between good ones, so the join fails after one usable page and with
    // another still to come.
    clitest::Run r = runTool({"join", cat, image(12), bad, image(13)});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ilbm: " + bad + ": "), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(cat), before);
    // The complete folder is compared, so a leftover under any name shows up. img13.ppm belongs in
    // the list because image() wrote it while the arguments were being built, before the tool ran.
    EXPECT_EQ(
        clitest::folderEntries(dir.path()),
        (std::set<std::string>{"cat.iff", "bad.ppm", "img10.ppm", "img11.ppm", "img12.ppm", "img13.ppm"}));
    r = runTool({"join", path("new.iff"), image(12), bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(testutil::fileExists(path("new.iff")));
}

TEST_F(CliPages, JoinTakesIlbmPicturesAsPages) {
    // The picture is first converted to an ILBM file, yet the joined page is still compared with
    // the original img10.ppm, so both steps have to keep the pixels.
    ASSERT_EQ(runTool({"convert", image(10), path("a.iff")}).code, 0);
    ASSERT_EQ(runTool({"join", path("all.iff"), path("a.iff"), image(13)}).code, 0);
    EXPECT_EQ(widths(path("all.iff")), (std::vector<long long>{10, 13}));
    expectPagesDecode(path("all.iff"));
}

// A multi-page input gives all its pages in order, each the page convert writes of it.
TEST_F(CliPages, JoinTakesEveryPageOfAMultiPageInput) {
    const std::string a = makeCat("a.iff", {10, 11, 12}), b = makeCat("b.iff", {13, 14});
    ASSERT_EQ(runTool({"convert", image(15), path("single.iff")}).code, 0);
    clitest::Run r = runTool({"join", path("all.iff"), a, image(16), path("single.iff"), b});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(widths(path("all.iff")), (std::vector<long long>{10, 11, 12, 16, 15, 13, 14}));
    expectPagesDecode(path("all.iff"));
    // The same file as a join of each page written alone.
    std::vector<std::string> args = {"join", path("each.iff")};
    // Page 0 marks an input that is passed on as it is; other numbers are first written to a file
    // of their own. args.size() grows with each input and so keeps those names apart: the pages of
    // a become page2.iff to page4.iff, and those of b page7.iff and page8.iff.
    for (const auto &[file, page] : std::vector<std::pair<std::string, int>>{
             {a, 1}, {a, 2}, {a, 3}, {image(16), 0}, {path("single.iff"), 0}, {b, 1}, {b, 2}}) {
        if (page == 0) {
            args.push_back(file);
            continue;
        }
        args.push_back(path("page" + std::to_string(args.size()) + ".iff"));
        ASSERT_EQ(runTool({"convert", "--page", std::to_string(page), file, args.back()}).code, 0);
    }
    ASSERT_EQ(runTool(args).code, 0);
    // Plain equality inside EXPECT_TRUE keeps a failure from printing two whole binary files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(testutil::readFile(path("all.iff")) == testutil::readFile(path("each.iff")));
}

// --page N takes page N of each multi-page input (beyond its count, its last, with a warning); other
// inputs give their one page.
TEST_F(CliPages, JoinWithPageTakesThatPageOfEachMultiPageInput) {
    const std::string a = makeCat("a.iff", {10, 11, 12}), b = makeCat("b.iff", {13, 14});
    ASSERT_EQ(runTool({"convert", image(15), path("single.iff")}).code, 0);
    // Builds the full warning line for a page number above the count. For page 3 of a two-page
    // file it says that page 2 is taken.
    const auto beyond = [](const std::string &file, const std::string &page, int count) {
        return "ilbm: " + file + ": warning: page " + page + " asked for, but the file has " +
               std::to_string(count) + " pages; taking page " + std::to_string(count) + "\n";
    };
    // Page 2 gives 11 from a and 14 from b, and page 3 gives 12 from a but still 14 from b, with
    // one warning. The inputs 16 and 15 wide have a single page and never cause a warning. With 9
    // both files warn, in the order of the inputs.
    const struct {
        const char *page;
        std::vector<long long> widths;
        std::string err;
    } cases[] = {
        {"0", {10, 16, 15, 13}, ""},
        {"1", {10, 16, 15, 13}, ""},
        {"2", {11, 16, 15, 14}, ""},
        {"3", {12, 16, 15, 14}, beyond(b, "3", 2)},
        {"9", {12, 16, 15, 14}, beyond(a, "9", 3) + beyond(b, "9", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        clitest::Run r =
            runTool({"join", "--page", c.page, path("out.iff"), a, image(16), path("single.iff"), b});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(widths(path("out.iff")), c.widths);
        expectPagesDecode(path("out.iff"));
    }
    // A negative number is rejected as a bad command line, with exit code 2 where a join that
    // fails on its inputs gives 1.
    clitest::Run r = runTool({"join", "--page", "-1", path("no.iff"), a});
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(testutil::fileExists(path("no.iff")));
}

// A page that cannot be decoded stops the join: nothing is written, an old file stays as it was.
TEST_F(CliPages, JoinStopsAtAPageOfAMultiPageInputThatCannotBeDecoded) {
    // One bit per pixel, alternating along the row. This page stands on both sides of the
    // undecodable one, so the failure can come only from page 2.
    const Bytes good = clitest::rawPicture(
        8, 2, 1, [](uint32_t x, uint32_t) { return x & 1; }, testutil::cmapRamp(2));
    // Its first ByteRun1 run goes past the row and past the whole picture.
    const Bytes undecodable = testutil::form(testutil::bmhd(8, 2, 1, 0, 1) + testutil::cmapRamp(2) +
                                             testutil::chunk("BODY", Bytes("\x7F", 1) + Bytes(127, '\x01')));
    const std::string bad = put("bad.iff", testutil::cat(good + undecodable + good));
    const std::string old = makeCat("old.iff", {10, 11});
    const Bytes before = testutil::readFile(old);
    for (const std::string &target : {old, path("new.iff")}) {
        clitest::Run r = runTool({"join", target, image(12), bad});
        EXPECT_EQ(r.code, 1);
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // message starts with the name of the bad input.
        EXPECT_EQ(r.err.rfind("ilbm: " + bad + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(testutil::readFile(old), before);
    EXPECT_FALSE(testutil::fileExists(path("new.iff")));
}

// ---- Listing in one pass: the same answers as the module's page by page ----

// Pages told apart by their widths.
Bytes page(uint32_t width) {
    // The mask keeps the values within 0 to 3, which fit two planes and the four colours of the
    // map. The width also enters the pattern, so rows shift differently from page to page.
    return clitest::rawPicture(
        width, 3, 2, [=](uint32_t x, uint32_t y) { return (x + y * width) & 3; }, testutil::cmapRamp(4));
}

// A FORM of odd size (its BODY has no pad byte inside it), followed by the pad byte of the member.
Bytes oddPage() {
    // Assembled by hand because the BODY must stay at 5 bytes without padding. Unpacked, 01 A5 00
    // gives the two bytes A5 00 and FF 5A gives 5A twice: 4 bytes, the two rows of 2. The explicit
    // length is needed because the data contains a zero byte, which would otherwise end the
    // string.
    const Bytes inner = "ILBM" + testutil::bmhd(8, 2, 1, 0, 1) + testutil::cmapRamp(2) + "BODY" +
                        testutil::be32(5) + Bytes("\x01\xA5\x00\xFF\x5A", 5);
    return "FORM" + testutil::be32(uint32_t(inner.size())) + inner + Bytes(1, '\0');
}

// A corpus name takes precedence; with a null one the bytes in file are written out and used.
struct ListingCase {
    const char *name;
    Bytes file;         // built here
    const char *corpus; // or a file of the shared corpus
};
void PrintTo(const ListingCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ListingCase> listingCases() {
    using testutil::cat;
    using testutil::chunk;
    using testutil::form;
    // Page 2 has no BODY of its own: asked for by number, the module takes the BODY member after it.
    const Bytes headerOnly = form(testutil::bmhd(16, 3, 2) + testutil::cmapRamp(4));
    // Exactly what the header before it calls for: 2 bytes per row and plane, 2 planes, 3 rows, 12
    // bytes in all.
    const Bytes body = chunk("BODY", Bytes(2 * 2 * 3, '\x5A'));
    // Page 2's BODY is shorter than its rows: the rows run on into page 3.
    Bytes shortBody =
        form(testutil::bmhd(16, 3, 2) + testutil::cmapRamp(4) + chunk("BODY", Bytes(4, '\x33')));
    // The last page's size runs past the end of the file (the outer size is right).
    Bytes overlong = cat(page(10) + page(11));
    // The size field lies 4 bytes into the last FORM and should count what follows its first 8
    // bytes. Storing the full length of the page there makes it claim 8 bytes more than the file
    // has.
    overlong.replace(overlong.size() - page(11).size() + 4, 4, testutil::be32(uint32_t(page(11).size())));
    // No case states its expected listing. That comes from byNumber() at run time, so what is
    // tested is agreement between the tool and the module, not a fixed answer.
    return {
        {"pages with a pad byte", cat(oddPage() + page(10) + oddPage() + page(12)), nullptr},
        {"other members between pages",
         cat(page(10) + form(testutil::bmhd(8, 1, 8) + chunk("BODY", Bytes(8, '\0')), "YUVN") +
             testutil::group("LIST", "ILBM", page(20)) + chunk("TEXT", "odd") + page(11) +
             chunk("FORM", "XYZW") + page(12)),
         nullptr},
        {"a single FORM", page(13), nullptr},
        {"a page completed by the member after it", cat(page(10) + headerOnly + body + page(12)), nullptr},
        {"rows that run past the page", cat(page(10) + shortBody + page(12)), nullptr},
        {"a last page running past the end", overlong, nullptr},
        {"a page the module cannot read ends the listing", cat(page(10) + form("junkjunkjunk") + page(12)),
         nullptr},
        {"a CAT whose outer size is 4 too small", {}, "KDE__kimageformats/cat_ilbm.iff"},
    };
}

class CliListing : public CliTest, public ::testing::WithParamInterface<ListingCase> {
  protected:
    // The lines of `info --all-pages` (text and JSON) built from the module's answers for pages 1, 2, ...
    // asked for by number, through the forgiving view where the module refuses the file itself.
    struct ByNumber {
        // The two differ when a page fails: json gets a line for the failed page as well, text
        // only for pages that were read.
        std::string text, json;
        uint32_t pages = 0; // pages described
        uint32_t count = 0; // the page count they give
        bool failed = false;
    };
    ByNumber byNumber(const std::string &file) {
        ByNumber out;
        const IlbmModule *module = cli::filterModule();
        // Returning the empty result leaves pages at 0, which the caller's ASSERT_GE then catches.
        if (!module) {
            ADD_FAILURE() << "no module";
            return out;
        }
        cli::OuterCheck check;
        const char *view = nullptr;
        // The view is registered only when the outer size is wrong and a usable length was found.
        // In all other cases it stays null and the file is opened by its own name.
        if (cli::inspectOuterFile(file, check) && !check.sizeMatches && check.viewLength)
            view = kernelRegisterView(file.c_str(), check.viewLength);
        // The loop has no limit of its own because the page count is known only from the module's
        // answers. It ends at the first failure or at the last page counted.
        for (uint32_t p = 1;; ++p) {
            // Each page gets a newly opened handle, so no read position or other state carries
            // over from the page before. Only the number in options selects the page.
            int32_t handle = kernelOpen(view ? view : file.c_str(), KernelModeRead, KernelPermRead);
            FileInfoRecord info{};
            LoadOptions options{p};
            InfoRequest request{handle, &info, &options};
            int32_t status = module->info(&request);
            kernelClose(handle);
            // What the page's chunks say, read by number as the module reads the page.
            cli::PageMeta meta;
            // After a failure meta stays empty, and that is what the JSON line of the failed page
            // is built from. The result is discarded because whatever could be read is used.
            if (status == StatusOk)
                (void)cli::readPageMeta(view ? view : file.c_str(), p, meta);
            // Written before the status is checked, since the listing reports a failed page in
            // JSON before it stops.
            out.json += cli::infoJson(file, status, info, {}, meta) + "\n";
            if (status != StatusOk) {
                out.failed = true;
                break;
            }
            out.text += cli::infoLine(file, info, {}, meta) + "\n";
            out.pages = p;
            out.count = info.pageCount;
            if (p >= info.pageCount)
                break;
        }
        // Both ways out of the loop lead here, so a registered view is released after a failed
        // page too.
        if (view)
            kernelUnregister(view);
        return out;
    }
};

TEST_P(CliListing, AgreesWithTheModulePageByPage) {
    const ListingCase &c = GetParam();
    std::string file;
    if (c.corpus) {
        // Checked at run time, so a machine without the corpus skips this one case and still runs
        // the files built here.
        if (!testutil::haveCorpus())
            GTEST_SKIP() << "no corpus at ILBM_CORPUS_DIR (\"" << testutil::corpusDir() << "\")";
        file = testutil::corpusDir() + "/" + c.corpus;
    } else {
        file = put("file.iff", c.file);
    }
    const ByNumber expected = byNumber(file);
    ASSERT_GE(expected.pages, 1u);
    // A listing that stops at an unreadable page must still print the pages before it, and then
    // exit with 1.
    const int code = expected.failed ? 1 : 0;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"pages", file}, {"info", "--all-pages", file}, {"info", "--all-pages", "--json", file}}) {
        clitest::Run r = runTool(args);
        EXPECT_EQ(r.code, code) << args[0] << ": " << r.err;
        // Only the --json command has four arguments, so the length tells which text to expect.
        // "pages" and "info --all-pages" must print the same lines.
        EXPECT_EQ(r.out, args.size() == 4 ? expected.json : expected.text) << args[0] << " " << args[1];
    }

    // Every page extracted is what converting that page alone gives, and only those pages are there.
    clitest::Run ex = runTool({"extract", "--format", "ppm", file, path("pages")});
    std::set<std::string> names;
    bool failed = false;
    // The count the module gives is used, not the number of pages it described. Pages after one
    // that stopped the listing are therefore tried as well.
    const uint32_t count = expected.count;
    // One step further than the count, to see what convert does with a number that is too high.
    for (uint32_t p = 1; p <= count + 1; ++p) {
        clitest::Run one = runTool({"convert", "--page", std::to_string(p), file, path("one.ppm")});
        if (p > count) {
            // Beyond the count: the last page, as a warning says; extract wrote no such page.
            EXPECT_NE(one.err.find("converting page " + std::to_string(count)), std::string::npos) << one.err;
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "page-%03u.ppm", p);
        // A page that cannot be converted must be missing from the extracted files and turn the
        // exit code of extract into 1, but the pages after it are still expected.
        if (one.code != 0) {
            failed = true;
            EXPECT_FALSE(testutil::fileExists(path("pages/") + name)) << name;
            continue;
        }
        names.insert(name);
        EXPECT_TRUE(testutil::readFile(path("pages/") + name) == testutil::readFile(path("one.ppm"))) << name;
    }
    EXPECT_EQ(ex.code, failed ? 1 : 0) << ex.err;
    // Comparing the complete set rules out both a page beyond the count and any leftover file in
    // the target folder.
    EXPECT_EQ(clitest::folderEntries(path("pages")), names);
}

INSTANTIATE_TEST_SUITE_P(Files, CliListing, ::testing::ValuesIn(listingCases()));

} // namespace
