// SPDX-License-Identifier: MIT
// The host kernel library: file modes, truncation, 64-bit seeks, memory ledger, faults, virtual files,
// module loading.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testutil.h"

// Exercises the host kernel library from plain file handles up to the loading of filter modules.
// The fixtures only group the tests, and their shared base supplies the baselines that leak checks
// compare with. File tests go through open, seek, write and close and then look at the bytes left
// behind, while fault tests arm a plan first and count calls from there. Memory files and views
// use the same handle calls but are reached through a registered name, which must stay registered
// while it is in use. The C function declared here is called by the first test to tie in the check
// of the headers as C.
extern "C" int ilbmCHeadersCheck(void);

namespace {

using testutil::Bytes;
using testutil::KernelTest;
using testutil::seek64;
using testutil::TempDir;

class KernelFiles : public KernelTest {};

TEST_F(KernelFiles, PublicHeadersCompileAsC) {
    EXPECT_EQ(ilbmCHeadersCheck(), 1);
}

TEST_F(KernelFiles, OpenModes) {
    TempDir dir;
    std::string path = dir.file("a.bin");
    EXPECT_EQ(kernelOpen(path.c_str(), KernelModeRead, KernelPermRead), -1)
        << "missing file opened for reading";
    EXPECT_EQ(kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite), -1) << "mode 2 must not create";
    int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelWrite(h, "hello", 5), 5);
    kernelClose(h);
    h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    char buf[8] = {};
    EXPECT_EQ(kernelRead(h, buf, 8), 5);
    EXPECT_EQ(kernelRead(h, buf, 8), 0) << "0 at end of file";
    EXPECT_EQ(kernelWrite(h, "x", 1), -1) << "read-only handle wrote";
    kernelClose(h);
    // Opening for both directions keeps the contents and starts at 0. Reading 2 bytes moves the
    // position to 2, so "LL" replaces the third and fourth letters.
    h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    EXPECT_EQ(kernelRead(h, buf, 2), 2);
    EXPECT_EQ(kernelWrite(h, "LL", 2), 2);
    kernelClose(h);
    EXPECT_EQ(testutil::readFile(path), "heLLo");
    // Nothing is written through this handle: the open alone must empty the file.
    h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    kernelClose(h);
    EXPECT_EQ(testutil::readFile(path), "") << "mode 0x102 empties an existing file";
}

TEST_F(KernelFiles, CreatedFilesGetTheUsualModeLessUmask) {
    TempDir dir;
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        // The umask belongs to the whole process, so it is put back straight after the open,
        // before an assertion can leave the test with the changed value.
        mode_t old = ::umask(mask);
        std::string path = dir.file("m" + std::to_string(mask));
        int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
        ::umask(old);
        ASSERT_GE(h, 0);
        kernelClose(h);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Files are requested with 0666 and the umask takes bits away: 022 leaves 0644, 077 leaves
        // 0600 and 0 leaves 0666.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
    }
}

TEST_F(KernelFiles, ZeroByteWriteTruncatesAtThePosition) {
    TempDir dir;
    std::string path = dir.file("t.bin");
    testutil::writeFile(path, "0123456789");
    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    EXPECT_EQ(seek64(h, 4, KernelSeekSet), 4);
    // A write of no bytes is not a no-op here: it cuts the file at the current position, 4, so
    // "456789" goes. Callers must not pass an empty buffer through by chance.
    EXPECT_EQ(kernelWrite(h, nullptr, 0), 0);
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), 4);
    kernelClose(h);
    EXPECT_EQ(testutil::readFile(path), "0123");
}

