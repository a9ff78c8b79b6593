// SPDX-License-Identifier: MIT
// Writer failure paths: every write and seek of every message made to fail or come back short, and the
// allocations of a row; each must give its status at once and leave nothing allocated. A save whose
// close fails is a failed save.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hosthelp.h"
#include "ilbm_internal.h"
#include "testutil.h"
#include "write_fixture.h"

namespace {

using ilbm::Status;
using testutil::Bytes;
using writetest::Buffer;

struct FaultCase {
    const char *name;
    int32_t format;
    int32_t bits;
};
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

// Compressed and raw, with and without CMAP.
const FaultCase faultCases[] = {
    {"Compressed4", FormatIlbm, 4},
    {"Raw4", FormatIlbmRaw, 4},
    {"CatCompressed24", FormatIlbmCat, 24},
    {"CatRaw1", FormatIlbmCatRaw, 1},
};

class WriteFaults : public writetest::WriterTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    enum Step { Header, Palette, BeginBody, Row0, Row1, OddByte, EndBody, Steps };

    void SetUp() override {
        writetest::WriterTest::SetUp();
        const FaultCase &c = GetParam();
        ASSERT_EQ(describe(20, 2, c.bits, c.format), StatusOk);
        std::mt19937 rng(77);
        rows_ = randomRows(rng, 2);
        palette_ = randomPalette(rng);
    }

    // OddByte is written by the test itself, so that the body needs its pad byte.
    Status run(int step) {
        switch (step) {
        case Header:
            return header();
        case Palette:
            return palette(&palette_);
        case BeginBody:
            return beginBody();
        case Row0:
            return row(rows_[0]);
        case Row1:
            return row(rows_[1]);
        case OddByte:
            return writeRaw("x") ? StatusOk : StatusWriteFailed;
        default:
            return endBody();
        }
    }

    // A fresh file with the steps before the given one done.
    void prepare(int step) {
        ASSERT_NO_FATAL_FAILURE(openFile());
        for (int s = 0; s < step; ++s)
            ASSERT_EQ(run(s), StatusOk) << "step " << s;
    }

    uint32_t callsOf(int step, KernelFaultKind kind) {
        prepare(step);
        kernelFaultReset();
        EXPECT_EQ(run(step), StatusOk);
        const uint32_t calls = kernelFaultCalls(kind);
        closeFile();
        return calls;
    }

    std::vector<Buffer> rows_;
    HostPalette palette_{};
};

TEST_P(WriteFaults, EveryFailingOrShortWriteIsReported) {
    uint32_t injected = 0;
    for (int step = Header; step < Steps; ++step) {
        if (step == OddByte)
            continue;
        const uint32_t writes = callsOf(step, KernelFaultWrite);
        // A deep picture has no palette to write.
        if (!(step == Palette && GetParam().bits > 8)) {
            EXPECT_GE(writes, 1u) << "step " << step << " writes something";
        }
        for (uint32_t nth = 1; nth <= writes; ++nth) {
            for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
                ASSERT_NO_FATAL_FAILURE(prepare(step));
                kernelFaultInject(KernelFaultWrite, nth, mode);
                EXPECT_EQ(run(step), StatusWriteFailed)
                    << "step " << step << ", write " << nth << ", mode " << mode;
                kernelFaultReset();
                closeFile();
                ++injected;
            }
        }
    }
    EXPECT_GE(injected, 2u * 8);
}

TEST_P(WriteFaults, EveryFailingSeekIsReported) {
    uint32_t injected = 0;
    for (int step = Header; step < Steps; ++step) {
        if (step == OddByte)
            continue;
        const uint32_t seeks = callsOf(step, KernelFaultSeek);
        for (uint32_t nth = 1; nth <= seeks; ++nth) {
            ASSERT_NO_FATAL_FAILURE(prepare(step));
            kernelFaultInject(KernelFaultSeek, nth, KernelFaultFail);
            EXPECT_EQ(run(step), StatusSeekFailed) << "step " << step << ", seek " << nth;
            kernelFaultReset();
            closeFile();
            ++injected;
        }
    }
    // The header tells, restates and skips the form size; begin body skips the body size; end body
    // tells and seeks to both size fields.
    EXPECT_GE(injected, 7u);
}

TEST_P(WriteFaults, HeaderSeekFailureWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(openFile());
    kernelFaultInject(KernelFaultSeek, 1, KernelFaultFail);
    EXPECT_EQ(header(), StatusSeekFailed);
    kernelFaultReset();
    EXPECT_EQ(closeAndRead(), Bytes());
}

TEST_P(WriteFaults, RowWithoutMemoryWritesNothing) {
    const uint32_t allocs = callsOf(Row0, KernelFaultAlloc);
    EXPECT_GE(allocs, 1u) << "the plane-row table at least";
    for (uint32_t nth = 1; nth <= allocs; ++nth) {
        ASSERT_NO_FATAL_FAILURE(prepare(Row0));
        const int64_t before = position();
        const int64_t end = fileEnd();
        kernelFaultInject(KernelFaultAlloc, nth, KernelFaultFail);
        EXPECT_EQ(run(Row0), StatusNoBufferMemory) << "allocation " << nth;
        kernelFaultReset();
        EXPECT_EQ(position(), before);
        EXPECT_EQ(fileEnd(), end) << "allocation " << nth;
        // The plane-row table is taken after the work buffer is cleared and before anything is scattered.
        if (nth == 1) {
            EXPECT_EQ(work_.bytes(), std::vector<uint8_t>(work_.size(), 0));
        }
        closeFile();
    }
}

// The kernel may hold the last bytes of a new file until its close: a close that fails is a failed save,
// and a picture of its own is then cut short. Nothing is left open either way.
TEST_P(WriteFaults, FailedCloseIsAFailedSave) {
    const FaultCase &c = GetParam();
    const hosthelp::Picture picture = hosthelp::randomPicture(20, 2, uint32_t(c.bits), 5);
    hosthelp::SaveArgs args;
    args.format = c.format;
    args.pageNumber = 1;
    testutil::TempDir dir;
    const std::string whole = dir.file("whole.iff"), failed = dir.file("failed.iff");
    ASSERT_EQ(hosthelp::save(whole, picture, args), StatusOk);
    kernelFaultInject(KernelFaultClose, 1, KernelFaultFail);
    EXPECT_EQ(hosthelp::save(failed, picture, args), StatusWriteFailed);
    EXPECT_EQ(kernelFaultCalls(KernelFaultClose), 1u);
    kernelFaultReset();
    EXPECT_EQ(kernelOpenHandles(), handles_);
    const Bytes got = testutil::readFile(failed), want = testutil::readFile(whole);
    EXPECT_LE(got.size(), want.size());
    EXPECT_EQ(got, want.substr(0, got.size())) << "what reached the file is what a whole save writes";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFaults, ::testing::ValuesIn(faultCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
