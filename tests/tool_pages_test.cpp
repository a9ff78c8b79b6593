// SPDX-License-Identifier: MIT
// Multi-page file tools: locating pages in a CAT file, moving file regions in place and undoing a failed
// opening move, patching the CAT size.
#include <algorithm>
#include <functional>
#include <vector>

#include "ilbm_internal.h"
#include "testutil.h"

namespace {

using testutil::be32;
using testutil::Bytes;
using testutil::cat;
using testutil::chunk;
using testutil::form;

struct ScopedHandle {
    int32_t handle;
    explicit ScopedHandle(int32_t h) : handle(h) {}
    ~ScopedHandle() {
        if (handle >= 0)
            kernelClose(handle);
    }
    ScopedHandle(const ScopedHandle &) = delete;
    ScopedHandle &operator=(const ScopedHandle &) = delete;
};

class PagesFixture : public testutil::KernelTest {
  protected:
    testutil::TempDir dir_;
    std::string path_ = dir_.file("pages.cat");
    int32_t open(const Bytes &contents) {
        testutil::writeFile(path_, contents);
        return kernelOpen(path_.c_str(), KernelModeReadWrite, KernelPermWrite);
    }
    Bytes contents() const { return testutil::readFile(path_); }
};

// ------------------------------------------------------------------------------------------------
// locatePage

// A CAT file from its members, with the first and last byte of every page among them.
struct Layout {
    Bytes file;
    std::vector<std::pair<int32_t, int32_t>> pages;
};
Layout layout(const std::vector<std::pair<Bytes, bool>> &members) {
    Layout l;
    Bytes all;
    for (const auto &[bytes, isPage] : members) {
        if (isPage)
            l.pages.push_back({int32_t(12 + all.size()), int32_t(12 + all.size() + bytes.size() - 1)});
        all += bytes;
    }
    l.file = cat(all);
    return l;
}

// Three pages among members that are no pages: another FORM type, a LIST, a lower-case form, an odd-sized
// chunk with its pad byte; page 2 has an odd size and ends at its pad byte.
Layout threePages() {
    return layout({{form(Bytes(20, 'a')), true},
                   {form(Bytes(10, 'x'), "ANIM"), false},
                   {chunk("LIST", "ILBM" + Bytes(6, 'l')), false},
                   {form(Bytes(31, 'b')), true},
                   {chunk("JUNK", Bytes(101, 'j')), false},
                   {form(Bytes(8, 'c')), true},
                   {chunk("form", "ILBM" + Bytes(4, 'f')), false}});
}

struct LocateCase {
    const char *name;
    std::function<Layout()> build;
    int32_t page;
    int32_t count;
    int32_t expectPage; // index into the layout's pages, from 1; 0: start untouched and end 0
    bool checkEnd;
};

const std::vector<LocateCase> locateCases = {
    {"SecondOfThree", threePages, 2, 2, 2, true},
    {"FirstOfThree", threePages, 1, 1, 1, true},
    {"ThirdBehindOddChunk", threePages, 3, 3, 3, true},
    {"ZeroMeansFirst", threePages, 0, 1, 1, true},
    {"NegativeCountsAll", threePages, -1, 3, 3, true},
    {"BeyondCountGivesLast", threePages, 9, 3, 3, true},
    {"OnlyOtherForms",
     [] {
         return layout({{form(Bytes(4, 'x'), "ANIM"), false}, {form(Bytes(4, 'y'), "8SVX"), false}});
     },
     -1, 0, 0, true},
    {"NoMembers", [] { return layout({}); }, 1, 0, 0, true},
    {"HeaderCutShort",
     [] {
         return layout({{form(Bytes(6, 'a')), true}, {Bytes("FORM\0\0", 6), false}});
     },
     -1, 1, 1, true},
    {"HugeMemberEndsScan",
     [] {
         return layout(
             {{form(Bytes(6, 'a')), true}, {Bytes("JUNK") + be32(0xFFFFFFFF) + Bytes(12, 'j'), false}});
     },
     -1, 1, 1, true},
    {"HugeEvenMemberEndsScan",
     [] {
         return layout(
             {{form(Bytes(6, 'a')), true}, {Bytes("JUNK") + be32(0xFFFFFFFE) + Bytes(12, 'j'), false}});
     },
     -1, 1, 1, true},
    // On 32 bits this size would step back onto the member's own header, over and over.
    {"WrappingSizeStepsForward",
     [] {
         return layout(
             {{form(Bytes(6, 'a')), true}, {Bytes("JUNK") + be32(0xFFFFFFF8) + Bytes(12, 'j'), false}});
     },
     -1, 1, 1, true},
    {"WrappingPageCountedOnce",
     [] {
         return layout({{form(Bytes(6, 'a')), true},
                        {Bytes("FORM") + be32(0xFFFFFFF8) + Bytes("ILBM") + Bytes(8, 'z'), true}});
     },
     -1, 2, 2, false},
    {"HugePageCountedOnce",
     [] {
         return layout({{form(Bytes(6, 'a')), true},
                        {Bytes("FORM") + be32(0x80000000) + Bytes("ILBM") + Bytes(8, 'z'), true}});
     },
     -1, 2, 2, false},
    {"HugestPageCountedOnce",
     [] {
         return layout({{form(Bytes(6, 'a')), true},
                        {Bytes("FORM") + be32(0xFFFFFFFF) + Bytes("ILBM") + Bytes(8, 'z'), true}});
     },
     -1, 2, 2, false},
};

class ToolLocatePage : public PagesFixture, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(ToolLocatePage, CountStartAndEnd) {
    const LocateCase &c = GetParam();
    const Layout l = c.build();
    ScopedHandle f(open(l.file));
    ASSERT_GE(f.handle, 0);
    int32_t start = 777, end = 777;
    kernelFaultInject(KernelFaultRead, 100, KernelFaultFail); // ends a scan that would never stop
    EXPECT_EQ(ilbm::locatePage(f.handle, c.page, &start, &end), c.count);
    if (c.expectPage == 0) {
        EXPECT_EQ(start, 777);
        EXPECT_EQ(end, 0);
        return;
    }
    EXPECT_EQ(start, l.pages[size_t(c.expectPage - 1)].first);
    if (c.checkEnd) {
        EXPECT_EQ(end, l.pages[size_t(c.expectPage - 1)].second);
    }
    EXPECT_EQ(contents(), l.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolLocatePage, ::testing::ValuesIn(locateCases),
                         [](const auto &info) { return std::string(info.param.name); });

using ToolLocatePageFault = PagesFixture;

TEST_F(ToolLocatePageFault, FailedHeaderReadIsReported) {
    const Layout l = threePages();
    for (uint32_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("read " + std::to_string(nth));
        ScopedHandle f(open(l.file));
        ASSERT_GE(f.handle, 0);
        int32_t start = 0, end = 0;
        kernelFaultInject(KernelFaultRead, nth, KernelFaultFail);
        EXPECT_EQ(ilbm::locatePage(f.handle, -1, &start, &end), StatusReadFailed);
    }
}

// A header read cut short inside the file is a failure, not the end of the walk; only the end of the
// file may cut one short. A skip that fails is a failure too: the walk would read member data as headers.
TEST_F(ToolLocatePageFault, ShortReadOrFailedSkipInsideTheFileIsReported) {
    const Layout l = threePages();
    uint32_t reads = 0, seeks = 0;
    {
        ScopedHandle f(open(l.file));
        kernelFaultReset();
        ASSERT_EQ(ilbm::locatePage(f.handle, -1, nullptr, nullptr), 3);
        reads = kernelFaultCalls(KernelFaultRead);
        seeks = kernelFaultCalls(KernelFaultSeek);
    }
    ASSERT_EQ(reads, 8u) << "seven headers and the read at the end";
    for (uint32_t nth = 1; nth <= reads; ++nth) {
        SCOPED_TRACE("read " + std::to_string(nth));
        ScopedHandle f(open(l.file));
        kernelFaultInject(KernelFaultRead, nth, KernelFaultShort);
        EXPECT_EQ(ilbm::locatePage(f.handle, -1, nullptr, nullptr), nth < reads ? StatusReadFailed : 3);
    }
    for (uint32_t nth = 1; nth <= seeks; ++nth) {
        SCOPED_TRACE("seek " + std::to_string(nth));
        ScopedHandle f(open(l.file));
        kernelFaultInject(KernelFaultSeek, nth, KernelFaultFail);
        EXPECT_EQ(ilbm::locatePage(f.handle, -1, nullptr, nullptr), StatusSeekFailed);
    }
}

// ------------------------------------------------------------------------------------------------
// moveRegion

// Bytes whose pattern does not repeat with the mover's 1024-byte blocks.
Bytes pattern(size_t n) {
    Bytes s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + i / 251) % 251);
    return s;
}
// What the file holds after the move: bytes before `to` as they were (zeros past the old end), then the
// bytes from `from` to the old end.
Bytes moved(const Bytes &old, size_t from, size_t to) {
    Bytes out = old.substr(0, std::min(to, old.size()));
    out.resize(to, '\0');
    return out + old.substr(std::min(from, old.size()));
}

