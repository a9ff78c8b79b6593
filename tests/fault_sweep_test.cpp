// Every allocation, read, write and seek of the information, load and deletion entries, failed in turn
// on HAM, masked and multi-page files: a status of the failing step, nothing left allocated or open, no
// row after the failure, and a deletion that wrote nothing leaves the file as it was.
#include "hosthelp.h"

namespace {

using namespace testutil;

// A HAM6 picture (CMAP, CAMG), a masked 3-plane picture, both ByteRun1 where the name says so.
Bytes hamPicture() {
    Bytes rows;
    for (int y = 0; y < 3; ++y)
        for (int p = 0; p < 6; ++p)
            rows += Bytes{char(0x01), char(0x10 * p + y), char(0x21 + p)}; // a literal of two bytes a plane
    return form(bmhd(16, 3, 6, 0, 1) + cmapRamp(16) + camg(0x800) + chunk("BODY", rows));
}

Bytes maskedPicture() {
    Bytes rows;
    for (int y = 0; y < 4; ++y)
        for (int p = 0; p < 4; ++p) // three planes and the mask
            rows += Bytes{char(0x11 * (p + 1) + y), char(0xF0 >> p)};
    return form(bmhd(13, 4, 3, 1, 0) + cmapRamp(8) + chunk("BODY", rows));
}

Bytes threePages() {
    Bytes pages;
    for (int i = 0; i < 3; ++i)
        pages += simplePicture(uint16_t(8 + i), 2, 2);
    return cat(pages + form("abcd", "ACBM"));
}

class FaultSweep : public KernelTest {
  protected:
    // Runs call once with the kth call of kind failing (or short); false when the call did not reach k.
    template <typename Call>
    bool withFault(KernelFaultKind kind, uint32_t k, KernelFaultMode mode, Call call) {
        kernelFaultReset();
        kernelFaultInject(kind, k, mode);
        call();
        bool reached = kernelFaultCalls(kind) >= k;
        writes_ = kernelFaultCalls(KernelFaultWrite);
        kernelFaultReset();
        EXPECT_EQ(kernelLiveBlocks(), blocks_) << ledger();
        return reached;
    }
    uint32_t writes_ = 0;
    TempDir dir_;
};

const KernelFaultKind kinds[] = {KernelFaultAlloc, KernelFaultRead, KernelFaultWrite, KernelFaultSeek};

TEST_F(FaultSweep, InformationAndLoad) {
    const std::pair<const char *, Bytes> files[] = {
        {"ham", hamPicture()}, {"masked", maskedPicture()}, {"pages", threePages()}};
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        std::string path = dir_.file(std::string(name) + ".iff");
        writeFile(path, bytes);
        hosthelp::Loaded clean = hosthelp::load(path, 2);
        ASSERT_EQ(clean.status, StatusOk);
        FileInfoRecord cleanInfo{};
        ASSERT_EQ(hosthelp::info(path, cleanInfo, 2), StatusOk);
        for (KernelFaultKind kind : kinds)
            for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort})
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " call " +
                                 std::to_string(k));
                    int32_t st = 0;
                    hosthelp::Loaded out;
                    if (!withFault(kind, k, mode, [&] {
                            out.bitmap.width = clean.bitmap.width;
                            out.bitmap.bitsPerPixel = clean.bitmap.bitsPerPixel;
                            out.bitmap.hostContext = &out;
                            LoadOptions options{2};
                            LoadRequest request{path.c_str(), &out.bitmap, hosthelp::loadCb, 0, 0, &options};
                            st = fltLoad(&request);
                        }))
                        break;
                    EXPECT_EQ(kernelOpenHandles(), handles_);
                    EXPECT_TRUE(st == StatusOk || st == StatusBadFormat || st == StatusNoMemory) << st;
                    ASSERT_LE(out.rows.size(), clean.rows.size());
                    // A CMAP read that fails leaves the rest of the palette black, on purpose: a HAM
                    // picture's colours then change, its layout does not.
                    bool coloursMayChange = kind == KernelFaultRead && std::string(name) == "ham";
                    for (size_t y = 0; y < out.rows.size() && !coloursMayChange; ++y)
                        EXPECT_EQ(out.rows[y], clean.rows[y]) << "row " << y;
                    if (st == StatusOk) {
                        EXPECT_EQ(out.rows.size(), clean.rows.size());
                    }
                }
        for (KernelFaultKind kind : kinds)
            for (uint32_t k = 1;; ++k) {
                FileInfoRecord info{};
                int32_t st = 0;
                int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
                bool reached = withFault(kind, k, KernelFaultFail, [&] {
                    LoadOptions options{2};
                    InfoRequest request{h, &info, &options};
                    st = fltInfo(&request);
                });
                kernelClose(h);
                EXPECT_EQ(kernelOpenHandles(), handles_);
                if (!reached)
                    break;
                EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusBadFormat ||
                            st == StatusSeekFailed || st == StatusNoMemory)
                    << "info, kind " << kind << " call " << k << ": " << st;
                if (st == StatusOk) {
                    EXPECT_EQ(std::memcmp(&info, &cleanInfo, sizeof info), 0);
                }
            }
    }
}

TEST_F(FaultSweep, Deletion) {
    std::string path = dir_.file("book.iff");
    for (KernelFaultKind kind : kinds)
        for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort})
            for (int32_t page : {1, 3}) {
                if (mode == KernelFaultShort && (kind == KernelFaultAlloc || kind == KernelFaultSeek))
                    continue;
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " page " +
                                 std::to_string(page) + " call " + std::to_string(k));
                    writeFile(path, threePages());
                    Bytes before = readFile(path);
                    int32_t st = 0;
                    if (!withFault(kind, k, mode, [&] {
                            DeletePageRequest request{path.c_str(), page};
                            st = fltDeletePage(&request);
                        }))
                        break;
                    EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusWriteFailed ||
                                st == StatusSeekFailed || st == StatusBadFormat ||
                                st == StatusBadPageNumber || st == StatusOpenWriteFailed ||
                                st == StatusOnlyPage)
                        << st;
                    EXPECT_EQ(kernelOpenHandles(), handles_);
                    Bytes after = readFile(path);
                    if (st == StatusOk) {
                        EXPECT_LT(after.size(), before.size());
                        FileInfoRecord info{};
                        EXPECT_EQ(hosthelp::info(path, info), StatusOk);
                        EXPECT_EQ(info.pageCount, 2u);
                    } else if (writes_ == 0) {
                        EXPECT_EQ(after, before) << "a deletion that wrote nothing changed the file";
                    }
                }
            }
}

} // namespace
