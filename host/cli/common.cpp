// Shared pieces of the ilbm tool: diagnostics, option parsing, module access, safe outputs, forgiving reads.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "byte_size.h"
#include "image.h"

namespace cli {

namespace {

std::mutex &stderrMutex() {
    static std::mutex m;
    return m;
}

struct Progress {
    bool active = false;
    size_t total = 0;
    size_t done = 0;
};
Progress progress; // guarded by stderrMutex()

void drawProgressLocked() {
    constexpr size_t barWidth = 30;
    size_t filled = progress.total ? progress.done * barWidth / progress.total : barWidth;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + "] " +
                      std::to_string(progress.done) + "/" + std::to_string(progress.total);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
}

void emitLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (progress.active)
        std::fputs("\r\033[K", stderr);
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (progress.active)
        drawProgressLocked();
    std::fflush(stderr);
}

// The process umask, read once before any worker thread runs (umask can only be read by setting it).
const mode_t processUmask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
}();

} // namespace

std::string statusText(int32_t status) {
    return std::string(ilbmStatusName(status)) + " (" + std::to_string(status) +
           "): " + ilbmStatusMessage(status);
}

void reportError(const std::string &file, const std::string &message) {
    emitLine("ilbm: " + file + ": " + message);
}

void reportStatus(const std::string &file, int32_t status, const std::string &extra) {
    if (status == StatusOpenReadFailed && extra.empty() && access(file.c_str(), R_OK) != 0)
        return reportStatus(file, status, std::strerror(errno));
    emitLine("ilbm: " + file + ": " + statusText(status) + (extra.empty() ? "" : "; " + extra));
}

void reportWarning(const std::string &file, const std::string &message) {
    emitLine("ilbm: " + file + ": warning: " + message);
}

int usageError(const std::string &command, const std::string &message) {
    std::string help = command.empty() ? "ilbm --help" : "ilbm " + command + " --help";
    emitLine("ilbm: " + message + " (see '" + help + "')");
    return ExitUsage;
}

void progressStart(size_t total) {
    std::lock_guard<std::mutex> lock(stderrMutex());
    progress.total = total;
    progress.done = 0;
    progress.active = isatty(STDERR_FILENO) == 1;
    if (progress.active)
        drawProgressLocked();
}

void progressStep() {
    std::lock_guard<std::mutex> lock(stderrMutex());
    ++progress.done;
    if (progress.active)
        drawProgressLocked();
}

void progressFinish() {
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (progress.active) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    progress.active = false;
}

// ---- Option parsing ----

bool parseArgs(const std::vector<std::string> &args, std::initializer_list<OptionDef> options,
               ParsedArgs &out, std::string &error) {
    auto store = [&](const OptionDef &option, const std::string *value) {
        if (option.takesValue)
            out.values[option.longName] = *value;
        else
            out.flags.insert(option.longName);
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        const OptionDef *found = nullptr;
        std::string inlineValue;
        bool hasInline = false;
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
            for (const OptionDef &option : options)
                if (option.shortName && arg[1] == option.shortName)
                    found = &option;
            if (!found) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            if (arg.size() > 2) {
                if (!found->takesValue) {
                    error = "unknown option '" + arg + "'";
                    return false;
                }
                inlineValue = arg.substr(2);
                hasInline = true;
            }
        }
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
    auto v = parseDigits(text, 1000);
    if (!v || *v == 0 || (*v > 8 && *v != 24))
        return std::nullopt;
    return int(*v);
}

std::optional<unsigned> parsePositive(const std::string &text) {
    auto v = parseDigits(text, 4096);
    if (!v || *v == 0)
        return std::nullopt;
    return unsigned(*v);
}

std::optional<int> applyMemoryLimit(const ParsedArgs &parsed, const std::string &command) {
    uint64_t limit = bytesize::kDefaultLimit;
    if (const std::string *text = parsed.value("max-memory")) {
        auto bytes = bytesize::parse(*text);
        if (!bytes)
            return usageError(command,
                              "--max-memory takes a size of 1 byte or more, in bytes or with K, M or G "
                              "(powers of 1024), not '" +
                                  *text + "'");
        limit = *bytes;
    }
    setMemoryLimit(limit);
    return std::nullopt;
}

// ---- Module ----

