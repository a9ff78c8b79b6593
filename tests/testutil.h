// SPDX-License-Identifier: MIT
// Test helpers: the support library's IFF builders, temporary folders, file I/O, and kernel hygiene checks.
#ifndef ILBM_TESTUTIL_H
#define ILBM_TESTUTIL_H

#include <gtest/gtest.h>
#include <sched.h>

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
#include "ilbm_internal.h"
#include "support/bytes.h"
#include "support/corpus.h"

namespace testutil {

using ilbmtest::be16;
using ilbmtest::be32;
using ilbmtest::bmhd;
using ilbmtest::bmhdData;
using ilbmtest::Bytes;
using ilbmtest::camg;
using ilbmtest::cat;
using ilbmtest::chunk;
using ilbmtest::cmapRamp;
using ilbmtest::form;
using ilbmtest::group;
using ilbmtest::hex;
using ilbmtest::simplePicture;

// A 64-bit seek through the kernel's two halves; -1 on failure (the module's own helper).
inline int64_t seek64(int32_t h, int64_t offset, int32_t origin) {
    return ilbm::seekFile(h, offset, origin);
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

// The processors this process may run on (what `nproc` and CI's core count see, unlike
// std::thread::hardware_concurrency, which counts the machine's).
inline int usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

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

// Runs a call with one kernel call failing or cut short, and checks that it left no block behind.
class FaultTest : public KernelTest {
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
    uint32_t writes_ = 0; // the write calls of the last run
};

// The shared folder, the corpus and peer tools, when present.
inline std::string sharedDir() {
    return ILBM_SHARED_DIR;
}
using ilbmtest::corpusDir;
using ilbmtest::haveCorpus;
inline bool haveCommand(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace testutil

#endif
