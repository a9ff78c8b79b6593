// SPDX-License-Identifier: MIT
// Hostile inputs: the fixtures of tests/data/invalid give their stated statuses, page edits refuse
// without touching the file, and every prefix of valid files fails cleanly without leaking.
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "hosthelp.h"

namespace {

using namespace testutil;

// The trailing slash lets the tests append a bare file name to this string.
const std::string InvalidDir = std::string(ILBM_TEST_DATA) + "/invalid/";

// A default Edit is page 0 with status 0. Rows of the table without the cat flag keep that
// placeholder, so an Edit means something only where cat is true.
struct Edit {
    int32_t page;
    int32_t status;
};

struct Fixture {
    const char *name;
    int32_t info; // fltInfo on page 1
    int32_t load; // fltLoad of page 1
    bool cat = false;
    Edit remove{}; // fltDeletePage
    Edit insert{}; // a multi-page save with the insert flag, before that page
};

// GoogleTest finds this operator when it prints a parameter, so a failure shows the file name
// instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Fixture &f) {
    return os << f.name;
}

constexpr int32_t Ok = StatusOk, Bad = StatusBadFormat;

// This table drives the status test, the CAT edit test through catFixtures(), and the README
// comparison, so a new row needs its file and its README line too. The edit pages count from 1 and
// may lie past the last page: cat_foreign_only.iff has no pages, yet an insert before page 2 is
// expected to succeed.
const Fixture Fixtures[] = {
    {"width0.iff", Ok, Ok},
    {"width0_rle.iff", Ok, Ok},
    {"planes0.iff", Bad, Bad},
    {"planes255_w64000.iff", Ok, Bad},
    {"planes255_cmap.iff", StatusUnsupported, Bad},
    {"ham_cmap0.iff", Ok, Ok},
    {"ham_cmap2.iff", Ok, Ok},
    {"ham8_cmap0_rle.iff", Ok, Ok},
    {"pixels_beyond_palette.iff", Ok, Ok},
    {"huge_few_bytes.iff", Ok, Bad},
    {"huge_few_bytes_raw.iff", Ok, Bad},
    {"run_past_row.iff", Ok, Bad},
    {"literal_past_row.iff", Ok, Bad},
    {"literal_past_file.iff", Ok, Bad},
    {"cmap_size_4g.iff", Bad, Bad},
    {"body_size_4g.iff", Ok, Bad},
    {"camg_cut.iff", Bad, Bad},
    {"bmhd_cut.iff", StatusReadFailed, Bad},
    {"bmhd_lower.iff", StatusReadFailed, Bad},
    {"no_body.iff", Bad, Bad},
    {"planes16.iff", StatusUnsupported, Bad},
    {"planes24_cmap.iff", StatusUnsupported, Bad},
    {"ham_planes24.iff", Bad, Bad},
    {"width64001.iff", StatusOutOfRange, Bad},
    {"short.iff", StatusReadFailed, Bad},
    {"outer_pad.iff", Bad, Bad},
    {"form_pbm.iff", Bad, Bad},
    {"list.iff", StatusUnsupported, Bad},
    {"cat_empty.iff", StatusNoPages, Bad, true, {1, StatusBadPageNumber}, {1, Ok}},
    {"cat_foreign_only.iff", StatusNoPages, Bad, true, {1, StatusBadPageNumber}, {2, Ok}},
    {"cat_member_size0.iff", Ok, Ok, true, {2, Ok}, {2, Ok}},
    {"cat_form_size0.iff", Ok, Ok, true, {1, Ok}, {1, Ok}},
    {"cat_size_7fffffff.iff", Ok, Ok, true, {2, Bad}, {2, Bad}},
    {"cat_size_80000000.iff", Ok, Ok, true, {1, Bad}, {1, Bad}},
    {"cat_size_fffffff8.iff", Ok, Ok, true, {2, Bad}, {2, Bad}},
    {"cat_size_ffffffff.iff", Ok, Ok, true, {1, Bad}, {2, Bad}},
    {"cat_overrun_small.iff", Ok, Ok, true, {2, Bad}, {1, Bad}},
    {"cat_foreign_huge.iff", Ok, Ok, true, {2, Ok}, {1, Bad}},
    {"cat_cut_header.iff", StatusReadFailed, Bad, true, {1, Ok}, {1, Bad}},
    {"cat_nested.iff", Ok, Ok, true, {1, StatusOnlyPage}, {1, Ok}},
    {"cat_page_no_body.iff", Bad, Bad, true, {1, Ok}, {2, Ok}},
};

