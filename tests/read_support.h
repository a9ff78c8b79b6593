// SPDX-License-Identifier: MIT
// Shared pieces of the reader tests: a picture file opened through the kernel with a zeroed read state,
// and the bit-by-bit plane gather used as the oracle of the fast one.
#ifndef ILBM_READ_SUPPORT_H
#define ILBM_READ_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "support/oracle.h"
#include "testutil.h"

namespace readtest {

using testutil::Bytes;

inline std::u16string nameOf(const FilterImage &image) {
    return std::u16string(image.compressionName);
}

// Offset of the data of the nth (from 0) chunk with this identifier, found by its tag.
inline uint32_t dataOffset(const Bytes &file, const Bytes &id, unsigned nth = 0) {
    size_t at = 0;
    for (unsigned i = 0;; ++i, ++at) {
        at = file.find(id, at);
        if (at == Bytes::npos)
            return 0;
        if (i == nth)
            return uint32_t(at + 8);
    }
}

// A reader test opens one file at a time; the state lives in the fixture, zeroed for every file.
class ReaderTest : public testutil::KernelTest {
  protected:
    void TearDown() override {
        closeFile();
        testutil::KernelTest::TearDown();
    }

    int32_t open(const Bytes &data, uint32_t page = 1) {
        closeFile();
        path_ = dir_.file("picture" + std::to_string(files_++) + ".iff");
        testutil::writeFile(path_, data);
        file_ = kernelOpen(path_.c_str(), KernelModeRead, KernelPermRead);
        EXPECT_GE(file_, 0);
        state_ = ilbm::IlbmReadState{};
        image_ = FilterImage{};
        image_.formatState = &state_;
        image_.formatStateSize = sizeof state_;
        image_.page = page;
        image_.pageCount = 1;
        return file_;
    }
    void closeFile() {
        if (file_ >= 0)
            kernelClose(file_);
        file_ = -1;
    }
    int64_t position() const { return ilbm::tellFile(file_); }

    testutil::TempDir dir_;
    std::string path_;
    unsigned files_ = 0;
    int32_t file_ = -1;
    FilterImage image_{};
    ilbm::IlbmReadState state_{};
};

// The gather as the row format defines it, one bit at a time: pixel after pixel, plane nPlanes-1 first,
// ending as soon as the destination is full or the plane rows are used up.
inline std::vector<uint8_t> gatherOracle(const std::vector<std::vector<uint8_t>> &planes,
                                         uint32_t planeRowBytes, uint32_t destLength) {
    return oracle::gather(planes, planeRowBytes, destLength);
}

} // namespace readtest

#endif
