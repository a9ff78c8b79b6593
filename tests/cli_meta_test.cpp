// SPDX-License-Identifier: MIT
// What a page says about itself: read from its chunks, shown by info (text line and JSON, the JSON checked
// with Python's json module), and kept by PNG both ways (pHYs and text chunks, checked with libpng).
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include "cli_helpers.h"
#include "commands.h"
#include "image_fixtures.h"
#include "page_meta.h"
#include "png_meta.h"
#include "rows.h"

namespace {

using clitest::CliTest;
using clitest::runShell;
using clitest::runTool;
using clitest::shellQuote;
using testutil::be16;
using testutil::be32;
using testutil::Bytes;
using testutil::chunk;
using testutil::form;

// ---- Building pages ----

// BMHD with the fields the metadata reads.
struct Header {
    // With these defaults info has nothing to add after the page count: square pixels, no mask,
    // and a page as large as the picture. Each test changes just the fields it is about.
    uint16_t w = 16, h = 2;
    uint8_t planes = 5, masking = 0;
    uint16_t transparent = 0;
    uint8_t xAspect = 1, yAspect = 1;
    uint16_t pageW = 16, pageH = 2;
};
// Overwrites fields inside the finished 20-byte header: the transparent colour at offset 12, the
// pixel shape at 14 and 15, the page size at 16 to 19. Each replacement is as long as what it
// replaces, so the header stays 20 bytes.
Bytes bmhdOf(const Header &h) {
    Bytes d = testutil::bmhdData(h.w, h.h, h.planes, h.masking, 0);
    d.replace(12, 2, be16(h.transparent));
    d[14] = char(h.xAspect);
    d[15] = char(h.yAspect);
    d.replace(16, 4, be16(h.pageW) + be16(h.pageH));
    return chunk("BMHD", d);
}
// An uncompressed ILBM page of zero pixels with the given chunks between its header and body.
Bytes page(const Header &h, const Bytes &chunks) {
    // Rows are padded to whole 16-bit words in each plane. The default header needs (16 + 15) / 16
    // * 2 = 2 bytes a row, times 5 planes and 2 rows, so 20 bytes.
    const size_t body = size_t((h.w + 15) / 16) * 2 * h.planes * h.h;
    return form(bmhdOf(h) + chunks + chunk("BODY", Bytes(body, '\0')));
}
// 8 bytes in all: an unused word, the rate, the flags, and the first and last colour register of
// the range.
Bytes crng(uint16_t rate, uint16_t flags, uint8_t low, uint8_t high) {
    return chunk("CRNG", be16(0) + be16(rate) + be16(flags) + Bytes{char(low), char(high)});
}
// 14 bytes in all, ending in an unused word. The cast stores a direction of -1 as 0xFFFF. Unlike
// CRNG, the speed is given as the time of one step, in seconds and microseconds.
Bytes ccrt(int16_t direction, uint8_t start, uint8_t end, uint32_t seconds, uint32_t micros) {
    return chunk("CCRT", be16(uint16_t(direction)) + Bytes{char(start), char(end)} + be32(seconds) +
                             be32(micros) + be16(0));
}
// DRNG with one true-colour cell (cell 0, red) and one register cell.
Bytes drng(uint8_t min, uint8_t max, uint16_t rate, uint16_t flags) {
    // The pair of ones counts the cells of each kind. The 8 header bytes are followed by 4 for the
    // true-colour cell (cell, red, green, blue) and 2 for the register cell (cell 1, register 7).
    return chunk("DRNG", Bytes{char(min), char(max)} + be16(rate) + be16(flags) + Bytes{1, 1} +
                             Bytes{0, char(0xFF), 0, 0} + Bytes{1, 7});
}
// DPI and GRAB share this layout of two big-endian words. The parameters are signed because a
// hotspot may lie outside the picture.
Bytes point(const char *id, int16_t x, int16_t y) {
    return chunk(id, be16(uint16_t(x)) + be16(uint16_t(y)));
}
// A DPaint-style page: every kind of chunk the metadata reads.
Bytes richPage() {
    Header h;
    h.masking = 2;
    h.transparent = 5;
    h.xAspect = 10;
    h.yAspect = 11;
    h.pageW = 640;
    h.pageH = 512;
    // The stored NAME ends in a zero byte that reading must drop, and the author is Latin-1 that
    // must come back as UTF-8. ANNO and TEXT both become annotations. The three kinds of colour
    // range stand in the order in which they are expected back.
    return page(h, testutil::camg(0x8004) + testutil::cmapRamp(32) + crng(16384, 1, 4, 7) +
                       ccrt(-1, 2, 9, 0, 16667) + drng(10, 12, 8192, 3) + chunk("NAME", Bytes("Pic\0", 4)) +
                       chunk("AUTH", "Jos\xe9") + chunk("(c) ", "1990 ACME") + chunk("ANNO", "first") +
                       chunk("TEXT", "second") + point("DPI ", 300, 300) + point("GRAB", -3, 7));
}

// ---- Reading a page's metadata ----

class PageMetaRead : public testutil::KernelTest {
  protected:
    // Hands the bytes to the kernel as a file in memory and reads one page's metadata. The result
    // is returned even when the status is a failure, so a test can check that nothing was filled
    // in.
    cli::PageMeta read(const Bytes &file, uint32_t pageNumber = 1, int32_t want = StatusOk) {
        const char *name = kernelRegisterMemory(file.data(), file.size());
        cli::PageMeta meta;
        EXPECT_EQ(cli::readPageMeta(name, pageNumber, meta), want);
        // The name is given up before returning, while the caller's bytes, often a temporary, are
        // still alive.
        kernelUnregister(name);
        return meta;
    }
};

TEST_F(PageMetaRead, EveryFieldOfARichPage) {
    const cli::PageMeta m = read(richPage());
    EXPECT_TRUE(m.header);
    EXPECT_EQ(m.planes, 5);
    EXPECT_EQ(m.masking, 2);
    EXPECT_EQ(m.transparentColour, 5);
    EXPECT_EQ(m.picture.xAspect, 10);
    EXPECT_EQ(m.picture.yAspect, 11);
    EXPECT_EQ(m.pageWidth, 640);
    EXPECT_EQ(m.pageHeight, 512);
    EXPECT_TRUE(m.camg);
    // 0x8004 is 0x8000 (hires) and 0x4 (lace), the two words expected next.
    EXPECT_EQ(m.displayModes, 0x8004u);
    EXPECT_EQ(cli::displayModeWords(m), (std::vector<std::string>{"hires", "lace"}));
    EXPECT_EQ(m.cmapColours, 32u);
    // ASSERT, since the loop below indexes three entries.
    ASSERT_EQ(m.ranges.size(), 3u);
    // In file order. The CRNG has flag 1, active. The CCRT's direction of -1 means reverse, and
    // its step of 16667 microseconds is 60 steps a second, so 16384. The DRNG's flags 3 set both
    // active and reverse.
    const struct {
        uint8_t low, high;
        uint16_t rate;
        bool active, reverse;
    } ranges[] = {{4, 7, 16384, true, false}, {2, 9, 16384, true, true}, {10, 12, 8192, true, true}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.ranges[i].low, ranges[i].low);
        EXPECT_EQ(m.ranges[i].high, ranges[i].high);
        EXPECT_EQ(m.ranges[i].rate, ranges[i].rate);
        EXPECT_EQ(m.ranges[i].active, ranges[i].active);
        EXPECT_EQ(m.ranges[i].reverse, ranges[i].reverse);
    }
    EXPECT_EQ(m.picture.text.name, "Pic");
    // The single Latin-1 byte E9 has become the UTF-8 pair C3 A9.
    EXPECT_EQ(m.picture.text.author, "Jos\xc3\xa9");
    EXPECT_EQ(m.picture.text.copyright, "1990 ACME");
    EXPECT_EQ(m.picture.text.annotations, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(m.dpi);
    EXPECT_EQ(m.dpiX, 300);
    EXPECT_EQ(m.dpiY, 300);
    EXPECT_TRUE(m.grab);
    // Read as a signed word; taken as unsigned, -3 would be 65533.
    EXPECT_EQ(m.grabX, -3);
    EXPECT_EQ(m.grabY, 7);
}

TEST_F(PageMetaRead, KeptChunksAreTheCopyableOnesAsStoredInFileOrder) {
    const Bytes dest = Bytes{2, 0} + be16(0xFF) + be16(0) + be16(0) + be16(0xFF); // 10 bytes
    const Bytes odd = "odd";                                                      // stored with a pad
    const Bytes file = page(
        Header{}, chunk("ANNO", odd) + testutil::camg(0x4) + testutil::cmapRamp(4) + chunk("DEST", dest) +
                      chunk("XTRA", "unknown") + chunk("SPRT", be16(3)) + chunk("NAME", "n") +
                      chunk("CRNG", Bytes(8, '\0')) + chunk("CCRT", Bytes(14, '\0')) +
                      chunk("DRNG", Bytes(8, '\0')) + chunk("AUTH", "a") + chunk("(c) ", "c") +
                      chunk("TEXT", "t") + point("DPI ", 1, 2) + point("GRAB", 3, 4));
    const cli::PageMeta m = read(file);
    // BMHD, CMAP, BODY and the unknown XTRA are missing on purpose. The other thirteen keep their
    // file order, and "odd" returns as its three bytes, without the pad that fills it to an even
    // length in the file.
    const std::vector<std::pair<std::string, Bytes>> want = {{"ANNO", odd},
                                                             {"CAMG", be32(4)},
                                                             {"DEST", dest},
                                                             {"SPRT", be16(3)},
                                                             {"NAME", "n"},
                                                             {"CRNG", Bytes(8, '\0')},
                                                             {"CCRT", Bytes(14, '\0')},
                                                             {"DRNG", Bytes(8, '\0')},
                                                             {"AUTH", "a"},
                                                             {"(c) ", "c"},
                                                             {"TEXT", "t"},
                                                             {"DPI ", be16(1) + be16(2)},
                                                             {"GRAB", be16(3) + be16(4)}};
    ASSERT_EQ(m.picture.chunks.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(cli::fourCcText(m.picture.chunks[i].id), want[i].first);
        // The contents are compared as stored: even chunks that are also decoded into fields, such
        // as CAMG or CRNG, must be kept byte for byte.
        EXPECT_EQ(Bytes(m.picture.chunks[i].data.begin(), m.picture.chunks[i].data.end()), want[i].second);
    }
}

TEST_F(PageMetaRead, CcrtTimesBecomeCrngRates) {
    // A rate of 16384 stands for 60 steps a second, so the rate is 16384 * 1000000 / (60 *
    // microseconds), rounded. For 16667 that is 16383.67, so 16384; for one second 273.07, so 273.
    // A step of 1 microsecond would give about 273 million and is held at 65535, and a time of
    // zero gives 0 instead of a division by zero.
    const struct {
        int16_t direction;
        uint32_t seconds, micros;
        uint16_t rate;
        bool active, reverse;
    } cases[] = {
        {1, 0, 16667, 16384, true, false}, // 60 steps a second
        {-1, 1, 0, 273, true, true},       // one a second
        {0, 0, 500000, 546, false, false}, // not cycling
        {1, 0, 1, 65535, true, false},     // faster than the unit holds
        {1, 0, 0, 0, true, false},         // no time said
        {2, 0, 33333, 8192, true, false},  // any positive direction is forward
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.micros) + " us");
        const cli::PageMeta m = read(page(Header{}, ccrt(c.direction, 3, 8, c.seconds, c.micros)));
        ASSERT_EQ(m.ranges.size(), 1u);
        // The registers pass through unchanged whatever the time and direction are.
        EXPECT_EQ(m.ranges[0].low, 3);
        EXPECT_EQ(m.ranges[0].high, 8);
        EXPECT_EQ(m.ranges[0].rate, c.rate);
        EXPECT_EQ(m.ranges[0].active, c.active);
        EXPECT_EQ(m.ranges[0].reverse, c.reverse);
    }
}

