// SPDX-License-Identifier: MIT
// Multi-page files: choosing the file, placing a new page, deleting pages, refusals that leave the
// file unchanged, restoring the file when a save fails, and the mark that makes an edit killed half way
// a file that is refused.
#include <algorithm>

#include "hosthelp.h"

namespace {

using namespace testutil;
using hosthelp::Picture;
using hosthelp::SaveArgs;

// The members of a CAT file: (id, form type, bytes).
struct Member {
    std::string id, type;
    Bytes bytes;
};

std::vector<Member> members(const Bytes &file) {
    std::vector<Member> out;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uint32_t size = (uint8_t(file[at + 4]) << 24) | (uint8_t(file[at + 5]) << 16) |
                        (uint8_t(file[at + 6]) << 8) | uint8_t(file[at + 7]);
        size_t total = 8 + size + (size & 1);
        out.push_back({file.substr(at, 4), file.substr(at + 8, 4), file.substr(at, total)});
        at += total;
    }
    return out;
}

class MultiPage : public KernelTest {
  protected:
    // Page i (from 1) of the test: a small picture whose every pixel says which page it is.
    Picture picture(int i) {
        Picture p = hosthelp::randomPicture(uint32_t(5 + i), 3, 4, uint32_t(i));
        for (auto &row : p.rows)
            row[0] = uint8_t(i << 4);
        return p;
    }
    // The FORM a page is when saved on its own.
    Bytes alone(int i) {
        std::string path = dir_.file("alone.iff");
        EXPECT_EQ(hosthelp::save(path, picture(i)), StatusOk);
        return readFile(path);
    }
    int32_t add(const std::string &path, int i, uint32_t pageFlags, int32_t n, uint32_t requestFlags = 0) {
        SaveArgs args;
        args.format = FormatIlbmCat;
        args.pageFlags = pageFlags;
        args.pageNumber = n;
        args.requestFlags = requestFlags;
        return hosthelp::save(path, picture(i), args);
    }
    // A CAT file holding the pages 1..k in order.
    std::string book(int k, const std::string &name = "book.iff") {
        std::string path = dir_.file(name);
        std::remove(path.c_str());
        for (int i = 1; i <= k; ++i)
            EXPECT_EQ(add(path, i, 0, i == 1 ? 1 : 0), StatusOk);
        return path;
    }
    // Checks the file is a valid CAT whose pages are exactly the listed pictures.
    void expectPages(const std::string &path, const std::vector<int> &pages) {
        Bytes file = readFile(path);
        ASSERT_GE(file.size(), 12u);
        EXPECT_EQ(file.substr(0, 4), "CAT ");
        EXPECT_EQ(file.substr(4, 4), be32(uint32_t(file.size() - 8))) << "container size";
        std::vector<Member> m = members(file);
        ASSERT_EQ(m.size(), pages.size());
        for (size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(m[i].bytes, alone(pages[i])) << "page " << i + 1 << " should be picture " << pages[i];
        FileInfoRecord info{};
        ASSERT_EQ(hosthelp::info(path, info), StatusOk);
        EXPECT_EQ(info.pageCount, pages.size());
    }
    TempDir dir_;
};

TEST_F(MultiPage, OutcomeOfEveryPlacement) {
    const struct {
        const char *what;
        uint32_t flags;
        int32_t n;
        uint32_t requestFlags;
        std::vector<int> result; // pages 1..3 old, 9 new
    } cases[] = {
        {"append", 0, 0, 0, {1, 2, 3, 9}},
        {"appendN2", 0, 2, 0, {1, 2, 3, 9}},
        {"insertFirst", PageFlagInsert, 1, 0, {9, 1, 2, 3}},
        {"insertSecond", PageFlagInsert, 2, 0, {1, 9, 2, 3}},
        {"insertThird", PageFlagInsert, 3, 0, {1, 2, 9, 3}},
        {"insertZero", PageFlagInsert, 0, 0, {9, 1, 2, 3}},
        {"insertBeyond", PageFlagInsert, 9, 0, {1, 2, 3, 9}},
        {"insertNegative", PageFlagInsert, -2, 0, {1, 2, 3, 9}},
        {"replaceFirst", PageFlagReplace, 1, 0, {9, 2, 3}},
        {"replaceSecond", PageFlagReplace, 2, 0, {1, 9, 3}},
        {"replaceLast", PageFlagReplace, 3, 0, {1, 2, 9}},
        {"replaceZero", PageFlagReplace, 0, 0, {9, 2, 3}},
        {"replaceBeyond", PageFlagReplace, 9, 0, {1, 2, 9}},
        {"replaceNegative", PageFlagReplace, -1, 0, {1, 2, 9}},
        {"replaceWinsOverInsert", PageFlagReplace | PageFlagInsert, 2, 0, {1, 9, 3}},
        {"keepAtEnd", PageFlagInsert, 1, SaveFlagKeepAtEnd, {1, 2, 3, 9}},
        {"keepAtEndReplace", PageFlagReplace, 1, SaveFlagKeepAtEnd, {1, 2, 3, 9}},
        {"fresh", 0, 1, 0, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = book(3);
        ASSERT_EQ(add(path, 9, c.flags, c.n, c.requestFlags), StatusOk);
        expectPages(path, c.result);
    }
}

TEST_F(MultiPage, ChoosingTheFile) {
    // Missing file, any flags: a new CAT with the one page.
    for (uint32_t flags : {0u, uint32_t(PageFlagInsert), uint32_t(PageFlagReplace)}) {
        std::string path = dir_.file("new" + std::to_string(flags) + ".iff");
        ASSERT_EQ(add(path, 4, flags, 3), StatusOk);
        expectPages(path, {4});
    }
    // A single-picture file is replaced only when a fresh file is asked for.
    std::string single = dir_.file("single.iff");
    ASSERT_EQ(hosthelp::save(single, picture(1)), StatusOk);
    Bytes before = readFile(single);
    EXPECT_EQ(add(single, 2, PageFlagInsert, 1), StatusBadFormat);
    EXPECT_EQ(add(single, 2, 0, 0), StatusBadFormat);
    EXPECT_EQ(readFile(single), before) << "a refused save changes nothing";
    ASSERT_EQ(add(single, 2, 0, 1), StatusOk);
    expectPages(single, {2});
    std::string tiny = dir_.file("tiny");
    writeFile(tiny, "CA");
    EXPECT_EQ(add(tiny, 2, PageFlagReplace, 1), StatusBadFormat);
    EXPECT_EQ(readFile(tiny), "CA");
    // A file shorter than the container header cannot take a page after it.
    for (const Bytes &header : {Bytes("CAT "), Bytes("CAT \0\0\0\0", 8), Bytes("CAT \0\0\0\0ILB", 11)}) {
        writeFile(tiny, header);
        EXPECT_EQ(add(tiny, 2, 0, 0), StatusBadFormat);
        EXPECT_EQ(readFile(tiny), header);
    }
}

TEST_F(MultiPage, ForeignMembersKeepTheirPlace) {
    std::string path = book(2);
    // Put a foreign FORM of odd size between pages 1 and 2.
    Bytes file = readFile(path);
    std::vector<Member> m = members(file);
    Bytes foreign = form("xyz", "ACBM");
    file = file.substr(0, 12) + m[0].bytes + foreign + m[1].bytes;
    file.replace(4, 4, be32(uint32_t(file.size() - 8)));
    writeFile(path, file);
    ASSERT_EQ(add(path, 9, PageFlagInsert, 2), StatusOk);
    std::vector<Member> after = members(readFile(path));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].bytes, foreign) << "inserted before page 2, behind the foreign member";
    EXPECT_EQ(after[2].bytes, alone(9));
    // Replacing page 1 removes it, which moves the foreign member down to where it began; the new page
    // then goes in before the page that is now page 1, behind the foreign member.
    ASSERT_EQ(add(path, 8, PageFlagReplace, 1), StatusOk);
    after = members(readFile(path));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].bytes, foreign);
    EXPECT_EQ(after[1].bytes, alone(8));
    EXPECT_EQ(after[2].bytes, alone(9));
}