// The bytes go through uint8_t first because a plain char may be signed, and 0xFF would then
// spread ones over the higher bytes. There is no range check, so the caller must make sure that at
// + 4 does not pass the end.
uint32_t be32At(const Bytes &f, size_t at) {
    return (uint32_t(uint8_t(f[at])) << 24) | (uint32_t(uint8_t(f[at + 1])) << 16) |
           (uint32_t(uint8_t(f[at + 2])) << 8) | uint32_t(uint8_t(f[at + 3]));
}

// The pages of a CAT file as page location walks them: members from offset 12 to the end of the
// file; a FORM of type ILBM is a page. Each page as (start, bytes up to its end or the file's).
std::vector<std::pair<size_t, Bytes>> pagesOf(const Bytes &f) {
    std::vector<std::pair<size_t, Bytes>> pages;
    // The offset is 64 bits wide so that a member size near 4 GiB moves it past the end of the
    // file instead of wrapping. A tail shorter than the 12 bytes of tag, size and type ends the
    // walk.
    for (uint64_t at = 12; at + 12 <= f.size();) {
        // Members are padded to even length: a size of 5 advances 8 + 6 bytes. For 0xffffffff the
        // sum is done in 64 bits and gives 0x100000000, where 32 bits would give 0.
        uint64_t next = at + 8 + ((uint64_t(be32At(f, size_t(at + 4))) + 1) & ~uint64_t(1));
        // Other members are stepped over without being counted. A page whose size runs past the
        // end is cut to the bytes that exist, and a pad byte counts as part of its page.
        if (f.compare(size_t(at), 4, "FORM") == 0 && f.compare(size_t(at + 8), 4, "ILBM") == 0)
            pages.emplace_back(size_t(at),
                               f.substr(size_t(at), size_t(std::min<uint64_t>(next, f.size()) - at)));
        // The step is at least 8 bytes even for a size of 0, so the loop must end.
        at = next;
    }
    return pages;
}

// WithParamInterface adds just the parameter; KernelTest already brings the GoogleTest base class,
// and TestWithParam would bring a second one.
class HostileFixture : public KernelTest, public ::testing::WithParamInterface<Fixture> {
  protected:
    std::string path() const { return InvalidDir + GetParam().name; }
    // A temp copy to edit; the fixture itself is never written.
    std::string copy() {
        // A second call writes the stored bytes again, so the insertion half of the edit test
        // starts from the original even after the deletion half has changed its copy.
        std::string to = dir_.file(GetParam().name);
        writeFile(to, readFile(path()));
        return to;
    }
    TempDir dir_;
};

