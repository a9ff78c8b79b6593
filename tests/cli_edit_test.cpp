// SPDX-License-Identifier: MIT
// Edits of multi-page files through a copy: stopped, racing, short of space, through links; the file is
// always the original or the finished edit, byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli_helpers.h"

namespace {

using namespace clitest;
using testutil::Bytes;

// A raw page of random bytes: w x h, 24 planes or 8 planes with a random CMAP.
Bytes noisePage(uint16_t w, uint16_t h, uint8_t planes, uint32_t seed) {
    std::mt19937 rng(seed);
    auto random = [&rng](size_t n) {
        Bytes b(n, '\0');
        for (char &c : b)
            c = char(rng());
        return b;
    };
    const size_t planeRow = ((w + 15) / 16) * 2;
    Bytes cmap = planes <= 8 ? testutil::chunk("CMAP", random(3u << planes)) : Bytes();
    return testutil::form(testutil::bmhd(w, h, planes) + cmap +
                          testutil::chunk("BODY", random(planeRow * planes * h)));
}

Bytes noiseCat(unsigned pages, uint16_t w, uint16_t h, uint8_t planes) {
    Bytes members;
    for (unsigned i = 0; i < pages; ++i)
        members += noisePage(w, h, planes, 100 + i);
    return testutil::cat(members);
}

// Starts the tool with its output thrown away; the caller waits for it.
pid_t spawnTool(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv{const_cast<char *>(ILBM_TOOL)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ILBM_TOOL, argv.data());
        _exit(127);
    }
    return pid;
}

int waitTool(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The RGB pixels of page n of a multi-page file, through the tool.
std::vector<uint8_t> pagePixels(const std::string &file, unsigned n, const std::string &scratch) {
    clitest::Run r = runTool({"convert", "--page", std::to_string(n), file, scratch});
    EXPECT_EQ(r.code, 0) << r.err;
    Ppm ppm;
    EXPECT_TRUE(parsePpm(testutil::readFile(scratch), ppm));
    return ppm.rgb;
}

size_t pageCount(const std::string &file) {
    clitest::Run r = runTool({"pages", file});
    EXPECT_EQ(r.code, 0) << r.err;
    return lines(r.out).size();
}

class CliEdit : public CliTest {};

// How many stops a test makes: as many as asked on 4 cores or more, half on fewer, so that CI on a small
// machine stays short.
int momentsForCores(int asked) {
    return testutil::usableCores() >= 4 ? asked : asked / 2;
}

// An edit of a file restored to the same bytes before every run: run whole, or stopped by a signal at
// a moment between 0 (its start) and 1 (the time it took whole).
struct StoppableEdit {
    std::vector<std::string> args;
    std::string file;
    const Bytes &original;
    std::chrono::steady_clock::duration whole{};

    // The file as the finished edit leaves it.
    Bytes runWhole() {
        testutil::writeFile(file, original);
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(waitTool(spawnTool(args)), 0);
        whole = std::chrono::steady_clock::now() - begin;
        return testutil::readFile(file);
    }
    // The file as an edit stopped at that moment leaves it.
    Bytes stopAt(double moment, int signal) {
        testutil::writeFile(file, original);
        pid_t pid = spawnTool(args);
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(whole * moment));
        kill(pid, signal);
        waitTool(pid);
        return testutil::readFile(file);
    }
};

// kill -9 and SIGINT at moments spread over each edit of a 50 MB file: the file is the original or the
// finished edit, and a stop that the tool sees leaves no temporary file behind.
TEST_F(CliEdit, StoppedEditLeavesOriginalOrResult) {
    const Bytes original = noiseCat(4, 2048, 2176, 24); // 4 pages of 13 MB
    ASSERT_GE(original.size(), 50u << 20);
    const std::string file = path("book.iff");
    const std::string small = put("small.ppm", ppm(64, 48, randomPixels(64, 48, 16, 7)));
    const std::vector<std::vector<std::string>> edits = {
        {"delete", file, "1"},
        {"add", "--at", "1", file, small},
        {"add", "--replace", "2", file, small},
    };
    const int Moments = momentsForCores(6);
    for (const auto &args : edits) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        StoppableEdit edit{args, file, original};
        const Bytes finished = edit.runWhole();
        ASSERT_NE(finished, original);
        for (int signal : {SIGKILL, SIGINT}) {
            int sawOriginal = 0, sawFinished = 0;
            for (int i = 0; i < Moments; ++i) {
                const Bytes now = edit.stopAt((2 * i + 1) / (2.0 * Moments), signal);
                const bool isOriginal = now == original, isFinished = now == finished;
                EXPECT_TRUE(isOriginal || isFinished) << "signal " << signal << " at moment " << i;
                sawOriginal += isOriginal;
                sawFinished += isFinished;
                if (signal != SIGKILL) {
                    EXPECT_EQ(folderEntries(dir.path()), (std::set<std::string>{"book.iff", "small.ppm"}));
                }
            }
            std::printf("[   INFO   ] %s, signal %d: %d original, %d finished\n", args[0].c_str(), signal,
                        sawOriginal, sawFinished);
        }
    }
}