TEST_F(MultiPage, Deletion) {
    const struct {
        int32_t page;
        int32_t status;
        std::vector<int> result;
    } cases[] = {
        {2, StatusOk, {1, 3}},
        {3, StatusOk, {1, 2}},
        {1, StatusOk, {2, 3}},
        {-1, StatusOk, {1, 2}},
        {0, StatusBadPageNumber, {1, 2, 3}},
        {4, StatusBadPageNumber, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        std::string path = book(3);
        Bytes before = readFile(path);
        DeletePageRequest request{path.c_str(), c.page};
        EXPECT_EQ(fltDeletePage(&request), c.status) << "page " << c.page;
        expectPages(path, c.result);
        if (c.status != StatusOk) {
            EXPECT_EQ(readFile(path), before);
        }
    }
    std::string one = book(1);
    Bytes before = readFile(one);
    DeletePageRequest request{one.c_str(), 1};
    EXPECT_EQ(fltDeletePage(&request), StatusOnlyPage);
    EXPECT_EQ(readFile(one), before);
    std::string empty = dir_.file("empty.iff");
    writeFile(empty, cat(form("abcd", "ACBM")));
    request = {empty.c_str(), 1};
    EXPECT_EQ(fltDeletePage(&request), StatusBadPageNumber);
    std::string single = dir_.file("single.iff");
    ASSERT_EQ(hosthelp::save(single, picture(1)), StatusOk);
    request = {single.c_str(), 1};
    EXPECT_EQ(fltDeletePage(&request), StatusBadFormat);
    std::string missing = dir_.file("missing.iff");
    request = {missing.c_str(), 1};
    EXPECT_EQ(fltDeletePage(&request), StatusOpenWriteFailed);
    EXPECT_FALSE(fileExists(missing));
}

TEST_F(MultiPage, PagesRunningPastTheEndAreNotMoved) {
    std::string path = book(2);
    Bytes file = readFile(path);
    std::vector<Member> m = members(file);
    // Page 2 claims far more bytes than the file holds; the outer size still matches.
    Bytes bad = m[1].bytes;
    bad.replace(4, 4, be32(0x7FFFFF00));
    for (uint32_t size : {0x7FFFFF00u, 0xFFFFFFF0u, 0x80000000u}) {
        bad.replace(4, 4, be32(size));
        Bytes broken = file.substr(0, 12) + m[0].bytes + bad;
        writeFile(path, broken);
        DeletePageRequest request{path.c_str(), 2};
        EXPECT_EQ(fltDeletePage(&request), StatusBadFormat) << std::hex << size;
        EXPECT_EQ(readFile(path), broken);
        request = {path.c_str(), 1};
        EXPECT_EQ(fltDeletePage(&request), StatusBadFormat) << std::hex << size;
        EXPECT_EQ(readFile(path), broken);
        EXPECT_NE(add(path, 9, PageFlagInsert, 2), StatusOk);
        EXPECT_EQ(readFile(path), broken) << "a refused placement restores the file";
    }
}

// A save into an existing CAT that fails before its page is placed leaves the file as it was.
TEST_F(MultiPage, FailedSavesRestoreTheFile) {
    int unrestored = 0;
    for (uint32_t flags : {0u, uint32_t(PageFlagInsert), uint32_t(PageFlagReplace)}) {
        for (KernelFaultKind kind : {KernelFaultAlloc, KernelFaultRead, KernelFaultWrite, KernelFaultSeek}) {
            for (uint32_t k = 1;; ++k) {
                std::string path = book(3);
                Bytes before = readFile(path);
                kernelFaultInject(kind, k, KernelFaultFail);
                int32_t st = add(path, 9, flags, flags == 0 ? 0 : 1);
                uint32_t calls = kernelFaultCalls(kind);
                kernelFaultReset();
                ASSERT_EQ(kernelLiveBlocks(), blocks_) << ledger();
                ASSERT_EQ(kernelOpenHandles(), handles_);
                if (calls < k) {
                    ASSERT_EQ(st, StatusOk);
                    break;
                }
                if (st == StatusOk) {
                    // A fault that did not matter must not have damaged anything.
                    expectPages(path, flags == 0                ? std::vector<int>{1, 2, 3, 9}
                                      : flags == PageFlagInsert ? std::vector<int>{9, 1, 2, 3}
                                                                : std::vector<int>{9, 2, 3});
                    continue;
                }
                Bytes after = readFile(path);
                if (after == before)
                    continue;
                // Only a replacement whose old page is already gone cannot be undone: the container
                // size is then patched so the pages that are there stay readable. A failure inside the
                // removal itself leaves the edit mark, and the file is refused.
                SCOPED_TRACE("flags " + std::to_string(flags) + " kind " + std::to_string(kind) + " call " +
                             std::to_string(k) + " status " + std::to_string(st));
                ASSERT_NE(flags, 0u) << "an appending save is always restored";
                ASSERT_EQ(flags, uint32_t(PageFlagReplace)) << "an insertion is always restored";
                if (after.substr(4, 4) == Bytes(4, '\xFF')) {
                    FileInfoRecord info{};
                    EXPECT_EQ(hosthelp::info(path, info), StatusBadFormat);
                } else {
                    EXPECT_EQ(after.substr(4, 4), be32(uint32_t(after.size() - 8)));
                }
                ++unrestored;
            }
        }
    }
    RecordProperty("unrestored", unrestored);
}

// An edit stopped at any file call, as a kill would stop it, leaves the file as it was, as the finished
// edit makes it, or marked so that it is refused; never one that reads as fewer or other pages. Before
// existing bytes move (an append, or the new page written ahead of its placement) a stop leaves only
// bytes behind the old pages, refused while the size is not patched.
TEST_F(MultiPage, EditKilledHalfWayIsRefused) {
    struct Case {
        const char *what;
        bool remove;
        uint32_t flags;
        int32_t n;
    };
    const Case cases[] = {
        {"delete1", true, 0, 1},
        {"delete2", true, 0, 2},
        {"delete3", true, 0, 3},
        {"insert1", false, PageFlagInsert, 1},
        {"insert3", false, PageFlagInsert, 3},
        {"replace1", false, PageFlagReplace, 1},
        {"replace2", false, PageFlagReplace, 2},
        {"append", false, 0, 0},
    };
    int marked = 0;
    for (const Case &c : cases) {
        auto run = [&](const std::string &path) {
            if (!c.remove)
                return add(path, 9, c.flags, c.n);
            DeletePageRequest request{path.c_str(), c.n};
            return fltDeletePage(&request);
        };
        std::string path = book(3);
        const Bytes before = readFile(path);
        ASSERT_EQ(run(path), StatusOk) << c.what;
        const Bytes finished = readFile(path);
        for (KernelFaultKind kind : {KernelFaultRead, KernelFaultWrite, KernelFaultSeek}) {
            for (uint32_t k = 1;; ++k) {
                SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(kind) + " call " +
                             std::to_string(k));
                writeFile(path, before);
                kernelFaultInject(kind, k, KernelFaultHalt);
                const int32_t st = run(path);
                const bool reached = kernelFaultCalls(kind) >= k;
                kernelFaultReset();
                const Bytes after = readFile(path);
                if (!reached) {
                    EXPECT_EQ(st, StatusOk);
                    EXPECT_EQ(after, finished);
                    break;
                }
                EXPECT_NE(st, StatusOk);
                if (after == before || after == finished)
                    continue;
                FileInfoRecord info{};
                EXPECT_EQ(hosthelp::info(path, info), StatusBadFormat);
                if (after.substr(4, 4) == Bytes(4, '\xFF')) {
                    EXPECT_TRUE(c.remove || c.flags != 0) << "an append needs no mark";
                    ++marked;
                } else {
                    // Stopped before any byte moved (a deletion moves from its first write on).
                    EXPECT_FALSE(c.remove);
                    EXPECT_EQ(after.substr(0, before.size()), before) << "only bytes behind the old pages";
                }
            }
        }
    }
    EXPECT_GT(marked, 0);
}