struct MoveCase {
    const char *name;
    size_t length;
    int32_t from, to;
};

const std::vector<MoveCase> moveCases = {
    {"Down500To100In900", 900, 500, 100},
    {"Up100To350In500", 500, 100, 350},
    {"SameOffsetNoChange", 500, 200, 200},
    {"FromEndTruncates", 900, 900, 300},
    {"FromBeyondEndTruncates", 900, 1000, 300},
    {"DownToStart", 900, 100, 0},
    {"DownSeveralBlocks", 6000, 3100, 50},
    {"DownWholeBlocks", 3048, 1000, 10},
    {"UpSeveralBlocks", 5000, 1000, 3500},
    {"UpSmallGapLongTail", 3000, 10, 13},
    {"UpFromEnd", 500, 500, 600},
    {"UpBeyondOldEnd", 500, 400, 700},
};

class ToolMoveRegion : public PagesFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ToolMoveRegion, FileBytes) {
    const MoveCase &c = GetParam();
    const Bytes old = pattern(c.length);
    {
        ScopedHandle f(open(old));
        ASSERT_GE(f.handle, 0);
        EXPECT_EQ(ilbm::moveRegion(f.handle, c.from, c.to), StatusOk);
    }
    EXPECT_EQ(contents(), moved(old, size_t(c.from), size_t(c.to)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMoveRegion, ::testing::ValuesIn(moveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every read, write and seek of an operation is made to fail (or come back short) in turn: each one gives
// its failure status; with the fault one call further away than the operation goes, it succeeds.
struct FaultSweep {
    KernelFaultKind kind;
    KernelFaultMode mode;
    ilbm::Status status;
};
const FaultSweep sweeps[] = {
    {KernelFaultRead, KernelFaultFail, StatusReadFailed},
    {KernelFaultRead, KernelFaultShort, StatusReadFailed},
    {KernelFaultWrite, KernelFaultFail, StatusWriteFailed},
    {KernelFaultWrite, KernelFaultShort, StatusWriteFailed},
    {KernelFaultSeek, KernelFaultFail, StatusSeekFailed},
};

class ToolFileToolFaults : public PagesFixture {
  protected:
    // run() works on the open file; zeroWriteLast says its last write is the 0-byte truncation, which
    // cannot come back short.
    void sweep(const Bytes &initial, const Bytes &expected, const std::function<ilbm::Status(int32_t)> &run,
               bool zeroWriteLast) {
        for (const FaultSweep &s : sweeps) {
            uint32_t calls;
            {
                ScopedHandle f(open(initial));
                ASSERT_GE(f.handle, 0);
                kernelFaultReset();
                ASSERT_EQ(run(f.handle), StatusOk);
                calls = kernelFaultCalls(s.kind);
            }
            ASSERT_EQ(contents(), expected);
            for (uint32_t nth = 1; nth <= calls + 1; ++nth) {
                SCOPED_TRACE("fault kind " + std::to_string(s.kind) + " mode " + std::to_string(s.mode) +
                             " call " + std::to_string(nth) + " of " + std::to_string(calls));
                ScopedHandle f(open(initial));
                ASSERT_GE(f.handle, 0);
                kernelFaultInject(s.kind, nth, s.mode);
                const bool harmless = nth > calls || (zeroWriteLast && s.kind == KernelFaultWrite &&
                                                      s.mode == KernelFaultShort && nth == calls);
                EXPECT_EQ(run(f.handle), harmless ? StatusOk : s.status);
                kernelFaultReset();
                if (harmless) {
                    kernelClose(f.handle);
                    f.handle = -1;
                    EXPECT_EQ(contents(), expected);
                }
            }
        }
    }
};

TEST_F(ToolFileToolFaults, MoveDown) {
    const Bytes old = pattern(3100);
    sweep(
        old, moved(old, 2000, 300), [](int32_t h) { return ilbm::moveRegion(h, 2000, 300); }, true);
}

TEST_F(ToolFileToolFaults, MoveUp) {
    const Bytes old = pattern(2500);
    sweep(
        old, moved(old, 200, 1500), [](int32_t h) { return ilbm::moveRegion(h, 200, 1500); }, false);
}

// An opening move that fails leaves the bytes below the old end as they were: growing moves nothing,
// and a shift cut short is moved back, the block in hand written back first where the gap is shorter
// than a block and the failed write reached into its source.
TEST_F(ToolFileToolFaults, FailedOpeningMoveIsUndone) {
    const MoveCase cases[] = {
        {"GapOfSeveralBlocks", 4100, 200, 2800},
        {"GapShorterThanBlock", 3000, 100, 350},
        {"GapOfOneByte", 2100, 3, 4},
        {"TailOnly", 900, 880, 890},
    };
    for (const MoveCase &c : cases) {
        const Bytes old = pattern(c.length);
        for (const FaultSweep &s : sweeps) {
            uint32_t calls;
            {
                ScopedHandle f(open(old));
                kernelFaultReset();
                ASSERT_EQ(ilbm::moveRegion(f.handle, c.from, c.to), StatusOk);
                calls = kernelFaultCalls(s.kind);
            }
            for (uint32_t nth = 1; nth <= calls; ++nth) {
                SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(s.kind) + " mode " +
                             std::to_string(s.mode) + " call " + std::to_string(nth));
                {
                    ScopedHandle f(open(old));
                    kernelFaultInject(s.kind, nth, s.mode);
                    bool intact = false;
                    EXPECT_EQ(ilbm::moveRegion(f.handle, c.from, c.to, &intact), s.status);
                    kernelFaultReset();
                    EXPECT_TRUE(intact);
                }
                EXPECT_TRUE(contents() == old);
            }
        }
    }
}

// A closing move that fails before its first write leaves the file as it was, and says so.
TEST_F(ToolFileToolFaults, FailedClosingMoveSaysWhetherItWrote) {
    const Bytes old = pattern(3100);
    int untouched = 0, changed = 0;
    for (const FaultSweep &s : sweeps) {
        uint32_t calls;
        {
            ScopedHandle f(open(old));
            kernelFaultReset();
            ASSERT_EQ(ilbm::moveRegion(f.handle, 2000, 300), StatusOk);
            calls = kernelFaultCalls(s.kind);
        }
        for (uint32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE("kind " + std::to_string(s.kind) + " mode " + std::to_string(s.mode) + " call " +
                         std::to_string(nth));
            bool intact = false;
            ilbm::Status st = StatusOk; // set by the move below
            {
                ScopedHandle f(open(old));
                kernelFaultInject(s.kind, nth, s.mode);
                st = ilbm::moveRegion(f.handle, 2000, 300, &intact);
                kernelFaultReset();
            }
            if (st == StatusOk)
                continue; // the 0-byte truncation cannot come back short
            // A failed write may have written part of its block: from the first one on, the file counts
            // as changed.
            if (intact) {
                EXPECT_TRUE(contents() == old);
                ++untouched;
            } else {
                ++changed;
            }
        }
    }
    EXPECT_GT(untouched, 0);
    EXPECT_GT(changed, 0);
}

TEST_F(ToolFileToolFaults, PatchOddLength) {
    const Bytes old = cat(Bytes(5, 'p')).substr(0, 17);
    Bytes expected = old + Bytes(1, '\0');
    expected.replace(4, 4, be32(10));
    sweep(
        old, expected, [](int32_t h) { return ilbm::patchContainerSize(h); }, false);
}

// ------------------------------------------------------------------------------------------------
// patchContainerSize

struct PatchCase {
    const char *name;
    Bytes file;
    Bytes expected;
};

Bytes withSize(Bytes s, uint32_t size) {
    s.replace(4, 4, be32(size));
    return s;
}

const std::vector<PatchCase> patchCases = {
    {"OddLengthGetsPadByte", Bytes("CAT ") + be32(0) + Bytes("ILBM") + Bytes(5, 'q'),
     Bytes("CAT ") + be32(10) + Bytes("ILBM") + Bytes(5, 'q') + Bytes(1, '\0')},
    {"EvenLengthKeepsLength", Bytes("CAT ") + be32(0xFFFFFFFF) + Bytes("ILBM") + Bytes(6, 'q'),
     Bytes("CAT ") + be32(10) + Bytes("ILBM") + Bytes(6, 'q')},
    {"StaleSizeOfPages", withSize(cat(form(Bytes(20, 'a')) + form(Bytes(9, 'b'))), 12),
     cat(form(Bytes(20, 'a')) + form(Bytes(9, 'b')))},
};

class ToolPatchContainerSize : public PagesFixture, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(ToolPatchContainerSize, FileBytes) {
    const PatchCase &c = GetParam();
    {
        ScopedHandle f(open(c.file));
        ASSERT_GE(f.handle, 0);
        EXPECT_EQ(ilbm::patchContainerSize(f.handle), StatusOk);
    }
    EXPECT_EQ(contents(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolPatchContainerSize, ::testing::ValuesIn(patchCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
