// SPDX-License-Identifier: MIT
// The manual page against the tool: the commands, each command's options (names, short forms, values) as
// --help lists them, as the man page documents them and as the option parser accepts them; the exit
// statuses; the status codes and their explanations as the kernel's table gives them.
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "cli_helpers.h"
#include "ilbm/host.h"

namespace {

using clitest::runTool;

// Checks the manual page, the tool's --help output, its option parser and the kernel's status
// table against one another. A small roff reader turns the page into named sections of text and
// tagged items, and a second reader turns --help output into the same kind of option map, so the
// two compare directly. The parser is probed by running the tool with one option at a time. The
// fixture reads the page and the command list before each test, because the checks start from
// them.
std::string manualPath() {
    return std::string(ILBM_TEST_DATA) + "/../../docs/ilbm.1";
}

// ---- Reading roff (the man(7) macros the page uses) ----

// Text of a roff line with its escapes resolved and fonts dropped.
std::string unescape(const std::string &s) {
    static const std::map<std::string, std::string> named = {{"dq", "\""}, {"en", "-"}, {"em", "--"},
                                                             {"aq", "'"},  {"ti", "~"}, {"ha", "^"}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end of the text has nothing to escape and is kept as it stands.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        // For example, \fB\-\-name\fR becomes --name: each font escape is skipped with its letter,
        // and each \- gives a plain hyphen.
        char e = s[++i];
        if (e == 'f' && i + 1 < s.size()) {
            ++i; // \fB, \fI, \fR, \fP
        } else if (e == '(' && i + 2 < s.size()) {
            auto it = named.find(s.substr(i + 1, 2));
            // An unlisted name becomes a question mark, so it shows up as a difference in a later
            // comparison and does not vanish.
            out += it == named.end() ? "?" : it->second;
            i += 2;
        } else if (e == '-' || e == ' ') {
            out.push_back(e);
        } else if (e == 'e' || e == '\\') {
            out.push_back('\\');
        } // \& and anything else: nothing
    }
    return out;
}

// The arguments of a macro line, quotes honoured.
std::vector<std::string> macroArgs(const std::string &rest) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        if (i == rest.size())
            break;
        std::string arg;
        if (rest[i] == '"') {
            for (++i; i < rest.size() && rest[i] != '"'; ++i)
                arg.push_back(rest[i]);
            // Steps over the closing quote. If there is none, i ends one past the size, which
            // still ends the outer loop.
            ++i;
        } else {
            for (; i < rest.size() && rest[i] != ' '; ++i)
                arg.push_back(rest[i]);
        }
        args.push_back(arg);
    }
    return args;
}

struct ManItem {
    std::string term; // the line after .TP
    std::string text; // the paragraph that follows it
};
struct ManSection {
    std::string synopsis; // text before the first paragraph break (of a .SS)
    std::string text;     // all the text
    std::vector<ManItem> items;
};

// Sections by name: "NAME" for .SH, "COMMANDS/info" for a .SS under .SH COMMANDS.
struct Manual {
    std::string title; // the .TH line
    std::map<std::string, ManSection> sections;
    std::vector<std::string> subsections; // of COMMANDS, in order
};