TEST_P(HostileFixture, InformationAndLoadGiveTheirStatuses) {
    const Fixture &f = GetParam();
    ASSERT_TRUE(fileExists(path())) << "run tests/data/invalid/make.py";
    FileInfoRecord info;
    // A nonzero fill makes stray zeros visible too; a cleared record would hide them.
    std::memset(&info, 0x3C, sizeof info);
    const FileInfoRecord untouched = info;
    EXPECT_EQ(hosthelp::info(path(), info), f.info) << ilbmStatusName(f.info);
    if (f.info != StatusOk) {
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0)
            << "a failed information call fills nothing";
    }

    kernelFaultReset();
    hosthelp::Loaded out = hosthelp::load(path());
    EXPECT_EQ(out.status, f.load) << ilbmStatusName(f.load);
    if (f.load == StatusOk) {
        // Comparing with info.height relies on the table: a row whose load succeeds also has
        // StatusOk for the information call. Otherwise the height would still be the 0x3C fill.
        EXPECT_EQ(out.rows.size(), info.height);
    } else if (f.info != StatusOk) {
        // When the information call succeeds but the load fails, the row count is left open, since
        // good rows can arrive before the damaged one.
        EXPECT_TRUE(out.rows.empty());
    }
    // However large the picture claims to be, a load whose first row cannot be had stops there: a
    // handful of reads and allocations, never one a row.
    if (f.info == StatusOk && f.load != StatusOk && out.rows.empty()) {
        BitmapDesc bitmap{};
        LoadOptions options{1};
        // The request keeps a bare pointer to the name, so the string that path() returns needs a
        // variable that outlives the call.
        const std::string name = path();
        LoadRequest request{};
        request.fileName = name.c_str();
        request.bitmap = &bitmap;
        request.options = &options;
        // The load is repeated directly, without a row callback, and the reset sits just before it
        // so that the counts below belong to this one call.
        kernelFaultReset();
        EXPECT_EQ(fltLoad(&request), f.load);
        EXPECT_LE(kernelFaultCalls(KernelFaultRead), 8u);
        EXPECT_LE(kernelFaultCalls(KernelFaultAlloc), 8u);
    }
}

// Rows without the cat flag are left out because their edits are the page 0 placeholders.
std::vector<Fixture> catFixtures() {
    std::vector<Fixture> out;
    for (const Fixture &f : Fixtures)
        if (f.cat)
            out.push_back(f);
    return out;
}

// The empty subclass forms a suite of its own. A TEST_P on HostileFixture would run for the whole
// table, including files that have no edits stated.
class HostileCatEdit : public HostileFixture {};

// Deletion and insertion run on separate fresh copies, and the result is compared byte by byte
// with one built here from the original, with pagesOf() finding the page borders independently of
// the library.
TEST_P(HostileCatEdit, RefusalsLeaveTheFileAsItWas) {
    const Fixture &f = GetParam();
    // Deletion.
    std::string target = copy();
    // These bytes serve the insertion half as well, because its copy starts out identical.
    const Bytes before = readFile(target);
    DeletePageRequest request{target.c_str(), f.remove.page};
    EXPECT_EQ(fltDeletePage(&request), f.remove.status) << "deleting page " << f.remove.page;
    const Bytes afterDelete = readFile(target);
    if (f.remove.status != StatusOk) {
        EXPECT_EQ(afterDelete, before);
    } else {
        // The size field at offset 4 leaves out the 8 bytes of the outer tag and the field itself,
        // and must match the new file length.
        EXPECT_EQ(afterDelete.substr(4, 4), be32(uint32_t(afterDelete.size() - 8)));
        auto pages = pagesOf(before);
        const size_t index = size_t(f.remove.page - 1);
        // The index must be checked before it is used below; the walk may find fewer pages than
        // the table row assumes.
        ASSERT_LT(index, pages.size());
        // The expected file is what lies before the page joined to what lies behind it. A page at
        // offset 12 with size 20 takes 28 bytes, so the tail starts at 40. Foreign members on
        // either side must survive unchanged.
        Bytes expected = before.substr(0, pages[index].first) +
                         before.substr(pages[index].first + pages[index].second.size());
        expected.replace(4, 4, be32(uint32_t(expected.size() - 8)));
        EXPECT_EQ(afterDelete, expected) << "exactly the page is gone";
    }

    // Insertion of a new page before page N.
    target = copy();
    const hosthelp::Picture picture = hosthelp::randomPicture(9, 3, 4, 77);
    hosthelp::SaveArgs args;
    args.format = FormatIlbmCat;
    args.pageFlags = PageFlagInsert;
    args.pageNumber = f.insert.page;
    EXPECT_EQ(hosthelp::save(target, picture, args), f.insert.status) << "inserting before " << f.insert.page;
    const Bytes afterInsert = readFile(target);
    if (f.insert.status != StatusOk) {
        EXPECT_EQ(afterInsert, before) << "a refused save restores the file";
    } else {
        // Saving the same picture to a file of its own gives the reference: the inserted page must
        // hold exactly those bytes.
        std::string alonePath = dir_.file("alone.iff");
        ASSERT_EQ(hosthelp::save(alonePath, picture), StatusOk);
        const Bytes alone = readFile(alonePath);
        auto was = pagesOf(before), now = pagesOf(afterInsert);
        ASSERT_EQ(now.size(), was.size() + 1);
        // A page number below 1 counts as 1, and one past the end means the last place. For
        // cat_foreign_only.iff the insert page is 2 but the result has one page, so min(2, 1) - 1
        // gives index 0.
        const size_t at = std::min<size_t>(size_t(f.insert.page < 1 ? 1 : f.insert.page), now.size()) - 1;
        EXPECT_EQ(now[at].second, alone) << "the new page stands as page " << at + 1;
        // Growth by exactly the new page, together with the page count above, shows that no other
        // bytes were added or dropped.
        EXPECT_EQ(afterInsert.size(), before.size() + alone.size());
        EXPECT_EQ(afterInsert.substr(4, 4), be32(uint32_t(afterInsert.size() - 8)));
    }
}