TEST_F(KernelFiles, SeeksAreSixtyFourBitInTwoHalves) {
    TempDir dir;
    std::string path = dir.file("s.bin");
    int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    // The high half is 1 and the low half 10, so a seek that lost its high half would land at 10
    // and fail the comparison.
    const int64_t far = (int64_t(1) << 32) + 10;
    EXPECT_EQ(seek64(h, far, KernelSeekSet), far) << "seeking past the end is allowed";
    EXPECT_EQ(seek64(h, 0, KernelSeekCur), far) << "a seek by 0 tells the position";
    EXPECT_EQ(seek64(h, -10, KernelSeekCur), int64_t(1) << 32);
    // From 2^32, going back 2^40 would give a negative position.
    EXPECT_EQ(seek64(h, -int64_t(1) << 40, KernelSeekCur), -1) << "before the start fails in both halves";
    EXPECT_EQ(seek64(h, 3, KernelSeekSet), 3);
    EXPECT_EQ(kernelWrite(h, "ab", 2), 2) << "a write after a seek past the end fills the gap";
    // The end is 5, three gap bytes plus "ab". The earlier seeks beyond 4 GiB moved only the
    // position and did not lengthen the file.
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), 5);
    int32_t high = 0;
    EXPECT_EQ(kernelSeek(h, 1, nullptr, KernelSeekSet), 1u) << "no high half: the low half is signed";
    EXPECT_EQ(kernelSeek(-5, 0, &high, KernelSeekSet), 0xFFFFFFFFu);
    // The high half must report the failure too, because a low half of 0xFFFFFFFF alone could
    // belong to a valid position such as 0x1FFFFFFFF.
    EXPECT_EQ(high, -1);
    kernelClose(h);
    // The length is given because the literal begins with NUL bytes, at which a plain C string
    // would end.
    EXPECT_EQ(testutil::readFile(path), Bytes("\0\0\0ab", 5));
}

class KernelMemory : public KernelTest {};

TEST_F(KernelMemory, ZeroByteBlocksAreValidAndTheLedgerNamesTheirOrigin) {
    // The first two arguments are multiplied, so a zero in either place makes an empty block. Each
    // still gets an address of its own and must be freed like any other.
    void *a = kernelAlloc(0, 4, 42, u"zero.cpp");
    void *b = kernelAlloc(7, 0, 43, u"zero.cpp");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(kernelLiveBlocks(), blocks_ + 2);
    std::string report = ledger();
    EXPECT_NE(report.find("zero.cpp:42"), std::string::npos) << report;
    kernelFree(a, 1, u"zero.cpp");
    kernelFree(b, 1, u"zero.cpp");
    // The product must not be formed in 32 bits: there 0xFFFFFFFF times itself wraps to 1, and a
    // one-byte block would be handed out.
    EXPECT_EQ(kernelAlloc(0xFFFFFFFFu, 0xFFFFFFFFu, 1, u"x"), nullptr) << "an impossible block is refused";
}

TEST_F(KernelMemory, DefaultPaletteIsAGreyRamp) {
    // Zero bits still give one entry, which is black. With 4 bits there are 16 entries, and the
    // last one, at byte 4 * 15 = 60, is white.
    for (uint32_t bits : {0u, 1u, 4u, 8u}) {
        auto *p = static_cast<uint8_t *>(kernelMakeDefaultPalette(bits));
        ASSERT_NE(p, nullptr);
        uint32_t n = 1u << bits;
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[4 * (n - 1)], n > 1 ? 255 : 0);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_TRUE(p[4 * i] == p[4 * i + 1] && p[4 * i] == p[4 * i + 2] && p[4 * i + 3] == 0);
        // The palette is a kernelAlloc-style block that the caller releases with kernelFree.
        kernelFree(p, __LINE__, u"" __FILE__);
    }
    BitmapDesc bitmap{};
    uint8_t pal[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    // The count is in entries of 4 bytes, so 2 entries cover all 8 bytes of pal.
    EXPECT_EQ(kernelSetBitmapPalette(&bitmap, pal, 2), StatusOk);
    EXPECT_EQ(bitmap.paletteCount, 2u);
    EXPECT_EQ(std::memcmp(bitmap.palette, pal, 8), 0);
}

class KernelFaults : public KernelTest {};