// kill -9 at moments spread over each edit in place: the file is the original, the finished edit, or
// marked as interrupted, which the module refuses; the tool then warns, lists and salvages the whole pages
// left (page 1, in front of the edited page, among them) and exits 1. Never a whole-looking file.
TEST_F(CliEdit, StoppedEditInPlaceIsMarked) {
    const Bytes original = noiseCat(4, 2048, 2176, 24);
    const std::string file = path("book.iff");
    const std::string small = put("small.ppm", ppm(64, 48, randomPixels(64, 48, 16, 7)));
    testutil::writeFile(file, original);
    const std::vector<uint8_t> first = pagePixels(file, 1, path("first.ppm"));
    const std::vector<std::vector<std::string>> edits = {
        {"delete", "--in-place", file, "2"},
        {"add", "--in-place", "--at", "2", file, small},
        {"add", "--in-place", "--replace", "2", file, small},
    };
    const int Moments = momentsForCores(8);
    int marked = 0, appended = 0;
    for (const auto &args : edits) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        StoppableEdit edit{args, file, original};
        const Bytes finished = edit.runWhole();
        for (int i = 0; i < Moments; ++i) {
            SCOPED_TRACE("moment " + std::to_string(i));
            const Bytes now = edit.stopAt((2 * i + 1) / (2.0 * Moments), SIGKILL);
            if (now == original || now == finished)
                continue;
            // Stopped while the new page was being written at the end, before any existing byte moved:
            // the file is the original with bytes past its outer size, which every page reads through as
            // before, with the warning about them.
            if (now.size() > original.size() && now.compare(0, original.size(), original) == 0) {
                ++appended;
                clitest::Run pages = runTool({"pages", file});
                EXPECT_EQ(pages.code, 0) << pages.err;
                // The four pages, and the new one too once it is whole.
                EXPECT_GE(lines(pages.out).size(), 4u) << pages.out;
                EXPECT_NE(pages.err.find("warning: outer size does not match the file"), std::string::npos)
                    << pages.err;
                EXPECT_TRUE(pagePixels(file, 1, path("first.ppm")) == first);
                continue;
            }
            ++marked;
            ASSERT_EQ(now.substr(4, 4), Bytes(4, '\xFF')) << "a half-made file that is not marked";
            clitest::Run pages = runTool({"pages", file});
            EXPECT_EQ(pages.code, 1);
            EXPECT_NE(pages.err.find("warning: an edit was interrupted"), std::string::npos) << pages.err;
            EXPECT_GE(lines(pages.out).size(), 1u);
            const std::string out = path("salvaged");
            std::filesystem::remove_all(out);
            clitest::Run extract = runTool({"extract", "--format", "ppm", file, out});
            EXPECT_EQ(extract.code, 1);
            Ppm salvaged;
            ASSERT_TRUE(parsePpm(testutil::readFile(out + "/page-001.ppm"), salvaged)) << extract.err;
            EXPECT_TRUE(salvaged.rgb == first) << "page 1 lies in front of the edit and must be whole";
            EXPECT_EQ(runTool({"add", file, small}).code, 1) << "an edit of a marked file is refused";
        }
    }
    std::printf(
        "[   INFO   ] %d of %zu stops left a marked file, %d the original with a page begun after it\n",
        marked, size_t(Moments) * edits.size(), appended);
}

