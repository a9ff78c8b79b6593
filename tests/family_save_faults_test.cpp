// SPDX-License-Identifier: MIT
// Every allocation, write, seek, open and close of the family save failed or cut short in turn: a failure
// status, nothing left allocated or open, the end callback after the begin callback.
// Every file call of a CAT page's insertion, append and replacement failed in turn: the file ends as it
// was, as the finished save makes it, or (a replacement whose old page is gone) whole or refused.
#include "family_save_fixtures.h"

namespace {

using namespace familysave;

// Only the CAT test needs the directory, because its file must persist from one save to the next;
// the single-file test writes to memory files.
class FamilySaveFaults : public FaultTest {
  protected:
    TempDir dir_;
};

// StatusOk and any status outside this list count as wrong, so a faulted save may not hide the
// fault or report it as, say, an unsupported request.
bool failure(int32_t st) {
    return st == StatusNoMemory || st == StatusNoBufferMemory || st == StatusWriteFailed ||
           st == StatusSeekFailed || st == StatusOpenWriteFailed || st == StatusReadFailed;
}

TEST_F(FamilySaveFaults, SingleFiles) {
    // Three bytes make the chunk odd, so the save also writes a pad byte. The chunk points into
    // this string, which therefore has to outlive all the saves.
    const Bytes anno = "odd";
    const FamilyChunk given[] = {{ilbm::chunkId("ANNO"), 3, reinterpret_cast<const uint8_t *>(anno.data())}};
    struct Case {
        const char *name;
        Picture picture;
        uint32_t compression;
        int32_t format;
    };
    // Between them the cases take in a mask, HAM, true colour with alpha and PBM, packed and
    // unpacked, all at odd widths.
    const Case cases[] = {
        {"masked", indexedPicture(FamilyKindPalette, 3, 21, 3, true), 1, FormatFamilyIlbm},
        {"ham8", colourPicture(FamilyKindHam8, 19, 2), 0, FormatFamilyIlbm},
        {"rgba", colourPicture(FamilyKindRgba, 9, 2), 1, FormatFamilyIlbm},
        {"pbm", indexedPicture(FamilyKindPalette, 8, 7, 3), 1, FormatFamilyPbm},
    };
    int faulted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each trial needs a fresh record, since the callbacks count begins and ends in it; a
        // reused one would carry over the counts of earlier trials.
        auto saving = [&] {
            Saving s;
            s.picture = &c.picture;
            s.format = c.format;
            s.options.compression = c.compression;
            s.options.chunks = given;
            s.options.chunkCount = 1;
            return s;
        };
        Saving cleanRun = saving();
        const Bytes clean = saveBytes(cleanRun);
        ASSERT_FALSE(clean.empty());
        const std::pair<KernelFaultKind, KernelFaultMode> faults[] = {
            {KernelFaultAlloc, KernelFaultFail},  {KernelFaultWrite, KernelFaultFail},
            {KernelFaultWrite, KernelFaultShort}, {KernelFaultSeek, KernelFaultFail},
            {KernelFaultOpen, KernelFaultFail},   {KernelFaultClose, KernelFaultFail}};
        // Here k picks which call of the kind fails. A save making five writes is faulted for k =
        // 1 to 5; at k = 6 the fault is not reached, the save runs through and the loop ends.
        for (const auto &[kind, mode] : faults)
            for (uint32_t k = 1;; ++k) {
                SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " call " +
                             std::to_string(k));
                ilbmtest::MemoryFile memory;
                Saving s = saving();
                int32_t st = 0;
                const bool reached = withFault(kind, k, mode, [&] { st = save(memory.name(), s); });
                EXPECT_EQ(kernelOpenHandles(), handles_);
                // Equality also covers a save that fails before its begin callback, where both
                // counts are 0.
                EXPECT_EQ(s.ends, s.begins);
                std::vector<uint8_t> bytes;
                ASSERT_EQ(memory.contents(bytes), StatusOk);
                if (!reached) {
                    EXPECT_EQ(st, StatusOk);
                    // The run that outlasts the fault must give the same bytes as the save made
                    // without one.
                    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), clean);
                    break;
                }
                ++faulted;
                EXPECT_TRUE(failure(st)) << st;
            }
    }
    // Guards against a fault hook that does nothing: every loop would then end at k = 1 and the
    // test would pass without a single fault.
    EXPECT_GT(faulted, 100);
    RecordProperty("faulted", faulted);
}

// The members of a CAT file, each with its header.
std::vector<Bytes> membersOf(const Bytes &file) {
    std::vector<Bytes> out;
    // The parser drops pad bytes, so they are put back here: a member with 5 data bytes becomes 8
    // + 5 + 1 = 14 bytes. Joined members can then be compared with a file byte for byte.
    for (const Chunk &c : chunksOf(file))
        out.push_back(c.id + be32(uint32_t(c.data.size())) + c.data + Bytes(c.data.size() & 1, '\0'));
    return out;
}

