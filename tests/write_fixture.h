// SPDX-License-Identifier: MIT
// Writer test support: a driver for the write handler on a temporary file, the bit-by-bit scatter and a
// ByteRun1 reader used as oracles, and a reader of the picture layout the writer produces.
#ifndef ILBM_WRITE_FIXTURE_H
#define ILBM_WRITE_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ilbm_internal.h"
#include "support/oracle.h"
#include "testutil.h"

namespace writetest {

using ilbm::Status;
using testutil::Bytes;

// A heap buffer of exactly n bytes (a real block even for 0), so the sanitizers see every overrun.
class Buffer {
  public:
    explicit Buffer(size_t n = 0) : size_(n), data_(new uint8_t[n]()) {}
    Buffer(const std::vector<uint8_t> &bytes) : Buffer(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    uint8_t *data() const { return data_.get(); }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_.get(), data_.get() + size_); }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// The scatter as the format describes it, one bit at a time: source byte i from bit 7 down, for each
// pixel plane bits-1 down to 0, ending as soon as the source or the plane rows are used up.
inline void scatterOracle(const uint8_t *src, uint32_t rowBytes, uint32_t bits, uint32_t planeRowBytes,
                          uint8_t *work) {
    oracle::scatter(src, rowBytes, bits, planeRowBytes, work);
}

inline std::vector<uint8_t> oracleRow(const Buffer &pixels, uint32_t bits, uint32_t planeRowBytes) {
    std::vector<uint8_t> stored(size_t(bits) * planeRowBytes + 1);
    scatterOracle(pixels.data(), uint32_t(pixels.size()), bits, planeRowBytes, stored.data());
    stored.pop_back();
    return stored;
}

// Decodes one ByteRun1 string into exactly length bytes: the bytes it took, or nothing when the string
// ends early or a run would overfill. Control -128 is skipped.
inline std::optional<size_t> unpackByteRun1(const uint8_t *in, size_t n, uint8_t *out, size_t length) {
    oracle::Buffer decoded(length);
    size_t used = 0;
    if (oracle::decodeByteRun1(in, n, decoded, &used) != StatusOk)
        return std::nullopt;
    if (length)
        std::memcpy(out, decoded.data(), length);
    return used;
}

// Decodes rows compressed plane row by plane row; false when a plane row's string is malformed or does
// not end where the next begins, or bytes are left over.
inline ::testing::AssertionResult unpackRows(const Bytes &body, uint32_t rows, uint32_t planes,
                                             uint32_t planeRowBytes, std::vector<uint8_t> *out) {
    out->assign(size_t(rows) * planes * planeRowBytes, 0);
    const auto *in = reinterpret_cast<const uint8_t *>(body.data());
    size_t at = 0;
    for (size_t segment = 0; segment < size_t(rows) * planes; ++segment) {
        auto used =
            unpackByteRun1(in + at, body.size() - at, out->data() + segment * planeRowBytes, planeRowBytes);
        if (!used)
            return ::testing::AssertionFailure()
                   << "plane row " << segment << " does not decode at byte " << at;
        at += *used;
    }
    if (at != body.size())
        return ::testing::AssertionFailure() << (body.size() - at) << " bytes left after the rows";
    return ::testing::AssertionSuccess();
}

inline uint32_t be32At(const Bytes &s, size_t at) {
    return ilbm::readBe32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}
inline Bytes bytesOf(const std::vector<uint8_t> &v) {
    return Bytes(v.begin(), v.end());
}

// A picture as the writer lays it out: FORM, ILBM, BMHD, optional CMAP, BODY.
struct Picture {
    uint32_t formSize = 0;
    Bytes bmhd;
    bool hasCmap = false;
    Bytes cmap;
    size_t bodyStart = 0;
    uint32_t bodySize = 0;
    Bytes body; // bodySize bytes, pad included
};

inline ::testing::AssertionResult parsePicture(const Bytes &file, size_t formStart, Picture *pic) {
    auto fail = [] { return ::testing::AssertionFailure(); };
    size_t at = formStart;
    if (file.size() < at + 48)
        return fail() << "file of " << file.size() << " bytes is too short";
    if (file.compare(at, 4, "FORM") || file.compare(at + 8, 4, "ILBM") || file.compare(at + 12, 4, "BMHD"))
        return fail() << "no FORM ILBM BMHD at " << formStart;
    pic->formSize = be32At(file, at + 4);
    if (be32At(file, at + 16) != 20)
        return fail() << "BMHD size " << be32At(file, at + 16);
    pic->bmhd = file.substr(at + 20, 20);
    at += 40;
    if (!file.compare(at, 4, "CMAP")) {
        const uint32_t size = be32At(file, at + 4);
        if (file.size() < at + 8 + size + 8)
            return fail() << "CMAP of " << size << " bytes runs past the end";
        pic->hasCmap = true;
        pic->cmap = file.substr(at + 8, size);
        at += 8 + size;
    }
    if (file.compare(at, 4, "BODY"))
        return fail() << "no BODY at " << at;
    pic->bodySize = be32At(file, at + 4);
    pic->bodyStart = at + 8;
    if (file.size() < pic->bodyStart + pic->bodySize)
        return fail() << "BODY of " << pic->bodySize << " bytes runs past the end";
    pic->body = file.substr(pic->bodyStart, pic->bodySize);
    return ::testing::AssertionSuccess();
}

inline std::vector<uint8_t> randomBytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    // Runs as well as noise, so both ByteRun1 forms occur.
    for (size_t i = 0; i < n;) {
        const size_t len = std::min<size_t>(n - i, 1 + rng() % 9);
        const bool run = rng() % 2;
        const uint8_t value = uint8_t(rng());
        for (size_t k = 0; k < len; ++k)
            v[i + k] = run ? value : uint8_t(rng());
        i += len;
    }
    return v;
}

