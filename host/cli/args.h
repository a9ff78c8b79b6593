// SPDX-License-Identifier: MIT
// Argument parsing: GNU-style options, and the values they take.
#ifndef ILBM_CLI_ARGS_H
#define ILBM_CLI_ARGS_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cli {

struct OptionDef {
    const char *longName; // without the leading dashes
    char shortName;       // 0 when there is none
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> values; // options with a value, by long name (last one wins)
    std::set<std::string> flags;               // options without a value, by long name
    std::vector<std::string> positional;
    bool help = false;

    bool has(const std::string &name) const { return flags.count(name) || values.count(name); }
    const std::string *value(const std::string &name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// GNU-style: options anywhere before `--`, `--name value`, `--name=value`, `-x value`, `-xvalue`.
// `--help` anywhere sets help. Returns false with a message for an unknown or malformed option.
bool parseArgs(const std::vector<std::string> &args, const std::vector<OptionDef> &options, ParsedArgs &out,
               std::string &error);

// A page number: a whole number >= 0 written in decimal digits; larger than the type saturates.
std::optional<uint32_t> parsePageNumber(const std::string &text);
// A depth for saving: 1 to 8 or 24.
std::optional<int> parseDepth(const std::string &text);
// --depth (when given) into depth; the usage error's exit status for a value parseDepth refuses.
std::optional<int> depthOption(const ParsedArgs &parsed, const std::string &command, int &depth);
// The page number of option name (when given) into page; the usage error's exit status for a value that
// is not a whole number of 0 or more.
std::optional<int> pageOption(const ParsedArgs &parsed, const char *name, const std::string &command,
                              uint32_t &page);
// The same for a page number given as an argument.
std::optional<int> pageArgument(const std::string &text, const std::string &command, uint32_t &page);
// A positive count (for -j).
std::optional<unsigned> parsePositive(const std::string &text);
// The size of option name (when given) into bytes; the usage error's exit status for a value that is not a
// size.
std::optional<int> sizeOption(const ParsedArgs &parsed, const std::string &name, const std::string &command,
                              uint64_t &bytes);
// Sets the readers' memory limit from --max-memory (2 GiB without it); the usage error's exit status for a
// value that is not a size.
std::optional<int> applyMemoryLimit(const ParsedArgs &parsed, const std::string &command);

} // namespace cli

#endif
