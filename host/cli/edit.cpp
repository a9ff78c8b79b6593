// SPDX-License-Identifier: MIT
// Edits of existing files, one editor at a time: an exclusive lock, a copy beside the file, one rename.
#include "edit.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "byte_size.h"

namespace cli {

namespace {

std::string errnoText(const char *what) {
    return systemText(what, errno);
}

// The refusal of an edit that has no room for its copy.
std::string noRoomText(const std::string &needed) {
    return "not enough free space for the copy the edit works on: it needs " + needed +
           ". The file is unchanged; free some space, or use --in-place to edit the file itself";
}

std::string folderOf(const std::string &path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// Waits for (or, without wait, tries) an exclusive lock on fd; false with errno EWOULDBLOCK when busy.
bool takeLock(int fd, bool wait) {
    for (;;) {
        if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

const char busyText[] = "the file is busy: another edit holds it (without --no-wait the edit waits its turn)";

} // namespace

uint64_t pageGrowth(uint32_t width, uint32_t height, int depth) {
    const uint64_t planeRow = (uint64_t(width) + 15) / 16 * 2;
    const uint64_t planes = uint64_t(depth);
    const uint64_t page = 12 + 28 + 8 + 3 * 256 + 8 + height * planes * (planeRow + planeRow / 128 + 2) + 1;
    return 2 * page;
}

FileEdit::~FileEdit() {
    copy_.discard();
    unlock();
}

void FileEdit::unlock() {
    if (fd_ >= 0)
        close(fd_); // the lock goes with the descriptor
    if (folder_ >= 0)
        close(folder_);
    fd_ = folder_ = -1;
}

bool FileEdit::lock(const std::string &path, bool wait) {
    path_ = path;
    for (;;) {
        unlock();
        char *resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            if (errno != ENOENT) {
                reportError(path, errnoText("cannot open the file"));
                return false;
            }
            // No file yet: the folder's lock makes its creator alone; once granted, look again.
            target_ = path;
            folder_ = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0)
                return true; // a folder that cannot be opened cannot be locked; the create itself is safe
            if (!takeLock(folder_, wait)) {
                reportError(path, errno == EWOULDBLOCK ? busyText : errnoText("cannot lock its folder"));
                return false;
            }
            struct stat st;
            if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
                return true;
            continue; // another editor made it meanwhile: lock the file instead
        }
        target_ = resolved;
        std::free(resolved);
        fd_ = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT)
                continue; // removed between the look-up and the open
            reportError(path, errnoText("cannot open the file"));
            return false;
        }
        if (!takeLock(fd_, wait)) {
            reportError(path, errno == EWOULDBLOCK ? busyText : errnoText("cannot lock the file"));
            return false;
        }
        // The lock holds the inode that was opened; the edit may go on only if the name still leads there
        // (the editor before may have renamed a new file over it).
        struct stat named;
        if (fstat(fd_, &stat_) == 0 && stat(target_.c_str(), &named) == 0 && named.st_dev == stat_.st_dev &&
            named.st_ino == stat_.st_ino)
            return true;
    }
}

bool FileEdit::prepare(bool inPlace, uint64_t growth, bool shareBlocks) {
    inPlace_ = inPlace;
    if (inPlace)
        return true;
    if (fd_ < 0 || !S_ISREG(stat_.st_mode)) {
        reportError(path_, "not a regular file");
        return false;
    }
    if (stat_.st_nlink > 1) {
        reportError(path_, "the file has " + std::to_string(stat_.st_nlink) +
                               " hard links, and an edit of a copy would leave the other names on the old "
                               "file; use --in-place to edit the file itself");
        return false;
    }
    std::string error;
    if (!copy_.create(target_, error)) {
        reportError(path_, error);
        return false;
    }
    int to = open(copy_.tempPath().c_str(), O_RDWR | O_CLOEXEC);
    if (to < 0) {
        reportError(path_, errnoText("cannot open the copy beside the file"));
        copy_.discard();
        return false;
    }
    bool ok = copyInto(to, growth, shareBlocks);
    if (close(to) != 0 && ok) {
        reportError(path_, errnoText("cannot write the copy beside the file"));
        ok = false;
    }
    if (!ok)
        copy_.discard();
    return ok;
}

// Gives the copy the file's owner and group, then its bytes (the commit gives it the file's mode).
bool FileEdit::copyInto(int to, uint64_t growth, bool shareBlocks) {
    struct stat own;
    if (fstat(to, &own) != 0 || ((own.st_uid != stat_.st_uid || own.st_gid != stat_.st_gid) &&
                                 fchown(to, stat_.st_uid, stat_.st_gid) != 0)) {
        reportError(path_, "cannot give the copy the file's owner and group (" +
                               std::string(std::strerror(errno)) +
                               "); edit it as its owner, or use --in-place to edit the file itself");
        return false;
    }
    const uint64_t length = uint64_t(stat_.st_size);
    if (shareBlocks && ioctl(to, FICLONE, fd_) == 0)
        return true;
    struct statvfs fs;
    if (fstatvfs(to, &fs) == 0) {
        const uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
        const uint64_t needed = length + growth;
        if (free < needed) {
            reportError(path_, noRoomText(bytesize::text(needed) + " beside the file, and " +
                                          bytesize::text(free) + " are free"));
            return false;
        }
    }
    uint64_t done = 0;
    // copy_file_range shares blocks too where it can, so a copy that must not share them is read and written.
    bool plain = !shareBlocks;
    std::vector<char> block;
    while (done < length) {
        const size_t want = size_t(std::min<uint64_t>(length - done, 1u << 30));
        ssize_t n = -1;
        if (!plain) {
            loff_t in = loff_t(done), out = loff_t(done);
            n = copy_file_range(fd_, &in, to, &out, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                plain = true;
                continue;
            }
        } else {
            block.resize(1 << 20);
            ssize_t got = pread(fd_, block.data(), std::min(want, block.size()), off_t(done));
            n = got <= 0 ? got : pwrite(to, block.data(), size_t(got), off_t(done));
        }
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the file became shorter under its lock: not an editor of ours
            reportError(path_, errno == ENOSPC || errno == EDQUOT
                                   ? noRoomText(bytesize::text(length) + " beside the file")
                                   : errnoText("cannot copy the file for the edit"));
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

bool FileEdit::commit() {
    if (inPlace_)
        return true;
    std::string error;
    if (!copy_.commit(error, true)) {
        reportError(path_, error + "; the file is unchanged");
        return false;
    }
    return true;
}

} // namespace cli