// Drives IlbmWriteHandler as the save entry does, on a file created in a temporary folder.
class WriterTest : public testutil::KernelTest {
  protected:
    void TearDown() override {
        closeFile();
        testutil::KernelTest::TearDown();
    }

    // MsgInitWrite from a request and its bitmap, then rowBytes as the save entry computes it.
    Status describe(int32_t width, int32_t height, int32_t bits, int32_t format, uint32_t flags = 0) {
        bitmap_ = BitmapDesc{};
        bitmap_.width = width;
        bitmap_.height = height;
        bitmap_.bitsPerPixel = bits;
        bitmap_.rowOrder = 1;
        request_ = SaveRequest{};
        request_.fileName = path_.c_str();
        request_.bitmap = &bitmap_;
        request_.bitsPerPixel = bits;
        request_.format = format;
        request_.flags = flags;
        image_ = FilterImage{};
        image_.formatState = &state_;
        image_.formatStateSize = sizeof state_;
        // The save entry does not clear the state: every field must be set before it is read.
        state_.formStart = state_.bodyStart = 0x3C3C3C3C;
        HandlerArgs args{&image_, &request_};
        const Status status = ilbm::IlbmWriteHandler(MsgInitWrite, -1, &args);
        image_.rowBytes = uint32_t(ilbm::hostRowBytes(image_.width, image_.bitsPerPixel));
        work_ = Buffer(image_.bodyRowBytes);
        return status;
    }

    // Creates (or empties) the file.
    void openFile() {
        closeFile();
        file_ = kernelOpen(path_.c_str(), KernelModeCreate, KernelPermWrite);
        ASSERT_GE(file_, 0);
    }
    void closeFile() {
        if (file_ >= 0)
            kernelClose(file_);
        file_ = -1;
    }
    Bytes closeAndRead() {
        closeFile();
        return testutil::readFile(path_);
    }
    int64_t position() const { return ilbm::tellFile(file_); }
    int64_t fileEnd() const {
        const int64_t here = ilbm::tellFile(file_);
        const int64_t end = ilbm::seekFile(file_, 0, KernelSeekEnd);
        ilbm::seekFile(file_, here, KernelSeekSet);
        return end;
    }
    bool writeRaw(const Bytes &bytes) {
        return kernelWrite(file_, bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size());
    }
    // Reads count bytes at offset through the kernel (for files too large to read whole).
    Bytes readAt(int64_t offset, size_t count) {
        const int64_t here = ilbm::tellFile(file_);
        Bytes s(count, '\0');
        ilbm::seekFile(file_, offset, KernelSeekSet);
        const int32_t got = kernelRead(file_, s.data(), int32_t(count));
        s.resize(got < 0 ? 0 : size_t(got));
        ilbm::seekFile(file_, here, KernelSeekSet);
        return s;
    }

    Status header() { return ilbm::IlbmWriteHandler(MsgWriteHeader, file_, &image_); }
    Status palette(HostPalette *hostPalette) {
        HandlerArgs args{&image_, hostPalette};
        return ilbm::IlbmWriteHandler(MsgWritePalette, file_, &args);
    }
    Status beginBody() {
        HandlerArgs args{&image_, nullptr};
        return ilbm::IlbmWriteHandler(MsgBeginBody, file_, &args);
    }
    Status row(const Buffer &pixels) {
        RowBuffers rows{pixels.data(), work_.data()};
        HandlerArgs args{&image_, &rows};
        return ilbm::IlbmWriteHandler(MsgWriteRow, file_, &args);
    }
    Status endBody() {
        HandlerArgs args{&image_, nullptr};
        return ilbm::IlbmWriteHandler(MsgEndBody, file_, &args);
    }

    // Random pixel rows of rowBytes bytes each.
    std::vector<Buffer> randomRows(std::mt19937 &rng, uint32_t count) const {
        std::vector<Buffer> rows;
        for (uint32_t r = 0; r < count; ++r)
            rows.emplace_back(randomBytes(rng, image_.rowBytes));
        return rows;
    }
    static HostPalette randomPalette(std::mt19937 &rng) {
        HostPalette p{};
        p.count = uint32_t(rng());
        p.reserved = uint32_t(rng());
        for (auto &entry : p.entries)
            for (auto &byte : entry)
                byte = uint8_t(rng());
        return p;
    }

    // The whole message sequence after MsgInitWrite; the first status other than StatusOk.
    Status writePicture(const std::vector<Buffer> &rows, HostPalette *hostPalette) {
        Status s = header();
        if (s == StatusOk)
            s = palette(hostPalette);
        if (s == StatusOk)
            s = beginBody();
        for (size_t r = 0; s == StatusOk && r < rows.size(); ++r)
            s = row(rows[r]);
        if (s == StatusOk)
            s = endBody();
        return s;
    }

    testutil::TempDir dir_;
    std::string path_ = dir_.file("picture.iff");
    int32_t file_ = -1;
    BitmapDesc bitmap_{};
    SaveRequest request_{};
    FilterImage image_{};
    ilbm::IlbmWriteState state_{};
    Buffer work_;
};

} // namespace writetest

#endif
