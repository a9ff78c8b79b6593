// SPDX-License-Identifier: MIT
// The kernel's buffered file layer: random mixed operations against an in-memory model, visibility
// after close, late failures of buffered appends, faults per call, and handles used from several threads.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::KernelTest;
using testutil::seek64;
using testutil::TempDir;

// Must be kept equal to the kernel's own value. If they drift apart, the random tests still run
// but stop probing the border, and the "write past the buffer" case below may no longer force a
// flush.
constexpr int64_t Buffer = 64 * 1024; // the kernel's buffer size, for choosing sizes that cross it

// What a file and a position do under the kernel's rules, with no buffering at all.
struct Model {
    Bytes data;
    // May lie beyond the end of data after a seek. Reads there give nothing, and the next write or
    // truncation fills the gap.
    int64_t position = 0;

    // Returns what is left when fewer than count bytes remain: with 10 bytes and position 8, a
    // read of 5 gives 2 and moves to 10. The test against the size must come first, as substr
    // throws when its start is past the end.
    Bytes read(int64_t count) {
        if (position >= int64_t(data.size()))
            return {};
        Bytes out = data.substr(size_t(position), size_t(count));
        position += int64_t(out.size());
        return out;
    }
    // With 5 bytes and position 8, writing 2 grows the data to 10, leaves zeros in 5 to 7 and ends
    // at position 10. Don't call it with no bytes: past the end it would still grow the data, and
    // in the kernel a write of zero bytes means truncation.
    void write(const Bytes &bytes) {
        if (position + int64_t(bytes.size()) > int64_t(data.size()))
            data.resize(size_t(position) + bytes.size(),
                        '\0'); // a gap after a seek past the end reads as zeros
        // Runs after the resize, so the replaced range lies inside the data and the length doesn't
        // change here.
        data.replace(size_t(position), bytes.size(), bytes);
        position += int64_t(bytes.size());
    }
    // Makes the length equal to the position, which cuts the data or, after a seek past the end,
    // extends it with zeros. The position stays.
    void truncate() { data.resize(size_t(position), '\0'); }
    // Gives the new position, or -1 with the old position kept when the target is before the
    // start. Going past the end is allowed and doesn't change the length. An origin other than the
    // first two counts from the end.
    int64_t seek(int64_t offset, int32_t origin) {
        int64_t base = origin == KernelSeekSet   ? 0
                       : origin == KernelSeekCur ? position
                                                 : int64_t(data.size());
        if (base + offset < 0)
            return -1;
        return position = base + offset;
    }
};

// Sizes of transfers: mostly small pieces like tags, sizes and rows, some that end just before, at or
// after the buffer's border, some several buffers long.
enum class Sizes { Small, Mixed, AroundBuffer, Large };

struct RandomCase {
    const char *name;
    // Fixes the whole run: contents, kinds of operation, sizes, offsets and faults come from one
    // generator, so a failure repeats with the same steps.
    uint32_t seed;
    // Rounds of the loop. Without reopen about 5 in 100 of them do nothing.
    int operations;
    int64_t initialSize; // -1: a new file (create mode); otherwise an existing file of that size
    Sizes sizes;
    bool faults; // arm read, write and seek faults now and then (they apply per kernel call)
    bool reopen; // close and reopen now and then, checking the file on disk
};

// GoogleTest prints the parameter of a failing case through this; otherwise it would show the
// struct's raw bytes.
std::ostream &operator<<(std::ostream &out, const RandomCase &c) {
    return out << c.name;
}

// KernelTest already is a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class KernelBufferRandom : public KernelTest, public ::testing::WithParamInterface<RandomCase> {};