const IlbmModule *filterModule() {
    struct Loaded {
        IlbmModule module{};
        bool ok = false;
        Loaded() {
            int32_t status = ilbmModuleOpen(nullptr, &module);
            ok = status == StatusOk;
            if (!ok) {
                char path[4096] = "libilbmfilter.so";
                ilbmModuleDefaultPath(path, sizeof path);
                reportStatus(path, status, "the filter module could not be loaded");
            }
        }
        ~Loaded() {
            if (ok)
                ilbmModuleClose(&module);
        }
    };
    static Loaded loaded;
    return loaded.ok ? &loaded.module : nullptr;
}

// ---- Text ----

std::string utf16ToUtf8(const IlbmChar16 *text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i]; ++i) {
        uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD; // a lone surrogate half; the names are never outside the basic plane
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out.push_back(char(c));
            ++i;
        } else {
            // Pass valid UTF-8 through; a byte that starts no valid sequence becomes U+FFFD.
            size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            bool valid = len && i + len <= n;
            for (size_t k = 1; valid && k < len; ++k)
                valid = (s[i + k] & 0xC0) == 0x80;
            if (valid && len == 3) {
                unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6);
                valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            }
            if (valid && len == 4) {
                unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
                valid = cp >= 0x10000 && cp <= 0x10FFFF;
            }
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                ++i;
            }
        }
    }
    out.push_back('"');
    return out;
}

// ---- Outputs ----

OutputFile::~OutputFile() {
    discard();
}

namespace {
// The start of a temporary name beside the target: FOLDER/.NAME.ilbm-tmp-
std::string temporaryStem(const std::string &target) {
    std::filesystem::path t(target);
    std::filesystem::path dir = t.parent_path();
    return (dir.empty() ? std::string() : dir.string() + "/") + "." + t.filename().string() + ".ilbm-tmp-";
}
} // namespace

bool OutputFile::create(const std::string &target, std::string &error) {
    discard();
    target_ = target;
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    if (allowUnnamed_ && createUnnamed(dir.empty() ? std::string(".") : dir.string()))
        return true;
    std::string pattern = temporaryStem(target) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
        target_.clear();
        return false;
    }
    close(fd);
    temp_ = buf.data();
    return true;
}

// An unnamed file creates and renames nothing in the folder until commit() links it there once, which
// matters when many workers fill one folder: the folder's lock is what they queue on.
bool OutputFile::createUnnamed(const std::string &folder) {
#ifdef O_TMPFILE
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false; // a file system or kernel without unnamed files: use a temporary name
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Whether /proc is there to reach it through is asked once.
    static const bool reachable = access(path.c_str(), W_OK) == 0;
    if (!reachable) {
        close(fd);
        return false;
    }
    unnamed_ = fd;
    temp_ = std::move(path);
    return true;
#else
    (void)folder;
    return false;
#endif
}

bool OutputFile::commit(std::string &error) {
    if (unnamed_ >= 0)
        return linkUnnamed(error);
    struct stat st;
    mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~processUmask);
    chmod(temp_.c_str(), mode);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = std::string("cannot replace the file: ") + std::strerror(errno);
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

// Links the unnamed file as the target. A link cannot replace a file, so over an existing target it is
// linked under a temporary name beside it and renamed over it, which replaces the target in one step.
// A new file is linked without looking its name up first: a look-up of a missing name waits for the
// folder's lock, which other workers' links hold.
bool OutputFile::linkUnnamed(std::string &error) {
    fchmod(unnamed_, 0666 & ~processUmask);
    if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        discard(); // closes the descriptor; the file now lives under its name
        return true;
    }
    if (errno != EEXIST) {
        error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
        discard();
        return false;
    }
    struct stat st;
    if (stat(target_.c_str(), &st) == 0)
        fchmod(unnamed_, st.st_mode & 07777);
    const std::string stem =
        temporaryStem(target_) + std::to_string(getpid()) + "-" + std::to_string(unnamed_) + "-";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(attempt);
        if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        bool renamed = std::rename(temp.c_str(), target_.c_str()) == 0;
        if (!renamed) {
            error = std::string("cannot replace the file: ") + std::strerror(errno);
            unlink(temp.c_str());
        }
        discard();
        return renamed;
    }
    error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
    discard();
    return false;
}

void OutputFile::discard() {
    if (unnamed_ >= 0)
        close(unnamed_); // an unnamed file that was never linked goes with its last descriptor
    else if (!temp_.empty())
        unlink(temp_.c_str());
    unnamed_ = -1;
    temp_.clear();
}

