// Test helpers: IFF fixtures built in memory, temporary folders, file I/O, and kernel hygiene checks.
#ifndef ILBM_TESTUTIL_H
#define ILBM_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"

namespace testutil {

using Bytes = std::string;

inline Bytes be32(uint32_t v) {
    Bytes s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}
inline Bytes be16(uint16_t v) {
    Bytes s(2, '\0');
    s[0] = char(v >> 8);
    s[1] = char(v);
    return s;
}

// Bytes written as hexadecimal: hex("FD 41 00") gives those three bytes.
inline Bytes hex(const char *text) {
    Bytes out;
    std::istringstream in(text);
    unsigned v;
    while (in >> std::hex >> v)
        out.push_back(char(v));
    return out;
}

// A chunk: id, size, data and a pad byte when the size is odd (size = data length unless given).
inline Bytes chunk(const Bytes &id, const Bytes &data, int64_t size = -1) {
    Bytes s = id + be32(size < 0 ? uint32_t(data.size()) : uint32_t(size)) + data;
    if (data.size() % 2)
        s.push_back('\0');
    return s;
}
// A group chunk (FORM, CAT , LIST) of the given type holding the given contents.
inline Bytes group(const Bytes &id, const Bytes &type, const Bytes &contents) {
    return chunk(id, type + contents);
}
inline Bytes form(const Bytes &contents, const Bytes &type = "ILBM") {
    return group("FORM", type, contents);
}
inline Bytes cat(const Bytes &members, const Bytes &type = "ILBM") {
    return group("CAT ", type, members);
}

// BMHD data (20 bytes).
inline Bytes bmhdData(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking = 0, uint8_t compression = 0) {
    Bytes s = be16(w) + be16(h) + be16(0) + be16(0);
    s.push_back(char(planes));
    s.push_back(char(masking));
    s.push_back(char(compression));
    s.push_back('\0');
    s += be16(0);
    s.push_back(1);
    s.push_back(1);
    s += be16(w) + be16(h);
    return s;
}
inline Bytes bmhd(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking = 0, uint8_t compression = 0) {
    return chunk("BMHD", bmhdData(w, h, planes, masking, compression));
}
// A CMAP of n entries where entry i is (i, 2i, 3i) modulo 256.
inline Bytes cmapRamp(unsigned n) {
    Bytes s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(char(i));
        s.push_back(char(2 * i));
        s.push_back(char(3 * i));
    }
    return chunk("CMAP", s);
}
inline Bytes camg(uint32_t mode) {
    return chunk("CAMG", be32(mode));
}

// A plain uncompressed picture whose body is all zero.
inline Bytes simplePicture(uint16_t w, uint16_t h, uint8_t planes, bool withCmap = true) {
    uint32_t prb = ((w + 15u) >> 3) & ~1u;
    Bytes body(size_t(prb) * planes * h, '\0');
    return form(bmhd(w, h, planes) + (withCmap && planes <= 8 ? cmapRamp(1u << planes) : Bytes()) +
                chunk("BODY", body));
}

// A 64-bit seek through the kernel's two halves; -1 on failure.
inline int64_t seek64(int32_t h, int64_t offset, int32_t origin) {
    int32_t high = int32_t(uint64_t(offset) >> 32);
    uint32_t low = kernelSeek(h, uint32_t(uint64_t(offset)), &high, origin);
    if (low == 0xFFFFFFFFu && high == -1)
        return -1;
    return int64_t((uint64_t(uint32_t(high)) << 32) | low);
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ilbm-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            std::abort();
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline void writeFile(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}
inline Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool fileExists(const std::string &path) {
    return std::filesystem::exists(path);
}

// Every test that calls the module checks that it left no block and no handle behind.
class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernelFaultReset();
        blocks_ = kernelLiveBlocks();
        handles_ = kernelOpenHandles();
    }
    void TearDown() override {
        kernelFaultReset();
        EXPECT_EQ(kernelLiveBlocks(), blocks_) << ledger();
        EXPECT_EQ(kernelOpenHandles(), handles_);
    }
    static std::string ledger() {
        std::string s(kernelLedgerReport(nullptr, 0) + 1, '\0');
        kernelLedgerReport(s.data(), s.size());
        return s;
    }
    size_t blocks_ = 0;
    size_t handles_ = 0;
};

// The shared corpus and peer tools, when present.
inline std::string sharedDir() {
    return ILBM_SHARED_DIR;
}
inline bool haveCorpus() {
    return std::filesystem::is_directory(sharedDir() + "/corpus");
}
inline bool haveCommand(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace testutil

#endif