TEST_F(PageMetaRead, ShortAndOversizedChunksAreLeftOut) {
    const Bytes huge(cli::kMaxMetaChunk + 1, 'x');
    // Each of the first five chunks is one byte shorter than its fields need, and GRAB has 2 bytes
    // of 4. An ANNO of nothing but zero bytes and an empty NAME count as no text. Without the huge
    // ANNO, eight chunks are left to be kept.
    const cli::PageMeta m =
        read(page(Header{}, chunk("CRNG", Bytes(7, '\0')) + chunk("CCRT", Bytes(13, '\0')) +
                                chunk("DRNG", Bytes(7, '\0')) + chunk("CAMG", Bytes(3, '\0')) +
                                chunk("DPI ", Bytes(3, '\0')) + chunk("GRAB", Bytes(2, '\0')) +
                                chunk("ANNO", huge) + chunk("ANNO", Bytes(4, '\0')) + chunk("NAME", "")));
    EXPECT_TRUE(m.ranges.empty());
    EXPECT_FALSE(m.camg);
    EXPECT_FALSE(m.dpi);
    EXPECT_FALSE(m.grab);
    EXPECT_TRUE(m.picture.text.empty());
    // Kept as stored all the same, except the chunk too large to read.
    EXPECT_EQ(m.picture.chunks.size(), 8u);
    // A header too short to read: nothing of it.
    const cli::PageMeta bare = read(form(chunk("BMHD", Bytes(19, '\x07')) + chunk("BODY", "")));
    EXPECT_FALSE(bare.header);
    // The bytes of the short header are all 7, so a masking of 7 here would mean that part of it
    // had been used.
    EXPECT_EQ(bare.masking, 0);
}

