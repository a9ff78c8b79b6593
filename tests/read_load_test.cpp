// SPDX-License-Identifier: MIT
// Loads through the entry points: rows that reach the host whole, and a CMAP whose size field costs
// nothing but the entries the picture can use.
#include <fstream>

#include "hosthelp.h"
#include "read_support.h"

namespace {

using testutil::be32;
using testutil::bmhd;
using testutil::Bytes;
using testutil::camg;
using testutil::chunk;
using testutil::cmapRamp;
using testutil::form;

class ReadLoad : public testutil::KernelTest {
  protected:
    testutil::TempDir dir_;
};

// A HAM row is 3 x width bytes rounded up to 4: the bytes past the pixels are zero, not what the row
// buffer held before.
TEST_F(ReadLoad, HamRowsArriveWhole) {
    const uint16_t width = 37; // 111 bytes of pixels in a row of 112
    const uint32_t planeRow = ((width + 15u) >> 3) & ~1u;
    Bytes body;
    for (uint32_t i = 0; i < planeRow * 6 * 2; ++i)
        body.push_back(char(i * 37 + 11));
    const std::string path = dir_.file("ham.iff");
    testutil::writeFile(path, form(bmhd(width, 2, 6) + cmapRamp(16) + camg(0x800) + chunk("BODY", body)));
    // The block the row buffer will most likely get, left full of other bytes.
    void *used = kernelAlloc(112, 1, __LINE__, u"" __FILE__);
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xA5, 112);
    kernelFree(used, __LINE__, u"" __FILE__);
    const hosthelp::Loaded out = hosthelp::load(path);
    ASSERT_EQ(out.status, StatusOk);
    ASSERT_EQ(out.rows.size(), 2u);
    for (const auto &row : out.rows) {
        ASSERT_EQ(row.size(), 112u);
        EXPECT_EQ(row[111], 0);
    }
}

// A file with a hole where most of its CMAP is: only the 16 entries a 4-plane picture can use are read,
// and nothing is allocated from the 2 GB size field.
class ReadHugeCmap : public ReadLoad {
  protected:
    static constexpr uint32_t CmapSize = 0x80000000u;
    void SetUp() override {
        ReadLoad::SetUp();
        for (uint32_t i = 0; i < 16; ++i)
            body_.push_back(char(0x5A ^ (i * 29)));
        const Bytes head = bmhd(8, 2, 4) + "CMAP" + be32(CmapSize) + cmapRamp(16).substr(8);
        const Bytes tail = chunk("BODY", body_);
        const uint64_t formSize = 4 + 28 + 8 + uint64_t(CmapSize) + tail.size();
        path_ = dir_.file("huge_cmap.iff");
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        const Bytes start = "FORM" + be32(uint32_t(formSize)) + "ILBM" + head;
        out.write(start.data(), std::streamsize(start.size()));
        out.seekp(std::streamoff(12 + 28 + 8 + uint64_t(CmapSize)));
        out.write(tail.data(), std::streamsize(tail.size()));
        ASSERT_TRUE(out.good());
        out.close();
        // The same picture with a CMAP of just those entries.
        small_ = dir_.file("small_cmap.iff");
        testutil::writeFile(small_, form(bmhd(8, 2, 4) + cmapRamp(16) + tail));
    }
    Bytes body_;
    std::string path_, small_;
};

TEST_F(ReadHugeCmap, LoadsWithThePaletteItCanUse) {
    FileInfoRecord info{};
    ASSERT_EQ(hosthelp::info(path_, info), StatusOk);
    EXPECT_EQ(info.bitsPerPixel, 4u);
    const hosthelp::Loaded huge = hosthelp::load(path_);
    const hosthelp::Loaded small = hosthelp::load(small_);
    ASSERT_EQ(huge.status, StatusOk);
    ASSERT_EQ(small.status, StatusOk);
    EXPECT_EQ(huge.rows, small.rows);
    EXPECT_EQ(huge.bitmap.paletteCount, 16u);
    EXPECT_EQ(std::memcmp(huge.bitmap.palette, small.bitmap.palette, sizeof huge.bitmap.palette), 0);
}

TEST_F(ReadHugeCmap, PaletteTakesOnlyItsEntries) {
    const int32_t file = kernelOpen(path_.c_str(), KernelModeRead, KernelPermRead);
    ASSERT_GE(file, 0);
    ilbm::IlbmReadState state{};
    FilterImage image{};
    image.formatState = &state;
    image.formatStateSize = sizeof state;
    image.page = 1;
    ASSERT_EQ(ilbm::scanIlbmContainer(file, &image), StatusOk);
    EXPECT_EQ(state.cmapSize, CmapSize);
    const size_t before = kernelLiveBlocks();
    kernelFaultReset();
    HandlerArgs args{&image, nullptr};
    ASSERT_EQ(ilbm::IlbmReadHandler(MsgReadPalette, file, &args), StatusOk);
    EXPECT_EQ(kernelFaultCalls(KernelFaultRead), 1u) << "one read of 48 bytes";
    EXPECT_EQ(kernelFaultCalls(KernelFaultAlloc), 2u) << "the palette and the entries read";
    EXPECT_EQ(state.paletteCount, 16u);
    EXPECT_EQ(kernelLiveBlocks(), before + 1);
    const Bytes ramp = cmapRamp(16).substr(8);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(state.palette[4 * i + 2], uint8_t(ramp[3 * i])) << i;
        EXPECT_EQ(state.palette[4 * i + 0], uint8_t(ramp[3 * i + 2])) << i;
    }
    kernelFree(state.palette, __LINE__, u"" __FILE__);
    kernelClose(file);
}

} // namespace