// The page the locator finds is the one asked for: a header read cut short in the middle of the file
// fails the edit instead of ending the walk early, which once made "delete 2" remove page 1.
TEST_F(MultiPage, ShortReadNeverEditsAnotherPage) {
    const struct {
        const char *what;
        bool remove;
        uint32_t flags;
        int32_t n;
        std::vector<int> result;
        std::vector<int> whole; // a replacement that failed once its old page was gone
    } cases[] = {
        {"delete1", true, 0, 1, {2, 3}, {}},
        {"delete2", true, 0, 2, {1, 3}, {}},
        {"delete3", true, 0, 3, {1, 2}, {}},
        {"insert1", false, PageFlagInsert, 1, {9, 1, 2, 3}, {}},
        {"insert2", false, PageFlagInsert, 2, {1, 9, 2, 3}, {}},
        {"insert3", false, PageFlagInsert, 3, {1, 2, 9, 3}, {}},
        {"replace1", false, PageFlagReplace, 1, {9, 2, 3}, {2, 3, 9}},
        {"replace2", false, PageFlagReplace, 2, {1, 9, 3}, {1, 3, 9}},
        {"replace3", false, PageFlagReplace, 3, {1, 2, 9}, {1, 2, 9}},
    };
    for (const auto &c : cases) {
        int readFailures = 0;
        for (uint32_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(c.what) + " read " + std::to_string(k));
            std::string path = book(3);
            const Bytes before = readFile(path);
            kernelFaultInject(KernelFaultRead, k, KernelFaultShort);
            int32_t st;
            if (c.remove) {
                DeletePageRequest request{path.c_str(), c.n};
                st = fltDeletePage(&request);
            } else {
                st = add(path, 9, c.flags, c.n);
            }
            const bool reached = kernelFaultCalls(KernelFaultRead) >= k;
            kernelFaultReset();
            const Bytes after = readFile(path);
            if (st == StatusOk) {
                expectPages(path, c.result);
            } else if (after != before) {
                // Beyond what is undone: the old page of a replacement gone, or the file refused.
                FileInfoRecord info{};
                if (after.substr(4, 4) == Bytes(4, '\xFF'))
                    EXPECT_EQ(hosthelp::info(path, info), StatusBadFormat);
                else
                    expectPages(path, c.whole);
            }
            readFailures += st == StatusReadFailed;
            if (!reached)
                break;
        }
        EXPECT_GT(readFailures, 0) << c.what;
    }
}

