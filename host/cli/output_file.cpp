// SPDX-License-Identifier: MIT
// Output files that appear under their names only once complete.
#include "output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "input_file.h"
#include "report.h"
#include "signals.h"

namespace cli {

namespace {
// The process umask, read once before any worker thread runs (umask can only be read by setting it).
const mode_t processUmask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
}();
} // namespace

OutputFile::~OutputFile() {
    discard();
}

namespace {
// The start of a temporary name beside the target: FOLDER/.NAME.ilbm-tmp-
std::string temporaryStem(const std::string &target) {
    std::filesystem::path t(target);
    std::filesystem::path dir = t.parent_path();
    return (dir.empty() ? std::string() : dir.string() + "/") + "." + t.filename().string() + ".ilbm-tmp-";
}

// The file a chain of symbolic links ends at (the target itself when it is none), as cp writes through
// them; a link that points nowhere names the file to create.
std::string linkEnd(const std::string &target) {
    std::filesystem::path at(target);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(at, ec))
            break;
        std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec)
            break;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at.string();
}
} // namespace

bool refuseReadOnly(const std::string &target, bool force) {
    struct stat st;
    if (force || namesStandardOutput(target) || stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0222) != 0)
        return false;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    reportError(target, std::string("the file is read-only (mode ") + mode + "); give --force to replace it");
    return true;
}

bool OutputFile::create(const std::string &target, std::string &error) {
    discard();
    if (namesStandardOutput(target))
        return createStandardOutput(error);
    target_ = linkEnd(target);
    std::filesystem::path dir = std::filesystem::path(target_).parent_path();
    if (allowUnnamed_ && createUnnamed(dir.empty() ? std::string(".") : dir.string()))
        return true;
    std::string pattern = temporaryStem(target_) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
        target_.clear();
        return false;
    }
    close(fd);
    temp_ = buf.data();
    signalSlot_ = cleanOnSignal(temp_);
    return true;
}

bool OutputFile::createStandardOutput(std::string &error) {
    unnamed_ = memfd_create("ilbm-output", MFD_CLOEXEC);
    if (unnamed_ < 0) {
        error = systemText("cannot make a memory file for standard output", errno);
        return false;
    }
    standardOutput_ = true;
    target_.assign(1, '-');
    temp_ = "/proc/self/fd/" + std::to_string(unnamed_);
    return true;
}

bool OutputFile::copyToStandardOutput(std::string &error) {
    std::vector<char> buffer(size_t(1) << 16);
    bool ok = std::fflush(stdout) == 0;
    for (off_t at = 0; ok;) {
        ssize_t n = pread(unnamed_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = systemText("cannot read the finished file", errno);
            discard();
            return false;
        }
        if (n == 0)
            break;
        at += n;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(STDOUT_FILENO, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    if (!ok)
        error = systemText("cannot write to standard output", errno);
    discard();
    return ok;
}

// An unnamed file creates and renames nothing in the folder until commit() links it there once, which
// matters when many workers fill one folder: the folder's lock is what they queue on.
bool OutputFile::createUnnamed(const std::string &folder) {
#ifdef O_TMPFILE
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false; // a file system or kernel without unnamed files: use a temporary name
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Whether /proc is there to reach it through is asked once.
    static const bool reachable = access(path.c_str(), W_OK) == 0;
    if (!reachable) {
        close(fd);
        return false;
    }
    unnamed_ = fd;
    temp_ = std::move(path);
    return true;
#else
    (void)folder;
    return false;
#endif
}

bool OutputFile::commit(std::string &error, bool durable) {
    if (standardOutput_)
        return copyToStandardOutput(error);
    if (durable) {
        // The bytes reach the disk before the name does, and the folder's new entry after it.
        int fd = unnamed_ >= 0 ? unnamed_ : open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0 && fd != unnamed_)
            close(fd);
        if (!synced) {
            error = std::string("cannot write the file to the disk: ") + std::strerror(errno);
            discard();
            return false;
        }
    }
    std::string folder = std::filesystem::path(target_).parent_path().string();
    bool done;
    {
        SignalsHeld held; // a stop either comes before the new name or after it
        done = unnamed_ >= 0 ? linkUnnamed(error) : renameTemporary(error);
    }
    if (done && durable) {
        int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return done;
}

bool OutputFile::renameTemporary(std::string &error) {
    struct stat st;
    mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~processUmask);
    chmod(temp_.c_str(), mode);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = std::string("cannot replace the file: ") + std::strerror(errno);
        discard();
        return false;
    }
    stopCleaning(signalSlot_);
    signalSlot_ = -1;
    temp_.clear();
    return true;
}

// Links the unnamed file as the target. A link cannot replace a file, so over an existing target it is
// linked under a temporary name beside it and renamed over it, which replaces the target in one step.
// A new file is linked without looking its name up first: a look-up of a missing name waits for the
// folder's lock, which other workers' links hold.
bool OutputFile::linkUnnamed(std::string &error) {
    fchmod(unnamed_, 0666 & ~processUmask);
    if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        discard(); // closes the descriptor; the file now lives under its name
        return true;
    }
    if (errno != EEXIST) {
        error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
        discard();
        return false;
    }
    struct stat st;
    if (stat(target_.c_str(), &st) == 0)
        fchmod(unnamed_, st.st_mode & 07777);
    const std::string stem =
        temporaryStem(target_) + std::to_string(getpid()) + "-" + std::to_string(unnamed_) + "-";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(attempt);
        if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        int slot = cleanOnSignal(temp);
        bool renamed = std::rename(temp.c_str(), target_.c_str()) == 0;
        if (!renamed) {
            error = std::string("cannot replace the file: ") + std::strerror(errno);
            unlink(temp.c_str());
        }
        stopCleaning(slot);
        discard();
        return renamed;
    }
    error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
    discard();
    return false;
}

void OutputFile::discard() {
    if (unnamed_ >= 0)
        close(unnamed_); // an unnamed file that was never linked goes with its last descriptor
    else if (!temp_.empty())
        unlink(temp_.c_str());
    stopCleaning(signalSlot_);
    signalSlot_ = -1;
    unnamed_ = -1;
    standardOutput_ = false;
    temp_.clear();
}

} // namespace cli
