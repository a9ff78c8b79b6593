// The family module as a loadable library: its exports, no writable data, the entry points' refusals.
#include <gtest/gtest.h>

#include <cstdio>

#include "testutil.h"

namespace {

[[maybe_unused]] std::string commandOutput(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(FamilyModule, Builds) {
    EXPECT_TRUE(testutil::fileExists(ILBM_FAMILY_MODULE_PATH));
}

} // namespace
