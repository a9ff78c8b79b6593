// SPDX-License-Identifier: MIT
// Kernel views that start at an offset, and the read of a multi-page file an edit left unfinished.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::KernelTest;
using testutil::seek64;
using testutil::TempDir;

class KernelWindows : public KernelTest {};

// data with bytes at..at+3 set to the big-endian v.
Bytes withBe32(Bytes data, size_t at, uint32_t v) {
    // This changes the by-value copy, so the caller's bytes stay as they were. The index is not
    // checked: at + 4 must not pass the end of data.
    const Bytes be = testutil::be32(v);
    for (size_t i = 0; i < 4; ++i)
        data[at + i] = be[i];
    return data;
}

TEST_F(KernelWindows, ReadPartOfAFileAsAFileOfItsOwn) {
    TempDir dir;
    std::string path = dir.file("w.iff");
    // A window of 20 bytes from offset 10; its bytes 4 to 7 (file bytes 14 to 17) hold 999.
    Bytes file = "0123456789";
    // The chunk has 8 bytes of header and 12 of data, exactly the 20 of the window. The wrong size
    // 999 shows whether a read returns the file's bytes or the view's own.
    file += withBe32(testutil::chunk("FORM", Bytes("ILBM") + Bytes(8, 'a')), 4, 999);
    file += "after-the-window";
    testutil::writeFile(path, file);
    // A view answers bytes 4 to 7 with its own length less the 8-byte header, here 20 - 8 = 12,
    // and passes the other bytes through from the file.
    const Bytes expected = withBe32(file.substr(10, 20), 4, 12);
    const char *name = kernelRegisterViewAt(path.c_str(), 10, 20);
    ASSERT_NE(name, nullptr);
    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelOpen(name, KernelModeReadWrite, KernelPermWrite), -1) << "windows are read-only";
    char buf[64];
    EXPECT_EQ(kernelRead(h, buf, 64), 20) << "a read ends at the window's end";
    EXPECT_EQ(Bytes(buf, 20), expected);
    EXPECT_EQ(kernelRead(h, buf, 4), 0);
    const struct {
        int64_t offset;
        int32_t origin;
        int64_t position;
        int32_t count; // asked for there
    } seeks[] = {{5, KernelSeekSet, 5, 6},
                 {-3, KernelSeekEnd, 17, 8},
                 {-2, KernelSeekCur, 18, 1},
                 {0, KernelSeekSet, 0, 20}};
    // The rows depend on their order, as the relative seek starts where the read before it
    // stopped. From 17 only 3 of the 8 bytes asked for remain, which leaves the position at 20,
    // and -2 from there gives 18. The first row reads bytes 5 to 10, so it starts inside the
    // replaced size field.
    for (const auto &k : seeks) {
        EXPECT_EQ(seek64(h, k.offset, k.origin), k.position);
        int32_t n = kernelRead(h, buf, k.count);
        int32_t want = int32_t(std::min<int64_t>(k.count, 20 - k.position));
        ASSERT_EQ(n, want) << k.position;
        EXPECT_EQ(Bytes(buf, size_t(n)), expected.substr(size_t(k.position), size_t(n))) << k.position;
    }
    EXPECT_EQ(seek64(h, -1, KernelSeekSet), -1) << "no position before the window's start";
    EXPECT_EQ(seek64(h, 100, KernelSeekSet), 100);
    EXPECT_EQ(kernelRead(h, buf, 4), 0) << "beyond the window";

    // The window keeps reading the file it was made of, after its name is replaced and after the window
    // is unregistered, for as long as a handle is open.
    std::string other = dir.file("other");
    // With the same length but other content, a window that went back to the path would still read
    // 20 bytes, and only the comparison with expected would show it.
    testutil::writeFile(other, Bytes(file.size(), 'z'));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    // Opened after the rename, so the view itself must hold on to the first file; the older handle
    // h alone would not prove that.
    int32_t second = kernelOpen(name, KernelModeRead, KernelPermRead);
    ASSERT_GE(second, 0);
    kernelUnregister(name);
    EXPECT_EQ(kernelOpen(name, KernelModeRead, KernelPermRead), -1);
    for (int32_t handle : {h, second}) {
        EXPECT_EQ(seek64(handle, 0, KernelSeekSet), 0);
        EXPECT_EQ(kernelRead(handle, buf, 64), 20);
        EXPECT_EQ(Bytes(buf, 20), expected);
        kernelClose(handle);
    }

    // The path now names the replacement, also 46 bytes long. The rows end at 1010, end at 47,
    // start at the very end, are shorter than the 8 bytes of a header, and wrap: UINT64_MAX - 4 +
    // 8 comes out as 3, which a plain check of the sum against 46 would let pass.
    const struct {
        uint64_t offset, length;
    } refused[] = {
        {10, 1000}, {uint64_t(file.size()) - 7, 8}, {uint64_t(file.size()), 8}, {0, 7}, {UINT64_MAX - 4, 8}};
    for (const auto &r : refused)
        EXPECT_EQ(kernelRegisterViewAt(path.c_str(), r.offset, r.length), nullptr)
            << r.offset << "+" << r.length;
    EXPECT_EQ(kernelRegisterViewAt(dir.file("missing").c_str(), 0, 8), nullptr);
    EXPECT_EQ(kernelRegisterViewAt(dir.path().c_str(), 0, 8), nullptr) << "a folder";
    const char *whole = kernelRegisterViewAt(path.c_str(), 0, file.size());
    EXPECT_NE(whole, nullptr) << "a window of the whole file";
    kernelUnregister(whole);
}