// Results run from 1 to 5 buffers, so they fit in the int32_t counts of the kernel calls. Zero
// must not come out, since a write of that size would truncate the file.
int64_t pickSize(std::mt19937 &rng, Sizes sizes) {
    // Both ends are included: in(1, 16) is 1 plus a remainder of 0 to 15. Plain remainders give
    // the same sizes with any standard library, which the standard distributions don't promise.
    auto in = [&](int64_t lo, int64_t hi) { return lo + int64_t(rng() % uint64_t(hi - lo + 1)); };
    // A percentage. For Mixed, 0-39 gives tiny pieces, 40-79 up to 9000 bytes, 80-94 a size within
    // 300 of the buffer's, and 95-99 up to three buffers.
    uint32_t roll = rng() % 100;
    switch (sizes) {
    case Sizes::Small:
        return roll < 70 ? in(1, 16) : in(1, 700);
    case Sizes::Mixed:
        return roll < 40   ? in(1, 16)
               : roll < 80 ? in(1, 9000)
               : roll < 95 ? in(Buffer - 300, Buffer + 300)
                           : in(1, 3 * Buffer);
    case Sizes::AroundBuffer:
        return roll < 30 ? in(1, 64) : roll < 50 ? in(Buffer - 5, Buffer + 5) : in(Buffer / 2, 2 * Buffer);
    case Sizes::Large:
        return roll < 20 ? in(1, 64) : in(Buffer, 5 * Buffer);
    }
    return 1;
}