TEST_F(PageMetaRead, FirstTextAndHeaderWinLastDisplayModeWins) {
    Header other;
    other.masking = 3;
    // Two headers, two display modes, two names and two palettes, each with different values, so
    // that every check below shows which of the pair was taken.
    const cli::PageMeta m =
        read(form(bmhdOf(Header{}) + bmhdOf(other) + testutil::camg(0x800) + testutil::camg(0x80) +
                  chunk("NAME", "one") + chunk("NAME", "two") + testutil::cmapRamp(8) +
                  testutil::cmapRamp(2) + chunk("BODY", Bytes(4 * 5 * 2, '\0'))));
    EXPECT_EQ(m.masking, 0);
    EXPECT_EQ(m.displayModes, 0x80u);
    EXPECT_EQ(m.picture.text.name, "one");
    // The palette follows the first-wins rule as well: 8 colours, not the 2 of the later CMAP.
    EXPECT_EQ(m.cmapColours, 8u);
}

TEST_F(PageMetaRead, PagesOfACatFramesOfAnAnimAndDeepHeaders) {
    Header first, second;
    second.xAspect = 20;
    second.yAspect = 11;
    const Bytes book =
        testutil::cat(page(first, chunk("NAME", "first")) + page(second, chunk("NAME", "second")));
    // The same file is read once for each page number; a page's name and pixel shape must come
    // from its own FORM and not from its neighbour.
    EXPECT_EQ(read(book, 1).picture.text.name, "first");
    EXPECT_EQ(read(book, 2).picture.text.name, "second");
    EXPECT_EQ(read(book, 2).picture.xAspect, 20);
    EXPECT_EQ(read(book, 9).picture.text.name, "second"); // beyond the count: the last

    // An animation: the first frame's chunks describe every frame.
    const Bytes anim =
        form(page(first, chunk("AUTH", "animator")) + form(chunk("ANHD", Bytes(40, '\0'))), "ANIM");
    EXPECT_EQ(read(anim, 2).picture.text.author, "animator");

    // DEEP: DGBL's display size and pixel shape.
    const Bytes dgbl = be16(320) + be16(200) + be16(0) + Bytes{22, 44};
    // There is no BMHD, yet the header counts as read. The page size is the 320x200 of DGBL and
    // not the 100x50 of DLOC, and the shape 22:44 is kept without being reduced to 1:2.
    const cli::PageMeta deep = read(form(
        chunk("DGBL", dgbl) + chunk("DLOC", be16(100) + be16(50) + be32(0)) + chunk("ANNO", "deep"), "DEEP"));
    EXPECT_TRUE(deep.header);
    EXPECT_EQ(deep.pageWidth, 320);
    EXPECT_EQ(deep.pageHeight, 200);
    EXPECT_EQ(deep.picture.xAspect, 22);
    EXPECT_EQ(deep.picture.yAspect, 44);
    EXPECT_EQ(deep.picture.text.annotations, std::vector<std::string>{"deep"});

    // Not IFF at all: the route's status, and nothing read.
    const cli::PageMeta none = read("not an IFF file", 1, StatusBadFormat);
    // The status was already compared inside read; this checks that the failed read left the
    // structure at its defaults.
    EXPECT_FALSE(none.header);
}