// A file that exists but cannot be opened for reading and writing is never created afresh: the save
// fails and the file keeps its bytes. Only a missing file is created.
TEST_F(MultiPage, ExistingFileIsNeverEmptiedByAFailedOpen) {
    for (uint32_t flags : {0u, uint32_t(PageFlagInsert), uint32_t(PageFlagReplace)}) {
        for (int32_t n : {0, 1, 2}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " page " + std::to_string(n));
            std::string path = book(2);
            const Bytes before = readFile(path);
            kernelFaultInject(KernelFaultOpen, 1, KernelFaultFail);
            EXPECT_EQ(add(path, 9, flags, n), StatusOpenWriteFailed);
            kernelFaultReset();
            EXPECT_EQ(readFile(path), before);
            const std::string missing = dir_.file("missing.iff");
            std::remove(missing.c_str());
            kernelFaultInject(KernelFaultOpen, 1, KernelFaultFail);
            EXPECT_EQ(add(missing, 9, flags, n), StatusOk) << "the read-write open fails, the creation not";
            kernelFaultReset();
            expectPages(missing, {9});
        }
    }
    // A folder in the file's place is not a file to create.
    EXPECT_EQ(add(dir_.path(), 9, 0, 0), StatusOpenWriteFailed);
    // A missing file that cannot be created either: nothing is there afterwards.
    const std::string missing = dir_.file("never.iff");
    kernelFaultInject(KernelFaultOpen, 2, KernelFaultFail);
    EXPECT_EQ(add(missing, 9, 0, 0), StatusOpenWriteFailed);
    kernelFaultReset();
    EXPECT_FALSE(fileExists(missing));
}