Manual readManual(const std::string &source) {
    Manual manual;
    std::string heading, current;
    bool inSynopsis = false, wantTerm = false;
    ManItem *item = nullptr;
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) {
        std::string text;
        if (line.rfind(".\\\"", 0) == 0)
            continue;
        if (!line.empty() && line[0] == '.') {
            size_t space = line.find(' ');
            // For ".SH NAME" the space is at 3, so two characters from position 1 give "SH".
            // Without a space the whole rest of the line is the macro name.
            std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
            // Arguments are split before their escapes are resolved, so a \(dq inside one is not
            // mistaken for a delimiting quote.
            std::vector<std::string> args =
                macroArgs(space == std::string::npos ? std::string() : line.substr(space + 1));
            if (macro == "TH") {
                // Kept raw, quotes included, because the version check searches for the quoted
                // argument.
                manual.title = line;
                continue;
            }
            if (macro == "SH" || macro == "SS") {
                std::string name;
                for (const std::string &a : args)
                    name += (name.empty() ? "" : " ") + unescape(a);
                if (macro == "SH")
                    heading = current = name;
                else {
                    current = heading + "/" + name;
                    if (heading == "COMMANDS")
                        manual.subsections.push_back(name);
                }
                // Indexing creates the entry, so a heading with no text after it still yields an
                // empty section.
                manual.sections[current];
                inSynopsis = macro == "SS";
                item = nullptr;
                wantTerm = false;
                continue;
            }
            if (macro == "TP") {
                // A subsection may go from its synopsis straight to its options, so .TP ends the
                // synopsis as well as a paragraph break does.
                inSynopsis = false;
                wantTerm = true;
                continue;
            }
            if (macro == "PP" || macro == "LP" || macro == "P") {
                inSynopsis = false;
                // Text after the break still goes to the section but no longer to the item. The
                // status check relies on this, as it compares an item's text with one whole
                // message.
                item = nullptr;
                continue;
            }
            if (macro == "B" || macro == "I") {
                // These macros set all their arguments in one font with spaces between them, so
                // the words are joined by spaces, unlike those of the alternating macros below.
                for (const std::string &a : args)
                    text += (text.empty() ? "" : " ") + a;
            } else if (macro == "BR" || macro == "RB" || macro == "BI" || macro == "IB" || macro == "IR" ||
                       macro == "RI") {
                for (const std::string &a : args)
                    text += a; // alternating fonts, no spaces between
            } else {
                continue; // .RS, .RE, .br, .nf, .fi, .nh, .ad: layout only
            }
        } else {
            text = line;
        }
        text = unescape(text);
        // Text ahead of the first heading collects in a section with an empty name.
        ManSection &section = manual.sections[current];
        // The first line of text after .TP is the term, whether plain or set by a font macro. It
        // is not added to the section's text.
        if (wantTerm) {
            section.items.push_back({text, ""});
            // push_back may move the earlier items, so the pointer is taken again after each one.
            // The map does not move its sections, so the pointer holds until the next item is
            // added.
            item = &section.items.back();
            wantTerm = false;
            continue;
        }
        // Source lines are joined by a space, as roff fills a paragraph, so a sentence broken over
        // several lines can be compared whole.
        auto append = [&](std::string &to) { to += (to.empty() ? "" : " ") + text; };
        append(section.text);
        if (inSynopsis)
            append(section.synopsis);
        if (item)
            append(item->text);
    }
    return manual;
}

// ---- Options as written in --help and in the manual ----

struct Option {
    // Zero when the option has no short form.
    char shortName = 0;
    bool takesValue = false;
    // Lets EXPECT_EQ compare whole option maps, short forms and value flags included.
    bool operator==(const Option &) const = default;
};
using Options = std::map<std::string, Option>; // by long name

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails, printing
// for example "-x, VALUE" or just "flag".
void PrintTo(const Option &o, std::ostream *os) {
    *os << (o.shortName ? std::string("-") + o.shortName + ", " : std::string())
        << (o.takesValue ? "VALUE" : "flag");
}