TEST(PageMetaText, Latin1AndUtf8) {
    // Zero bytes are dropped at the end of a text but kept inside it. Every Latin-1 byte from 0x80
    // up becomes two UTF-8 bytes, control codes included: 85 becomes C2 85.
    const struct {
        Bytes stored;
        std::string utf8;
    } cases[] = {
        {"plain", "plain"},
        {Bytes("nul\0\0\0", 6), "nul"},
        {Bytes("in\0side", 7), Bytes("in\0side", 7)},
        {"caf\xe9 \xa9 \xff", "caf\xc3\xa9 \xc2\xa9 \xc3\xbf"},
        {"\x85", "\xc2\x85"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(cli::latin1ToUtf8(reinterpret_cast<const uint8_t *>(c.stored.data()), c.stored.size()),
                  c.utf8);
        std::string back;
        ASSERT_TRUE(cli::utf8ToLatin1(c.utf8, back));
        // The way back cannot restore the dropped zero bytes, so the stored text is trimmed before
        // comparing. For an empty text the search finds nothing and returns npos, which needs its
        // own branch.
        const size_t kept = c.stored.find_last_not_of('\0');
        EXPECT_EQ(back, kept == std::string::npos ? "" : c.stored.substr(0, kept + 1));
    }
    std::string latin1;
    // Latin-1 ends at U+00FF, so the conversion has to report failure here and must not substitute
    // another character.
    EXPECT_FALSE(cli::utf8ToLatin1("\xe6\x97\xa5", latin1)); // U+65E5
    EXPECT_FALSE(cli::utf8ToLatin1("\xc3", latin1));         // cut short
    // Each bad byte is replaced by one U+FFFD (EF BF BD), while the valid three-byte character
    // stays. ED A0 80 would encode a surrogate, which UTF-8 forbids, so its three bytes give three
    // replacements.
    EXPECT_EQ(cli::validUtf8("ok \xe6\x97\xa5 \xff \xc3 \xed\xa0\x80"),
              "ok \xe6\x97\xa5 \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(PageMetaText, DisplayModeWords) {
    // The HAM word takes its number from the plane count, so 0x800 gives HAM6 with 6 planes and
    // HAM8 with 8. 0x8020 is super-hires alone, without hires beside it. A mode with none of the
    // known bits, like 0x11000, gives an empty list.
    const struct {
        uint32_t modes;
        uint8_t planes;
        std::vector<std::string> words;
    } cases[] = {
        {0x800, 6, {"HAM6"}},
        {0x804, 8, {"HAM8", "lace"}},
        {0x880, 6, {"HAM6", "EHB"}},
        {0x80, 6, {"EHB"}},
        {0x8000, 4, {"hires"}},
        {0x8020, 2, {"super-hires"}},
        {0x8024, 2, {"super-hires", "lace"}},
        {0x11000, 4, {}},
    };
    for (const auto &c : cases) {
        cli::PageMeta m;
        m.camg = true;
        m.displayModes = c.modes;
        m.planes = c.planes;
        EXPECT_EQ(cli::displayModeWords(m), c.words) << std::hex << c.modes;
    }
    // Without a CAMG chunk there are no words at all.
    EXPECT_TRUE(cli::displayModeWords(cli::PageMeta{}).empty());
}

// ---- info: the text line and the JSON, read back with Python's json module ----

bool havePython() {
    return testutil::haveCommand("python3");
}

// Every line of lines through Python's json module: for each, the keys asked for (all when none are),
// dumped sorted, compact and ASCII-escaped; "invalid: ..." for a line that is not UTF-8 JSON.
std::vector<std::string> throughPython(const testutil::TempDir &dir, const std::string &lines,
                                       const std::vector<std::string> &keys = {}) {
    // The script and its input are written to the test's own folder, so neither has to pass
    // through shell quoting; only the paths and the keys do.
    const std::string script = dir.file("canon.py"), input = dir.file("lines.jsonl");
    // The split drops the piece after the last newline, so a final line that lacks its newline
    // would vanish from the result and show up as a missing entry. A line that does not parse is
    // printed as invalid and the script goes on, so it fails in the caller's comparison and not in
    // the exit code.
    testutil::writeFile(script, R"(import json, sys
keys = sys.argv[2:]
for raw in open(sys.argv[1], 'rb').read().split(b'\n')[:-1]:
    try:
        o = json.loads(raw.decode('utf-8'))
    except Exception as e:
        print('invalid:', e, raw[:80])
        continue
    print(json.dumps({k: o[k] for k in keys if k in o} if keys else o, sort_keys=True, separators=(',', ':')))
)");
    testutil::writeFile(input, lines);
    std::string command = "python3 " + shellQuote(script) + " " + shellQuote(input);
    for (const std::string &k : keys) {
        command += ' ';
        command += shellQuote(k);
    }
    const clitest::Run r = runShell(command);
    // An EXPECT, because the function returns a value. If Python fails, the caller's comparison
    // fails as well and this line shows why.
    EXPECT_EQ(r.code, 0) << r.err;
    return clitest::lines(r.out);
}

// The order here does not matter, since Python sorts the keys. Keys such as file are left out
// because the path of the temporary folder differs from run to run. A key missing from the JSON is
// skipped, so it shows as a difference in the dumped text.
const std::vector<std::string> kMetaKeys = {"kind",         "modes",     "masking",      "transparent_colour",
                                            "pixel_aspect", "page_size", "cmap_colours", "colour_ranges",
                                            "text",         "dpi",       "hotspot",      "form"};

// One page with the two descriptions info must give of it. Both are written out in full, so a new
// key or a new part of the line means updating every case it touches.
struct InfoMetaCase {
    const char *name;
    Bytes file;
    const char *suffix; // what the text line has after "page P of N"
    std::string json;   // kMetaKeys, as Python dumps them
};
// Makes a failure show the case's name instead of the bytes of the struct.
void PrintTo(const InfoMetaCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<InfoMetaCase> infoMetaCases() {
    using testutil::camg;
    using testutil::cmapRamp;
    Header wide;
    wide.xAspect = 20;
    wide.yAspect = 11;
    // A shape of 0:0 and a page of 0x0 say nothing. The JSON must then fall back to [1,1] and to
    // the picture's own size [16,2], and the text line mentions neither.
    Header lasso;
    lasso.masking = 3;
    lasso.xAspect = 0;
    lasso.yAspect = 0;
    lasso.pageW = 0;
    lasso.pageH = 0;
    Header ham6, ham8, ehb, deep24, deep32, deep12, halfSaid, equal, pbm;
    // With 8 planes a PBM stores one byte a pixel, so the 16x2 picture needs the 32 body bytes its
    // case gives.
    pbm.planes = 8;
    ham6.planes = 6;
    ham8.planes = 8;
    ehb.planes = 6;
    deep24.planes = 24;
    deep32.planes = 32;
    deep12.planes = 12;
    // Only one half of the shape is given. 5:0 is no usable ratio, so it is treated like 0:0 and
    // the JSON says [1,1].
    halfSaid.xAspect = 5;
    halfSaid.yAspect = 0;
    // The text line stays silent about 3:3 because the pixels are square, but the JSON reports the
    // stored [3,3].
    equal.xAspect = 3;
    equal.yAspect = 3;
    // The tail shared by pages that say nothing more. The keys are sorted, so everything after
    // "masking" can be joined to a case's own beginning; this is why the string starts with a
    // comma.
    const std::string plainJson =
        R"(,"modes":[],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})";
    // The planes decide the kind: 24 give RGB, 32 RGBA and 12 deep. The dpi and hotspot of the
    // rich page appear only in its JSON. In the text to escape, the literal is split after \x01
    // because a hex escape takes every hex digit that follows, so "\x01e" would be the one byte
    // 1E. The text line escapes control codes, 85 among them, but prints the accented letter as
    // UTF-8.
    return {
        {"nothing said", page(Header{}, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0,"modes":[],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"every chunk", richPage(),
         ", modes hires lace, transparent colour 5, pixel aspect 10:11, page size 640x512, colours 32, "
         "colour "
         "ranges 3, name \"Pic\", author \"Jos\xc3\xa9\", copyright \"1990 ACME\", annotation \"first\", "
         "annotation \"second\"",
         R"({"cmap_colours":32,"colour_ranges":[{"active":true,"high":7,"low":4,"rate":16384,"reverse":false},{"active":true,"high":9,"low":2,"rate":16384,"reverse":true},{"active":true,"high":12,"low":10,"rate":8192,"reverse":true}],"dpi":[300,300],"form":"ILBM","hotspot":[-3,7],"kind":"palette","masking":2,"modes":["hires","lace"],"page_size":[640,512],"pixel_aspect":[10,11],"text":{"annotations":["first","second"],"author":"Jos\u00e9","copyright":"1990 ACME","name":"Pic"},"transparent_colour":5})"},
        {"HAM6", page(ham6, camg(0x804) + cmapRamp(16)), ", modes HAM6 lace, colours 16",
         R"({"cmap_colours":16,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"HAM6","masking":0,"modes":["HAM6","lace"],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"HAM8", page(ham8, camg(0x800)), ", modes HAM8",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"HAM8","masking":0,"modes":["HAM8"],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"extra half-brite", page(ehb, camg(0x8080) + cmapRamp(32)), ", modes EHB hires, colours 32",
         R"({"cmap_colours":32,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"EHB","masking":0,"modes":["EHB","hires"],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"super-hires", page(Header{}, camg(0x8020)), ", modes super-hires",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0,"modes":["super-hires"],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"24 planes", page(deep24, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"RGB","masking":0)" +
             plainJson},
        {"32 planes", page(deep32, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"RGBA","masking":0)" +
             plainJson},
        {"12 planes", page(deep12, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"deep","masking":0)" +
             plainJson},
        {"wide pixels", page(wide, {}), ", pixel aspect 20:11",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0,"modes":[],"page_size":[16,2],"pixel_aspect":[20,11],"text":{},"transparent_colour":null})"},
        {"half a pixel shape", page(halfSaid, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0)" +
             plainJson},
        {"square as 3:3", page(equal, {}), "",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0,"modes":[],"page_size":[16,2],"pixel_aspect":[3,3],"text":{},"transparent_colour":null})"},
        {"lasso, no shape, no page", page(lasso, {}), ", lasso mask",
         R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":3,"modes":[],"page_size":[16,2],"pixel_aspect":[1,1],"text":{},"transparent_colour":null})"},
        {"text to escape",
         page(Header{}, chunk("NAME", "a\"b\\c\nd\x01"
                                      "e\xe9\x85\x7f\t")),
         ", name \"a\\\"b\\\\c\\nd\\x01e\xc3\xa9\\x85\\x7f\\t\"", R"({"cmap_colours":0,"colour_ranges":[],"dpi":null,"form":"ILBM","hotspot":null,"kind":"palette","masking":0,"modes":[],"page_size":[16,2],"pixel_aspect":[1,1],"text":{"name":"a\"b\\c\nd\u0001e\u00e9\u0085\u007f\t"},"transparent_colour":null})"},
        {"PBM",
         form(bmhdOf(pbm) + cmapRamp(4) + crng(0, 0, 1, 2) + chunk("AUTH", "me") +
                  chunk("BODY", Bytes(32, '\0')),
              "PBM "),
         ", colours 4, colour ranges 1, author \"me\"",
         R"({"cmap_colours":4,"colour_ranges":[{"active":false,"high":2,"low":1,"rate":0,"reverse":false}],"dpi":null,"form":"PBM","hotspot":null,"kind":"palette","masking":0,"modes":[],"page_size":[16,2],"pixel_aspect":[1,1],"text":{"author":"me"},"transparent_colour":null})"},
    };
}

