// SPDX-License-Identifier: MIT
// The tool on real-world IFF files of the shared corpus: what netpbm and ffmpeg decode, the multi-page file,
// and files of other FORM types. Skipped when the corpus is absent.
#include <algorithm>

#include "cli_helpers.h"
#include "ilbm_source.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;
using clitest::CliTest;
using clitest::runShell;
using clitest::runTool;
using clitest::shellQuote;
using testutil::Bytes;

// Each byte passes through uint8_t first, because a signed char such as 0x80 would otherwise
// extend to 0xFFFFFF80 and spoil the higher bytes. The caller makes sure that p + 4 bytes exist.
uint32_t be32At(const Bytes &d, size_t p) {
    return (uint32_t(uint8_t(d[p])) << 24) | (uint32_t(uint8_t(d[p + 1])) << 16) |
           (uint32_t(uint8_t(d[p + 2])) << 8) | uint32_t(uint8_t(d[p + 3]));
}

// What a corpus file is, read from its chunks.
struct CorpusFile {
    // Fields keep their defaults when the chunk they come from is absent or cut short, so zero
    // planes means that no complete BMHD was found.
    std::string path;
    std::string outer, type;
    std::set<std::string> chunks;
    unsigned width = 0, height = 0, planes = 0;
    bool ham = false;
    bool sizeMatches = false; // outer size = file length - 8
};

// The features for which the kernel's route sends page 1 of the file to the family module.
uint32_t familyFeatures(const std::string &path) {
    // A failed route also gives 0, so callers cannot tell it from a page that needs no family
    // feature.
    IlbmPageRoute route{};
    return ilbmRoutePage(path.c_str(), 1, &route) == StatusOk ? route.features : 0;
}

CorpusFile describe(const std::string &path) {
    CorpusFile f;
    f.path = path;
    Bytes d = testutil::readFile(path);
    // The outer id, size and type take 12 bytes. A shorter file keeps an empty outer, which the
    // tests' check for "FORM" then passes over.
    if (d.size() < 12)
        return f;
    f.outer = d.substr(0, 4);
    f.type = d.substr(8, 4);
    // The outer size leaves out its own 8 bytes of id and size: a file of 108 bytes should say
    // 100.
    f.sizeMatches = be32At(d, 4) == d.size() - 8;
    // The walk is bounded by the file length and not by the outer size, so bytes after the outer
    // chunk are looked at as chunks too if there are at least 8 of them. In a CAT file the ids
    // found are those of its members, such as FORM.
    for (size_t p = 12; p + 8 <= d.size();) {
        std::string id = d.substr(p, 4);
        uint32_t size = be32At(d, p + 4);
        f.chunks.insert(id);
        // A BMHD holds 20 bytes after its 8-byte header. Width is at offset 0, height at 2 and the
        // plane count at 8, which is p + 16 here.
        if (id == "BMHD" && p + 8 + 20 <= d.size()) {
            f.width = (uint8_t(d[p + 8]) << 8) | uint8_t(d[p + 9]);
            f.height = (uint8_t(d[p + 10]) << 8) | uint8_t(d[p + 11]);
            f.planes = uint8_t(d[p + 16]);
        }
        // Bit 0x800 of the Amiga view mode in CAMG marks hold-and-modify.
        if (id == "CAMG" && p + 12 <= d.size())
            f.ham = (be32At(d, p + 8) & 0x800) != 0;
        // IFF pads chunks to an even length without counting the pad byte in the size: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        p += 8 + size + (size & 1);
    }
    return f;
}

std::vector<CorpusFile> corpusFiles() {
    std::vector<CorpusFile> files;
    for (const auto &e : fs::recursive_directory_iterator(testutil::corpusDir())) {
        if (!e.is_regular_file())
            continue;
        // Files are picked by their first four bytes and not by extension, so pictures with
        // unusual names are included. "CAT " is written with its trailing space.
        Bytes head = testutil::readFile(e.path().string()).substr(0, 4);
        if (head == "FORM" || head == "CAT ")
            files.push_back(describe(e.path().string()));
    }
    // The order of a directory walk is unspecified; sorting makes each run take the files in the
    // same order.
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.path < b.path; });
    return files;
}