// Eight editors at once: every page added, in some order, and the file whole.
TEST_F(CliEdit, ConcurrentAddsAllLand) {
    constexpr int Editors = 8;
    for (bool startsMissing : {false, true}) {
        SCOPED_TRACE(startsMissing ? "file made by the first editor" : "existing file");
        const std::string file = path(startsMissing ? "new.iff" : "book.iff");
        if (!startsMissing)
            testutil::writeFile(file, noiseCat(1, 32, 8, 4));
        std::multiset<std::string> pictures, added; // the pixels of each, as bytes
        std::vector<pid_t> pids;
        for (int i = 0; i < Editors; ++i) {
            std::vector<uint8_t> rgb(16 * 8 * 3);
            for (size_t p = 0; p < rgb.size(); p += 3)
                rgb[p] = uint8_t(30 * i), rgb[p + 1] = uint8_t(255 - 30 * i), rgb[p + 2] = uint8_t(i);
            pictures.insert(std::string(rgb.begin(), rgb.end()));
            std::string picture = put(std::string("p") + char('0' + i) + ".ppm", ppm(16, 8, rgb));
            pids.push_back(spawnTool({"add", file, picture}));
        }
        for (pid_t pid : pids) {
            int status = waitTool(pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const unsigned first = startsMissing ? 1 : 2;
        ASSERT_EQ(pageCount(file), size_t(first - 1 + Editors));
        for (unsigned n = first; n < first + Editors; ++n) {
            std::vector<uint8_t> rgb = pagePixels(file, n, path("page.ppm"));
            added.insert(std::string(rgb.begin(), rgb.end()));
        }
        EXPECT_TRUE(added == pictures);
    }
}

// While another editor holds the lock, --no-wait fails at once and names the file as busy; without it
// the edit waits and then sees the file as the other editor left it.
TEST_F(CliEdit, NoWaitFailsWhileLocked) {
    const Bytes original = noiseCat(3, 32, 8, 4);
    const std::string file = put("book.iff", original);
    const std::string picture = put("p.ppm", ppm(16, 8, randomPixels(16, 8, 4, 1)));
    int held = open(file.c_str(), O_RDONLY | O_CLOEXEC); // not inherited by the editors it starts
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::vector<std::vector<std::string>> editors = {
        {"add", "--no-wait", file, picture},
        {"add", "--no-wait", "--at", "1", "--in-place", file, picture},
        {"delete", "--no-wait", file, "2"},
        {"join", "--no-wait", file, picture},
        {"add", "--no-wait", "--new", file, picture},
    };
    for (const auto &editor : editors) {
        clitest::Run r = runTool(editor);
        EXPECT_EQ(r.code, 1) << editor[0];
        EXPECT_EQ(r.err, "ilbm: " + file +
                             ": the file is busy: another edit holds it (without --no-wait the "
                             "edit waits its turn)\n");
        EXPECT_EQ(testutil::readFile(file), original);
    }
    pid_t waiting = spawnTool({"delete", file, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waitpid(waiting, nullptr, WNOHANG), 0) << "the edit did not wait for the lock";
    testutil::writeFile(path("other.iff"), noiseCat(2, 32, 8, 4));
    ASSERT_EQ(rename(path("other.iff").c_str(), file.c_str()), 0); // the holder replaces the file
    close(held);
    EXPECT_EQ(waitTool(waiting), 0);
    EXPECT_EQ(pageCount(file), 1u); // deleted from the file the holder left, not from the one it locked
}

// A symlink is edited through to its target, which keeps its mode, owner and group; a file of several
// hard links is refused unless edited in place.
TEST_F(CliEdit, LinksModeAndOwner) {
    const std::string file = put("book.iff", noiseCat(3, 32, 8, 4));
    const std::string link = path("link.iff");
    ASSERT_EQ(symlink("book.iff", link.c_str()), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    }
    const std::string picture = put("p.ppm", ppm(16, 8, randomPixels(16, 8, 4, 1)));
    for (const auto &edit :
         std::vector<std::vector<std::string>>{{"add", "--at", "1", link, picture}, {"delete", link, "2"}}) {
        clitest::Run r = runTool(edit);
        ASSERT_EQ(r.code, 0) << r.err;
        struct stat l, f;
        ASSERT_EQ(lstat(link.c_str(), &l), 0);
        EXPECT_TRUE(S_ISLNK(l.st_mode));
        ASSERT_EQ(stat(file.c_str(), &f), 0);
        EXPECT_EQ(f.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(f.st_uid, 1234u);
            EXPECT_EQ(f.st_gid, 5678u);
        }
    }
    EXPECT_EQ(pageCount(file), 3u);

    const std::string second = path("second.iff");
    ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
    const Bytes before = testutil::readFile(file);
    clitest::Run r = runTool({"delete", file, "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ilbm: " + file +
                         ": the file has 2 hard links, and an edit of a copy would leave the "
                         "other names on the old file; use --in-place to edit the file itself\n");
    EXPECT_EQ(testutil::readFile(file), before);
    r = runTool({"delete", "--in-place", file, "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(pageCount(second), 2u); // both names see the edit
}

// A small file system of its own (tmpfs; needs the right to mount, as CI has).
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string &where, size_t bytes) : where_(where) {
        mkdir(where.c_str(), 0755);
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills the file system until about `left` bytes are free.
    void leaveFree(uint64_t left) {
        struct statvfs fs;
        ASSERT_EQ(statvfs(where_.c_str(), &fs), 0);
        uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
        ASSERT_GT(free, left);
        testutil::writeFile(where_ + "/filler", Bytes(free - left, 'x'));
    }
    uint64_t free() const {
        struct statvfs fs;
        return statvfs(where_.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
    }

  private:
    std::string where_;
    bool mounted_ = false;
};

// Every edit, with less room than a page and with room for one to two pages, in both modes: it completes
// (the file then holds the new page) or fails with one line saying why and leaves the file as it was.
TEST_F(CliEdit, DiskFull) {
    const std::string mountPoint = path("small");
    const Bytes original = noiseCat(3, 256, 256, 8); // 3 pages of 64 KB
    const size_t page = original.size() / 3;
    // An 8-bit picture of about a page, and a 24-bit one of about two pages for the replacement.
    const std::string same = put("same.ppm", ppm(256, 256, randomPixels(256, 256, 256, 3)));
    const std::string larger = put("larger.ppm", ppm(256, 160, noisePixels(256, 160, 4)));
    struct Edit {
        const char *name;
        std::vector<std::string> args; // FILE stands for the multi-page file
        std::string picture;
        size_t pagesAfter;
        unsigned newPage; // 0: none
    };
    const Edit edits[] = {
        {"insert", {"add", "--at", "1", "FILE", same}, same, 4, 1},
        {"replace", {"add", "--replace", "2", "FILE", larger}, larger, 3, 2},
        {"append", {"add", "FILE", same}, same, 4, 4},
        {"delete", {"delete", "FILE", "2"}, "", 2, 0},
    };
    size_t completed = 0, refused = 0;
    for (const Edit &edit : edits)
        for (bool inPlace : {false, true})
            for (double pages : {0.5, 1.5}) {
                SCOPED_TRACE(std::string(edit.name) + (inPlace ? " in place" : " through a copy") + ", " +
                             std::to_string(pages) + " pages free");
                SmallFileSystem fs(mountPoint, 2u << 20);
                if (!fs.mounted())
                    GTEST_SKIP() << "cannot mount a small file system here (needs root): "
                                 << std::strerror(errno);
                const std::string file = mountPoint + "/book.iff";
                testutil::writeFile(file, original);
                fs.leaveFree(uint64_t(pages * double(page)));
                std::vector<std::string> args;
                for (const std::string &a : edit.args)
                    args.push_back(a == "FILE" ? file : a);
                if (inPlace)
                    args.insert(args.begin() + 1, "--in-place");
                clitest::Run r = runTool(args);
                if (r.code == 0) {
                    ++completed;
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(pageCount(file), edit.pagesAfter);
                    if (edit.newPage) {
                        EXPECT_EQ(pagePixels(file, edit.newPage, path("page.ppm")),
                                  rgbOf(loadImage(edit.picture)));
                    }
                } else {
                    ++refused;
                    EXPECT_EQ(r.code, 1);
                    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
                    EXPECT_EQ(r.err.rfind("ilbm: " + file + ": ", 0), 0u) << r.err;
                    EXPECT_TRUE(testutil::readFile(file) == original) << r.err;
                }
                EXPECT_EQ(folderEntries(mountPoint), (std::set<std::string>{"book.iff", "filler"}));
            }
    // Both outcomes happen: the space is short for some edits and enough for others.
    EXPECT_GT(completed, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