TEST_F(FamilySaveFaults, CatPages) {
    const std::string path = dir_.file("book.iff");
    const Picture pages[] = {indexedPicture(FamilyKindPalette, 4, 23, 4),
                             colourPicture(FamilyKindRgb, 40, 12), indexedPicture(FamilyKindEhb, 6, 9, 3)};
    for (int i = 0; i < 3; ++i) {
        Saving s;
        s.picture = &pages[i];
        s.format = FormatFamilyIlbmCat;
        s.options.compression = 1;
        // The first save names page 1 of a file that does not exist yet; the later ones use page 0
        // without flags, which appends, as in the edits below.
        s.options.page = {0, i == 0 ? 1 : 0};
        ASSERT_EQ(save(path, s), StatusOk);
    }
    const Bytes before = readFile(path);
    const std::vector<Bytes> oldPages = membersOf(before);
    ASSERT_EQ(oldPages.size(), 3u);
    const Picture added = colourPicture(FamilyKindHam6, 20, 6);
    struct Edit {
        const char *name;
        uint32_t flags;
        int32_t n;
    };
    // Replacing page 2 of 3 leaves a page on either side that has to survive.
    const Edit edits[] = {{"insert", PageFlagInsert, 1}, {"append", 0, 0}, {"replace", PageFlagReplace, 2}};
    const KernelFaultKind kinds[] = {KernelFaultAlloc, KernelFaultRead, KernelFaultWrite,
                                     KernelFaultSeek,  KernelFaultOpen, KernelFaultClose};
    int restored = 0, whole = 0, refused = 0;
    for (const Edit &e : edits) {
        auto run = [&] {
            Saving s;
            s.picture = &added;
            s.format = FormatFamilyIlbmCat;
            s.options.compression = 1;
            s.options.page = {e.flags, e.n};
            return save(path, s);
        };
        // Every edit starts from the same three pages, because the save changes the file in place.
        writeFile(path, before);
        ASSERT_EQ(run(), StatusOk) << e.name;
        const Bytes finished = readFile(path);
        // A replacement that fails once its old page is gone: the others, then the new page.
        Bytes gone;
        // Page numbers start at 1. For n = 2 the old index 1 is dropped and the new page goes
        // last, giving pages 1, 3, new, where the finished file has 1, new, 3.
        if (e.flags == PageFlagReplace) {
            std::vector<Bytes> rest = oldPages;
            rest.erase(rest.begin() + (e.n - 1));
            rest.push_back(membersOf(finished)[size_t(e.n - 1)]);
            Bytes members;
            for (const Bytes &m : rest)
                members += m;
            gone = cat(members);
        }
        for (KernelFaultKind kind : kinds)
            for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort}) {
                // Only reads and writes have a byte count that can come up short.
                if (mode == KernelFaultShort && kind != KernelFaultRead && kind != KernelFaultWrite)
                    continue;
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE(std::string(e.name) + " kind " + std::to_string(kind) + " mode " +
                                 std::to_string(mode) + " call " + std::to_string(k));
                    writeFile(path, before);
                    int32_t st = 0;
                    const bool reached = withFault(kind, k, mode, [&] { st = run(); });
                    ASSERT_EQ(kernelOpenHandles(), handles_);
                    const Bytes after = readFile(path);
                    if (!reached) {
                        EXPECT_EQ(st, StatusOk);
                        EXPECT_TRUE(after == finished);
                        break;
                    }
                    // Unlike in the single-file test, a reached fault may be harmless here. The
                    // loop goes on to the next k, since a later call may still matter.
                    if (st == StatusOk) {
                        EXPECT_TRUE(after == finished) << "a fault that did not matter changed the result";
                        continue;
                    }
                    // The untouched file is tested for first, so the checks below see only files
                    // that a failed save has changed.
                    if (after == before) {
                        ++restored;
                        continue;
                    }
                    if (kind == KernelFaultClose) {
                        EXPECT_EQ(st, StatusWriteFailed);
                        EXPECT_TRUE(after == finished) << "a close fails after the save is complete";
                        continue;
                    }
                    // Past this point only a replacement may go on; for the other two edits any
                    // further difference is an error.
                    ASSERT_EQ(e.flags, uint32_t(PageFlagReplace)) << "an insertion or an append is put back";
                    if (after == gone || after == finished) {
                        ++whole;
                        continue;
                    }
                    // What cannot be put back is refused: the container size is not the file's.
                    EXPECT_NE(after.substr(4, 4), be32(uint32_t(after.size() - 8)));
                    // The size field counts what follows the first 8 bytes, so a whole file of
                    // 1000 bytes would hold 992.
                    ++refused;
                }
            }
    }
    // Both outcomes must occur at least once, or their branches prove nothing. The refused count
    // is only recorded, as no fault is required to lead there.
    EXPECT_GT(restored, 0);
    EXPECT_GT(whole, 0);
    RecordProperty("restored", restored);
    RecordProperty("whole", whole);
    RecordProperty("refused", refused);
}

} // namespace