// The read of a CAT an in-place edit left with its outer size still 0xFFFFFFFF.
TEST(KernelInterrupted, EndsAfterTheLastWholeMember) {
    using testutil::chunk;
    const Bytes page1 = testutil::simplePicture(16, 2, 1), page2 = testutil::simplePicture(9, 4, 3),
                odd = chunk("TEXT", "abc"); // an odd member, with its pad byte
    const Bytes whole = testutil::cat(page1 + odd + page2);
    const Bytes marked = withBe32(whole, 4, KERNEL_OUTER_SIZE_EDITING);
    // The 12 is the CAT header of id, size and type. The pad byte counts as part of odd, which is
    // 8 + 3 + 1 = 12 bytes long.
    const size_t beforePage2 = 12 + page1.size() + odd.size();
    // The nine stray bytes read as a member header with size 0x05060708, which runs past the end,
    // so the length stays at marked.size(). A missing pad byte at the end is forgiven: that member
    // still counts as whole, and the length is one less than beforePage2.
    const struct {
        const char *name;
        Bytes data;
        uint64_t length; // 0: not helped
    } cases[] = {
        {"every member whole", marked, marked.size()},
        {"the last page cut short", marked.substr(0, marked.size() - 7), beforePage2},
        {"cut inside the last page's header", marked.substr(0, beforePage2 + 5), beforePage2},
        {"stray bytes that are no member", marked + Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9),
         marked.size()},
        {"the head of a page half moved", marked + page2.substr(0, 30), marked.size()},
        {"an odd last member without its pad byte", marked.substr(0, beforePage2 - 1), beforePage2 - 1},
        {"no whole member", marked.substr(0, 12 + 20), 0},
        {"the outer size is not the mark", whole + "junk", 0},
        {"a FORM with the mark", withBe32(page1, 4, KERNEL_OUTER_SIZE_EDITING), 0},
        {"shorter than a group header", marked.substr(0, 10), 0},
    };
    for (const auto &c : cases) {
        auto read = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
            const Bytes &d = *static_cast<const Bytes *>(context);
            // The offset is tested first so that the subtraction cannot wrap. A range not wholly
            // inside the data fails instead of giving part of the bytes.
            if (offset > d.size() || n > d.size() - offset)
                return 0;
            std::memcpy(buffer, d.data() + offset, n);
            return 1;
        };
        Bytes data = c.data;
        EXPECT_EQ(kernelInterruptedLength(data.size(), read, &data), c.length) << c.name;
    }
}