class CliCorpus : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        // Skipping in SetUp keeps the test body from running, so no test walks a folder that is
        // not there.
        if (!testutil::haveCorpus())
            GTEST_SKIP() << "no corpus at ILBM_CORPUS_DIR (\"" << testutil::corpusDir() << "\")";
    }
    // A corpus file by its name, wherever it lies in the corpus.
    std::string corpus(const std::string &name) {
        // The first match wins, so a name should occur just once in the corpus. When nothing
        // matches, the test is marked as failed but goes on with the bare name.
        for (const auto &e : fs::recursive_directory_iterator(testutil::corpusDir()))
            if (e.path().filename() == name)
                return e.path().string();
        ADD_FAILURE() << name << " is not in the corpus";
        return name;
    }
};

TEST_F(CliCorpus, IlbmPicturesDecodeAsIlbmtoppmDecodesThem) {
    if (!testutil::haveCommand("ilbmtoppm"))
        GTEST_SKIP() << "netpbm (ilbmtoppm) is not installed";
    // Files can drop out below in two ways, by the filter or because ilbmtoppm refuses them. The
    // counts checked at the end keep the test from passing with hardly anything compared.
    std::set<std::string> compared;
    size_t strayBytes = 0;
    for (const CorpusFile &f : corpusFiles()) {
        // Colours that this reader does not take from the file by design: per-line palettes, CMYK palettes,
        // 5-plane HAM. Extra half-brite, which the family module now applies, is compared in
        // cli_family_test.
        if (f.outer != "FORM" || f.type != "ILBM" || f.chunks.count("PCHG") || f.chunks.count("SHAM") ||
            f.chunks.count("CMYK") || (f.ham && f.planes == 5) ||
            (familyFeatures(f.path) & IlbmFeatureExtraHalfBrite))
            continue;
        clitest::Run peer = runShell("ilbmtoppm " + shellQuote(f.path));
        if (peer.code != 0)
            continue;
        SCOPED_TRACE(f.path);
        clitest::Run ours = runTool({"convert", f.path, path("ours.ppm")});
        ASSERT_EQ(ours.code, 0) << ours.err;
        // Whole files are compared, header included. EXPECT_TRUE with == keeps the binary contents
        // out of the failure message, which EXPECT_EQ would print.
        EXPECT_TRUE(testutil::readFile(path("ours.ppm")) == peer.out) << "pixels differ from ilbmtoppm's";
        compared.insert(f.path);
        // The bool adds 1 for each compared file whose outer size disagrees with its length.
        strayBytes += !f.sizeMatches;
    }
    EXPECT_GE(compared.size(), 30u);
    // Among them the pictures whose files carry bytes after the outer chunk.
    EXPECT_GE(strayBytes, 2u);
}

TEST_F(CliCorpus, InfoAgreesWithTheHeaders) {
    for (const CorpusFile &f : corpusFiles()) {
        // The family module's depths (per-line palettes give 24 bits) are checked in cli_family_test.
        if (f.outer != "FORM" || f.type != "ILBM" || familyFeatures(f.path) != 0)
            continue;
        SCOPED_TRACE(f.path);
        clitest::Run r = runTool({"info", "--json", f.path});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(clitest::jsonInt(r.out, "width"), f.width);
        EXPECT_EQ(clitest::jsonInt(r.out, "height"), f.height);
        // Hold-and-modify pixels are built up as full RGB colours, so they count as 24 bits
        // however many planes there are. For the others the depth is the plane count: 5 planes
        // give 5.
        EXPECT_EQ(clitest::jsonInt(r.out, "bits_per_pixel"), f.ham ? 24u : f.planes);
    }
}

