// SPDX-License-Identifier: MIT
// The shell completion against the tool: every command and option --help lists is offered by the bash
// script and named by the zsh one; bash completes values and files by what the commands read.
#include <fstream>
#include <set>
#include <sstream>

#include "cli_helpers.h"

namespace {

using clitest::runShell;
using clitest::runTool;
using clitest::shellQuote;
using Words = std::set<std::string>;

// ILBM_COMPLETION_DIR must be a string literal set by the build. Wrapping it in std::string is
// what lets + append the rest of the path.
const std::string bashScript = std::string(ILBM_COMPLETION_DIR) + "/bash-completion/completions/ilbm";
const std::string zshScript = std::string(ILBM_COMPLETION_DIR) + "/zsh/vendor-completions/_ilbm";

// The commands of 'ilbm --help'.
std::vector<std::string> helpCommands() {
    // The list starts after the line "Commands:" and ends at the first line not indented by two
    // spaces, such as a blank one. Without that heading the result is empty, which SetUp turns
    // into a failure.
    std::vector<std::string> commands;
    bool inList = false;
    for (const std::string &line : clitest::lines(runTool({"--help"}).out)) {
        // A name runs from column 2 to the next space: in "  convert  ..." that space is at 9, so
        // 9 - 2 = 7 characters are taken. A line indented by three or more spaces would add an
        // empty name.
        if (line == "Commands:")
            inList = true;
        else if (inList && line.rfind("  ", 0) == 0)
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        else if (inList)
            break;
    }
    return commands;
}

// The options of 'ilbm COMMAND --help': every `-x` and `--name` of its indented option terms.
Words helpOptions(const std::string &command) {
    Words options;
    for (const std::string &line : clitest::lines(runTool({command, "--help"}).out)) {
        // Blank lines give npos and unindented ones 0. Both are ruled out before line[start] is
        // read, so the order of these tests matters.
        const size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos || line[start] != '-')
            continue;
        // The term ends at the first double space, which keeps dashes in the description from
        // being taken for options. With no double space the count is huge and substr stops at the
        // end of the line.
        std::istringstream term(line.substr(start, line.find("  ", start) - start));
        for (std::string token; term >> token;) {
            // "-o, --output-dir DIR" yields "-o" and "--output-dir", and DIR is dropped. A short
            // option counts only when a comma follows it.
            if (token.size() == 3 && token[0] == '-' && token[2] == ',')
                options.insert(token.substr(0, 2));
            else if (token.rfind("--", 0) == 0)
                options.insert(token);
        }
    }
    return options;
}

// What the bash script offers for the words typed so far (the last one is being completed), run in dir.
Words bashComplete(const std::vector<std::string> &words, const std::string &dir = ".") {
    // Each word is quoted by itself, because an empty last word has to survive as an array
    // element: COMP_CWORD points at it.
    std::string array;
    for (const std::string &w : words)
        array += " " + shellQuote(w);
    // Bash sets COMP_WORDS and COMP_CWORD before it calls a completion function, and the function
    // answers in COMPREPLY; here both are set by hand. COMP_CWORD is the index of the last word,
    // so words must not be empty or size() - 1 wraps around.
    const std::string script = "source " + shellQuote(bashScript) + "; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; _ilbm; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The cd makes file names complete relative to dir. It also runs before the source command, so
    // bashScript has to be an absolute path whenever dir is another folder.
    clitest::Run r = runShell("cd " + shellQuote(dir) + " && bash --norc -c " + shellQuote(script));
    EXPECT_EQ(r.code, 0) << r.err;
    // An empty COMPREPLY still makes printf write one empty line, which is dropped below. As a
    // set, the result says nothing about the order of the offers or about duplicates.
    Words offered;
    for (const std::string &line : clitest::lines(r.out))
        if (!line.empty())
            offered.insert(line);
    return offered;
}

// The command list is read from the tool anew for each test, so a command added to the help is
// checked with no change here.
class CliCompletion : public testutil::KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        commands = helpCommands();
        // A fatal failure in SetUp keeps the test body from running. Otherwise an empty list would
        // let the loops over commands pass without checking anything.
        ASSERT_GE(commands.size(), 5u) << "no commands found; has the layout of 'ilbm --help' changed?";
    }
    std::vector<std::string> commands;
};

TEST_F(CliCompletion, BashOffersEveryCommandAndEveryOptionOfItsHelp) {
    // --help and --version are not commands, so they are added to the names from the list.
    Words expected(commands.begin(), commands.end());
    expected.insert({"--help", "--version"});
    EXPECT_EQ(bashComplete({"ilbm", ""}), expected);
    EXPECT_EQ(bashComplete({"ilbm", "con"}), Words{"convert"});
    size_t total = 0;
    for (const std::string &command : commands) {
        Words options = helpOptions(command);
        // Counted before --help is added below, so the total holds only what was parsed from the
        // help texts. The insert does nothing if the help already lists --help.
        total += options.size();
        options.insert("--help");
        EXPECT_EQ(bashComplete({"ilbm", command, "-"}), options) << "ilbm " << command;
    }
    EXPECT_GT(total, 20u) << "too few options found; has the layout of 'ilbm COMMAND --help' changed?";
}

