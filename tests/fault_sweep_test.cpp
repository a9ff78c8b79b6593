// SPDX-License-Identifier: MIT
// Every allocation, read, write and seek of the information, load and deletion entries, failed in turn
// on HAM, masked and multi-page files: a status of the failing step, nothing left allocated or open, no
// row after the failure, and a deletion that wrote nothing leaves the file as it was. Every file call of
// the in-place edits (deletion, insertion, replacement, append; both multi-page formats), opens and
// closes included, failed or cut short in turn: the file ends byte for byte as it was, as the finished
// edit makes it, as a replacement whose old page is gone leaves it, or refused.
#include "hosthelp.h"

namespace {

using namespace testutil;

// A HAM6 picture (CMAP, CAMG), a masked 3-plane picture, both ByteRun1 where the name says so.
Bytes hamPicture() {
    Bytes rows;
    for (int y = 0; y < 3; ++y)
        for (int p = 0; p < 6; ++p)
            rows += Bytes{char(0x01), char(0x10 * p + y), char(0x21 + p)}; // a literal of two bytes a plane
    return form(bmhd(16, 3, 6, 0, 1) + cmapRamp(16) + camg(0x800) + chunk("BODY", rows));
}

Bytes maskedPicture() {
    Bytes rows;
    for (int y = 0; y < 4; ++y)
        for (int p = 0; p < 4; ++p) // three planes and the mask
            rows += Bytes{char(0x11 * (p + 1) + y), char(0xF0 >> p)};
    return form(bmhd(13, 4, 3, 1, 0) + cmapRamp(8) + chunk("BODY", rows));
}

Bytes threePages() {
    Bytes pages;
    for (int i = 0; i < 3; ++i)
        pages += simplePicture(uint16_t(8 + i), 2, 2);
    return cat(pages + form("abcd", "ACBM"));
}

// Loads page 2 of path into out, with the bitmap fields a fault-free load (clean) found.
int32_t loadPageTwo(const std::string &path, const hosthelp::Loaded &clean, hosthelp::Loaded &out) {
    out.bitmap.width = clean.bitmap.width;
    out.bitmap.bitsPerPixel = clean.bitmap.bitsPerPixel;
    out.bitmap.hostContext = &out;
    LoadOptions options{2};
    LoadRequest request{path.c_str(), &out.bitmap, hosthelp::loadCb, 0, 0, &options};
    return fltLoad(&request);
}

class FaultSweep : public FaultTest {
  protected:
    TempDir dir_;
};

const KernelFaultKind kinds[] = {KernelFaultAlloc, KernelFaultRead, KernelFaultWrite, KernelFaultSeek};

TEST_F(FaultSweep, InformationAndLoad) {
    const std::pair<const char *, Bytes> files[] = {
        {"ham", hamPicture()}, {"masked", maskedPicture()}, {"pages", threePages()}};
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        std::string path = dir_.file(std::string(name) + ".iff");
        writeFile(path, bytes);
        hosthelp::Loaded clean = hosthelp::load(path, 2);
        ASSERT_EQ(clean.status, StatusOk);
        FileInfoRecord cleanInfo{};
        ASSERT_EQ(hosthelp::info(path, cleanInfo, 2), StatusOk);
        for (KernelFaultKind kind : kinds)
            for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort})
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " call " +
                                 std::to_string(k));
                    int32_t st = 0;
                    hosthelp::Loaded out;
                    if (!withFault(kind, k, mode, [&] { st = loadPageTwo(path, clean, out); }))
                        break;
                    EXPECT_EQ(kernelOpenHandles(), handles_);
                    EXPECT_TRUE(st == StatusOk || st == StatusBadFormat || st == StatusNoMemory) << st;
                    ASSERT_LE(out.rows.size(), clean.rows.size());
                    // A CMAP read that fails leaves the rest of the palette black, on purpose: a HAM
                    // picture's colours then change, its layout does not.
                    bool coloursMayChange = kind == KernelFaultRead && std::string(name) == "ham";
                    for (size_t y = 0; y < out.rows.size() && !coloursMayChange; ++y)
                        EXPECT_EQ(out.rows[y], clean.rows[y]) << "row " << y;
                    if (st == StatusOk) {
                        EXPECT_EQ(out.rows.size(), clean.rows.size());
                    }
                }
        for (KernelFaultKind kind : kinds)
            for (uint32_t k = 1;; ++k) {
                FileInfoRecord info{};
                int32_t st = 0;
                int32_t h = kernelOpen(path.c_str(), KernelModeRead, KernelPermRead);
                bool reached = withFault(kind, k, KernelFaultFail, [&] {
                    LoadOptions options{2};
                    InfoRequest request{h, &info, &options};
                    st = fltInfo(&request);
                });
                kernelClose(h);
                EXPECT_EQ(kernelOpenHandles(), handles_);
                if (!reached)
                    break;
                EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusBadFormat ||
                            st == StatusSeekFailed || st == StatusNoMemory)
                    << "info, kind " << kind << " call " << k << ": " << st;
                if (st == StatusOk) {
                    EXPECT_EQ(std::memcmp(&info, &cleanInfo, sizeof info), 0);
                }
            }
    }
}