// GoogleTest test names allow no dots and must be unique within a suite, so two files that differ
// just in their extension would clash here.
std::string fixtureName(const ::testing::TestParamInfo<Fixture> &info) {
    std::string n = info.param.name;
    n = n.substr(0, n.find('.'));
    // The cast matters because isalnum is undefined for negative values, which a signed char can
    // hold.
    for (char &c : n)
        if (!std::isalnum(uint8_t(c)))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, HostileFixture, ::testing::ValuesIn(Fixtures), fixtureName);
// CAT files run in both suites: for their statuses in the one above and for their edits here.
INSTANTIATE_TEST_SUITE_P(HostileFiles, HostileCatEdit, ::testing::ValuesIn(catFixtures()), fixtureName);

class HostileFolder : public KernelTest {};

// The check runs both ways: table rows need a README line with matching statuses, and .iff files
// and README entries need a table row.
TEST_F(HostileFolder, ReadmeAndTableDescribeEveryFile) {
    std::ifstream in(InvalidDir + "README.md");
    ASSERT_TRUE(in) << "tests/data/invalid/README.md";
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Three characters come before the name, and it ends at the next backtick. In a line
        // starting with "- `short.iff`" that backtick is at 12, so 12 - 3 = 9 characters are
        // taken.
        if (line.rfind("- `", 0) == 0)
            lines[line.substr(3, line.find('`', 3) - 3)] = line;
    }
    std::set<std::string> named;
    for (const Fixture &f : Fixtures) {
        named.insert(f.name);
        // count() looks without inserting. Indexing the map with an absent name would add an empty
        // entry and upset the size comparison at the end.
        ASSERT_TRUE(lines.count(f.name)) << f.name << " has no README line";
        const std::string &line = lines[f.name];
        EXPECT_NE(line.find(std::string("fltInfo ") + ilbmStatusName(f.info)), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("fltLoad ") + ilbmStatusName(f.load)), std::string::npos) << line;
        if (f.cat) {
            std::ostringstream edits;
            // The README must hold this text word for word, with the delete page first and the
            // insert page after the comma.
            edits << "fltDeletePage " << f.remove.page << " " << ilbmStatusName(f.remove.status)
                  << ", insert " << f.insert.page << " " << ilbmStatusName(f.insert.status);
            EXPECT_NE(line.find(edits.str()), std::string::npos) << line;
        }
    }
    // The extension test lets the README and the generator script lie in the same folder.
    for (const auto &entry : std::filesystem::directory_iterator(InvalidDir)) {
        if (entry.path().extension() == ".iff") {
            EXPECT_TRUE(named.count(entry.path().filename().string()))
                << entry.path() << " is not in the table";
        }
    }
    // Each table name was found among the lines above, so equal counts mean that no README entry
    // lacks a table row.
    EXPECT_EQ(lines.size(), named.size());
}