TEST_F(CliCorpus, ThirtyTwoPlanePictureGivesTheRgbFfmpegGives) {
    if (!testutil::haveCommand("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::string file = corpus("test.iff");
    clitest::Run ours = runTool({"convert", file, path("ours.ppm")});
    ASSERT_EQ(ours.code, 0) << ours.err;
    // The size mismatch is only a warning: the exit code above is still 0 and the picture is
    // written.
    EXPECT_NE(ours.err.find(
                  "warning: outer size does not match the file (1 byte after the last chunk, outer size 1 "
                  "byte too small)"),
              std::string::npos)
        << ours.err;
    // The rawvideo output is bare samples without a header, so it is compared with the samples
    // parsed out of the PPM and not with the file.
    clitest::Run peer = runShell("ffmpeg -v error -i " + shellQuote(file) + " -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(peer.code, 0) << peer.err;
    clitest::Ppm ppm;
    ASSERT_TRUE(clitest::parsePpm(testutil::readFile(path("ours.ppm")), ppm));
    EXPECT_EQ(ppm.width, 300u);
    EXPECT_TRUE(std::string(ppm.rgb.begin(), ppm.rgb.end()) == peer.out);

    // PAM keeps the fourth channel, as ffmpeg's RGBA.
    ASSERT_EQ(runTool({"convert", file, path("ours.pam")}).code, 0);
    clitest::Run rgba = runShell("ffmpeg -v error -i " + shellQuote(file) + " -f rawvideo -pix_fmt rgba -");
    Bytes pam = testutil::readFile(path("ours.pam"));
    size_t start = pam.find("ENDHDR\n");
    ASSERT_NE(start, std::string::npos);
    // "ENDHDR\n" is 7 characters long, so the samples begin at start + 7.
    EXPECT_TRUE(pam.substr(start + 7) == rgba.out);
}

TEST_F(CliCorpus, FirstPageOfTheMultiPageFileIsTheReferencePicture) {
    std::string file = corpus("cat_ilbm.iff");
    clitest::Run r = runTool({"convert", file, path("page1.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("outer size 4 bytes too small"), std::string::npos) << r.err;
    cli::Image ours = clitest::loadImage(path("page1.png"));
    cli::Image reference = clitest::loadImage(corpus("ps_testcard_rgb_maya.png"));
    EXPECT_EQ(ours.width, reference.width);
    EXPECT_EQ(ours.height, reference.height);
    // Both are compared as RGB samples, so the way each PNG stores its pixels plays no part.
    EXPECT_TRUE(clitest::rgbOf(ours) == clitest::rgbOf(reference));
    clitest::Run pages = runTool({"pages", file});
    EXPECT_EQ(clitest::lines(pages.out).size(), 2u) << pages.out;
}

TEST_F(CliCorpus, OtherFormTypesAreReadByTheFamilyModule) {
    size_t read = 0;
    for (const CorpusFile &f : corpusFiles()) {
        // Checking outer as well leaves out CAT files, whose type field describes the collection
        // and not a picture.
        if (f.outer != "FORM" || f.type == "ILBM")
            continue;
        SCOPED_TRACE(f.path);
        // Types are padded with spaces to four characters, while the tool prints them without:
        // "PBM " becomes "PBM". The string is not empty here, because describe sets type whenever
        // it sets outer.
        std::string kind = f.type;
        while (kind.back() == ' ')
            kind.pop_back();
        clitest::Run info = runTool({"info", f.path});
        EXPECT_EQ(info.code, 0) << info.err;
        // rfind with position 0 tests for a prefix: the line must start with the path, the type
        // and a space.
        EXPECT_EQ(info.out.rfind(f.path + ": " + kind + " ", 0), 0u) << info.out;
        EXPECT_EQ(info.err, "");
        clitest::Run convert = runTool({"convert", f.path, path("x.png")});
        EXPECT_EQ(convert.code, 0) << convert.err;
        EXPECT_TRUE(convert.out.empty());
        EXPECT_EQ(convert.err, "");
        EXPECT_TRUE(testutil::fileExists(path("x.png")));
        // Removed so that the check for x.png in the next round cannot pass on this file's output.
        std::filesystem::remove(path("x.png"));
        ++read;
    }
    EXPECT_GE(read, 8u); // PBM, ACBM, RGB8 and DEEP files
}

} // namespace