// ---- Files and the forgiving read ----

std::string fourCcText(uint32_t id) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((id >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

namespace {
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
} // namespace

OuterCheck inspectOuter(uint64_t length, const ReadAt &read) {
    OuterCheck check;
    check.length = length;
    uint8_t head[12];
    if (length < 12 || !read(0, head, 12))
        return check;
    uint32_t id = be32(head);
    if (id == fourCc("FORM"))
        check.kind = OuterKind::Form;
    else if (id == fourCc("CAT "))
        check.kind = OuterKind::Cat;
    else if (id == fourCc("LIST"))
        check.kind = OuterKind::List;
    else
        return check;
    check.storedSize = be32(head + 4);
    check.type = be32(head + 8);
    check.sizeMatches = uint64_t(check.storedSize) == length - 8;
    bool helpable =
        check.kind == OuterKind::Cat || (check.kind == OuterKind::Form && check.type == fourCc("ILBM"));
    if (check.sizeMatches || !helpable)
        return check;

    struct Reader {
        const ReadAt &read;
    } reader{read};
    check.viewLength = kernelForgivingLength(
        length,
        [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
            return static_cast<Reader *>(context)->read(offset, buffer, n) ? 1 : 0;
        },
        &reader);
    return check;
}

bool inspectOuterFile(const std::string &path, OuterCheck &check) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    check = inspectOuter(uint64_t(st.st_size), [fd](uint64_t offset, uint8_t *buffer, size_t n) {
        return pread(fd, buffer, n, off_t(offset)) == ssize_t(n);
    });
    close(fd);
    return true;
}

IlbmSource::~IlbmSource() {
    if (view_)
        kernelUnregister(view_);
}

int32_t IlbmSource::describeNamed(const char *name, uint32_t page, FileInfoRecord &info) {
    const IlbmModule *module = filterModule();
    if (!module)
        return StatusUnsupported;
    int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    LoadOptions options{page};
    InfoRequest request{handle, &info, &options};
    int32_t status = module->info(&request);
    kernelClose(handle);
    return status;
}

int32_t IlbmSource::describe(uint32_t page, FileInfoRecord &info) {
    int32_t status = describeNamed(moduleName(), page, info);
    if (decided_)
        return status;
    decided_ = true;
    OuterCheck check;
    if (status != StatusBadFormat || !inspectOuterFile(path_, check) || check.sizeMatches ||
        !check.viewLength)
        return status;
    view_ = kernelRegisterView(path_.c_str(), check.viewLength);
    if (!view_)
        return status;
    int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
    reportWarning(path_, "outer size does not match the file (" +
                             std::to_string(check.length - check.viewLength) +
                             " bytes after the last chunk, outer size off by " + std::to_string(off) +
                             "); reading the chunks that are there");
    return describeNamed(view_, page, info);
}

void IlbmSource::reportFailure(int32_t status, const std::string &extra) const {
    std::string hint;
    OuterCheck check;
    if (status == StatusBadFormat && !view_ && inspectOuterFile(path_, check)) {
        if (check.kind == OuterKind::Form && check.type != fourCc("ILBM"))
            hint = "it is a FORM of type '" + fourCcText(check.type) + "'";
        else if ((check.kind == OuterKind::Form || check.kind == OuterKind::Cat) &&
                 uint64_t(check.storedSize) + 8 > check.length) {
            uint64_t missing = uint64_t(check.storedSize) + 8 - check.length;
            hint = "the file is cut short: its outer size asks for " + std::to_string(missing) +
                   (missing == 1 ? " byte" : " bytes") + " more than there are";
        }
    }
    reportStatus(path_, status, hint.empty() ? extra : extra.empty() ? hint : hint + "; " + extra);
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isIffFile(const std::string &path) {
    OuterCheck check;
    return inspectOuterFile(path, check) && check.kind != OuterKind::NotIff;
}

bool checkEditable(const std::string &path) {
    OuterCheck check;
    if (!inspectOuterFile(path, check) || check.kind == OuterKind::NotIff || check.sizeMatches)
        return true;
    int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
    reportError(path, "outer size does not match the file (outer size off by " + std::to_string(off) +
                          "); editing it in place would pull the stray bytes into the container. Extract its "
                          "pages and join them into a new file instead");
    return false;
}

} // namespace cli