// Random contents make a piece that lands at the wrong offset, or is written twice, show up as a
// difference.
Bytes randomBytes(std::mt19937 &rng, int64_t count) {
    Bytes s(size_t(count), '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

// Each round may arm a fault, picks an operation, performs it on the handle and on the model, and
// compares results. The model has to skip whatever the kernel refused; once the two positions
// part, later rounds would fail for no reason of their own.
TEST_P(KernelBufferRandom, EveryResultAndTheFinalBytesMatchTheModel) {
    const RandomCase &c = GetParam();
    std::mt19937 rng(c.seed);
    TempDir dir;
    const std::string path = dir.file("random.bin");
    Model model;
    int32_t h;
    // The existing file is written before the handle is opened, and the model starts with the same
    // bytes, so both sides begin at position 0 with equal contents.
    if (c.initialSize < 0) {
        h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    } else {
        model.data = randomBytes(rng, c.initialSize);
        testutil::writeFile(path, model.data);
        h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    }
    ASSERT_GE(h, 0);

    std::deque<std::string> recent; // the last operations, shown when a result differs
    // Captures the list by reference, so it shows the operations up to the failure. GoogleTest
    // evaluates what is streamed into an assertion only when it fails, so the string isn't built
    // in good rounds.
    auto trail = [&] {
        std::string s;
        for (auto &r : recent)
            s += "\n  " + r;
        return s;
    };
    for (int i = 0; i < c.operations; ++i) {
        std::ostringstream op;
        op << "#" << i << " at " << model.position << " of " << model.data.size() << ": ";
        // A fault armed for the next call of its kind, so that this operation meets it.
        KernelFaultKind faultKind = KernelFaultKinds;
        KernelFaultMode faultMode = KernelFaultFail;
        // One round in eight when faults are on. With faults off no number is drawn.
        if (c.faults && rng() % 8 == 0) {
            // Adds 0, 1 or 2 to the read kind, which relies on read, write and seek being
            // neighbours in the enumeration in that order.
            faultKind = KernelFaultKind(KernelFaultRead + rng() % 3);
            // Seeks only ever fail outright, since they have no count to cut short. Reads and
            // writes get either mode with equal chance.
            faultMode = faultKind != KernelFaultSeek && rng() % 2 ? KernelFaultShort : KernelFaultFail;
            kernelFaultInject(faultKind, 1, faultMode);
            op << "[fault " << faultKind << " mode " << faultMode << "] ";
        }
        // With nothing armed, faultKind still holds KernelFaultKinds, which none of the calls
        // below ask about.
        auto faulted = [&](KernelFaultKind kind) { return faultKind == kind; };
        // The number of bytes the kernel should act on: the full count, half of it rounded down
        // under a short fault, or -1 for a failure. A short fault turns 7 into 3 and 1 into 0. A
        // fault armed for another kind of call changes nothing.
        auto planned = [&](KernelFaultKind kind, int64_t count) {
            if (!faulted(kind))
                return count;
            return faultMode == KernelFaultShort ? count / 2 : int64_t(-1);
        };
        // Shares out the rounds: 30% reads, 10% reads ahead with a seek back, 30% writes, 20%
        // seeks, 5% truncations and 5% reopening.
        const uint32_t kind = rng() % 100;
        if (kind < 30) {
            int64_t count = pickSize(rng, c.sizes);
            op << "read " << count;
            recent.push_back(op.str());
            Bytes got(size_t(count), '\0');
            int32_t n = kernelRead(h, got.data(), int32_t(count));
            int64_t want = planned(KernelFaultRead, count);
            // A failed read must leave the position alone, so the model isn't asked at all. A
            // short read does move it, by the shorter count.
            Bytes expected = want < 0 ? Bytes() : model.read(want);
            ASSERT_EQ(n, want < 0 ? -1 : int32_t(expected.size())) << trail();
            if (n > 0) {
                ASSERT_EQ(got.substr(0, size_t(n)), expected) << trail();
            }
        } else if (kind < 40) {
            // The ByteRun1 decoder's pattern: read about two rows ahead, give back what was not used.
            int64_t ahead = 2 * pickSize(rng, c.sizes) + 5;
            op << "read ahead " << ahead;
            Bytes got(size_t(ahead), '\0');
            int32_t n = kernelRead(h, got.data(), int32_t(ahead));
            int64_t want = planned(KernelFaultRead, ahead);
            Bytes expected = want < 0 ? Bytes() : model.read(want);
            // Gives back less than was read, so some progress remains. The test for empty avoids a
            // remainder by zero at the end of the file.
            int64_t back = expected.empty() ? 0 : int64_t(rng() % expected.size());
            op << " back " << back;
            recent.push_back(op.str());
            ASSERT_EQ(n, want < 0 ? -1 : int32_t(expected.size())) << trail();
            if (n > 0) {
                ASSERT_EQ(got.substr(0, size_t(n)), expected) << trail();
            }
            // With a seek fault armed the step back is left out on both sides, so they stay at the
            // same position, and the unused fault is cleared at the end of the round.
            if (back > 0 && !faulted(KernelFaultSeek)) {
                ASSERT_EQ(seek64(h, -back, KernelSeekCur), model.seek(-back, KernelSeekCur)) << trail();
            }
        } else if (kind < 70) {
            Bytes bytes = randomBytes(rng, pickSize(rng, c.sizes));
            op << "write " << bytes.size();
            recent.push_back(op.str());
            int32_t n = kernelWrite(h, bytes.data(), int32_t(bytes.size()));
            int64_t want = planned(KernelFaultWrite, int64_t(bytes.size()));
            // Covers a failure and also a one-byte write cut to nothing. Passing no bytes to the
            // model could still grow it when the position is past the end.
            if (want > 0)
                model.write(bytes.substr(0, size_t(want)));
            ASSERT_EQ(n, int32_t(want)) << trail();
        } else if (kind < 90) {
            const int64_t size = int64_t(model.data.size());
            int32_t origin = int32_t(rng() % 3);
            int64_t offset;
            uint32_t where = rng() % 10;
            // From the start, one seek in ten goes to the end or up to 2999 bytes beyond, and an
            // empty file uses 0 to avoid a remainder by zero. From the current position, one in
            // ten aims before the start, two in ten move by nothing, and the rest jump up to 20000
            // either way, which may also fall before the start. From the end, one in ten goes up
            // to 99 bytes past it and the rest go back at most to the start.
            if (origin == KernelSeekSet)
                offset = where == 0 ? size + int64_t(rng() % 3000)
                         : size     ? int64_t(rng() % uint64_t(size))
                                    : 0;
            else if (origin == KernelSeekCur)
                offset = where == 0  ? -model.position - 1 - int64_t(rng() % 10) // before the start: fails
                         : where < 3 ? 0                                         // tells the position
                                     : int64_t(rng() % 40001) - 20000;
            else
                offset = where == 0 ? int64_t(rng() % 100) : -int64_t(rng() % uint64_t(size + 1));
            op << "seek " << offset << " from " << origin;
            recent.push_back(op.str());
            int64_t got = seek64(h, offset, origin);
            // A faulted seek must leave the position where it was, so the model doesn't move
            // either.
            int64_t expected = faulted(KernelFaultSeek) ? -1 : model.seek(offset, origin);
            ASSERT_EQ(got, expected) << trail();
        } else if (kind < 95) {
            op << "truncate";
            recent.push_back(op.str());
            // A write of no bytes is the kernel's way to cut the file at the current position.
            int32_t n = kernelWrite(h, nullptr, 0);
            // Half of nothing is still nothing, so a short fault leaves the truncation in force
            // and only an outright failure prevents it.
            int64_t want = planned(KernelFaultWrite, 0);
            if (want >= 0)
                model.truncate();
            ASSERT_EQ(n, want < 0 ? -1 : 0) << trail();
        } else if (c.reopen) {
            op << "close and reopen";
            recent.push_back(op.str());
            // An armed fault would otherwise hit one of the calls used for closing and reopening,
            // which must succeed here.
            kernelFaultReset();
            ASSERT_EQ(kernelClose(h), 0) << trail();
            // Compared between close and reopen, when no handle is left that could hold bytes
            // back.
            ASSERT_EQ(testutil::readFile(path), model.data) << "on disk after close" << trail();
            h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
            ASSERT_GE(h, 0);
            // A new handle starts at the beginning, so it's moved to where the model stands, which
            // may be past the end.
            ASSERT_EQ(seek64(h, model.position, KernelSeekSet), model.position) << trail();
        }
        // Drops a fault that this round's operation never met, such as a read fault in a round
        // that seeked. Left armed, it would strike in a later round that expects none.
        kernelFaultReset();
        if (recent.size() > 12)
            recent.pop_front();
    }
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), int64_t(model.data.size())) << "the length counts buffered writes";
    EXPECT_EQ(kernelClose(h), 0);
    Bytes disk = testutil::readFile(path);
    ASSERT_EQ(disk.size(), model.data.size());
    // Compared as a truth value, so a mismatch doesn't print both files, which can be very long.
    EXPECT_TRUE(disk == model.data) << "the file's bytes differ from the model";
}