TEST_F(FaultSweep, Deletion) {
    std::string path = dir_.file("book.iff");
    for (KernelFaultKind kind : kinds)
        for (KernelFaultMode mode : {KernelFaultFail, KernelFaultShort})
            for (int32_t page : {1, 3}) {
                if (mode == KernelFaultShort && (kind == KernelFaultAlloc || kind == KernelFaultSeek))
                    continue;
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " mode " + std::to_string(mode) + " page " +
                                 std::to_string(page) + " call " + std::to_string(k));
                    writeFile(path, threePages());
                    Bytes before = readFile(path);
                    int32_t st = 0;
                    if (!withFault(kind, k, mode, [&] {
                            DeletePageRequest request{path.c_str(), page};
                            st = fltDeletePage(&request);
                        }))
                        break;
                    EXPECT_TRUE(st == StatusOk || st == StatusReadFailed || st == StatusWriteFailed ||
                                st == StatusSeekFailed || st == StatusBadFormat ||
                                st == StatusBadPageNumber || st == StatusOpenWriteFailed ||
                                st == StatusOnlyPage)
                        << st;
                    EXPECT_EQ(kernelOpenHandles(), handles_);
                    Bytes after = readFile(path);
                    if (st == StatusOk) {
                        EXPECT_LT(after.size(), before.size());
                        FileInfoRecord info{};
                        EXPECT_EQ(hosthelp::info(path, info), StatusOk);
                        EXPECT_EQ(info.pageCount, 2u);
                    } else if (writes_ == 0) {
                        EXPECT_EQ(after, before) << "a deletion that wrote nothing changed the file";
                    }
                }
            }
}

// A load whose open fails reports it and delivers nothing; a failed close of the file it read loses
// nothing, so the load stands.
TEST_F(FaultSweep, LoadOpenAndClose) {
    const std::string path = dir_.file("pages.iff");
    writeFile(path, threePages());
    const hosthelp::Loaded clean = hosthelp::load(path, 2);
    ASSERT_EQ(clean.status, StatusOk);
    for (KernelFaultKind kind : {KernelFaultOpen, KernelFaultClose}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        hosthelp::Loaded out;
        int32_t st = 0;
        ASSERT_TRUE(withFault(kind, 1, KernelFaultFail, [&] { st = loadPageTwo(path, clean, out); }));
        EXPECT_EQ(kernelOpenHandles(), handles_);
        if (kind == KernelFaultOpen) {
            EXPECT_EQ(st, StatusOpenReadFailed);
            EXPECT_TRUE(out.rows.empty());
        } else {
            EXPECT_EQ(st, StatusOk);
            EXPECT_EQ(out.rows, clean.rows);
        }
    }
}

// The members of a CAT file, each whole.
std::vector<Bytes> membersOf(const Bytes &f) {
    std::vector<Bytes> out;
    for (size_t at = 12; at + 8 <= f.size();) {
        const uint32_t size = ilbm::readBe32(reinterpret_cast<const uint8_t *>(f.data()) + at + 4);
        const size_t total = 8 + size + (size & 1);
        out.push_back(f.substr(at, total));
        at += total;
    }
    return out;
}
Bytes catOf(const std::vector<Bytes> &members) {
    Bytes all;
    for (const Bytes &m : members)
        all += m;
    return cat(all);
}

struct EditCase {
    const char *name;
    bool remove;
    uint32_t flags;
    int32_t n;
};
const EditCase editCases[] = {
    {"delete1", true, 0, 1},
    {"delete2", true, 0, 2},
    {"delete3", true, 0, 3},
    {"insert1", false, PageFlagInsert, 1},
    {"insert2", false, PageFlagInsert, 2},
    {"insert3", false, PageFlagInsert, 3},
    {"replace1", false, PageFlagReplace, 1},
    {"replace2", false, PageFlagReplace, 2},
    {"replace3", false, PageFlagReplace, 3},
    {"append", false, 0, 0},
    {"keepAtEnd", false, PageFlagInsert, 1},
};

struct EditFault {
    KernelFaultKind kind;
    KernelFaultMode mode;
};
const EditFault editFaults[] = {
    {KernelFaultAlloc, KernelFaultFail},  {KernelFaultRead, KernelFaultFail},
    {KernelFaultRead, KernelFaultShort},  {KernelFaultWrite, KernelFaultFail},
    {KernelFaultWrite, KernelFaultShort}, {KernelFaultSeek, KernelFaultFail},
    {KernelFaultOpen, KernelFaultFail},   {KernelFaultClose, KernelFaultFail},
};