// Plane p of pixel x in a raw stored row.
int planeBit(const Bytes &row, uint32_t planeRowBytes, uint32_t p, uint32_t x) {
    // The planes of a row follow one another, and the leftmost pixel is the top bit of its byte.
    // With 4 bytes a plane row, plane 2 of pixel 10 is in byte 2 * 4 + 1 = 9, shifted right by 7 -
    // 2 = 5.
    return (uint8_t(row[p * planeRowBytes + x / 8]) >> (7 - x % 8)) & 1;
}

// Bit by bit: the HAM6 pixels of raw stored rows, with black for codes beyond the palette.
std::vector<Bytes> hamReference(const Bytes &body, uint32_t width, uint32_t height, uint32_t planes,
                                const std::vector<std::array<uint8_t, 3>> &palette) {
    // Plane rows fill whole 16-bit words: width 16 gives 2 bytes and width 17 gives 4.
    const uint32_t prb = ((width + 15) >> 3) & ~1u;
    const bool ham6 = planes == 6;
    // Two planes carry the control bits and the rest the value. A plane count other than 6 is
    // treated as 8.
    const uint32_t valueBits = ham6 ? 4 : 6;
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row = body.substr(size_t(y) * prb * planes, size_t(prb) * planes);
        Bytes out;
        // The colour carries over from pixel to pixel but starts from black in each row, so a row
        // that opens with a modify code changes black.
        uint8_t rgb[3] = {0, 0, 0};
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t code = 0;
            // Going from the highest plane down leaves plane 0 in the lowest bit of the code.
            for (uint32_t p = planes; p-- > 0;)
                code = (code << 1) | uint32_t(planeBit(row, prb, p, x));
            // For six planes, code 0x2B splits into control 2 and value 11. The value is placed as
            // 0xB0 and the low four bits are kept from the pixel to the left, so a red of 0x37
            // becomes 0xB7.
            const uint32_t control = code >> valueBits, value = code & ((1u << valueBits) - 1);
            const uint8_t placed = uint8_t(value << (8 - valueBits));
            const uint8_t keep = uint8_t((1u << (8 - valueBits)) - 1);
            // Control 0 replaces all three components. A code beyond the palette therefore also
            // makes black the starting colour for the modify codes that follow it.
            if (control == 0) {
                for (int c = 0; c < 3; ++c)
                    rgb[c] = value < palette.size() ? palette[value][size_t(c)] : 0;
            } else {
                // The output order is red, green, blue: control 1 changes blue, 2 changes red and
                // 3 changes green.
                const int component = control == 1 ? 2 : control == 2 ? 0 : 1;
                rgb[component] = uint8_t((rgb[component] & keep) | placed);
            }
            out.append(reinterpret_cast<const char *>(rgb), 3);
        }
        rows.push_back(out);
    }
    return rows;
}