// An append is refused when the members before it do not end exactly at the end of the file: the page
// would lie inside the last member or behind a missing pad byte, where no reader finds it.
TEST_F(MultiPage, AppendOnlyWhereItIsSeen) {
    const Bytes page = alone(1);
    const struct {
        const char *what;
        Bytes members;
        int32_t status;
    } cases[] = {
        {"whole", page, StatusOk},
        {"lastCutByOne", page.substr(0, page.size() - 1), StatusBadFormat},
        {"lastClaimsMore", page + chunk("JUNK", "abcd").substr(0, 8) + "ab", StatusBadFormat},
        {"oddWithoutPad", page + Bytes("JUNK") + be32(3) + "abc", StatusBadFormat},
        {"oddWithPad", page + chunk("JUNK", "abc"), StatusOk},
        {"headerCut", page + "FORM", StatusBadFormat},
        {"sizeZeroLast", page + Bytes("JUNK") + be32(0), StatusOk},
        {"hugeLast", page + Bytes("JUNK") + be32(0xFFFFFFFF) + "abcd", StatusBadFormat},
    };
    for (const auto &c : cases) {
        for (uint32_t flags : {0u, uint32_t(PageFlagInsert), uint32_t(PageFlagReplace)}) {
            SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags));
            std::string path = dir_.file("edge.iff");
            Bytes file = Bytes("CAT ") + be32(uint32_t(4 + c.members.size())) + "ILBM" + c.members;
            writeFile(path, file);
            const int32_t st = add(path, 9, flags, flags == 0 ? 0 : 1);
            EXPECT_EQ(st, c.status);
            const Bytes after = readFile(path);
            if (st != StatusOk) {
                EXPECT_EQ(after, file);
                continue;
            }
            EXPECT_EQ(after.substr(4, 4), be32(uint32_t(after.size() - 8)));
            std::vector<Member> m = members(after);
            ASSERT_FALSE(m.empty());
            // Appended last, inserted first; a replacement leaves the old page out.
            const Bytes added = alone(9);
            EXPECT_EQ((flags == PageFlagInsert ? m.front() : m.back()).bytes, added);
            const size_t old =
                size_t(std::count_if(m.begin(), m.end(), [&](const Member &x) { return x.bytes == page; }));
            EXPECT_EQ(old, flags == PageFlagReplace ? 0u : 1u);
            EXPECT_EQ(m.size(), members(file).size() + (flags == PageFlagReplace ? 0 : 1));
        }
    }
}

} // namespace
