// SPDX-License-Identifier: MIT
// Argument parsing: GNU-style options, and the values they take.
#include "args.h"

#include "byte_size.h"
#include "image.h"
#include "report.h"

namespace cli {

bool parseArgs(const std::vector<std::string> &args, const std::vector<OptionDef> &options, ParsedArgs &out,
               std::string &error) {
    // The value pointer is read only for an option that takes one; a flag ignores it, and the set
    // absorbs a repeated flag.
    auto store = [&](const OptionDef &option, const std::string *value) {
        if (option.takesValue)
            out.values[option.longName] = *value;
        else
            out.flags.insert(option.longName);
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" is shorter than two characters, so it counts as positional, as does
        // everything once "--" has been seen.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help is matched before the option table, so a command need not list it. Parsing goes on
        // afterwards, and a later bad option still makes the call return false with help already
        // set.
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        const OptionDef *found = nullptr;
        std::string inlineValue;
        bool hasInline = false;
        // The long form splits at the first "=", so "--to=a=b" gives the name "to" and the value
        // "a=b". "--to=" counts as an inline empty value, which keeps the next argument from being
        // consumed.
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
                hasInline = true;
            }
            for (const OptionDef &option : options)
                if (name == option.longName)
                    found = &option;
            if (!found) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            if (hasInline && !found->takesValue) {
                error = "option '--" + name + "' takes no value";
                return false;
            }
        } else {
            // A shortName of 0 means the option has no short form, so it is skipped here.
            for (const OptionDef &option : options)
                if (option.shortName && arg[1] == option.shortName)
                    found = &option;
            if (!found) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            // Text behind the letter is its value, as in "-j4". Flags cannot be bundled: a letter
            // that takes no value, followed by more text, is refused as unknown.
            if (arg.size() > 2) {
                if (!found->takesValue) {
                    error = "unknown option '" + arg + "'";
                    return false;
                }
                inlineValue = arg.substr(2);
                hasInline = true;
            }
        }
        // The next argument is taken as the value whatever it looks like, even "--" or "--help".
        // Advancing i keeps the loop from reading it again as an option.
        if (found->takesValue && !hasInline) {
            if (i + 1 >= args.size()) {
                error = "option '" + arg + "' needs a value";
                return false;
            }
            inlineValue = args[++i];
        }
        store(*found, &inlineValue);
    }
    return true;
}

namespace {
// Accepts decimal digits only, so signs, blanks and empty text give nothing. Clamping inside the
// loop rather than stopping there means a bad character after a huge number is still found. It
// also keeps v small enough that the next multiplication by ten fits in 64 bits for the limits
// used here. With a limit of 4096, "50000" runs 5, 50, 500, then 5000 becomes 4096, and 40960
// becomes 4096 again.
std::optional<uint64_t> parseDigits(const std::string &text, uint64_t saturateAt) {
    if (text.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        if (v > saturateAt)
            v = saturateAt;
    }
    return v;
}
} // namespace

std::optional<uint32_t> parsePageNumber(const std::string &text) {
    auto v = parseDigits(text, 0xFFFFFFFFu);
    if (!v)
        return std::nullopt;
    return uint32_t(*v);
}

std::optional<int> parseDepth(const std::string &text) {
    // The cap only has to lie above 24: "1024" becomes 1000 and is refused like any other wrong
    // depth.
    auto v = parseDigits(text, 1000);
    if (!v || *v == 0 || (*v > 8 && *v != 24))
        return std::nullopt;
    return int(*v);
}

// An empty result means the command may carry on; a filled one is the status to exit with. Without
// the option, depth keeps the caller's default.
std::optional<int> depthOption(const ParsedArgs &parsed, const std::string &command, int &depth) {
    if (const std::string *d = parsed.value("depth")) {
        auto n = parseDepth(*d);
        if (!n)
            return usageError(command, "--depth takes 1 to 8 or 24, not '" + *d + "'");
        depth = *n;
    }
    return std::nullopt;
}

std::optional<int> pageArgument(const std::string &text, const std::string &command, uint32_t &page) {
    auto n = parsePageNumber(text);
    if (!n)
        return usageError(command, "the page number '" + text + "' is not a whole number of 0 or more");
    page = *n;
    return std::nullopt;
}

std::optional<int> pageOption(const ParsedArgs &parsed, const char *name, const std::string &command,
                              uint32_t &page) {
    if (const std::string *p = parsed.value(name))
        return pageArgument(*p, command, page);
    return std::nullopt;
}

std::optional<unsigned> parsePositive(const std::string &text) {
    // Larger counts are lowered to 4096 instead of being refused, while 0 is rejected.
    auto v = parseDigits(text, 4096);
    if (!v || *v == 0)
        return std::nullopt;
    return unsigned(*v);
}

std::optional<int> sizeOption(const ParsedArgs &parsed, const std::string &name, const std::string &command,
                              uint64_t &bytes) {
    if (const std::string *text = parsed.value(name)) {
        auto size = bytesize::parse(*text);
        if (!size)
            return usageError(command, "--" + name +
                                           " takes a size of 1 byte or more, in bytes or with K, M or G "
                                           "(powers of 1024), not '" +
                                           *text + "'");
        bytes = *size;
    }
    return std::nullopt;
}

std::optional<int> applyMemoryLimit(const ParsedArgs &parsed, const std::string &command) {
    // The default goes in first because sizeOption leaves its target alone when the option is
    // absent. The limit is therefore set on every successful call, and a bad value returns before
    // it changes.
    uint64_t limit = bytesize::kDefaultLimit;
    if (auto code = sizeOption(parsed, "max-memory", command, limit))
        return code;
    setMemoryLimit(limit);
    return std::nullopt;
}

} // namespace cli
