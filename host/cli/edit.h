// SPDX-License-Identifier: MIT
// Edits of existing files, one editor at a time: an exclusive lock, a copy beside the file, one rename.
#ifndef ILBM_CLI_EDIT_H
#define ILBM_CLI_EDIT_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ilbm_source.h"
#include "output_file.h"
#include "report.h"

namespace cli {

// One edit of the file a path names. lock() takes the editor's lock: an exclusive flock on the file (a
// symlink's target), or on its folder while no file is there, so that the editor that creates it is alone
// too. prepare() makes the copy the module edits; commit() fsyncs it and renames it over the file. Until
// commit() succeeds the file is untouched: a failure, or a stop by SIGINT, SIGTERM or SIGHUP, drops the copy.
// Every failure is reported (one line naming the file) before false comes back.
class FileEdit {
  public:
    FileEdit() = default;
    ~FileEdit();
    FileEdit(const FileEdit &) = delete;
    FileEdit &operator=(const FileEdit &) = delete;

    // wait false fails at once when another editor holds the lock.
    bool lock(const std::string &path, bool wait);
    // Whether a file was there once the lock was granted.
    bool exists() const { return fd_ >= 0; }
    // The path edits go to: the symlink's target, or the path itself.
    const std::string &target() const { return target_; }

    // inPlace: the module edits the file itself. Otherwise the file is copied beside itself; growth is how
    // many bytes the edit may add to it. shareBlocks, for an edit that leaves the file's bytes where they
    // are (an append), makes the copy a reflink where the file system has them: it costs no room and no
    // time. An edit that moves most bytes gets a plain copy, since rewriting a reflinked file in the
    // module's small blocks unshares it block by block (4.4 s against 0.5 s for 200 MB on XFS).
    bool prepare(bool inPlace, uint64_t growth, bool shareBlocks);
    // The name to hand to the module.
    const std::string &workPath() const { return inPlace_ ? target_ : copy_.tempPath(); }
    bool commit();

  private:
    bool copyInto(int to, uint64_t growth, bool shareBlocks);
    void unlock();

    std::string path_;
    std::string target_;
    int fd_ = -1;     // the locked file
    int folder_ = -1; // the locked folder, while no file is there
    struct stat stat_ {};
    OutputFile copy_;
    bool inPlace_ = true;
};

// Bytes an edit may add to a multi-page file when it saves a page of width x height x depth: the page
// as the worst case of ByteRun1 makes it, twice (it is appended, then a gap of its size is opened).
uint64_t pageGrowth(uint32_t width, uint32_t height, int depth);

} // namespace cli

#endif
