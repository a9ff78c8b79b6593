// SPDX-License-Identifier: MIT
// Output files that appear under their names only once complete.
#ifndef ILBM_CLI_OUTPUT_FILE_H
#define ILBM_CLI_OUTPUT_FILE_H

#include <string>

namespace cli {

// A file that appears under its target's name only once it is complete. Where the folder can hold an
// unnamed file (O_TMPFILE), the writers fill it through /proc/self/fd and commit() gives it the target's
// name in one step; elsewhere it is a temporary file beside the target, renamed over it. A file that is
// not committed is removed. A symbolic link is written through: the file it points to is replaced, and
// keeps its permissions. A target of "-" or /dev/stdout is a memory file copied to standard output
// once committed, so that standard output gets the finished file or nothing.
class OutputFile {
  public:
    // allowUnnamed false always takes the temporary name (for tests of that way).
    explicit OutputFile(bool allowUnnamed = true) : allowUnnamed_(allowUnnamed) {}
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the file (empty). False with a message when the folder cannot take it.
    bool create(const std::string &target, std::string &error);
    // The path the writers open the file by.
    const std::string &tempPath() const { return temp_; }
    // Gives the file the target's permissions (or the usual ones for a new file) and its name. Durable:
    // the file's bytes are on the disk before it takes the name, and the name after.
    bool commit(std::string &error, bool durable = false);
    void discard();

  private:
    bool createStandardOutput(std::string &error);
    bool copyToStandardOutput(std::string &error);
    bool createUnnamed(const std::string &folder);
    bool linkUnnamed(std::string &error);
    bool renameTemporary(std::string &error);

    std::string target_;
    std::string temp_;
    int unnamed_ = -1;    // the unnamed file, held open until it is linked or dropped
    int signalSlot_ = -1; // a temporary name removed if the tool is stopped
    bool allowUnnamed_;
    bool standardOutput_ = false;
};

// Refuses (reporting why, and returning true) to replace an existing file whose permission bits let no one
// write it, unless force: the rule holds for every user, root too.
bool refuseReadOnly(const std::string &target, bool force);

} // namespace cli

#endif
