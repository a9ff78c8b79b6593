// SPDX-License-Identifier: MIT
// The family module as a loadable library: exactly the exports of the ILBM module, no writable data of
// its own, loaded by the host code, and the entry points' answers to what it does not do.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "family_fixtures.h"

namespace {

using namespace familytest;

// Collects what the command writes to standard output through a shell; standard error and the exit
// status are not captured, and a pipe that cannot be opened gives an empty string.
std::string commandOutput(const std::string &command) {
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

TEST(FamilyModule, ExportsTheEntryPointsAndNothingElse) {
    if (!haveCommand("nm"))
        GTEST_SKIP() << "nm is not installed";
    std::istringstream lines(commandOutput("nm -D --defined-only '" ILBM_FAMILY_MODULE_PATH "'"));
    std::set<std::string> names;
    // Each symbol is read as three whitespace-separated fields. The --defined-only option keeps
    // the triples aligned, since undefined symbols are printed without an address. The set makes
    // the order of the symbols irrelevant.
    for (std::string address, kind, name; lines >> address >> kind >> name;)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"_VOTH_Load@0", "fltDeletePage@@ILBM_1", "fltInfo@@ILBM_1",
                                            "fltLoad@@ILBM_1", "fltSave@@ILBM_1"}));
}

// Writable sections hold only what the C runtime's start files bring (__dso_handle, a flag of theirs).
TEST(FamilyModule, NoWritableDataOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer instrumentation adds writable data of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // The inner test stands on its own line because a preprocessor without __has_feature could not
    // parse it in the condition above.
    GTEST_SKIP() << "sanitizer instrumentation adds writable data of its own";
#endif
#endif
    if (!haveCommand("size"))
        GTEST_SKIP() << "size is not installed";
    std::istringstream lines(commandOutput("size -A '" ILBM_FAMILY_MODULE_PATH "'"));
    uint64_t data = 0, bss = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        uint64_t bytes = 0;
        fields >> name >> bytes;
        // Names are compared whole, so .data.rel.ro is not counted as .data, and the heading and
        // total lines match neither name.
        if (name == ".data")
            data = bytes;
        else if (name == ".bss")
            bss = bytes;
    }
    // Eight bytes leave room for one pointer: a second initialised pointer would bring .data to 16
    // and fail here.
    EXPECT_LE(data, 8u);
    EXPECT_LE(bss, 8u);
}

class FamilyModuleLoad : public KernelTest {};

TEST_F(FamilyModuleLoad, TheHostLoadsItAndItReadsOnly) {
    IlbmModule module;
    ASSERT_EQ(ilbmModuleOpen(ILBM_FAMILY_MODULE_PATH, &module), StatusOk);
    // The explicit length 4 gives one byte for each of the four pixels.
    const Bytes file = form(bmhd(4, 1, 8) + chunk("BODY", Bytes("\1\2\3\4", 4)), "PBM ");
    ilbmtest::MemoryFile memory(file.data(), file.size());
    const int32_t h = kernelOpen(memory.name(), KernelModeRead, KernelPermRead);
    FileInfoRecord record{};
    InfoRequest info{h, &record, nullptr};
    EXPECT_EQ(module.info(&info), StatusOk);
    kernelClose(h);
    EXPECT_EQ(record.format, FormatFamilyPbm);
    // A zeroed request has no file name, and that is the status expected back.
    LoadRequest load{};
    EXPECT_EQ(module.load(&load), StatusNoFileName);
    SaveRequest save{};
    EXPECT_EQ(module.save(&save), StatusUnsupported);
    // The name is that of an existing file, so the refusal does not come from a missing one.
    DeletePageRequest remove{memory.name(), 1};
    EXPECT_EQ(module.deletePage(&remove), StatusUnsupported);
    ilbmModuleClose(&module);
}

} // namespace