class CliInfoMeta : public CliTest, public ::testing::WithParamInterface<InfoMetaCase> {};

TEST_P(CliInfoMeta, TextLineAndJson) {
    const InfoMetaCase &c = GetParam();
    const std::string file = put("pic.iff", c.file);
    const clitest::Run text = runTool({"info", file});
    ASSERT_EQ(text.code, 0) << text.err;
    // What comes before this holds the temporary path, so only the rest of the line is compared.
    const std::string pageOf = "page 1 of 1";
    const size_t at = text.out.find(pageOf);
    // ASSERT, because adding to npos would wrap round to a small offset and compare an unrelated
    // part of the line.
    ASSERT_NE(at, std::string::npos) << text.out;
    EXPECT_EQ(text.out.substr(at + pageOf.size()), std::string(c.suffix) + "\n");

    // The skip stands after the text checks, so those run even where Python is missing.
    if (!havePython())
        GTEST_SKIP() << "python3 is not installed; the JSON is not checked";
    const clitest::Run json = runTool({"info", "--json", file});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(throughPython(dir, json.out, kMetaKeys), std::vector<std::string>{c.json});
}

INSTANTIATE_TEST_SUITE_P(Pages, CliInfoMeta, ::testing::ValuesIn(infoMetaCases()),
                         [](const ::testing::TestParamInfo<InfoMetaCase> &info) {
                             // The same rule for test names as in any gtest parameter: "lasso, no
                             // shape, no page" becomes "lasso__no_shape__no_page", and two cases
                             // must not end up alike.
                             std::string name;
                             for (char ch : std::string(info.param.name))
                                 name.push_back(std::isalnum(uint8_t(ch)) ? ch : '_');
                             return name;
                         });