// After the name come seed, operations, initial size, sizes, faults and reopen. The starting size
// 3 * Buffer + 17 keeps the file's end off a multiple of the buffer.
const RandomCase RandomCases[] = {
    {"SmallPiecesOnANewFile", 11, 6000, -1, Sizes::Small, false, false},
    {"SmallPiecesInAnExistingFile", 12, 6000, 200000, Sizes::Small, false, false},
    {"MixedSizes", 13, 4000, 100000, Sizes::Mixed, false, false},
    {"AroundTheBufferBorder", 14, 2500, 3 * Buffer + 17, Sizes::AroundBuffer, false, false},
    {"SeveralBuffersAtOnce", 15, 600, -1, Sizes::Large, false, false},
    {"FaultsPerCall", 16, 5000, 150000, Sizes::Mixed, true, false},
    {"SmallPiecesWithFaults", 17, 5000, -1, Sizes::Small, true, false},
    {"CloseAndReopen", 18, 3000, 80000, Sizes::Mixed, false, true},
    {"EverythingTogether", 19, 5000, 1000, Sizes::Mixed, true, true},
};
INSTANTIATE_TEST_SUITE_P(KernelBuffer, KernelBufferRandom, ::testing::ValuesIn(RandomCases),
                         [](const auto &info) { return std::string(info.param.name); });

class KernelBuffer : public KernelTest {};

TEST_F(KernelBuffer, BufferedBytesAreSeenThroughTheHandleAndByOthersAfterClose) {
    TempDir dir;
    const std::string path = dir.file("v.bin");
    int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    ASSERT_GE(h, 0);
    Bytes written;
    // The pieces are 5 to 7 bytes long and add up to 3390 bytes, far below one buffer, so the
    // position and length checked next have to count bytes that may not have reached the file.
    for (int i = 0; i < 500; ++i) {
        Bytes piece = "tag" + std::to_string(i) + ";";
        ASSERT_EQ(kernelWrite(h, piece.data(), int32_t(piece.size())), int32_t(piece.size()));
        written += piece;
    }
    EXPECT_EQ(seek64(h, 0, KernelSeekCur), int64_t(written.size()));
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), int64_t(written.size())) << "the length counts buffered writes";
    EXPECT_EQ(seek64(h, 3, KernelSeekSet), 3);
    char four[4];
    EXPECT_EQ(kernelRead(h, four, 4), 4);
    // The pieces start "tag0;tag1;", so the four bytes from offset 3 are "0;ta", crossing from one
    // write into the next.
    EXPECT_EQ(Bytes(four, 4), written.substr(3, 4)) << "a read after writes sees them";
    EXPECT_EQ(seek64(h, 0, KernelSeekEnd), int64_t(written.size()));
    EXPECT_EQ(kernelWrite(h, "END", 3), 3);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(testutil::readFile(path), written + "END") << "close writes out what was buffered";

    // A second handle on the same file sees the first one's writes once they are flushed by a seek.
    int32_t a = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    int32_t b = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The 3 is the "END" appended through the handle that was closed.
    EXPECT_EQ(seek64(a, 0, KernelSeekEnd), int64_t(written.size()) + 3);
    EXPECT_EQ(kernelWrite(a, "MORE", 4), 4);
    EXPECT_EQ(seek64(a, 0, KernelSeekSet), 0);
    // The file has now grown by the 3 bytes of "END" and the 4 of "MORE", so four bytes before its
    // end is written.size() + 3. An end not counting "MORE" would give a smaller number.
    EXPECT_EQ(seek64(b, -4, KernelSeekEnd), int64_t(written.size()) + 3);
    EXPECT_EQ(kernelRead(b, four, 4), 4);
    EXPECT_EQ(Bytes(four, 4), "MORE");
    EXPECT_EQ(kernelClose(a), 0);
    EXPECT_EQ(kernelClose(b), 0);
}