// An option term: `--name`, `--name VALUE`, `-x, --name VALUE`.
std::optional<std::pair<std::string, Option>> parseTerm(const std::string &term) {
    std::istringstream in(term);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    // For "-x, --name VALUE" the first token sets the short form, the second is the long name, and
    // the third makes takesValue true. The name is returned without its dashes.
    Option option;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &t = tokens[i];
        if (t.size() == 3 && t[0] == '-' && t[2] == ',' && t[1] != '-') {
            option.shortName = t[1];
        } else if (t.rfind("--", 0) == 0 && t.size() > 2) {
            option.takesValue = i + 1 < tokens.size();
            return std::make_pair(t.substr(2), option);
        } else {
            // Any other token ahead of the long name rejects the whole term, and so does a short
            // form without its comma.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Long options named in a synopsis, short ones as `-x` (mapped through options to their long names).
std::set<std::string> namedOptions(const std::string &synopsis, const Options &options) {
    std::set<std::string> names;
    // A short option counts only at the start or after a space or bracket, and only as a single
    // letter. This keeps the dashes inside "--long-name" from matching.
    static const std::regex longOption("--([a-z][a-z0-9-]*)"), shortOption("(^|[\\[ ])-([a-zA-Z])\\b");
    for (std::sregex_iterator it(synopsis.begin(), synopsis.end(), longOption), end; it != end; ++it)
        names.insert((*it)[1]);
    for (std::sregex_iterator it(synopsis.begin(), synopsis.end(), shortOption), end; it != end; ++it) {
        // A letter that no listed option uses stays as "-x". No long name looks like that, so the
        // set comparison fails and shows it.
        std::string name = "-" + (*it)[2].str();
        for (const auto &[longName, option] : options)
            if (option.shortName == (*it)[2].str()[0])
                name = longName;
        names.insert(name);
    }
    // A synopsis may name --help, but it is left out here, so the option lists compared with this
    // set must not describe it either.
    names.erase("help");
    return names;
}

struct HelpText {
    std::string usage; // the Usage: lines
    Options options;
};

HelpText readHelp(const std::string &text) {
    HelpText help;
    bool inUsage = true;
    for (const std::string &line : clitest::lines(text)) {
        // The usage block ends at the first empty line, and inUsage does not become true again
        // after that.
        if (inUsage && !line.empty())
            help.usage += line + "\n";
        else
            inUsage = false;
        // Option lines: an indented term, then two spaces or the end of the line before the description.
        size_t start = line.find_first_not_of(' ');
        // Position 0 means the line is not indented, and npos means it is blank. Wrapped
        // descriptions are indented too, and are skipped as long as they do not begin with a dash.
        if (start == 0 || start == std::string::npos || line[start] != '-')
            continue;
        // The term may hold only single spaces: in "  -x, --name VALUE  Text" the search starts at
        // 2 and stops right after VALUE.
        size_t end = line.find("  ", start);
        if (auto parsed =
                parseTerm(line.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            help.options[parsed->first] = parsed->second;
    }
    return help;
}

// Items whose term is not an option drop out, since parseTerm gives nothing for them.
Options manualOptions(const ManSection &section) {
    Options options;
    for (const ManItem &item : section.items)
        if (auto parsed = parseTerm(item.term))
            options[parsed->first] = parsed->second;
    return options;
}

// What the command's option parser makes of an option given after --help.
enum class Parsed { Unknown, Flag, TakesValue, Other };
void PrintTo(Parsed parsed, std::ostream *os) {
    // Indexed by the enum's value, so the order must follow the declaration of Parsed.
    static const char *const names[] = {"unknown option", "flag", "takes a value", "something else"};
    *os << names[int(parsed)];
}
// The option comes last with nothing after it, so one that takes a value makes the parser
// complain, while a flag leaves the run to --help and status 0. This needs a parser that reads on
// after --help; otherwise every option would look like a flag. Failures are told apart by the
// wording of the error, so changed messages come out as Other.
Parsed probe(const std::string &command, const std::string &option) {
    clitest::Run r = runTool({command, "--help", option});
    if (r.code == 0)
        return Parsed::Flag;
    if (r.err.find("unknown option") != std::string::npos)
        return Parsed::Unknown;
    if (r.err.find("needs a value") != std::string::npos)
        return Parsed::TakesValue;
    return Parsed::Other;
}

// The commands `ilbm --help` lists.
std::vector<std::string> listedCommands() {
    clitest::Run r = runTool({"--help"});
    // ASSERT cannot be used in a function that returns a value. SetUp stops the test if the list
    // comes back empty.
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> commands;
    bool inList = false;
    for (const std::string &line : clitest::lines(r.out)) {
        if (line == "Commands:") {
            inList = true;
        } else if (inList && line.rfind("  ", 0) == 0) {
            std::istringstream in(line);
            std::string name;
            in >> name;
            // Only the first word of the line is taken, so each command must fill exactly one
            // line: an indented continuation would count as another command.
            commands.push_back(name);
        } else if (inList) {
            // The first line not indented by two spaces, an empty one included, ends the list.
            break;
        }
    }
    return commands;
}

class CliManual : public testutil::KernelTest {
  protected:
    void SetUp() override {
        // This override replaces the base class's set-up, so that has to be called explicitly.
        KernelTest::SetUp();
        std::string source = testutil::readFile(manualPath());
        // A fatal failure in SetUp keeps the test body from running, so no test compares against
        // an empty manual.
        ASSERT_FALSE(source.empty()) << "cannot read " << manualPath();
        manual = readManual(source);
        commands = listedCommands();
        ASSERT_GE(commands.size(), 1u);
    }
    // Not const, since the tests look up sections with operator[]. A missing heading gives an
    // empty section, which the checks then report as a difference.
    Manual manual;
    std::vector<std::string> commands;
};

TEST_F(CliManual, EveryCommandHasASectionAndASynopsis) {
    // Sorted vectors keep duplicates, which sets would hide, so a command with two sections fails
    // the comparison.
    std::vector<std::string> sorted = commands, sections = manual.subsections;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sections.begin(), sections.end());
    EXPECT_EQ(sorted, sections) << "the commands of 'ilbm --help' and the manual's COMMANDS sections";
    const std::string &synopsis = manual.sections["SYNOPSIS"].text;
    for (const std::string &command : commands) {
        // The trailing space stops a command from being found as the mere beginning of a longer
        // command name.
        EXPECT_NE(synopsis.find("ilbm " + command + " "), std::string::npos) << command;
        clitest::Run r = runTool({command, "--help"});
        EXPECT_EQ(r.code, 0) << command;
        EXPECT_EQ(r.out.rfind("Usage: ilbm " + command, 0), 0u) << r.out;
    }
}

TEST_F(CliManual, OptionsAgreeBetweenHelpManualAndParser) {
    std::map<std::string, HelpText> helps;
    std::map<std::string, Options> documented;
    std::set<std::string> everyLong;
    std::set<char> everyShort;
    // A first pass over all commands, because the probes below need the union of their options
    // before the first command can be checked.
    for (const std::string &command : commands) {
        helps[command] = readHelp(runTool({command, "--help"}).out);
        documented[command] = manualOptions(manual.sections["COMMANDS/" + command]);
        for (const Options *options : {&helps[command].options, &documented[command]})
            for (const auto &[name, option] : *options) {
                everyLong.insert(name);
                if (option.shortName)
                    everyShort.insert(option.shortName);
            }
    }
    // Without this floor, empty lists on both sides would agree and the probes below would have
    // nothing to try.
    ASSERT_GT(everyLong.size(), 5u) << "no options found; has the layout of --help or the manual changed?";

    for (const std::string &command : commands) {
        SCOPED_TRACE("ilbm " + command);
        const HelpText &help = helps[command];
        const Options &man = documented[command];
        EXPECT_EQ(help.options, man) << "--help lists and the manual documents different options";

        // The usage lines and the synopsis name exactly the options the lists describe.
        std::set<std::string> listed;
        for (const auto &entry : help.options)
            listed.insert(entry.first);
        EXPECT_EQ(namedOptions(help.usage, help.options), listed) << help.usage;
        EXPECT_EQ(namedOptions(manual.sections["COMMANDS/" + command].synopsis, man), listed)
            << manual.sections["COMMANDS/" + command].synopsis;

        // The parser knows exactly the documented options, each taking a value or not as documented; every
        // option any command has is tried on every command.
        for (const std::string &name : everyLong) {
            Parsed parsed = probe(command, "--" + name);
            auto it = help.options.find(name);
            if (it == help.options.end()) {
                EXPECT_EQ(parsed, Parsed::Unknown) << "--" << name << " is accepted but not documented";
            } else {
                EXPECT_EQ(parsed, it->second.takesValue ? Parsed::TakesValue : Parsed::Flag)
                    << "--" << name << " parses otherwise than documented";
            }
        }
        for (char letter : everyShort) {
            Parsed parsed = probe(command, std::string("-") + letter);
            const Option *documentedShort = nullptr;
            for (const auto &entry : help.options)
                if (entry.second.shortName == letter)
                    documentedShort = &entry.second;
            if (!documentedShort) {
                EXPECT_EQ(parsed, Parsed::Unknown) << "-" << letter << " is accepted but not documented";
            } else {
                EXPECT_EQ(parsed, documentedShort->takesValue ? Parsed::TakesValue : Parsed::Flag)
                    << "-" << letter;
            }
        }
    }
}

TEST_F(CliManual, StatusCodesAndTheirExplanations) {
    // Every status the kernel's table names, found by asking for every code in a wide range.
    std::map<std::string, int32_t> known;
    // StatusUnknown marks a code the table does not name. The range covers 140001 codes; a status
    // outside it would not be collected, and its manual entry would be reported as unknown to the
    // kernel.
    for (int32_t code = -70000; code <= 70000; ++code)
        if (std::string(ilbmStatusName(code)) != "StatusUnknown")
            known[ilbmStatusName(code)] = code;
    ASSERT_GT(known.size(), 10u);
    std::map<std::string, std::string> documented; // "NAME (CODE)" -> explanation
    for (const ManItem &item : manual.sections["DIAGNOSTICS"].items)
        documented[item.term] = item.text;
    for (const auto &[name, code] : known) {
        std::string term = name + " (" + std::to_string(code) + ")";
        auto it = documented.find(term);
        if (it == documented.end()) {
            ADD_FAILURE() << term << " is missing from DIAGNOSTICS";
            continue;
        }
        EXPECT_EQ(it->second, ilbmStatusMessage(code)) << term;
        // Removed even when the text differs, so what remains at the end is only what the manual
        // has and the table lacks.
        documented.erase(it);
    }
    for (const auto &[term, text] : documented)
        ADD_FAILURE() << "DIAGNOSTICS documents " << term << ", which the kernel does not know";
}

TEST_F(CliManual, ExitStatusesAndVersion) {
    // `ilbm --help` ends with `Exit status: 0 success, 1 failure, 2 usage error.`
    std::string help = runTool({"--help"}).out;
    size_t at = help.find("Exit status:");
    ASSERT_NE(at, std::string::npos) << help;
    // If no newline follows, the count npos - at still reaches past the end, and substr takes the
    // rest of the text.
    std::string line = help.substr(at, help.find('\n', at) - at);
    std::set<std::string> fromHelp, fromManual;
    // Digits count only when a space follows them, so the line quoted above gives 0, 1 and 2. The
    // terms in the manual's section must be these bare numbers.
    static const std::regex number("\\b([0-9]+) ");
    for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
        fromHelp.insert((*it)[1]);
    for (const ManItem &item : manual.sections["EXIT STATUS"].items)
        fromManual.insert(item.term);
    EXPECT_EQ(fromHelp, fromManual);
    // Both quotes are part of the search, so a longer version that merely starts with this one
    // does not match.
    EXPECT_NE(manual.title.find(std::string("\"ilbm ") + ILBM_VERSION + "\""), std::string::npos)
        << manual.title << " does not name version " << ILBM_VERSION;
}

TEST_F(CliManual, FormatsWithoutWarnings) {
    if (!testutil::haveCommand("groff"))
        GTEST_SKIP() << "groff is not installed";
    // -ww turns on all warnings and -z suppresses the formatted output. Warnings need not change
    // groff's exit status, so standard error must be empty as well.
    clitest::Run r = clitest::runShell("groff -man -Tutf8 -ww -z " + clitest::shellQuote(manualPath()));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