// The salvage of a CAT cut short inside a member: the whole members before it, and never a file the
// forgiving read or the read of an interrupted edit takes.
TEST(KernelCutShort, EndsAfterTheLastWholeMemberBeforeTheCut) {
    using testutil::chunk;
    const Bytes page1 = testutil::simplePicture(16, 2, 1), page2 = testutil::simplePicture(9, 4, 3),
                odd = chunk("TEXT", "abc");
    const Bytes whole = testutil::cat(page1 + odd + page2);
    const size_t beforePage2 = 12 + page1.size() + odd.size();
    // A cut leaves the outer size at its uncut value, larger than the file. That alone is not
    // enough: with 92 added to the file's length but all members whole the answer is 0. The marked
    // row has the same 7-byte cut that kernelInterruptedLength accepts above, and gets 0 here so
    // that the two do not both claim it.
    const struct {
        const char *name;
        Bytes data;
        uint64_t length; // 0: not helped
    } cases[] = {
        {"the last page cut short", whole.substr(0, whole.size() - 7), beforePage2},
        {"cut inside the last page's header", whole.substr(0, beforePage2 + 5), beforePage2},
        {"cut right after the last page's header", whole.substr(0, beforePage2 + 12), beforePage2},
        {"cut inside the first page", whole.substr(0, 12 + 20), 0},
        {"every member whole", whole, 0},
        {"stray bytes after the members", whole + "junk", 0},
        {"outer size too large, members whole", withBe32(whole, 4, uint32_t(whole.size() + 92)), 0},
        {"an interrupted edit", withBe32(whole, 4, KERNEL_OUTER_SIZE_EDITING).substr(0, whole.size() - 7), 0},
        {"a FORM cut short", page1.substr(0, page1.size() - 3), 0},
        {"shorter than a group header", whole.substr(0, 10), 0},
    };
    for (const auto &c : cases) {
        auto read = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
            const Bytes &d = *static_cast<const Bytes *>(context);
            if (offset > d.size() || n > d.size() - offset)
                return 0;
            std::memcpy(buffer, d.data() + offset, n);
            return 1;
        };
        Bytes data = c.data;
        const uint64_t length = kernelCutShortLength(data.size(), read, &data);
        EXPECT_EQ(length, c.length) << c.name;
        // The forgiving read never takes a file cut short.
        if (length) {
            // Asked only for a nonzero length, since a 0 above says nothing about what the
            // forgiving read answers.
            EXPECT_EQ(kernelForgivingLength(data.size(), read, &data), 0u) << c.name;
        }
    }
}

// Threads read one window at once and make and drop windows of their own (run under ThreadSanitizer).
TEST(ConcurrencyWindows, ThreadsShareAWindowAndMakeTheirOwn) {
    const size_t handles = kernelOpenHandles();
    TempDir dir;
    std::string path = dir.file("pages.bin");
    Bytes file;
    // This makes 64 windows of 64 bytes. Values step by 7 and wrap at 256, so neighbouring windows
    // differ: window 0 starts with 0, window 1 with 448 mod 256 = 192.
    for (int i = 0; i < 64 * 64; ++i)
        file.push_back(char(i * 7));
    testutil::writeFile(path, file);
    const char *shared = kernelRegisterViewAt(path.c_str(), 64, 64);
    ASSERT_NE(shared, nullptr);
    // Each thread counts in its own element and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&, t] {
            for (uint64_t round = 0; round < 50; ++round) {
                // Thread 0 takes windows 0 to 49, thread 1 takes 50 to 63 and then 0 to 35, so
                // different threads register the same ranges. The modulus keeps start at 4032 or
                // less, whose window ends at 4096.
                const uint64_t start = 64 * ((t * 50 + round) % 64);
                const char *own = kernelRegisterViewAt(path.c_str(), start, 64);
                for (const auto &[name, at] : {std::pair{shared, uint64_t(64)}, std::pair{own, start}}) {
                    int32_t h = kernelOpen(name, KernelModeRead, KernelPermRead);
                    char buf[64];
                    // The order matters: buf is looked at only once all 64 bytes have been read.
                    // Bytes 4 to 7 must be 56 = 64 - 8, the view's own size, and are not compared
                    // with the file.
                    if (h < 0 || kernelRead(h, buf, 64) != 64 ||
                        Bytes(buf + 8, 56) != file.substr(size_t(at) + 8, 56) ||
                        Bytes(buf + 4, 4) != testutil::be32(56))
                        ++failures[t];
                    kernelClose(h);
                }
                kernelUnregister(own);
            }
        });
    // The threads use shared and failures by reference, so they must end before either is released
    // or checked.
    for (std::thread &t : threads)
        t.join();
    kernelUnregister(shared);
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(kernelOpenHandles(), handles);
}

} // namespace
