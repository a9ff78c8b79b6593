// SPDX-License-Identifier: MIT
// The kernel's support for in-place edits: the open mode that only creates, closes made to fail, and a
// fault that stops every later file call as a kill would.
#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::TempDir;

// Checks what an in-place edit relies on when a file exists already, a close fails or all file
// access stops midway. Each test takes a handle from kernelOpen through writes, seeks and
// kernelClose, then compares the bytes left on disk, so a right return value with a wrong effect
// still shows. A fault is armed before the calls it counts, and a halt lasts until
// kernelFaultReset. The fixture is built anew for each test, so dir_ starts as a separate folder
// every time.
class KernelEditSupport : public testutil::KernelTest {
  protected:
    TempDir dir_;
};

TEST_F(KernelEditSupport, CreateNewMakesOnlyFilesThatDoNotExist) {
    const std::string path = dir_.file("new.bin");
    int32_t h = kernelOpen(path.c_str(), KernelModeCreateNew, KernelPermWrite);
    ASSERT_GE(h, 0) << "a missing file is created";
    EXPECT_EQ(kernelWrite(h, "abc", 3), 3);
    char back[4] = {};
    int32_t high = 0;
    // The write left the position at 3, the end of the file. Without this seek the read below
    // would return 0 instead of the three bytes.
    EXPECT_EQ(kernelSeek(h, 0, &high, KernelSeekSet), 0u);
    EXPECT_EQ(kernelRead(h, back, 4), 3) << "the handle reads as well as writes";
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(testutil::readFile(path), "abc");

    // An existing file, empty or not, is neither opened nor emptied.
    EXPECT_EQ(kernelOpen(path.c_str(), KernelModeCreateNew, KernelPermWrite), -1);
    EXPECT_EQ(testutil::readFile(path), "abc");
    const std::string empty = dir_.file("empty.bin");
    testutil::writeFile(empty, "");
    EXPECT_EQ(kernelOpen(empty.c_str(), KernelModeCreateNew, KernelPermWrite), -1);
    EXPECT_EQ(kernelOpen(dir_.path().c_str(), KernelModeCreateNew, KernelPermWrite), -1) << "a folder";
    EXPECT_EQ(kernelOpen(dir_.file("none/x").c_str(), KernelModeCreateNew, KernelPermWrite), -1)
        << "no folder to create it in";

    // A registered name always exists.
    const char *memory = kernelRegisterMemory("xyz", 3);
    EXPECT_EQ(kernelOpen(memory, KernelModeCreateNew, KernelPermWrite), -1);
    const void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(kernelMemoryContents(memory, &data, &size), StatusOk);
    EXPECT_EQ(Bytes(static_cast<const char *>(data), size), "xyz");
    kernelUnregister(memory);
    const std::string longer = dir_.file("view.bin");
    testutil::writeFile(longer, "CAT 12345678");
    // The view covers the whole file, as "CAT " and eight digits make 12 bytes. The file is read
    // again after the refused open to show that the refusal did not empty it through the view.
    const char *view = kernelRegisterView(longer.c_str(), 12);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(kernelOpen(view, KernelModeCreateNew, KernelPermWrite), -1);
    kernelUnregister(view);
    EXPECT_EQ(testutil::readFile(longer), "CAT 12345678");
}

TEST_F(KernelEditSupport, FailedCloseReleasesTheHandleAndDropsBufferedAppends) {
    const std::string path = dir_.file("close.bin");
    testutil::writeFile(path, "12345678");
    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    ASSERT_GE(h, 0);
    int32_t high = 0;
    kernelSeek(h, 0, &high, KernelSeekEnd);
    EXPECT_EQ(kernelWrite(h, "tail", 4), 4); // an append, held in the buffer
    // Leaving the end matters: the next write then lands inside the file and is no longer an
    // append that could join the buffer.
    kernelSeek(h, 0, &high, KernelSeekSet);
    EXPECT_EQ(kernelWrite(h, "AB", 2), 2); // flushes the append, then writes through
    kernelSeek(h, 0, &high, KernelSeekEnd);
    EXPECT_EQ(kernelWrite(h, "more", 4), 4);
    // Armed only now, while "more" sits in the buffer. The file holds 8 + 4 = 12 bytes at this
    // point and must stay at 12, not grow to 16.
    kernelFaultInject(KernelFaultClose, 1, KernelFaultFail);
    EXPECT_EQ(kernelClose(h), -1);
    EXPECT_EQ(kernelFaultCalls(KernelFaultClose), 1u);
    EXPECT_EQ(kernelOpenHandles(), handles_) << "the handle is gone all the same";
    EXPECT_EQ(testutil::readFile(path), "AB345678tail") << "what was still buffered is lost";

    // The next close is not affected; memory files fail their close the same way.
    h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    EXPECT_EQ(kernelClose(h), 0);
    const char *memory = kernelRegisterMemory("m", 1);
    h = kernelOpen(memory, KernelModeReadWrite, KernelPermWrite);
    kernelFaultInject(KernelFaultClose, 1, KernelFaultFail);
    EXPECT_EQ(kernelClose(h), -1);
    EXPECT_EQ(kernelOpenHandles(), handles_);
    kernelUnregister(memory);
}

TEST_F(KernelEditSupport, HaltStopsEveryLaterFileCall) {
    const std::string path = dir_.file("halt.bin");
    testutil::writeFile(path, "abcdef");
    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    ASSERT_GE(h, 0);
    // Calls are counted from here: X is write 1 and lands at offset 0, Y is write 2 and sets off
    // the halt.
    kernelFaultInject(KernelFaultWrite, 2, KernelFaultHalt);
    EXPECT_EQ(kernelWrite(h, "X", 1), 1);
    EXPECT_EQ(kernelWrite(h, "Y", 1), -1) << "the halting call fails";
    char buf[4];
    int32_t high = 0;
    EXPECT_EQ(kernelSeek(h, 0, &high, KernelSeekSet), 0xFFFFFFFFu);
    EXPECT_EQ(kernelRead(h, buf, 4), -1);
    EXPECT_EQ(kernelWrite(h, "Z", 1), -1);
    EXPECT_EQ(kernelOpen(path.c_str(), KernelModeRead, KernelPermRead), -1);
    void *block = kernelAlloc(1, 8, __LINE__, u"" __FILE__);
    EXPECT_NE(block, nullptr) << "memory is not a file call";
    kernelFree(block, __LINE__, u"" __FILE__);
    EXPECT_EQ(kernelClose(h), 0) << "the handle still closes";
    // The halt is still on, so this helper has to read the file by a way other than kernelOpen.
    // Neither Y nor Z may appear.
    EXPECT_EQ(testutil::readFile(path), "Xbcdef");
    kernelFaultReset();
    h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    EXPECT_GE(h, 0) << "a reset ends the halt";
    kernelClose(h);
}

} // namespace
