// SPDX-License-Identifier: MIT
// Outputs that appear only when complete, both ways: as an unnamed file linked under its name (where the
// folder allows it) and under a temporary name renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_helpers.h"
#include "output_file.h"

namespace {

// Writes text into the output through the path the tool's writers use.
void fill(const cli::OutputFile &out, const std::string &text) {
    // With an unnamed output this path is an entry under /proc/self/fd, so the open reaches the
    // file already held there. With a temporary name, O_CREAT lets the same call work whether or
    // not the file exists yet.
    int fd = ::open(out.tempPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // A failed ASSERT returns from this helper only, so the calling test carries on to its next
    // step.
    ASSERT_GE(fd, 0) << out.tempPath();
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(::close(fd), 0);
}

mode_t modeOf(const std::string &path) {
    struct stat st {};
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If stat fails, the
    // zeroed struct makes the result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

mode_t currentUmask() {
    // The mask can only be read by setting it, so it is cleared and put straight back. It belongs
    // to the whole process: a file created by another thread in between would miss its masking.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class OutputFileTest : public ::testing::TestWithParam<bool> {
  protected:
    testutil::TempDir dir;
};

TEST_P(OutputFileTest, NewFileAppearsOnlyOnCommit) {
    const std::string target = dir.file("new.ppm");
    std::string error;
    cli::OutputFile out(GetParam());
    ASSERT_TRUE(out.create(target, error)) << error;
    fill(out, "complete");
    EXPECT_FALSE(std::filesystem::exists(target)) << "visible before it is complete";
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(testutil::readFile(target), "complete");
    // With a umask of 022 this expects 0666 & ~022 = 0644.
    EXPECT_EQ(modeOf(target), 0666u & ~currentUmask());
    // Comparing the whole folder also catches a temporary name left behind.
    EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"new.ppm"});
}

TEST_P(OutputFileTest, CommitReplacesAnExistingFileKeepingItsPermissions) {
    const std::string target = dir.file("old.ppm");
    testutil::writeFile(target, "old contents");
    // 0640 differs from the 0644 a new file gets under the common umask of 022, so a match after
    // the commit shows the mode was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::string error;
    cli::OutputFile out(GetParam());
    ASSERT_TRUE(out.create(target, error)) << error;
    fill(out, "new contents");
    EXPECT_EQ(testutil::readFile(target), "old contents") << "replaced before the commit";
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(testutil::readFile(target), "new contents");
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"old.ppm"});
}

TEST_P(OutputFileTest, AnOutputNotCommittedLeavesNothing) {
    const std::string kept = dir.file("kept.ppm");
    testutil::writeFile(kept, "keep me");
    std::string error;
    {
        // Neither commit nor discard is called here, so the clean-up rests on the destructor at
        // the end of the block.
        cli::OutputFile out(GetParam());
        ASSERT_TRUE(out.create(dir.file("dropped.ppm"), error)) << error;
        fill(out, "half written");
    }
    {
        cli::OutputFile out(GetParam());
        ASSERT_TRUE(out.create(kept, error)) << error;
        fill(out, "half written");
        // The explicit way out; the destructor still runs after it.
        out.discard();
    }
    EXPECT_EQ(testutil::readFile(kept), "keep me");
    EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"kept.ppm"});
}

TEST_P(OutputFileTest, AFolderThatCannotTakeTheFileIsAnError) {
    std::string error;
    cli::OutputFile out(GetParam());
    EXPECT_FALSE(out.create(dir.file("missing/out.ppm"), error));
    EXPECT_NE(error.find("cannot create a file in its folder"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "UnnamedWhereAllowed" : "TemporaryName";
                         });

// Where unnamed files are taken, nothing at all is named in the folder while the output is written.
TEST(OutputFile, AnUnnamedOutputHasNoNameWhileItIsWritten) {
    testutil::TempDir dir;
    std::string error;
    cli::OutputFile out;
    ASSERT_TRUE(out.create(dir.file("out.ppm"), error)) << error;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (out.tempPath().rfind("/proc/self/fd/", 0) != 0)
        GTEST_SKIP() << "this folder takes no unnamed files; the output is " << out.tempPath();
    fill(out, "in progress");
    // Checked after the writing, so a name created by the open in fill would show too.
    EXPECT_TRUE(clitest::folderEntries(dir.path()).empty());
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(clitest::folderEntries(dir.path()), std::set<std::string>{"out.ppm"});
}

} // namespace