TEST_F(FaultSweep, InPlaceEdits) {
    const std::string path = dir_.file("book.iff");
    int restored = 0, whole = 0, refused = 0, marked = 0, afterClose = 0;
    for (int32_t format : {FormatIlbmCat, FormatIlbmCatRaw}) {
        // Pages 1 and 3 shorter than the mover's 1024-byte block, page 2 longer; the new page short in
        // the compressed book (its gap overlaps every block moved), long in the raw one.
        const bool raw = format == FormatIlbmCatRaw;
        hosthelp::SaveArgs args;
        args.format = format;
        std::remove(path.c_str());
        const hosthelp::Picture pages[] = {hosthelp::randomPicture(24, 6, 4, 1),
                                           hosthelp::randomPicture(40, 30, 8, 2),
                                           hosthelp::randomPicture(17, 5, 3, 3)};
        for (int i = 0; i < 3; ++i) {
            args.pageNumber = i == 0 ? 1 : 0;
            ASSERT_EQ(hosthelp::save(path, pages[i], args), StatusOk);
        }
        const Bytes before = readFile(path);
        const std::vector<Bytes> oldPages = membersOf(before);
        ASSERT_EQ(oldPages.size(), 3u);
        ASSERT_LT(oldPages[0].size(), 1024u);
        ASSERT_GT(oldPages[1].size(), 1024u);
        const hosthelp::Picture added =
            raw ? hosthelp::randomPicture(48, 24, 8, 9) : hosthelp::randomPicture(20, 6, 4, 9);
        for (const EditCase &c : editCases) {
            const bool keepAtEnd = std::string(c.name) == "keepAtEnd";
            auto run = [&] {
                if (c.remove) {
                    DeletePageRequest request{path.c_str(), c.n};
                    return fltDeletePage(&request);
                }
                hosthelp::SaveArgs a;
                a.format = format;
                a.pageFlags = c.flags;
                a.pageNumber = c.n;
                a.requestFlags = keepAtEnd ? uint32_t(SaveFlagKeepAtEnd) : 0u;
                return hosthelp::save(path, added, a);
            };
            writeFile(path, before);
            ASSERT_EQ(run(), StatusOk) << c.name;
            const Bytes finished = readFile(path);
            // A replacement that fails once its old page is gone: the others, then the new page (a
            // replacement of the last old page is then its finished result).
            Bytes gone;
            if (c.flags == PageFlagReplace) {
                std::vector<Bytes> rest = oldPages;
                rest.erase(rest.begin() + (c.n - 1));
                rest.push_back(membersOf(finished)[size_t(c.n - 1)]);
                gone = catOf(rest);
            }
            for (const EditFault &f : editFaults) {
                for (uint32_t k = 1;; ++k) {
                    SCOPED_TRACE(std::string(raw ? "raw " : "compressed ") + c.name + " kind " +
                                 std::to_string(f.kind) + " mode " + std::to_string(f.mode) + " call " +
                                 std::to_string(k));
                    writeFile(path, before);
                    int32_t st = 0;
                    const bool reached = withFault(f.kind, k, f.mode, [&] { st = run(); });
                    ASSERT_EQ(kernelOpenHandles(), handles_);
                    const Bytes after = readFile(path);
                    if (!reached) {
                        EXPECT_EQ(st, StatusOk);
                        EXPECT_TRUE(after == finished);
                        break;
                    }
                    if (st == StatusOk) {
                        EXPECT_TRUE(after == finished) << "a fault that did not matter changed the result";
                        continue;
                    }
                    if (after == before) {
                        ++restored;
                        continue;
                    }
                    if (f.kind == KernelFaultClose) {
                        EXPECT_EQ(st, StatusWriteFailed);
                        EXPECT_TRUE(after == finished) << "a close fails after the edit is complete";
                        ++afterClose;
                        continue;
                    }
                    if (!gone.empty() && (after == gone || after == finished)) {
                        // Once the old page is gone a replacement is made whole: the new page at the end,
                        // or in its place when only the size was left to patch. Every page reads.
                        for (uint32_t p = 1; p <= 3; ++p) {
                            hosthelp::Loaded out = hosthelp::load(path, p);
                            EXPECT_EQ(out.status, StatusOk) << "page " << p;
                        }
                        ++whole;
                        continue;
                    }
                    // What cannot be put back is refused: the edit mark, or a size patched only in part.
                    EXPECT_TRUE(c.remove || c.flags == PageFlagReplace)
                        << "an insertion or an append is always put back";
                    EXPECT_NE(after.substr(4, 4), be32(uint32_t(after.size() - 8)));
                    FileInfoRecord info{};
                    EXPECT_EQ(hosthelp::info(path, info), StatusBadFormat);
                    EXPECT_EQ(hosthelp::load(path).status, StatusBadFormat);
                    ++refused;
                    marked += after.substr(4, 4) == Bytes(4, '\xFF');
                }
            }
        }
    }
    EXPECT_GT(restored, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(marked, 0);
    EXPECT_GT(afterClose, 0);
    RecordProperty("restored", restored);
    RecordProperty("whole", whole);
    RecordProperty("refused", refused);
}

} // namespace