TEST_F(KernelBuffer, AWriteAfterASeekPastTheEndFillsTheGapWithZeros) {
    struct GapCase {
        int64_t before; // bytes in the file
        int64_t gap;    // bytes between the end and the write
        int64_t count;  // bytes written there
    };
    // The cases start from an empty file, leave a single byte, let the gap cross the buffer's
    // border (65533 to 65543), make the gap longer than a buffer, and write two buffers behind a
    // small gap.
    const GapCase cases[] = {
        {0, 4, 10}, {100, 1, 1}, {Buffer - 3, 10, 20}, {5, Buffer + 1, 7}, {10, 3, 2 * Buffer}};
    for (const GapCase &c : cases) {
        TempDir dir;
        const std::string path = dir.file("gap.bin");
        Bytes start(size_t(c.before), 'a');
        testutil::writeFile(path, start);
        int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
        ASSERT_GE(h, 0);
        // Read first so a read buffer holding the old end is in place when the file grows past it.
        Bytes buf(size_t(c.before + c.gap + c.count + 8), '\0');
        // Asks for more than the file holds, so the read also runs into the end and returns just
        // the old length.
        EXPECT_EQ(kernelRead(h, buf.data(), int32_t(buf.size())), int32_t(c.before));
        EXPECT_EQ(seek64(h, c.gap, KernelSeekEnd), c.before + c.gap);
        Bytes tail(size_t(c.count), 'z');
        EXPECT_EQ(kernelWrite(h, tail.data(), int32_t(c.count)), int32_t(c.count));
        const Bytes expected = start + Bytes(size_t(c.gap), '\0') + tail;
        EXPECT_EQ(seek64(h, 0, KernelSeekSet), 0);
        // Asks for 8 bytes more than the finished file should have, so a file that grew too long
        // shows up in the count. For 100 bytes, gap 1 and count 1 the answer must be 102.
        EXPECT_EQ(kernelRead(h, buf.data(), int32_t(buf.size())), int32_t(expected.size()));
        EXPECT_EQ(buf.substr(0, expected.size()), expected) << "before " << c.before << " gap " << c.gap;
        EXPECT_EQ(kernelClose(h), 0);
        EXPECT_EQ(testutil::readFile(path), expected) << "before " << c.before << " gap " << c.gap;
    }
}

TEST_F(KernelBuffer, ReadOnlyHandlesRefuseWritesAndTruncationWithoutSpoilingReads) {
    TempDir dir;
    const std::string path = dir.file("ro.bin");
    testutil::writeFile(path, "0123456789");
    int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
    ASSERT_GE(h, 0);
    char buf[4];
    EXPECT_EQ(kernelRead(h, buf, 4), 4);
    EXPECT_EQ(kernelWrite(h, "xx", 2), -1);
    EXPECT_EQ(kernelWrite(h, nullptr, 0), -1) << "a read-only handle truncated";
    // The refused write and truncation must not have moved the position, so this read goes on at
    // offset 4.
    EXPECT_EQ(kernelRead(h, buf, 4), 4);
    EXPECT_EQ(Bytes(buf, 4), "4567");
    EXPECT_EQ(kernelClose(h), 0);
    // After the first close the handle number is dead: closing it again and reading through it
    // both give -1.
    EXPECT_EQ(kernelClose(h), -1) << "a handle closes once";
    EXPECT_EQ(kernelRead(h, buf, 1), -1);
    EXPECT_EQ(testutil::readFile(path), "0123456789");
}