TEST_F(KernelFaults, TheNthCallFailsOrComesBackShort) {
    TempDir dir;
    std::string path = dir.file("f.bin");
    testutil::writeFile(path, "abcdefgh");
    // The plan is for the second allocation from here: the first succeeds, the second returns null
    // and the third succeeds again, as the plan is spent.
    kernelFaultInject(KernelFaultAlloc, 2, KernelFaultFail);
    void *a = kernelAlloc(1, 1, 1, u"f");
    void *b = kernelAlloc(1, 1, 1, u"f");
    void *c = kernelAlloc(1, 1, 1, u"f");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr) << "a fault fires once";
    kernelFree(a, 1, u"f");
    kernelFree(c, 1, u"f");

    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    char buf[8];
    // A short call moves half of what was asked: 4 of 8 bytes here, and 1 of 2 in the write below.
    // It reports the smaller count, not an error, so callers must compare counts.
    kernelFaultInject(KernelFaultRead, 1, KernelFaultShort);
    EXPECT_EQ(kernelRead(h, buf, 8), 4);
    // Arming starts a new count, so 1 means the next read, however many came before.
    kernelFaultInject(KernelFaultRead, 1, KernelFaultFail);
    EXPECT_EQ(kernelRead(h, buf, 8), -1);
    kernelFaultInject(KernelFaultWrite, 1, KernelFaultShort);
    EXPECT_EQ(kernelWrite(h, "12", 2), 1);
    kernelFaultInject(KernelFaultSeek, 2, KernelFaultFail);
    EXPECT_EQ(seek64(h, 0, KernelSeekSet), 0);
    EXPECT_EQ(seek64(h, 0, KernelSeekSet), -1);
    // One seek64 is one counted call, and the call that fails is counted as well.
    EXPECT_EQ(kernelFaultCalls(KernelFaultSeek), 2u);
    kernelFaultInject(KernelFaultOpen, 1, KernelFaultFail);
    EXPECT_EQ(kernelOpen(path.c_str(), KernelModeRead, KernelPermRead), -1);
    kernelClose(h);
}

TEST_F(KernelFaults, PlansBelongToTheCallingThread) {
    kernelFaultInject(KernelFaultAlloc, 1, KernelFaultFail);
    void *other = nullptr;
    // The other thread's allocation neither meets the plan nor uses it up, so the plan is still
    // waiting for this thread's own call at the end. The join comes before other is read.
    std::thread t([&] { other = kernelAlloc(1, 1, 1, u"thread"); });
    t.join();
    EXPECT_NE(other, nullptr);
    kernelFree(other, 1, u"thread");
    EXPECT_EQ(kernelAlloc(1, 1, 1, u"here"), nullptr);
}

class KernelVirtual : public KernelTest {};

TEST_F(KernelVirtual, MemoryFilesReadWriteSeekAndTruncate) {
    const char *name = kernelRegisterMemory("abcdef", 6);
    ASSERT_NE(name, nullptr);
    // The copy has the same characters at another address, so the open below must fail. Callers
    // have to keep and pass the very pointer they were given.
    std::string copy = name;
    EXPECT_EQ(kernelOpen(copy.c_str(), KernelModeRead, KernelPermRead), -1)
        << "a memory file is found by its name's address, never by a path string";
    int32_t h = kernelOpen(name, KernelModeReadWrite, KernelPermWrite);
    ASSERT_GE(h, 0);
    char buf[4];
    EXPECT_EQ(kernelRead(h, buf, 4), 4);
    // The contents are 6 bytes long, so writing at 8 leaves a gap at 6 and 7 and moves the end to
    // 10. Memory files grow as disk files do.
    EXPECT_EQ(seek64(h, 8, KernelSeekSet), 8);
    EXPECT_EQ(kernelWrite(h, "XY", 2), 2);
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), 10);
    EXPECT_EQ(seek64(h, 3, KernelSeekSet), 3);
    // The zero-byte write cuts memory files as well: of the 10 bytes, the 3 before the position
    // remain.
    EXPECT_EQ(kernelWrite(h, nullptr, 0), 0);
    kernelClose(h);
    const void *data;
    size_t size;
    // The contents outlive the handle but are fetched and compared before the name is
    // unregistered.
    ASSERT_EQ(kernelMemoryContents(name, &data, &size), StatusOk);
    EXPECT_EQ(Bytes(static_cast<const char *>(data), size), "abc");
    kernelUnregister(name);
}