TEST_F(CliTest, InfoDescribesEachPageByItsOwnChunks) {
    Header second;
    second.xAspect = 20;
    second.yAspect = 11;
    const std::string file =
        put("book.iff", testutil::cat(page(Header{}, chunk("NAME", "cover")) +
                                      page(second, chunk("ANNO", "one") + chunk("ANNO", "two"))));
    const clitest::Run text = runTool({"pages", file});
    ASSERT_EQ(text.code, 0) << text.err;
    // There is no CMAP in either page, hence "default palette". The part up to the page number is
    // the same for both, so only what differs is listed below.
    const std::string head = file + ": ILBM CAT 16x2, 5 bits, \"No Compression\", default palette, page ";
    // The first page has square pixels, so its line goes straight to the name. Neither page may
    // show the other's text or shape.
    EXPECT_EQ(clitest::lines(text.out), (std::vector<std::string>{
                                            head + "1 of 2, name \"cover\"",
                                            head + "2 of 2, pixel aspect 20:11, annotation \"one\", "
                                                   "annotation \"two\"",
                                        }));
    if (!havePython())
        GTEST_SKIP() << "python3 is not installed; the JSON is not checked";
    // Plain info describes one page, so --all-pages is needed to get an object for each.
    const clitest::Run json = runTool({"info", "--all-pages", "--json", file});
    EXPECT_EQ(throughPython(dir, json.out, {"page", "pixel_aspect", "text"}),
              (std::vector<std::string>{
                  R"({"page":1,"pixel_aspect":[1,1],"text":{"name":"cover"}})",
                  R"({"page":2,"pixel_aspect":[20,11],"text":{"annotations":["one","two"]}})"}));
}

// Every file of the shared corpus (pictures or not): every line is JSON whose keys have their types.
TEST_F(CliTest, InfoJsonOfEveryCorpusFileIsValidJson) {
    if (!testutil::haveCorpus())
        GTEST_SKIP() << "no corpus at ILBM_CORPUS_DIR (\"" << testutil::corpusDir() << "\")";
    if (!havePython())
        GTEST_SKIP() << "python3 is not installed";
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(testutil::corpusDir()))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    // A directory is walked in no fixed order; sorting gives the same command line, and the same
    // output, on every run.
    std::sort(files.begin(), files.end());
    // Keeps the test from passing on a nearly empty folder, where there would be little to check.
    ASSERT_GE(files.size(), 40u);
    std::vector<std::string> args = {"info", "--all-pages", "--json"};
    args.insert(args.end(), files.begin(), files.end());
    const clitest::Run r = runTool(args);
    EXPECT_EQ(r.code, 1); // the folder holds PNG and text files too
    const std::string check = dir.file("check.py"), input = dir.file("corpus.jsonl");
    // Any failed assert ends the script with an error and names the file or value. Entries whose
    // status is not 1 only have to parse. In Python a bool is also an int, so it is excluded by
    // hand. A transparent colour may be set only when masking is 2. The script ends by printing
    // how many pages it checked.
    testutil::writeFile(check, R"(import json, sys
types = {'kind': str, 'modes': list, 'masking': int, 'pixel_aspect': list, 'page_size': list,
         'cmap_colours': int, 'colour_ranges': list, 'text': dict}
pictures = 0
for raw in open(sys.argv[1], 'rb').read().split(b'\n')[:-1]:
    o = json.loads(raw.decode('utf-8'))
    if o['status'] != 1:
        continue
    pictures += 1
    for k, t in types.items():
        assert isinstance(o[k], t) and not isinstance(o[k], bool), (o['file'], k)
    assert o['kind'] in ('palette', 'HAM5', 'HAM6', 'HAM7', 'HAM8', 'EHB', 'RGB', 'RGBA', 'deep'), o['kind']
    assert o['transparent_colour'] is None or o['masking'] == 2, o['file']
    for k in ('pixel_aspect', 'page_size'):
        assert len(o[k]) == 2 and all(isinstance(v, int) for v in o[k]), (o['file'], k)
    for k in ('dpi', 'hotspot'):
        assert o[k] is None or len(o[k]) == 2, (o['file'], k)
    for c in o['colour_ranges']:
        assert sorted(c) == ['active', 'high', 'low', 'rate', 'reverse'], c
    assert set(o['text']) <= {'name', 'author', 'copyright', 'annotations'}, o['text']
    assert all(isinstance(a, str) for a in o['text'].get('annotations', [])), o['text']
print(pictures)
)");
    testutil::writeFile(input, r.out);
    const clitest::Run checked = runShell("python3 " + shellQuote(check) + " " + shellQuote(input));
    EXPECT_EQ(checked.code, 0) << checked.err;
    // Each picture file gives a line at least; a CAT one a page.
    EXPECT_GE(std::atoi(checked.out.c_str()), 45) << checked.out;
    // Files that are not pictures must give a line too, so there can never be fewer lines than
    // files.
    EXPECT_GE(clitest::lines(r.out).size(), files.size());
}