// Limits the size of files this process may write, so that a buffered append fails when it is flushed.
class FileSizeLimit {
  public:
    // The limit holds for the whole process and for any file written while the object lives, so
    // it's kept in a block around the calls meant to meet it.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of killing the process
        rlimit limit = old_;
        // Lowers the soft limit alone. The hard limit stays, which is what lets the destructor
        // raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit goes back first and the handler second, so the signal is still ignored for as long
    // as the low limit is in force.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    // A constructor can't return a result, so tests must ask here before relying on the limit.
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

// The function pointer gives true when the call failed as it should. Lambdas without captures
// convert to it.
struct LateFailureCase {
    const char *name;
    // The call after the buffered appends that has to write them out; it must fail.
    bool (*flushingCallFails)(int32_t h);
};

TEST_F(KernelBuffer, AFailedFlushFailsTheCallThatFlushed) {
    constexpr int64_t Limit = 1000;
    const LateFailureCase cases[] = {
        {"read",
         [](int32_t h) {
             char c;
             // Asking for the position has to succeed, as it needs no flush; the read after it is
             // the call that must write the appends out and fail.
             return seek64(h, 0, KernelSeekCur) >= 0 && kernelRead(h, &c, 1) == -1;
         }},
        {"seek away", [](int32_t h) { return seek64(h, 0, KernelSeekSet) == -1; }},
        {"seek to the end", [](int32_t h) { return seek64(h, 0, KernelSeekEnd) == -1; }},
        {"truncate", [](int32_t h) { return kernelWrite(h, nullptr, 0) == -1; }},
        // A write that would overflow the buffered run writes the run out first.
        {"write past the buffer",
         [](int32_t h) {
             // The 3000 bytes waiting and these 65436 make 68436, more than the 65536 the buffer
             // holds, although this write alone would fit.
             return kernelWrite(h, Bytes(size_t(Buffer) - 100, 'o').data(), int32_t(Buffer) - 100) == -1;
         }},
        {"close", [](int32_t h) { return kernelClose(h) == -1; }},
    };
    for (const LateFailureCase &c : cases) {
        TempDir dir;
        const std::string path = dir.file("full.bin");
        int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
        ASSERT_GE(h, 0);
        bool closed = false;
        {
            // The block ends the limit before the handle is used again below, so those calls can
            // write past 1000 bytes.
            FileSizeLimit limit(Limit);
            ASSERT_TRUE(limit.ok());
            // Appends that stay in the buffer: each is accepted, the file cannot hold them all.
            for (int i = 0; i < 30; ++i)
                ASSERT_EQ(kernelWrite(h, Bytes(100, char('a' + i % 26)).data(), 100), 100) << c.name;
            // The 30 appends of 100 bytes make 3000 accepted bytes against a limit of 1000, so the
            // flush can't complete.
            EXPECT_TRUE(c.flushingCallFails(h)) << c.name << " did not report the failed flush";
            // Goes by the case's name, so renaming the close case would make the code below use a
            // handle that is already closed.
            closed = std::string(c.name) == "close";
        }
        if (!closed) {
            // The handle stays usable, and the length it reports is what the file really holds.
            EXPECT_EQ(seek64(h, 0, KernelSeekEnd), Limit) << c.name;
            EXPECT_EQ(kernelWrite(h, "ok", 2), 2) << c.name;
            EXPECT_EQ(kernelClose(h), 0) << c.name;
        }
        Bytes disk = testutil::readFile(path);
        EXPECT_EQ(disk.substr(0, 100), Bytes(100, 'a')) << c.name;
        EXPECT_EQ(disk.size(), size_t(closed ? Limit : Limit + 2)) << c.name;
    }
}

TEST_F(KernelBuffer, WritesInsideTheFileAndLargeWritesFailAtOnce) {
    constexpr int64_t Limit = 4000;
    TempDir dir;
    const std::string path = dir.file("limit.bin");
    testutil::writeFile(path, Bytes(size_t(Limit), 'q'));
    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    ASSERT_GE(h, 0);
    {
        FileSizeLimit limit(Limit);
        ASSERT_TRUE(limit.ok());
        // A write inside the file (a size patch) goes straight through and succeeds within the limit.
        EXPECT_EQ(seek64(h, 4, KernelSeekSet), 4);
        // Overwrites bytes 4 to 7 and leaves the length alone, so the limit isn't touched.
        EXPECT_EQ(kernelWrite(h, "SIZE", 4), 4);
        // One that runs past the limit reports the short count itself, not a later call.
        EXPECT_EQ(seek64(h, Limit - 10, KernelSeekSet), Limit - 10);
        // Starts at 3990 with a limit of 4000, so 10 of the 50 bytes fit and the count says so.
        EXPECT_EQ(kernelWrite(h, Bytes(50, 'w').data(), 50), 10);
        // A large append, longer than the buffer, likewise fails by itself.
        EXPECT_EQ(seek64(h, 0, KernelSeekEnd), Limit);
        // The position is already at the limit, so not one byte fits and the result is -1 rather
        // than a short count.
        EXPECT_EQ(kernelWrite(h, Bytes(size_t(2 * Buffer), 'L').data(), int32_t(2 * Buffer)), -1);
    }
    // Succeeds because both failures were already reported by their own calls and nothing is left
    // to flush.
    EXPECT_EQ(kernelClose(h), 0);
    Bytes expected(size_t(Limit), 'q');
    expected.replace(4, 4, "SIZE");
    expected.replace(size_t(Limit - 10), 10, Bytes(10, 'w'));
    EXPECT_EQ(testutil::readFile(path), expected);
}

// Follows one position through the faults: reads take it from 0 to 2, 4 and 7, the writes "12" and
// "56" to 9 and 11, and failed calls leave it where it was.
TEST_F(KernelBuffer, FaultsStillApplyToEachKernelCall) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    testutil::writeFile(path, "abcdefghijklmnop");
    int32_t h = kernelOpen(path.c_str(), KernelModeReadWrite, KernelPermWrite);
    ASSERT_GE(h, 0);
    char buf[16];
    EXPECT_EQ(kernelRead(h, buf, 2), 2); // the rest of the file now sits in the read buffer
    kernelFaultInject(KernelFaultRead, 1, KernelFaultFail);
    EXPECT_EQ(kernelRead(h, buf, 2), -1) << "a read served from the buffer still meets its fault";
    EXPECT_EQ(kernelRead(h, buf, 2), 2);
    EXPECT_EQ(Bytes(buf, 2), "cd") << "a failed read moves nothing";
    kernelFaultInject(KernelFaultRead, 1, KernelFaultShort);
    // The fault halves the 6 bytes asked for, and the position moves by 3, to 7.
    EXPECT_EQ(kernelRead(h, buf, 6), 3);
    EXPECT_EQ(Bytes(buf, 3), "efg");
    // The 2 lets one write through and strikes the second, so "12" lands at offset 7 and "34"
    // nowhere.
    kernelFaultInject(KernelFaultWrite, 2, KernelFaultFail);
    EXPECT_EQ(kernelWrite(h, "12", 2), 2);
    EXPECT_EQ(kernelWrite(h, "34", 2), -1) << "a buffered write still meets its fault";
    kernelFaultInject(KernelFaultWrite, 1, KernelFaultShort);
    // Half of the four bytes are taken, so "56" follows "12" directly.
    EXPECT_EQ(kernelWrite(h, "5678", 4), 2);
    kernelFaultInject(KernelFaultSeek, 1, KernelFaultFail);
    EXPECT_EQ(seek64(h, 0, KernelSeekCur), -1) << "a seek inside the buffer still meets its fault";
    EXPECT_EQ(seek64(h, 0, KernelSeekCur), 11);
    // Counts the failed call and the good one. Seeks that the buffering makes on its own account
    // must not appear here.
    EXPECT_EQ(kernelFaultCalls(KernelFaultSeek), 2u);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(testutil::readFile(path), "abcdefg1256lmnop");
}