TEST_F(HostileFolder, HamCodesBeyondThePaletteGiveBlack) {
    // The body starts 8 bytes after the BODY tag; the CMAP entries of make.py are (17i, 255 - 9i, 5i).
    const struct {
        const char *name;
        uint32_t entries;
    } cases[] = {{"ham_cmap0.iff", 0}, {"ham_cmap2.iff", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = readFile(InvalidDir + c.name);
        // The first match is taken, so these four bytes must not occur in the data of an earlier
        // chunk.
        const size_t body = file.find("BODY");
        ASSERT_NE(body, std::string::npos);
        std::vector<std::array<uint8_t, 3>> palette;
        for (uint32_t i = 0; i < c.entries; ++i)
            palette.push_back({uint8_t(i * 17), uint8_t(255 - i * 9), uint8_t(i * 5)});
        // The size field of the chunk limits the body, and the size of 16 by 2 with 6 planes is
        // fixed here, so both files must keep that shape.
        const auto want = hamReference(file.substr(body + 8, be32At(file, body + 4)), 16, 2, 6, palette);
        hosthelp::Loaded out = hosthelp::load(InvalidDir + c.name);
        ASSERT_EQ(out.status, StatusOk);
        ASSERT_EQ(out.rows.size(), want.size());
        // The comparison covers the 48 bytes that 16 pixels fill; anything the host row holds
        // beyond them is ignored.
        for (size_t y = 0; y < want.size(); ++y)
            EXPECT_EQ(Bytes(out.rows[y].begin(), out.rows[y].begin() + long(want[y].size())), want[y])
                << "row " << y;
    }
}

TEST_F(HostileFolder, PixelsBeyondThePaletteArriveAsStored) {
    hosthelp::Loaded out = hosthelp::load(InvalidDir + "pixels_beyond_palette.iff");
    ASSERT_EQ(out.status, StatusOk);
    ASSERT_EQ(out.rows.size(), 2u);
    // Each 0xFF byte holds two 4-bit pixels of value 15.
    for (const auto &row : out.rows)
        EXPECT_EQ(Bytes(row.begin(), row.end()), Bytes(8, '\xff'))
            << "value 15 in every pixel, whatever the palette holds";
    // Two entries cover just the values 0 and 1, so 15 really lies beyond the palette and was not
    // clamped to it.
    EXPECT_EQ(out.bitmap.paletteCount, 2u);
}

// ---------------------------------------------------------------------------------------------
// Truncation sweep over memory files.

std::vector<Bytes> rowsOfLoad(const char *name, uint32_t page, int32_t &status) {
    // Rows that arrived before a failure are returned along with the failing status, which lets
    // the sweep check partial loads as well as complete ones.
    std::vector<Bytes> rows;
    FileInfoRecord info{};
    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (h < 0) {
        status = StatusOpenReadFailed;
        return rows;
    }
    LoadOptions options{page};
    InfoRequest ir{h, &info, &options};
    // The information call comes first because the row callback is given no byte length; it is
    // worked out from the width and depth in this record. If the call fails, the record stays
    // zeroed and the check after the load expects no rows.
    const bool described = fltInfo(&ir) == StatusOk;
    kernelClose(h);
    struct Sink {
        std::vector<Bytes> *rows;
        size_t bytes;
    } sink{&rows, size_t(ilbm::hostRowBytes(info.width, info.bitsPerPixel))};
    BitmapDesc bitmap{};
    bitmap.hostContext = &sink;
    LoadRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.options = &options;
    // The callback has to be a plain function pointer, so the lambda captures nothing and reaches
    // its sink through hostContext. It copies the bytes at once and does not keep the row pointer.
    request.rowCallback = [](int32_t, BitmapDesc *b, const uint8_t *row, uint32_t, uint32_t, uint32_t,
                             int32_t) {
        auto *s = static_cast<Sink *>(b->hostContext);
        s->rows->emplace_back(reinterpret_cast<const char *>(row), s->bytes);
        return int32_t(StatusOk);
    };
    status = fltLoad(&request);
    if (!described) {
        EXPECT_TRUE(rows.empty()) << "rows from a file the information entry refuses";
    }
    return rows;
}

// Rewrites the size of the chunk (or CAT member) that offset cut falls in, from the chunk at 'at' on to
// 'end', so that it ends at the cut; group chunks are entered (FORM at 12 of a CAT member, chunks at
// 12 of a FORM).
void fitSizes(Bytes &f, size_t at, size_t end, size_t cut) {
    // Both calls pass the same offset for end and cut, so a chunk is entered only when its 8-byte
    // header is complete. A cut inside a header leaves that fragment as it is.
    while (at + 8 <= end && at < cut) {
        const uint64_t size = be32At(f, at + 4);
        // The sum is 64 bits wide so that a large size cannot wrap to a smaller offset.
        const uint64_t next = at + 8 + size + (size & 1);
        if (cut < next) {
            if (cut >= at + 8) {
                // With a chunk at 20 and a cut at 30 the size becomes 2. A cut that removes just
                // the pad byte writes back the same size.
                f.replace(at + 4, 4, be32(uint32_t(cut - at - 8)));
                // A group is entered only when its 4-byte type is present too, since its inner
                // chunks start behind that.
                if ((f.compare(at, 4, "FORM") == 0 || f.compare(at, 4, "CAT ") == 0) && cut >= at + 12)
                    fitSizes(f, at + 12, cut, cut);
            }
            return;
        }
        at = size_t(next);
    }
}

struct SweepFile {
    const char *what;
    Bytes bytes;
    uint32_t page;  // the page loaded
    bool monotonic; // longer prefixes never deliver fewer rows
};

class HostileSweep : public KernelTest {
  protected:
    // The files take different ways through the loader: palette, deep, HAM, masked with ByteRun1
    // packing, and two pages of one CAT.
    std::vector<SweepFile> files() {
        std::vector<SweepFile> out;
        // The path is reused for each picture, so the bytes are read back before the next save
        // replaces them.
        auto saved = [&](const hosthelp::Picture &p, const hosthelp::SaveArgs &args = {}) {
            const std::string path = dir_.file("sweep.iff");
            EXPECT_EQ(hosthelp::save(path, p, args), StatusOk);
            return readFile(path);
        };
        out.push_back({"palette", saved(hosthelp::randomPicture(37, 5, 4, 1)), 1, true});
        out.push_back({"deep", saved(hosthelp::randomPicture(13, 4, 24, 2)), 1, true});
        {
            // HAM6 with its palette, raw rows.
            Bytes rows;
            // A width of 24 needs 4 bytes a plane row, so 4 rows of 6 planes make 96 bytes.
            for (int i = 0; i < 4 * 6 * 4; ++i)
                rows.push_back(char(i * 29 + 3));
            out.push_back(
                {"ham", form(bmhd(24, 4, 6) + cmapRamp(16) + camg(0x800) + chunk("BODY", rows)), 1, true});
        }
        {
            // A mask plane behind 3 bit planes, ByteRun1 literals of one plane row each.
            Bytes rows;
            for (int y = 0; y < 3; ++y)
                for (int p = 0; p < 4; ++p) {
                    // In ByteRun1 a control byte n from 0 to 127 is followed by n + 1 literal
                    // bytes, so 3 announces the 4 bytes of one plane row.
                    rows.push_back(char(3));
                    // The values run from 0 to 47 without repeats, so a swapped plane or row shows
                    // up in the comparison.
                    for (int i = 0; i < 4; ++i)
                        rows.push_back(char(y * 16 + p * 4 + i));
                }
            out.push_back(
                {"masked", form(bmhd(17, 3, 3, 1, 1) + cmapRamp(8) + chunk("BODY", rows)), 1, true});
        }
        {
            const std::string path = dir_.file("book.iff");
            hosthelp::SaveArgs args;
            args.format = FormatIlbmCat;
            // The three saves go to the same path and build one book. The pictures differ, so rows
            // from the wrong page would not match.
            for (int i = 1; i <= 3; ++i) {
                args.pageNumber = i == 1 ? 1 : 0;
                EXPECT_EQ(
                    hosthelp::save(
                        path, hosthelp::randomPicture(uint32_t(3 + 2 * i), 2, uint32_t(i), 10u + i), args),
                    StatusOk);
            }
            const Bytes book = readFile(path);
            out.push_back({"cat page 1", book, 1, false});
            out.push_back({"cat page 3", book, 3, false});
        }
        return out;
    }
    TempDir dir_;
};

// A status outside this list, StatusBadPageNumber for example, makes the sweep fail.
bool infoStatusDocumented(int32_t st) {
    for (int32_t s : {StatusOk, StatusReadFailed, StatusSeekFailed, StatusBadFormat, StatusUnsupported,
                      StatusOutOfRange, StatusNoPages})
        if (st == s)
            return true;
    return false;
}

// The whole file is loaded once as the reference; then each prefix, from empty to complete, is
// described and loaded and its rows are compared with that reference.
TEST_F(HostileSweep, EveryPrefixFailsCleanly) {
    for (const SweepFile &sf : files()) {
        SCOPED_TRACE(sf.what);
        int32_t fullStatus = 0;
        const char *fullName = kernelRegisterMemory(sf.bytes.data(), sf.bytes.size());
        const std::vector<Bytes> full = rowsOfLoad(fullName, sf.page, fullStatus);
        kernelUnregister(fullName);
        ASSERT_EQ(fullStatus, StatusOk);
        ASSERT_FALSE(full.empty());
        size_t lastRows = 0;
        for (size_t length = 0; length <= sf.bytes.size(); ++length) {
            SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
            Bytes prefix = sf.bytes.substr(0, length);
            // The size fields are fitted to the cut so that the prefix looks like a finished,
            // shorter file. Left alone, they would let a plain size check refuse it before the
            // decoder met the missing data. Below 8 bytes there is no outer size to rewrite.
            if (length >= 8) {
                prefix.replace(4, 4, be32(uint32_t(length - 8)));
                fitSizes(prefix, 12, length, length);
            }
            // The counts are taken before the name is registered and compared after it is
            // unregistered, so a difference means that a block or handle from this round is still
            // held.
            const size_t blocks = kernelLiveBlocks(), handles = kernelOpenHandles();
            const char *name = kernelRegisterMemory(prefix.data(), prefix.size());
            FileInfoRecord info{};
            int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
            ASSERT_GE(h, 0);
            LoadOptions options{sf.page};
            InfoRequest ir{h, &info, &options};
            const int32_t st = fltInfo(&ir);
            kernelClose(h);
            EXPECT_TRUE(infoStatusDocumented(st)) << ilbmStatusName(st);
            int32_t loadStatus = 0;
            const std::vector<Bytes> rows = rowsOfLoad(name, sf.page, loadStatus);
            kernelUnregister(name);
            EXPECT_TRUE(loadStatus == StatusOk || loadStatus == StatusBadFormat)
                << ilbmStatusName(loadStatus);
            ASSERT_EQ(kernelLiveBlocks(), blocks) << ledger();
            ASSERT_EQ(kernelOpenHandles(), handles);
            // What arrives is what the whole file holds, row for row, when it is the same page.
            if (st == StatusOk && info.page == sf.page) {
                ASSERT_LE(rows.size(), full.size());
                for (size_t y = 0; y < rows.size(); ++y)
                    ASSERT_EQ(rows[y], full[y]) << "row " << y;
                if (loadStatus == StatusOk) {
                    EXPECT_EQ(rows.size(), full.size()) << "a load that succeeds delivers every row";
                }
            }
            if (sf.monotonic) {
                EXPECT_GE(rows.size(), lastRows) << "a longer prefix delivers no fewer rows";
                lastRows = rows.size();
            }
        }
        // The last prefix is the whole file, so a monotonic entry must end with all its rows. For
        // the others lastRows is not updated and stays 0.
        EXPECT_EQ(lastRows, sf.monotonic ? full.size() : 0u);
    }
}

} // namespace