// ---- PNG: pHYs and text both ways ----

TEST(PngMeta, PhysBecomesAPixelShapeWithin255) {
    // pHYs counts pixels per unit while the shape is the width and height of one pixel, so the two
    // swap: 11x10 becomes 10:11. Common factors go first, so 3000x1000 is 1:3. A ratio that still
    // does not fit in a byte is approximated, 256x257 by 255:254, and one that is too extreme
    // stops at 255:1.
    const struct {
        uint32_t x, y;
        uint8_t xAspect, yAspect;
    } cases[] = {
        {11, 10, 10, 11},  {1, 1, 1, 1},         {2835, 2835, 1, 1}, {3000, 1000, 1, 3},    {1, 1000, 255, 1},
        {1000, 1, 1, 255}, {256, 257, 255, 254}, {3779, 2835, 3, 4}, {100000, 99999, 1, 1},
    };
    for (const auto &c : cases) {
        uint8_t xAspect = 0, yAspect = 0;
        cli::aspectOfPhys(c.x, c.y, xAspect, yAspect);
        EXPECT_EQ(xAspect, c.xAspect) << c.x << " " << c.y;
        EXPECT_EQ(yAspect, c.yAspect) << c.x << " " << c.y;
    }
}

// What libpng reads of a PNG file besides its pixels.
struct PngSaid {
    bool phys = false;
    png_uint_32 x = 0, y = 0;
    // Stays at -1 when the file has no pHYs, so that it cannot be mistaken for
    // PNG_RESOLUTION_UNKNOWN, which is 0.
    int unit = -1;
    struct Text {
        // libpng's code for how the text was stored. It also tells the chunk type: -1 is tEXt, 0
        // is zTXt and the positive values are iTXt.
        int compression;
        std::string key, text;
    };
    std::vector<Text> texts;
};
// libpng reports an error by jumping back to the setjmp, so the jump has to land in a function
// that is still running. Keeping this apart from the caller means that no C++ object is created
// between setjmp and the jump, whose destructor would be skipped. The caller frees the structures
// either way.
bool pngReadWhole(png_structp png, png_infop info, std::FILE *f) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, f);
    // Reads through to the end of the file, so text chunks that stand after the rows are collected
    // too.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}