// Each thread has its own handle, file, generator and model, so a difference points to state
// shared between handles inside the kernel.
TEST_F(KernelBuffer, HandlesOnDifferentThreadsMatchTheirModels) {
    constexpr int Threads = 6;
    TempDir dir;
    std::vector<std::thread> workers;
    // One slot a thread, sized before the threads start. Each thread writes just its own slot and
    // the main thread reads after joining, so no lock is needed.
    std::vector<std::string> failures(Threads);
    for (int t = 0; t < Threads; ++t) {
        // The number t is copied because the loop goes on changing it. The rest is used by
        // reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            const std::string path = dir.file("t" + std::to_string(t));
            int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
            Model model;
            // Stops at the first mismatch, since the model and the file may have parted by then.
            for (int i = 0; i < 3000 && failures[t].empty(); ++i) {
                uint32_t kind = rng() % 3;
                if (kind == 0) {
                    Bytes bytes = randomBytes(rng, pickSize(rng, Sizes::Mixed));
                    if (kernelWrite(h, bytes.data(), int32_t(bytes.size())) != int32_t(bytes.size()))
                        failures[t] = "write " + std::to_string(i);
                    model.write(bytes);
                } else if (kind == 1) {
                    int64_t count = pickSize(rng, Sizes::Mixed);
                    Bytes got(size_t(count), '\0');
                    int32_t n = kernelRead(h, got.data(), int32_t(count));
                    Bytes expected = model.read(count);
                    if (n != int32_t(expected.size()) || got.substr(0, expected.size()) != expected)
                        failures[t] = "read " + std::to_string(i);
                } else {
                    // Targets stay inside the data, and an empty file uses 0 to avoid a remainder
                    // by zero.
                    int64_t to = model.data.empty() ? 0 : int64_t(rng() % model.data.size());
                    if (seek64(h, to, KernelSeekSet) != model.seek(to, KernelSeekSet))
                        failures[t] = "seek " + std::to_string(i);
                }
            }
            // The close comes first, so buffered bytes are on disk before the file is compared. It
            // also runs when the loop stopped early.
            if (kernelClose(h) != 0 || testutil::readFile(path) != model.data)
                failures[t] += " final bytes";
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(KernelBuffer, OneHandleSharedByThreadsKeepsEveryRecordWhole) {
    // Calls on one handle are taken one at a time, so records appended from several threads never mix.
    constexpr int Threads = 4, Records = 5000, RecordSize = 12;
    // A record is a letter, ten digits and a newline, 12 bytes. All together they make 240000
    // bytes, over three buffers, so the buffer also fills up while threads compete for it.
    TempDir dir;
    const std::string path = dir.file("shared.bin");
    int32_t h = kernelOpen(path.c_str(), KernelModeCreate, KernelPermWrite);
    ASSERT_GE(h, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([h, t] {
            for (int i = 0; i < Records; ++i) {
                // The extra byte is for the terminating zero of snprintf, which is not written to
                // the file.
                char record[RecordSize + 1];
                std::snprintf(record, sizeof record, "%c%010d\n", 'A' + t, i);
                // The result isn't checked here; a lost or cut record shows in the size test
                // below.
                kernelWrite(h, record, RecordSize);
                // Must go to the end: the threads share one position, and any other target would
                // make the next append overwrite records.
                if (i % 97 == 0)
                    seek64(h, 0, KernelSeekEnd); // a flush in the middle of other threads' appends
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(kernelClose(h), 0);
    Bytes disk = testutil::readFile(path);
    ASSERT_EQ(disk.size(), size_t(Threads * Records * RecordSize));
    // The next number expected from each thread. Records of different threads may interleave in
    // any order, but those of one thread must appear in sequence without gaps or repeats.
    std::vector<int> next(Threads, 0);
    for (size_t at = 0; at < disk.size(); at += RecordSize) {
        int t = disk[at] - 'A';
        // Guards the index into next, since a torn record could start with any byte.
        ASSERT_TRUE(t >= 0 && t < Threads) << "record at " << at;
        char expected[RecordSize + 1];
        std::snprintf(expected, sizeof expected, "%c%010d\n", 'A' + t, next[t]++);
        ASSERT_EQ(disk.substr(at, RecordSize), Bytes(expected, RecordSize)) << "record at " << at;
    }
}

} // namespace