TEST_F(KernelVirtual, ViewsEndEarlyAndCorrectTheOuterSize) {
    TempDir dir;
    std::string path = dir.file("v.iff");
    Bytes file = testutil::chunk("FORM", "ILBMxxxx") + "junk!";
    // The outer chunk takes 8 + 8 = 16 bytes and the junk another 5, 21 in all. The size is set to
    // a wrong 999 so that a corrected value can be told from the stored one.
    file.replace(4, 4, testutil::be32(999));
    testutil::writeFile(path, file);
    const char *name = kernelRegisterView(path.c_str(), 16);
    ASSERT_NE(name, nullptr);
    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelOpen(name, KernelModeReadWrite, KernelPermWrite), -1) << "views are read-only";
    char buf[32];
    EXPECT_EQ(kernelRead(h, buf, 32), 16);
    // The view is 16 bytes long, so the outer size reads as 16 - 8 = 8 in place of the stored 999.
    EXPECT_EQ(Bytes(buf + 4, 4), testutil::be32(8));
    // The size field covers bytes 4 to 7 and holds 00 00 00 08 in the view. Starting at 6 must
    // yield its last two bytes, so the correction has to work for any overlap, not only for a read
    // from 0.
    EXPECT_EQ(seek64(h, 6, KernelSeekSet), 6);
    EXPECT_EQ(kernelRead(h, buf, 2), 2);
    EXPECT_EQ(Bytes(buf, 2), Bytes("\0\x08", 2)) << "a read that starts inside the size field";
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), 16);
    kernelClose(h);
    kernelUnregister(name);
    EXPECT_EQ(kernelRegisterView(path.c_str(), 1000), nullptr) << "a view longer than the file";
}

class KernelModule : public KernelTest {};

TEST_F(KernelModule, LoadsTheSharedModuleAndItsEntryPoints) {
    IlbmModule module;
    ASSERT_EQ(ilbmModuleOpen(ILBM_MODULE_PATH, &module), StatusOk);
    ASSERT_NE(module.info, nullptr);
    // Through the loaded module: a request without a file name is refused without any allocation.
    LoadOptions options{0};
    LoadRequest request{};
    request.options = &options;
    // This reaches the module through its loaded entry point, and the refusal shows that the call
    // crossed into it and came back with a status.
    EXPECT_EQ(module.load(&request), StatusNoFileName);
    ilbmModuleClose(&module);
    EXPECT_EQ(ilbmModuleOpen("/nonexistent/libilbmfilter.so", &module), StatusOpenReadFailed);
}

TEST_F(KernelModule, TheDefaultPathIsBesideTheKernelLibraryUnlessTheEnvironmentNamesOne) {
    const char *savedModule = std::getenv("ILBM_MODULE");
    // The value is copied before the environment changes, as the pointer from getenv may not stay
    // valid after that.
    const std::string keep = savedModule ? savedModule : "";
    unsetenv("ILBM_MODULE");
    Dl_info kernel{};
    // dladdr names the file that holds kernelOpen, which gives the expected folder independently
    // of the function under test.
    ASSERT_NE(dladdr(reinterpret_cast<const void *>(&kernelOpen), &kernel), 0);
    std::string folder = kernel.dli_fname;
    // The last slash is kept, so the module's name can be appended directly. With no slash at all,
    // npos + 1 wraps to 0 and the folder is empty.
    folder = folder.substr(0, folder.find_last_of('/') + 1);
    char path[4096];
    ASSERT_EQ(ilbmModuleDefaultPath(path, sizeof path), StatusOk);
    EXPECT_EQ(std::string(path), folder + "libilbmfilter.so") << "not the kernel library's folder";
    IlbmModule module;
    // A null path stands for the default path, so this opens the module found beside the library.
    ASSERT_EQ(ilbmModuleOpen(nullptr, &module), StatusOk);
    EXPECT_NE(module.info, nullptr);
    ilbmModuleClose(&module);
    // The path from the environment is returned as it stands, without a check that the file
    // exists. Only the open below fails.
    setenv("ILBM_MODULE", "/elsewhere/libilbmfilter.so", 1);
    ASSERT_EQ(ilbmModuleDefaultPath(path, sizeof path), StatusOk);
    EXPECT_STREQ(path, "/elsewhere/libilbmfilter.so");
    EXPECT_EQ(ilbmModuleOpen(nullptr, &module), StatusOpenReadFailed);
    // Five bytes cannot hold the path, and the call reports that instead of returning a shortened
    // one.
    EXPECT_EQ(ilbmModuleDefaultPath(path, 5), StatusOutOfRange);
    if (savedModule)
        setenv("ILBM_MODULE", keep.c_str(), 1);
    else
        unsetenv("ILBM_MODULE");
}