bool readPngSaid(const std::string &path, PngSaid &out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = pngReadWhole(png, info, f);
    if (ok) {
        int unit = 0;
        out.phys = png_get_pHYs(png, info, &out.x, &out.y, &unit) != 0;
        out.unit = out.phys ? unit : -1;
        png_textp text = nullptr;
        const int n = png_get_text(png, info, &text, nullptr);
        // For iTXt the length is in itxt_length, for the other kinds in text_length. The strings
        // belong to the info structure, so they are copied before it is destroyed below.
        for (int i = 0; i < n; ++i)
            out.texts.push_back({text[i].compression, text[i].key,
                                 std::string(text[i].text, text[i].compression > 0 ? text[i].itxt_length
                                                                                   : text[i].text_length)});
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ok;
}

// A grey 3x2 PNG whose text comes after its rows, in every kind of text chunk, and one pHYs.
Bytes pngWithMeta() {
    using imagefix::pngChunk;
    using imagefix::zlibStored;
    // Each row starts with filter byte 0 (no filter), followed by three grey samples.
    const Bytes rows = Bytes(1, '\0') + "abc" + Bytes(1, '\0') + "def";
    // Flipping one bit of the last byte spoils the checksum, so this comment must be ignored;
    // "bad" may not turn up among the annotations.
    Bytes badCrc = pngChunk("tEXt", Bytes("Comment\0bad", 11));
    badCrc[badCrc.size() - 1] ^= 1;
    // pHYs is 11 by 10 with unit 0, meaning only the ratio is known. Besides the spoiled chunk,
    // two more must leave no trace: the Software key and the second Title. Comment and Description
    // both become annotations. Every literal has an explicit length because PNG text chunks
    // separate their parts with zero bytes.
    return imagefix::kPngSignature + imagefix::pngIhdr(3, 2, 8, 0, false) +
           pngChunk("pHYs", be32(11) + be32(10) + Bytes(1, '\0')) + pngChunk("IDAT", zlibStored(rows)) +
           pngChunk("tEXt", Bytes("Title\0Caf\xe9", 10)) +
           pngChunk("zTXt", Bytes("Author\0\0", 8) + zlibStored("Ann")) +
           pngChunk("iTXt", Bytes("Comment\0\0\0ja\0\0", 14) + "\xe6\x97\xa5\xe6\x9c\xac") +
           pngChunk("iTXt", Bytes("Description\0\1\0\0\0", 16) + zlibStored("packed")) + badCrc +
           pngChunk("tEXt", Bytes("Software\0x", 10)) + pngChunk("tEXt", Bytes("Title\0second", 12)) +
           pngChunk("tEXt", Bytes("Copyright\0(c) me", 16)) + pngChunk("IEND", "");
}

// What pngWithMeta must yield, whichever way it is read: streamed, after a rewind, as a whole
// image, or from a copy that the tool wrote.
void expectPngMeta(const cli::PictureMeta &meta) {
    EXPECT_EQ(meta.xAspect, 10);
    EXPECT_EQ(meta.yAspect, 11);
    EXPECT_EQ(meta.text.name, "Caf\xc3\xa9");
    EXPECT_EQ(meta.text.author, "Ann");
    EXPECT_EQ(meta.text.copyright, "(c) me");
    // The first comes from plain iTXt and the second from compressed iTXt, in file order.
    EXPECT_EQ(meta.text.annotations, (std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac", "packed"}));
}

TEST_F(CliTest, PngSourceLearnsPhysAndTextAfterTheRowsBeforeReadingThem) {
    const std::string file = put("meta.png", pngWithMeta());
    std::string error;
    std::unique_ptr<cli::RowSource> source = cli::openRowSource(file, error);
    ASSERT_TRUE(source) << error;
    // Checked before the first call of next: the text stands behind the image data, so the source
    // must have looked ahead for it and still be able to deliver the rows from the start.
    expectPngMeta(source->header().meta);
    // The rows are all there, and a rewind keeps what was learnt.
    for (const char *row : {"abc", "def"}) {
        ASSERT_TRUE(source->next(error)) << error;
        // One byte a pixel, so the three samples of a grey row can be compared as text.
        EXPECT_EQ(Bytes(reinterpret_cast<const char *>(source->pixels()), 3), row);
    }
    ASSERT_TRUE(source->rewind(error)) << error;
    expectPngMeta(source->header().meta);
    expectPngMeta(clitest::loadImage(file).meta);
}

TEST_F(CliTest, PngToPngKeepsPhysAndText) {
    const std::string input = put("meta.png", pngWithMeta()), output = path("copy.png");
    const cli::Image image = clitest::loadImage(input);
    std::string error;
    ASSERT_TRUE(cli::writePng(output, image, error)) << error;
    PngSaid said;
    ASSERT_TRUE(readPngSaid(output, said));
    EXPECT_TRUE(said.phys);
    EXPECT_EQ(said.x, 11u);
    EXPECT_EQ(said.y, 10u);
    // Only the proportion of the pixels is known and not their real size, so the unit must not
    // claim pixels per metre.
    EXPECT_EQ(said.unit, PNG_RESOLUTION_UNKNOWN);
    // Latin-1 where it can be, iTXt (uncompressed) where it cannot.
    ASSERT_EQ(said.texts.size(), 5u);
    // The chunk types of the input are not carried over: the author came compressed and leaves as
    // plain tEXt, and the text that came under Description is written as a second Comment. Only
    // the Japanese text needs iTXt.
    const struct {
        int compression;
        const char *key;
        Bytes text;
    } want[] = {{PNG_TEXT_COMPRESSION_NONE, "Title", "Caf\xe9"},
                {PNG_TEXT_COMPRESSION_NONE, "Author", "Ann"},
                {PNG_TEXT_COMPRESSION_NONE, "Copyright", "(c) me"},
                {PNG_ITXT_COMPRESSION_NONE, "Comment", "\xe6\x97\xa5\xe6\x9c\xac"},
                {PNG_TEXT_COMPRESSION_NONE, "Comment", "packed"}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(said.texts[i].compression, want[i].compression);
        EXPECT_EQ(said.texts[i].key, want[i].key);
        EXPECT_EQ(said.texts[i].text, want[i].text);
    }
    // Reading the copy again closes the circle: nothing is lost between the two formats of text or
    // in the swap of the pixel shape.
    expectPngMeta(clitest::loadImage(output).meta);
}

TEST_F(CliTest, IlbmToPngWritesPhysAndText) {
    Header h;
    h.xAspect = 10;
    h.yAspect = 11;
    // Title, Author and Comment are to come from NAME, AUTH and from both ANNO and TEXT. The zero
    // byte stored after "Map" must not reach the PNG.
    const std::string input =
        put("pic.iff", page(h, testutil::cmapRamp(32) + chunk("NAME", Bytes("Map\0", 4)) +
                                   chunk("AUTH", "Jos\xe9") + chunk("ANNO", "one") + chunk("TEXT", "two")));
    const std::string output = path("pic.png");
    const clitest::Run r = runTool({"convert", input, output});
    ASSERT_EQ(r.code, 0) << r.err;
    PngSaid said;
    ASSERT_TRUE(readPngSaid(output, said));
    EXPECT_TRUE(said.phys);
    EXPECT_EQ(said.x, 11u); // the pixel shape 10:11 is pHYs's Y:X
    EXPECT_EQ(said.y, 10u);
    EXPECT_EQ(said.unit, PNG_RESOLUTION_UNKNOWN);
    ASSERT_EQ(said.texts.size(), 4u);
    const std::pair<const char *, Bytes> want[] = {
        {"Title", "Map"}, {"Author", "Jos\xe9"}, {"Comment", "one"}, {"Comment", "two"}};
    // Nothing here lies outside Latin-1, so all four texts must be plain tEXt, the accented author
    // included.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(said.texts[i].compression, PNG_TEXT_COMPRESSION_NONE);
        EXPECT_EQ(said.texts[i].key, want[i].first);
        EXPECT_EQ(said.texts[i].text, want[i].second);
    }
    // The streamed decode writes what the whole-image writer writes from the decoded picture.
    expectStreamedAsWhole(input);
}

TEST_F(CliTest, SquarePixelsAndNoTextGiveNoPhysNorText) {
    Header unsaid;
    unsaid.xAspect = unsaid.yAspect = 0;
    Header equal;
    equal.xAspect = equal.yAspect = 7;
    // Three ways of having square pixels: 1:1, nothing said (0:0) and 7:7. A pHYs chunk would add
    // nothing in these cases.
    for (const Header &h : {Header{}, unsaid, equal}) {
        // Every round uses the same two names, so the later conversions also have to replace the
        // PNG of the round before.
        const std::string input = put("pic.iff", page(h, {})), output = path("pic.png");
        ASSERT_EQ(runTool({"convert", input, output}).code, 0);
        PngSaid said;
        ASSERT_TRUE(readPngSaid(output, said));
        EXPECT_FALSE(said.phys) << int(h.xAspect);
        // Empty also means that the tool adds no text of its own, such as a Software entry.
        EXPECT_TRUE(said.texts.empty());
    }
}

} // namespace
