// SPDX-License-Identifier: MIT
// Read handler: state size, palettes from CMAP or the kernel, row-buffer arrays, and their failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "read_support.h"

namespace {

using readtest::Bytes;
using readtest::ReaderTest;
using testutil::bmhd;
using testutil::camg;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;

// Builds a FORM of two rows whose BODY is all zeros. The extra chunks go between BMHD and BODY, so
// the scan meets a CMAP or CAMG before it reaches the pixel data.
Bytes picture(uint16_t width, uint8_t planes, const Bytes &extra) {
    // Bytes of one plane's row, rounded up to whole 16-bit words: width 10 gives 25 >> 3 = 3, then
    // 2; width 40 gives 55 >> 3 = 6, which stays 6. The plane-row offsets expected further down
    // rest on these two values.
    const uint32_t prb = ((width + 15u) >> 3) & ~1u;
    return form(bmhd(width, 2, planes) + extra + chunk("BODY", Bytes(size_t(prb) * planes * 2, '\0')));
}

// Sizes of the live blocks allocated from readfunc, from the kernel's ledger.
std::vector<size_t> readfuncBlocks() {
    // The first call has no buffer and only sizes the string; the second fills it.
    std::string report(kernelLedgerReport(nullptr, 0) + 1, '\0');
    kernelLedgerReport(report.data(), report.size());
    std::vector<size_t> sizes;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.find("readfunc") != std::string::npos)
            sizes.push_back(std::stoul(line));
    // Sorted so that a comparison depends on which sizes are live, not on the order in which the
    // ledger lists them.
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

class ReadHandler : public ReaderTest {
  protected:
    // Wraps the data pointer in HandlerArgs together with the image. Messages whose argument is
    // not a HandlerArgs (state size, header, query) go to the handler directly instead.
    ilbm::Status send(int32_t message, void *data = nullptr) {
        args_ = HandlerArgs{&image_, data};
        return ilbm::IlbmReadHandler(message, file_, &args_);
    }
    void openAndScan(const Bytes &file) {
        open(file);
        ASSERT_EQ(ilbm::IlbmReadHandler(MsgReadHeader, file_, &image_), StatusOk);
    }
    // What the load entry does with a palette picture's palette once the bitmap has it.
    void releasePalette() {
        // The empty u"" prefix joins with __FILE__ into one UTF-16 literal. The pointer is cleared
        // afterwards so that no later step of the test can use or free the block again.
        kernelFree(state_.palette, __LINE__, u"" __FILE__);
        state_.palette = nullptr;
    }
    // Copies four bytes per entry. A missing palette and one with a count of 0 both come out
    // empty, so tests that must tell them apart check the pointer as well.
    std::vector<uint8_t> palette() const {
        return state_.palette
                   ? std::vector<uint8_t>(state_.palette, state_.palette + 4 * size_t(state_.paletteCount))
                   : std::vector<uint8_t>();
    }
    HandlerArgs args_{};
};

TEST_F(ReadHandler, StateSize) {
    uint32_t size = 0;
    // File -1 shows that the size is answered without an open file.
    EXPECT_EQ(ilbm::IlbmReadHandler(MsgReadStateSize, -1, &size), StatusOk);
    EXPECT_EQ(size, sizeof(ilbm::IlbmReadState));
}

TEST_F(ReadHandler, HeaderMessageScansAndSelectsPage) {
    // Page 7 of a two-page CAT ends up as page 2, so width 20 proves that the description comes
    // from the last page and not the first.
    open(testutil::cat(testutil::simplePicture(10, 2, 1) + testutil::simplePicture(20, 3, 2)), 7);
    EXPECT_EQ(ilbm::IlbmReadHandler(MsgReadHeader, file_, &image_), StatusOk);
    EXPECT_EQ(image_.page, 2u);
    EXPECT_EQ(image_.pageCount, 2u);
    EXPECT_EQ(image_.width, 20);
    open(Bytes("LIST") + testutil::be32(4) + "ILBM");
    EXPECT_EQ(ilbm::IlbmReadHandler(MsgReadHeader, file_, &image_), StatusUnsupported);
}

// Palette entries blue, green, red, 0 from CMAP triples red, green, blue.
std::vector<uint8_t> entriesOf(const Bytes &rgb) {
    // An incomplete triple at the end is dropped. "abcdef" becomes c, b, a, 0, f, e, d, 0.
    std::vector<uint8_t> e;
    for (size_t i = 0; i + 3 <= rgb.size(); i += 3)
        e.insert(e.end(), {uint8_t(rgb[i + 2]), uint8_t(rgb[i + 1]), uint8_t(rgb[i]), 0});
    return e;
}
Bytes rampData(unsigned n) {
    // Skips the tag and size of the chunk. Taking exactly 3 * n bytes also leaves out the pad byte
    // of an odd chunk, as with n = 5 and its 15 data bytes.
    return cmapRamp(n).substr(8, 3 * n);
}

struct PaletteCase {
    std::string name;
    Bytes file;
    uint32_t count;
    std::vector<uint8_t> entries; // empty with a count: the kernel's default palette for the plane count
};
// GoogleTest calls this to print the parameter; the name is far more readable than a dump of the
// file's bytes.
void PrintTo(const PaletteCase &c, std::ostream *os) {
    *os << c.name;
}

// With a CMAP the count is the smaller of its entries and 2^planes: 300 entries at 8 planes give
// 256, 5 entries at 8 planes give 5. Without one, pictures of up to 8 planes get 2^planes default
// entries, while 12 and 24 planes get no palette at all.
std::vector<PaletteCase> paletteCases() {
    return {
        {"Cmap48Bytes", picture(16, 4, cmapRamp(16)), 16, entriesOf(rampData(16))},
        {"Cmap9BytesWithPad", picture(16, 2, chunk("CMAP", "abcdefghi")), 3, entriesOf("abcdefghi")},
        {"ByteOrder", picture(16, 1, chunk("CMAP", Bytes("\xFF\x00\x80", 3))), 1, {0x80, 0x00, 0xFF, 0x00}},
        // Entries past 2^planes are never used: they are not read.
        {"MoreEntriesThanPlanes", picture(16, 4, cmapRamp(256)), 16, entriesOf(rampData(16))},
        {"MoreEntriesThanHam6Planes", picture(16, 6, camg(0x800) + cmapRamp(100)), 64,
         entriesOf(rampData(64))},
        {"MoreEntriesThan8Planes", picture(16, 8, cmapRamp(300)), 256, entriesOf(rampData(256))},
        {"FewerEntriesThanPlanes", picture(16, 8, cmapRamp(5)), 5, entriesOf(rampData(5))},
        {"EmptyCmap", picture(16, 3, chunk("CMAP", "")), 0, {}},
        {"LowerCaseCmap",
         picture(16, 1, chunk("cmap", "\x01\x02\x03\x04\x05\x06")),
         2,
         {3, 2, 1, 0, 6, 5, 4, 0}},
        {"Ham6Cmap", picture(16, 6, camg(0x800) + cmapRamp(16)), 16, entriesOf(rampData(16))},
        {"Default5Planes", picture(16, 5, ""), 32, {}},
        {"Default1Plane", picture(16, 1, ""), 2, {}},
        {"Default8Planes", picture(16, 8, ""), 256, {}},
        {"DefaultForHam6", picture(16, 6, camg(0x800)), 64, {}},
        {"NoneFor24Planes", picture(16, 24, ""), 0, {}},
        {"NoneFor12Planes", picture(16, 12, ""), 0, {}},
    };
}

// The parameter interface is mixed in rather than TestWithParam, because ReaderTest already brings
// in the ::testing::Test base.
class ReadHandlerPalette : public ReadHandler, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(ReadHandlerPalette, Builds) {
    const PaletteCase &c = GetParam();
    openAndScan(c.file);
    // Taken after the scan, so that only blocks allocated by the palette message count in the
    // difference.
    const size_t before = kernelLiveBlocks();
    ASSERT_EQ(send(MsgReadPalette), StatusOk);
    EXPECT_EQ(state_.paletteCount, c.count);
    // HAM is excepted because its decoder needs the palette whatever the depth of the finished
    // pixels. An empty CMAP does not count as none: the palette block exists, with 0 entries.
    const bool none = image_.bitsPerPixel > 8 && !state_.ham;
    EXPECT_EQ(state_.palette == nullptr, none);
    // Only the palette is left behind; the CMAP block went back.
    EXPECT_EQ(kernelLiveBlocks(), before + (none ? 0 : 1));
    // A count of 0 belongs here too, since its expected entries really are empty; only an empty
    // list with a count above 0 stands for the default palette.
    if (!c.entries.empty() || c.count == 0) {
        EXPECT_EQ(palette(), c.entries);
    } else {
        void *expected = kernelMakeDefaultPalette(state_.header.planes());
        ASSERT_NE(expected, nullptr);
        const auto *e = static_cast<const uint8_t *>(expected);
        EXPECT_EQ(palette(), std::vector<uint8_t>(e, e + 4 * size_t(c.count)));
        kernelFree(expected, __LINE__, u"" __FILE__);
    }
    if (state_.ham) {
        // A HAM picture keeps its palette for the decoder until the buffers are freed.
        std::vector<uint8_t> pixelRow(image_.rowBytes + 64), storedRow(image_.bodyRowBytes);
        RowBuffers buffers{pixelRow.data(), storedRow.data()};
        ASSERT_EQ(send(MsgAllocBuffers, &buffers), StatusOk);
        // Has to give back the palette as well as the row arrays, or the live count would stay one
        // above the start.
        EXPECT_EQ(send(MsgFreeBuffers), StatusOk);
        EXPECT_EQ(kernelLiveBlocks(), before);
    } else if (state_.palette) {
        EXPECT_EQ(send(MsgFreeBuffers), StatusOk);
        EXPECT_EQ(kernelLiveBlocks(), before + 1) << "a palette picture's palette belongs to the load entry";
        releasePalette();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHandlerPalette, ::testing::ValuesIn(paletteCases()),
                         [](const ::testing::TestParamInfo<PaletteCase> &info) { return info.param.name; });

struct PaletteFault {
    std::string name;
    Bytes file;
    uint32_t nth; // allocation that fails
};
void PrintTo(const PaletteFault &c, std::ostream *os) {
    *os << c.name;
}

class ReadHandlerPaletteFaults : public ReadHandler, public ::testing::WithParamInterface<PaletteFault> {};

// When the second allocation fails, the palette block already exists. The handler must free it and
// clear the pointer, which the last two checks verify.
TEST_P(ReadHandlerPaletteFaults, NoMemoryAndNothingLeft) {
    const PaletteFault &c = GetParam();
    openAndScan(c.file);
    const size_t before = kernelLiveBlocks();
    // Armed after the scan, so that the scan's own work cannot use up the fault.
    kernelFaultInject(KernelFaultAlloc, c.nth, KernelFaultFail);
    EXPECT_EQ(send(MsgReadPalette), StatusNoMemory);
    EXPECT_EQ(state_.palette, nullptr);
    EXPECT_EQ(kernelLiveBlocks(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHandlerPaletteFaults,
                         ::testing::ValuesIn(std::vector<PaletteFault>{
                             {"CmapPalette", picture(16, 4, cmapRamp(16)), 1},
                             {"CmapTemporaryBlock", picture(16, 4, cmapRamp(16)), 2},
                             {"DefaultPalette", picture(16, 5, ""), 1},
                         }),
                         [](const ::testing::TestParamInfo<PaletteFault> &info) { return info.param.name; });

// A CMAP read that comes back short or fails leaves the missing entries black.
TEST_F(ReadHandler, ShortCmapReadLeavesRestBlack) {
    // A short read delivers half of the 48 CMAP bytes, which is 8 whole entries; a failed one
    // delivers none. Neither turns into an error status, and the count stays 16.
    const struct {
        KernelFaultMode mode;
        size_t bytesRead;
    } cases[] = {{KernelFaultShort, 24}, {KernelFaultFail, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.mode));
        openAndScan(picture(16, 4, cmapRamp(16)));
        kernelFaultInject(KernelFaultRead, 1, c.mode);
        ASSERT_EQ(send(MsgReadPalette), StatusOk);
        ASSERT_EQ(state_.paletteCount, 16u);
        std::vector<uint8_t> expected = entriesOf(rampData(16).substr(0, c.bytesRead));
        // For the short read, 8 entries fill 32 bytes and the remaining 32 must be zero.
        expected.resize(16 * 4, 0);
        EXPECT_EQ(palette(), expected);
        releasePalette();
        // Clears the fault before the next round opens and scans its file.
        kernelFaultReset();
    }
}

TEST_F(ReadHandler, HamArraysPointIntoRowBuffers) {
    openAndScan(picture(10, 6, camg(0x800) + cmapRamp(16)));
    ASSERT_EQ(send(MsgReadPalette), StatusOk);
    // The palette is still held at this point, so its block is recorded first and the expected
    // list is built on top of it.
    const std::vector<size_t> paletteOnly = readfuncBlocks();
    std::vector<uint8_t> pixelRow(32), storedRow(image_.bodyRowBytes);
    RowBuffers buffers{pixelRow.data(), storedRow.data()};
    ASSERT_EQ(send(MsgAllocBuffers, &buffers), StatusOk);

    // W = 12: twelve code bytes and twelve pixel pointers; six plane-row pointers.
    std::vector<size_t> expected = paletteOnly;
    // The pointer arrays are given through sizeof, so the expected sizes hold for 32-bit and
    // 64-bit builds alike.
    expected.insert(expected.end(), {12, 12 * sizeof(uint8_t *), 6 * sizeof(uint8_t *)});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(readfuncBlocks(), expected);
    ASSERT_NE(state_.hamPixels, nullptr);
    ASSERT_NE(state_.hamCodes, nullptr);
    // Three bytes per pixel: pixel 9 starts at byte 27 and ends within the 32-byte row.
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(state_.hamPixels[i], pixelRow.data() + 3 * i) << i;
    // The planes of a stored row lie one behind the other, 2 bytes each at width 10, so plane 5
    // starts at byte 10.
    for (unsigned p = 0; p < 6; ++p)
        EXPECT_EQ(state_.planeRows[p], storedRow.data() + 2 * p) << p;

    EXPECT_EQ(send(MsgFreeBuffers), StatusOk);
    // Empty, not merely back to the palette block: for HAM the free message releases the palette
    // too.
    EXPECT_TRUE(readfuncBlocks().empty());
}

TEST_F(ReadHandler, PalettePictureGetsPlaneRowsOnly) {
    // No palette message is sent, so the single new block counted below can only be the plane-row
    // array. At width 40 its pointers are 6 bytes apart: 0, 6 and 12.
    openAndScan(picture(40, 3, cmapRamp(8)));
    std::vector<uint8_t> pixelRow(image_.rowBytes), storedRow(image_.bodyRowBytes);
    RowBuffers buffers{pixelRow.data(), storedRow.data()};
    const size_t before = kernelLiveBlocks();
    ASSERT_EQ(send(MsgAllocBuffers, &buffers), StatusOk);
    EXPECT_EQ(kernelLiveBlocks(), before + 1);
    EXPECT_EQ(state_.hamPixels, nullptr);
    EXPECT_EQ(state_.hamCodes, nullptr);
    for (unsigned p = 0; p < 3; ++p)
        EXPECT_EQ(state_.planeRows[p], storedRow.data() + 6 * p) << p;
    EXPECT_EQ(send(MsgFreeBuffers), StatusOk);
    EXPECT_EQ(kernelLiveBlocks(), before);
}

struct AllocFault {
    std::string name;
    Bytes file;
    uint32_t nth;
};
void PrintTo(const AllocFault &c, std::ostream *os) {
    *os << c.name;
}

class ReadHandlerAllocFaults : public ReadHandler, public ::testing::WithParamInterface<AllocFault> {};

// The arrays are allocated in the order pixels, codes, plane rows. A failure at the third must
// therefore undo the first two. A palette picture skips the HAM arrays, which makes its plane rows
// allocation number 1.
TEST_P(ReadHandlerAllocFaults, NoMemoryAndNothingLeft) {
    const AllocFault &c = GetParam();
    openAndScan(c.file);
    std::vector<uint8_t> pixelRow(64), storedRow(image_.bodyRowBytes);
    RowBuffers buffers{pixelRow.data(), storedRow.data()};
    const size_t before = kernelLiveBlocks();
    kernelFaultInject(KernelFaultAlloc, c.nth, KernelFaultFail);
    EXPECT_EQ(send(MsgAllocBuffers, &buffers), StatusNoMemory);
    EXPECT_EQ(kernelLiveBlocks(), before);
    // The pointers must be null, not just freed, because the free message that follows would
    // otherwise release the same blocks twice.
    EXPECT_EQ(state_.hamPixels, nullptr);
    EXPECT_EQ(state_.hamCodes, nullptr);
    EXPECT_EQ(state_.planeRows, nullptr);
    // The load entry still sends MsgFreeBuffers after a failure.
    EXPECT_EQ(send(MsgFreeBuffers), StatusOk);
    EXPECT_EQ(kernelLiveBlocks(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHandlerAllocFaults,
                         ::testing::ValuesIn(std::vector<AllocFault>{
                             {"HamPixels", picture(10, 6, camg(0x800) + cmapRamp(16)), 1},
                             {"HamCodes", picture(10, 6, camg(0x800) + cmapRamp(16)), 2},
                             {"HamPlaneRows", picture(10, 6, camg(0x800) + cmapRamp(16)), 3},
                             {"PlaneRows", picture(10, 4, cmapRamp(16)), 1},
                         }),
                         [](const ::testing::TestParamInfo<AllocFault> &info) { return info.param.name; });

// Messages the read side does not answer itself get the shared default answers.
TEST_F(ReadHandler, OtherMessagesGetDefaultAnswers) {
    openAndScan(picture(16, 4, cmapRamp(16)));
    const struct {
        int32_t message;
        ilbm::Status status;
    } cases[] = {{MsgBegin, StatusOk},
                 {MsgEnd, StatusOk},
                 {MsgWriteStateSize, StatusOk},
                 {MsgInitWrite, StatusBadFormat},
                 {MsgWriteHeader, StatusBadFormat},
                 {MsgWriteRow, StatusBadFormat},
                 {0, StatusOk},
                 {12, StatusOk},
                 {19, StatusOk}};
    for (const auto &c : cases)
        EXPECT_EQ(send(c.message), c.status) << c.message;
    // Starts at 0 so that the 1 checked below can only have been written by the handler.
    int32_t query = 0;
    EXPECT_EQ(ilbm::IlbmReadHandler(MsgQuery, file_, &query), StatusOk);
    EXPECT_EQ(query, 1);
}

} // namespace