TEST_F(CliCompletion, ZshNamesEveryCommandAndEveryOptionOfItsHelp) {
    const std::string text = testutil::readFile(zshScript);
    // compinit looks for the #compdef tag on the first line of a file, hence the match at position
    // 0.
    ASSERT_EQ(text.rfind("#compdef ilbm\n", 0), 0u) << zshScript;
    for (const std::string &command : commands) {
        EXPECT_NE(text.find("'" + command + ":"), std::string::npos) << command << " in the command list";
        // The command's own branch of the script, up to the next one.
        const size_t start = text.find("\n        " + command + ")\n");
        ASSERT_NE(start, std::string::npos) << command;
        // Only a ";;" indented by exactly twelve spaces ends the branch; one nested deeper does
        // not. If none follows, the branch runs to the end of the text.
        const size_t end = text.find("\n            ;;", start);
        const std::string branch = text.substr(start, end - start);
        for (const std::string &option : helpOptions(command)) {
            // Three spellings count as naming an option: alone as '--raw[, last in a brace group
            // or first in one. In {-o,--output-dir}'[ the third pattern finds -o and the second
            // --output-dir.
            const bool named = branch.find("'" + option + "[") != std::string::npos ||
                               branch.find("," + option + "}'[") != std::string::npos ||
                               branch.find("{" + option + ",") != std::string::npos;
            EXPECT_TRUE(named) << "ilbm " << command << " " << option;
        }
    }
}

TEST_F(CliCompletion, BashCompletesValuesAndTheFilesEachCommandReads) {
    testutil::TempDir dir;
    // g.txt and h.jpg are there to be left out of every offer, and B.ILBM shows that the case of
    // the extension does not matter.
    for (const char *name : {"a.iff", "B.ILBM", "c.lbm", "d.png", "e.ppm", "f.pam", "g.txt", "h.jpg"})
        std::ofstream(dir.file(name)) << "x";
    std::filesystem::create_directory(dir.file("pictures"));
    // The folder is part of both sets, since the path typed may go on inside it.
    const Words iff{"a.iff", "B.ILBM", "c.lbm", "pictures"};
    const Words images{"a.iff", "B.ILBM", "c.lbm", "d.png", "e.ppm", "f.pam", "pictures"};
    // An empty set means that nothing may be offered, as for options that take a number. Bash
    // splits words at "=", so "--to=pa" reaches the script as "--to", "=", "pa"; the last three
    // cases cover that form.
    struct Case {
        std::vector<std::string> words;
        Words offered;
    } cases[] = {
        {{"ilbm", "info", ""}, iff},
        {{"ilbm", "info", "--json", ""}, iff},
        {{"ilbm", "pages", ""}, iff},
        {{"ilbm", "delete", ""}, iff},
        {{"ilbm", "extract", ""}, iff},
        {{"ilbm", "convert", ""}, images},
        {{"ilbm", "add", "book.iff", ""}, images},
        {{"ilbm", "join", ""}, images},
        {{"ilbm", "convert", "p"}, {"pictures"}},
        {{"ilbm", "convert", "-o", ""}, {"pictures"}},
        {{"ilbm", "convert", "--output-dir", ""}, {"pictures"}},
        {{"ilbm", "convert", "--to", ""}, {"png", "ppm", "pam", "iff"}},
        {{"ilbm", "convert", "--to", "p"}, {"png", "ppm", "pam"}},
        {{"ilbm", "convert", "--form", ""}, {"ilbm", "pbm"}},
        {{"ilbm", "extract", "--format", ""}, {"png", "ppm", "pam"}},
        {{"ilbm", "convert", "--page", ""}, {}},
        {{"ilbm", "convert", "-j", ""}, {}},
        {{"ilbm", "add", "--at", ""}, {}},
        {{"ilbm", "convert", "--ra"}, {"--raw"}},
        {{"ilbm", "info", "--a"}, {"--all-pages"}},
        {{"ilbm", "convert", "--to", "png", "--ra"}, {"--raw"}},
        {{"ilbm", "convert", "--to", "png", ""}, images},
        {{"ilbm", "convert", "--to", "="}, {"png", "ppm", "pam", "iff"}},
        {{"ilbm", "convert", "--to", "=", "pa"}, {"pam"}},
        {{"ilbm", "convert", "--output-dir", "=", ""}, {"pictures"}},
    };
    for (const Case &c : cases) {
        std::string typed;
        for (const std::string &w : c.words)
            typed += w + " ";
        EXPECT_EQ(bashComplete(c.words, dir.path()), c.offered) << typed;
    }
}

TEST_F(CliCompletion, ZshLoadsTheScriptForTheTool) {
    if (runShell("command -v zsh").code != 0)
        GTEST_SKIP() << "zsh is not installed";
    // With -n zsh parses the script without running it, so this finds syntax errors only.
    clitest::Run syntax = runShell("zsh -n " + shellQuote(zshScript));
    EXPECT_EQ(syntax.code, 0) << syntax.err;
    testutil::TempDir dir;
    const std::string folder = std::filesystem::path(zshScript).parent_path().string();
    // The folder goes to the front of fpath so that this _ilbm wins over an installed one. The -u
    // option stops compinit from asking about folder ownership, and -d puts its dump file in the
    // temporary folder. _comps maps a command to its completion function, here registered through
    // the #compdef line.
    const std::string script = "fpath=(" + shellQuote(folder) +
                               " $fpath); autoload -Uz compinit; compinit -u -d " +
                               shellQuote(dir.file("dump")) + "; print -r -- $_comps[ilbm]";
    // The -f option skips the user's startup files, which could add output or other completions.
    clitest::Run r = runShell("zsh -f -c " + shellQuote(script));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "_ilbm\n") << r.err;
}

} // namespace