TEST_F(KernelModule, TheFamilyModuleLiesBesideTheIlbmModule) {
    // Each test runs in a process of its own, so the environment is this test's to change.
    const char *savedModule = std::getenv("ILBM_MODULE");
    const std::string keep = savedModule ? savedModule : "";
    unsetenv("ILBM_FAMILY_MODULE");
    // The family module's folder is taken from this path, so naming the ILBM module is enough to
    // locate both.
    setenv("ILBM_MODULE", ILBM_MODULE_PATH, 1);
    char path[4096];
    ASSERT_EQ(ilbmFamilyModuleDefaultPath(path, sizeof path), StatusOk);
    std::string expected = ILBM_MODULE_PATH;
    expected = expected.substr(0, expected.find_last_of('/') + 1) + "libilbmfamily.so";
    EXPECT_EQ(std::string(path), expected);
    IlbmModule module;
    ASSERT_EQ(ilbmModuleOpen(path, &module), StatusOk);
    ilbmModuleClose(&module);
    // A variable of its own takes precedence over the folder derived from ILBM_MODULE, which is
    // still set here.
    setenv("ILBM_FAMILY_MODULE", "/elsewhere/family.so", 1);
    ASSERT_EQ(ilbmFamilyModuleDefaultPath(path, sizeof path), StatusOk);
    EXPECT_STREQ(path, "/elsewhere/family.so");
    EXPECT_EQ(ilbmFamilyModuleDefaultPath(path, 5), StatusOutOfRange);
    unsetenv("ILBM_FAMILY_MODULE");
    if (savedModule)
        setenv("ILBM_MODULE", keep.c_str(), 1);
    else
        unsetenv("ILBM_MODULE");
}

TEST(KernelStatus, EveryCodeHasANameAndAMessage) {
    // The numbers are written out instead of taken from the constants, so renumbering a status
    // fails here.
    const std::pair<int32_t, const char *> codes[] = {{1, "StatusOk"},
                                                      {-1, "StatusNoMemory"},
                                                      {-3, "StatusNoBufferMemory"},
                                                      {-4, "StatusSeekFailed"},
                                                      {-5, "StatusWriteFailed"},
                                                      {-7, "StatusReadFailed"},
                                                      {-8, "StatusNoFileName"},
                                                      {-9, "StatusBadFormat"},
                                                      {-10, "StatusOpenReadFailed"},
                                                      {-11, "StatusOutOfRange"},
                                                      {-14, "StatusOpenWriteFailed"},
                                                      {-15, "StatusEndOfFile"},
                                                      {-16, "StatusUnsupported"},
                                                      {-27, "StatusBadBitDepth"},
                                                      {-37, "StatusCorruptRun"},
                                                      {-144, "StatusNoPages"},
                                                      {-310, "StatusBadPageNumber"},
                                                      {-311, "StatusOnlyPage"}};
    for (auto [code, name] : codes) {
        EXPECT_STREQ(ilbmStatusName(code), name);
        EXPECT_GT(std::strlen(ilbmStatusMessage(code)), 5u);
    }
    // A number without a status gets a fixed name rather than null, so callers can print the
    // result directly.
    EXPECT_STREQ(ilbmStatusName(12345), "StatusUnknown");
}

} // namespace
