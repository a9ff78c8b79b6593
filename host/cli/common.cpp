// Shared pieces of the ilbm tool: diagnostics, option parsing, module access, safe outputs, forgiving reads.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "byte_size.h"
#include "image.h"
#include "signals.h"

namespace cli {

namespace {

// Gives the ilbm commands their common plumbing: messages on standard error, option parsing, one
// shared module handle, replaceable output files and reads of IFF files whose outer size is wrong.
// Messages and the progress bar share one mutex, so text from worker threads does not mix. An
// OutputFile goes through create(), writing to its temporary path, then commit(); leaving before
// commit() drops the bytes. An IlbmSource settles on its first describe() whether a shortened view
// replaces the file, and walkPages() can then split it into page spans that later describe() calls
// read through one window at a time.
std::mutex &stderrMutex() {
    static std::mutex m;
    return m;
}

// active is true just between progressStart() and progressFinish() on a terminal; done goes on
// counting when no bar is drawn.
struct Progress {
    bool active = false;
    size_t total = 0;
    size_t done = 0;
};
Progress progress; // guarded by stderrMutex()

// The caller holds stderrMutex(); locking again here would deadlock, as std::mutex is not
// recursive. done must not pass total, because barWidth - filled is unsigned. 5 of 12 gives 5 * 30
// / 12 = 12 marks and 18 spaces, and a total of 0 draws a full bar instead of dividing by zero.
void drawProgressLocked() {
    constexpr size_t barWidth = 30;
    size_t filled = progress.total ? progress.done * barWidth / progress.total : barWidth;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + "] " +
                      std::to_string(progress.done) + "/" + std::to_string(progress.total);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
}

// The bar is wiped, the message takes its row and the bar is drawn again below, so a worker's
// message does not land inside the bar. The newline is joined on first so that the line goes out
// in a single write.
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
    // An open failure without detail gets the system's reason: access() is tried and its errno
    // text becomes the extra. The nested call cannot recurse further, since its extra is no longer
    // empty. When access() succeeds there is no reason to add and the plain status is printed.
    if (status == StatusOpenReadFailed && extra.empty() && access(file.c_str(), R_OK) != 0)
        return reportStatus(file, status, std::strerror(errno));
    emitLine("ilbm: " + file + ": " + statusText(status) + (extra.empty() ? "" : "; " + extra));
}

void reportWarning(const std::string &file, const std::string &message) {
    emitLine("ilbm: " + file + ": warning: " + message);
}

// Returns ExitUsage after printing, so a caller can report and leave in one return statement.
int usageError(const std::string &command, const std::string &message) {
    std::string help = command.empty() ? "ilbm --help" : "ilbm " + command + " --help";
    emitLine("ilbm: " + message + " (see '" + help + "')");
    return ExitUsage;
}

void progressStart(size_t total) {
    std::lock_guard<std::mutex> lock(stderrMutex());
    progress.total = total;
    progress.done = 0;
    // Asked once a run: when standard error is redirected, active stays false and no carriage
    // returns or escape codes reach the log.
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
    // A repeated option keeps its last value, so --page 2 --page 5 leaves 5. value is looked at
    // only for options that take one; for a flag it points to an unused empty string.
    auto store = [&](const OptionDef &option, const std::string *value) {
        if (option.takesValue)
            out.values[option.longName] = *value;
        else
            out.flags.insert(option.longName);
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone - is shorter than two characters and so counts as positional, which lets a
        // command take it as standard input or output. The length test also makes arg[1] below
        // valid. After --, a name such as -x is positional too.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help is recognised ahead of the command's own table, and parsing goes on, so a bad
        // option later in the line still fails. A --help that follows an option needing a value is
        // consumed as that value and does not get here.
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        const OptionDef *found = nullptr;
        std::string inlineValue;
        bool hasInline = false;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            // The split is at the first =, so a value may hold more of them. --page= counts as
            // given with an empty value, which the option's own check has to judge.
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
            // A shortName of 0 marks an option that has a long form only.
            for (const OptionDef &option : options)
                if (option.shortName && arg[1] == option.shortName)
                    found = &option;
            if (!found) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            // What follows the letter is the value, so -j4 gives 4. Flags cannot be bundled: extra
            // characters after one make the whole argument unknown.
            if (arg.size() > 2) {
                if (!found->takesValue) {
                    error = "unknown option '" + arg + "'";
                    return false;
                }
                inlineValue = arg.substr(2);
                hasInline = true;
            }
        }
        // The next argument is taken whatever it looks like, even when it starts with a dash. The
        // extra ++i keeps the loop from reading the value again as an argument.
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
// Digits only: a sign, a space or an empty text gives nullopt. Clamping after each digit keeps v *
// 10 + 9 far inside 64 bits for the bounds used here, however long the text. With a bound of 4096,
// "5000" runs 5, 50, 500, then 4096. Later characters are still checked, so "99999x" is refused.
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

// Zero is accepted here, and numbers past 32 bits become the largest page number, so a huge page
// is treated as one beyond the end and not as a typing error.
std::optional<uint32_t> parsePageNumber(const std::string &text) {
    auto v = parseDigits(text, 0xFFFFFFFFu);
    if (!v)
        return std::nullopt;
    return uint32_t(*v);
}

// Accepts 1 to 8 and 24. The bound of 1000 lies outside both, so an overlong number cannot be
// clamped onto a valid depth.
std::optional<int> parseDepth(const std::string &text) {
    auto v = parseDigits(text, 1000);
    if (!v || *v == 0 || (*v > 8 && *v != 24))
        return std::nullopt;
    return int(*v);
}

// Refuses 0 but lowers anything above 4096 to 4096 without a message, so callers get 1 to 4096.
std::optional<unsigned> parsePositive(const std::string &text) {
    auto v = parseDigits(text, 4096);
    if (!v || *v == 0)
        return std::nullopt;
    return unsigned(*v);
}

// An empty result means carry on; a value is the exit status to return at once. The limit is set
// even without the option, to the default.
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
        // A failed load is reported here, in the constructor, and therefore once for the process.
        // The extra text is not empty, so reportStatus() does not look up an errno for the path.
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
    // A local static is built on the first call, with other threads waiting until it is done. A
    // failure is remembered: later calls return null without trying again or printing. The module
    // is closed when the process exits, so the pointer stays good for the run.
    static Loaded loaded;
    return loaded.ok ? &loaded.module : nullptr;
}

// ---- Text ----

std::string utf16ToUtf8(const IlbmChar16 *text, size_t capacity) {
    std::string out;
    // Stops at the first zero unit or at capacity, so a field filled to the brim without a
    // terminator is not read past its end.
    for (size_t i = 0; i < capacity && text[i]; ++i) {
        uint32_t c = text[i];
        // Shorter forms are tried first. 0xE9 needs two bytes, C3 A9; 0x20AC needs three, E2 82
        // AC. No four-byte form is made, so a surrogate pair comes out as two replacement
        // characters.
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
            // The length is checked before the following bytes are read, so a sequence cut off at
            // the end of the text does not run past it.
            bool valid = len && i + len <= n;
            for (size_t k = 1; valid && k < len; ++k)
                valid = (s[i + k] & 0xC0) == 0x80;
            if (valid && len == 3) {
                // The last six bits are left out because they cannot move the value across 0x800
                // or in or out of the surrogate range. E0 80 80 gives 0 here and is refused as an
                // overlong form.
                unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6);
                valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            }
            if (valid && len == 4) {
                // Two bytes are enough to judge the range: F0 80 gives 0, an overlong form, and F4
                // 90 gives 0x110000, past the last code point.
                unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
                valid = cp >= 0x10000 && cp <= 0x10FFFF;
            }
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                // Only one byte is skipped, so the bytes after it are judged afresh: E2 82 41
                // gives two replacements and then A.
                ++i;
            }
        }
    }
    out.push_back('"');
    return out;
}

// ---- Outputs ----

OutputFile::~OutputFile() {
    // After a successful commit() there is nothing left to drop; on an early return this removes
    // the unfinished file and leaves the target as it was.
    discard();
}

namespace {
// The start of a temporary name beside the target: FOLDER/.NAME.ilbm-tmp-
std::string temporaryStem(const std::string &target) {
    // The name stays in the target's folder because rename and link work only within one file
    // system. out/a.png gives out/.a.png.ilbm-tmp-; a bare a.png gets no slash in front, which
    // would point to the root.
    std::filesystem::path t(target);
    std::filesystem::path dir = t.parent_path();
    return (dir.empty() ? std::string() : dir.string() + "/") + "." + t.filename().string() + ".ilbm-tmp-";
}
} // namespace

bool OutputFile::create(const std::string &target, std::string &error) {
    // An object used a second time first drops the file of its earlier create().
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
    // The empty file stays behind and keeps the name taken; the bytes are written later through
    // the path. Registering the path lets a stop by signal remove it.
    close(fd);
    temp_ = buf.data();
    signalSlot_ = cleanOnSignal(temp_);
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
    // The descriptor has to stay open until the link is made: temp_ reaches the file only through
    // it, and closing it sooner would lose the contents.
    unnamed_ = fd;
    temp_ = std::move(path);
    return true;
#else
    (void)folder;
    return false;
#endif
}

// On success or failure the temporary file is gone afterwards, so another try has to start from
// create(). With durable, a failed fsync gives up before the target is touched.
bool OutputFile::commit(std::string &error, bool durable) {
    if (durable) {
        // The bytes reach the disk before the name does, and the folder's new entry after it.
        int fd = unnamed_ >= 0 ? unnamed_ : open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        bool synced = fd >= 0 && fsync(fd) == 0;
        // A named temporary file was opened just for the fsync and is closed again; the unnamed
        // one must stay open for linkUnnamed().
        if (fd >= 0 && fd != unnamed_)
            close(fd);
        if (!synced) {
            error = std::string("cannot write the file to the disk: ") + std::strerror(errno);
            discard();
            return false;
        }
    }
    std::string folder = std::filesystem::path(target_).parent_path().string();
    bool done;
    {
        SignalsHeld held; // a stop either comes before the new name or after it
        done = unnamed_ >= 0 ? linkUnnamed(error) : renameTemporary(error);
    }
    if (done && durable) {
        int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return done;
}

bool OutputFile::renameTemporary(std::string &error) {
    struct stat st;
    // The temporary file starts with owner-only permissions. A replaced target passes on its own
    // mode; a new one gets the usual default, 0644 under a umask of 022. It is set before the
    // rename, so the target appears with its final mode.
    mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~processUmask);
    chmod(temp_.c_str(), mode);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = std::string("cannot replace the file: ") + std::strerror(errno);
        discard();
        return false;
    }
    // The temporary name no longer exists after the rename, so it is taken off the signal list,
    // and the empty temp_ tells discard() there is nothing to unlink.
    stopCleaning(signalSlot_);
    signalSlot_ = -1;
    temp_.clear();
    return true;
}

// Links the unnamed file as the target. A link cannot replace a file, so over an existing target it is
// linked under a temporary name beside it and renamed over it, which replaces the target in one step.
// A new file is linked without looking its name up first: a look-up of a missing name waits for the
// folder's lock, which other workers' links hold.
bool OutputFile::linkUnnamed(std::string &error) {
    fchmod(unnamed_, 0666 & ~processUmask);
    // AT_SYMLINK_FOLLOW leads through the /proc entry to the open file; without it the link would
    // be to the entry itself. EEXIST is the one failure that has another way forward.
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
    // The process number keeps other processes apart and the open descriptor's number keeps
    // threads apart, so a clash is likely only with a leftover file, and the attempt counter steps
    // past that.
    const std::string stem =
        temporaryStem(target_) + std::to_string(getpid()) + "-" + std::to_string(unnamed_) + "-";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(attempt);
        if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        // This link is a real folder entry that closing the descriptor would not remove, so it is
        // registered until the rename has used it up or unlink has removed it.
        int slot = cleanOnSignal(temp);
        bool renamed = std::rename(temp.c_str(), target_.c_str()) == 0;
        if (!renamed) {
            error = std::string("cannot replace the file: ") + std::strerror(errno);
            unlink(temp.c_str());
        }
        stopCleaning(slot);
        discard();
        return renamed;
    }
    // Reached after 100 taken names or another link error. The text is made before discard(),
    // whose calls may change errno.
    error = std::string("cannot create a file in its folder: ") + std::strerror(errno);
    discard();
    return false;
}

// The file goes before its signal slot is given up, so a stop in between still finds it
// registered. Calling it twice is harmless because the members are reset.
void OutputFile::discard() {
    if (unnamed_ >= 0)
        close(unnamed_); // an unnamed file that was never linked goes with its last descriptor
    else if (!temp_.empty())
        unlink(temp_.c_str());
    stopCleaning(signalSlot_);
    signalSlot_ = -1;
    unnamed_ = -1;
    temp_.clear();
}

// ---- Files and the forgiving read ----

std::string fourCcText(uint32_t id) {
    // Starts at the top byte, so 0x494C424D reads ILBM. Bytes outside printable ASCII become ? and
    // cannot upset the terminal.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((id >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

namespace {
// IFF numbers are stored high byte first; building them from bytes works at any alignment and on
// any host.
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
} // namespace

OuterCheck inspectOuter(uint64_t length, const ReadAt &read) {
    OuterCheck check;
    check.length = length;
    uint8_t head[12];
    // Too short or unreadable leaves the check with just its length filled in.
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
    // The stored size leaves out the 8 bytes of id and size, so a file of 1000 bytes should store
    // 992.
    check.sizeMatches = uint64_t(check.storedSize) == length - 8;
    // A corrected length is sought only for a CAT or a FORM ILBM; other kinds are returned with
    // the mismatch noted and no viewLength set here.
    bool helpable =
        check.kind == OuterKind::Cat || (check.kind == OuterKind::Form && check.type == fourCc("ILBM"));
    if (check.sizeMatches || !helpable)
        return check;

    struct Reader {
        const ReadAt &read;
    } reader{read};
    // A lambda without captures can be passed as a plain function pointer, so the ReadAt travels
    // through the context argument instead.
    auto readAt = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
        return static_cast<Reader *>(context)->read(offset, buffer, n) ? 1 : 0;
    };
    check.interrupted = check.kind == OuterKind::Cat && check.storedSize == KERNEL_OUTER_SIZE_EDITING;
    check.viewLength = check.interrupted ? kernelInterruptedLength(length, readAt, &reader)
                                         : kernelForgivingLength(length, readAt, &reader);
    return check;
}

namespace {

// Reads a file at offsets through one block, for walks that read small headers front to back.
class BlockReader {
  public:
    explicit BlockReader(int fd) : fd_(fd), block_(64 * 1024) {}
    bool read(uint64_t offset, uint8_t *buffer, size_t n) {
        // A miss refills the block from the asked offset, so a front-to-back walk costs about one
        // pread for each 64 KiB. Stepping backwards past the start refills as well.
        if (offset < start_ || offset - start_ + n > filled_) {
            if (n > block_.size())
                return pread(fd_, buffer, n, off_t(offset)) == ssize_t(n);
            ssize_t got = pread(fd_, block_.data(), block_.size(), off_t(offset));
            start_ = offset;
            // A failed read empties the block, so bytes of the previous position are not handed
            // out for the new one.
            filled_ = got > 0 ? size_t(got) : 0;
            if (n > filled_)
                return false;
        }
        std::memcpy(buffer, block_.data() + (offset - start_), n);
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> block_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

} // namespace

// True means the file could be looked at, not that it is IFF; check.kind tells that. Pipes and
// folders are refused because offsets and a fixed length are needed.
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

bool catPages(uint64_t length, uint32_t outerSize, const ReadAt &read, std::vector<PageSpan> &pages) {
    pages.clear();
    // The module reads 12 bytes a member (id, size, group type) and ends at the end of the file, or where
    // a member ends at the outer size made even (8 bytes short of the container's end).
    const uint64_t stopMark = uint64_t(outerSize) + (outerSize & 1);
    uint64_t p = 12;
    while (p < length) {
        uint8_t header[12];
        if (length - p < 12 || !read(p, header, 12))
            return false;
        // A member of size 101 spans 8 + 101 = 109 bytes, but the next starts 110 further on,
        // because odd chunks are padded. The sum is 64-bit, so a size near 4 GiB cannot wrap and
        // loop.
        const uint32_t size = be32(header + 4);
        if (be32(header) == fourCc("FORM") && be32(header + 8) == fourCc("ILBM"))
            pages.push_back({p, 8 + uint64_t(size)});
        p += 8 + uint64_t(size) + (size & 1);
        // Only an exact hit ends the walk early; a member that steps over the mark lets it run on
        // to the end of the file. Fewer than 12 bytes left over make the walk fail.
        if (p == stopMark)
            break;
    }
    return true;
}

IlbmSource::~IlbmSource() {
    if (window_)
        kernelUnregister(window_);
    if (view_)
        kernelUnregister(view_);
}

int32_t IlbmSource::describeNamed(const char *name, uint32_t page, FileInfoRecord &info) {
    const IlbmModule *module = filterModule();
    // filterModule() has printed why already, so the status alone is passed on.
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

// The first call makes the lasting choice and prints its warnings; decided_ keeps later calls from
// repeating them. Its status and info are kept for walkPages() to check against. Once pages_ is
// filled, calls go through the windows.
int32_t IlbmSource::describe(uint32_t page, FileInfoRecord &info) {
    if (!pages_.empty())
        return describeWalked(page, info);
    if (decided_)
        return describeNamed(wholeName(), page, info);
    decided_ = true;
    firstStatus_ = describeFirst(page, info);
    firstInfo_ = info;
    return firstStatus_;
}

int32_t IlbmSource::describeFirst(uint32_t page, FileInfoRecord &info) {
    int32_t status = describeNamed(path_.c_str(), page, info);
    OuterCheck check;
    // The file is tried as it stands first, so a well-formed one costs no extra look. Only a bad
    // format together with a wrong outer size leads to a view.
    if (status != StatusBadFormat || !inspectOuterFile(path_, check) || check.sizeMatches)
        return status;
    if (check.interrupted) {
        interrupted_ = true;
        reportWarning(path_,
                      "an edit was interrupted (the outer size is still 0xFFFFFFFF); reading the whole "
                      "pages that are left, pages may be lost");
    }
    if (!check.viewLength)
        return status;
    view_ = kernelRegisterView(path_.c_str(), check.viewLength);
    if (!view_)
        return status;
    viewLength_ = check.viewLength;
    if (!check.interrupted) {
        // Signed, as the size can be wrong either way: a file of 1010 bytes that stores 992 gives
        // 992 - 1002 = -10.
        int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
        reportWarning(path_, "outer size does not match the file (" +
                                 std::to_string(check.length - check.viewLength) +
                                 " bytes after the last chunk, outer size off by " + std::to_string(off) +
                                 "); reading the chunks that are there");
    }
    return describeNamed(view_, page, info);
}

// Runs at most once, and describe() has to come before it: the walk needs a first status of OK, or
// a view of an interrupted file. On false pages_ stays empty and describe() goes on asking by page
// number.
bool IlbmSource::walkPages() {
    if (walkTried_)
        return !pages_.empty();
    walkTried_ = true;
    if (!decided_ || (firstStatus_ != StatusOk && !(interrupted_ && view_)))
        return false;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::vector<PageSpan> pages;
    bool walked = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The module reads a view's outer size as its length - 8.
        const uint64_t end = view_ ? viewLength_ : uint64_t(st.st_size);
        BlockReader reader(fd);
        uint8_t head[12];
        // The file may have shrunk since the view was made, so its present size must still cover
        // end.
        if (uint64_t(st.st_size) >= end && end >= 12 && reader.read(0, head, 12) &&
            be32(head) == fourCc("CAT "))
            walked = catPages(
                end, view_ ? uint32_t(end - 8) : be32(head + 4),
                [&reader](uint64_t offset, uint8_t *buffer, size_t n) {
                    return reader.read(offset, buffer, n);
                },
                pages);
        // A last page that runs past the end has no window; it is asked for by number.
        for (PageSpan &page : pages)
            if (page.start + page.length > end)
                page.length = 0;
    }
    close(fd);
    // The walk has to agree with the module on the kind and the page count, or page numbers would
    // point at different pictures. For an interrupted file whose first page failed there is no
    // count to compare.
    if (!walked || pages.empty() ||
        (firstStatus_ == StatusOk &&
         (firstInfo_.format != FormatIlbmCat || firstInfo_.pageCount != pages.size())))
        return false;
    pages_ = std::move(pages);
    return true;
}

bool IlbmSource::leaveWindow() {
    if (!window_)
        return false;
    kernelUnregister(window_);
    // windowPage_ is left alone, so a page whose window failed is not given a new one on the next
    // call.
    window_ = nullptr;
    return true;
}

int32_t IlbmSource::describeWalked(uint32_t page, FileInfoRecord &info) {
    const uint32_t count = pageCount();
    // With 5 pages, 0 becomes 1 and 9 becomes 5. One window is held at a time and kept while the
    // same page is asked for.
    const uint32_t p = page == 0 ? 1 : std::min(page, count);
    if (p != windowPage_) {
        leaveWindow();
        windowPage_ = p;
        const PageSpan &span = pages_[p - 1];
        if (span.length)
            window_ = kernelRegisterViewAt(path_.c_str(), span.start, span.length);
    }
    if (window_) {
        int32_t status = describeNamed(window_, 1, info);
        if (status == StatusOk) {
            // The window reads as a single picture; the page is the walk's.
            info.format = FormatIlbmCat;
            info.page = p;
            info.pageCount = count;
            return status;
        }
        // Its chunks may go on past its FORM, where the module reads them when asked by number.
        leaveWindow();
    }
    // Also the way for a page of length 0 or a window that could not be registered. The caller's
    // own page number goes on, not the limited one.
    return describeNamed(wholeName(), page, info);
}

void IlbmSource::reportFailure(int32_t status, const std::string &extra) const {
    std::string hint;
    OuterCheck check;
    if (interrupted_ && !view_) {
        hint = "no whole page is left";
    } else if (status == StatusBadFormat && !view_ && inspectOuterFile(path_, check)) {
        if (check.kind == OuterKind::Form && check.type != fourCc("ILBM"))
            hint = "it is a FORM of type '" + fourCcText(check.type) + "'";
        else if ((check.kind == OuterKind::Form || check.kind == OuterKind::Cat) &&
                 uint64_t(check.storedSize) + 8 > check.length) {
            // A stored size of 992 asks for 1000 bytes; a file of 900 is therefore 100 short.
            uint64_t missing = uint64_t(check.storedSize) + 8 - check.length;
            hint = "the file is cut short: its outer size asks for " + std::to_string(missing) +
                   (missing == 1 ? " byte" : " bytes") + " more than there are";
        }
    }
    reportStatus(path_, status, hint.empty() ? extra : extra.empty() ? hint : hint + "; " + extra);
}

// stat() follows symbolic links, so a dangling link counts as missing, as does a path that cannot
// be reached.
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
    // Files that cannot be inspected or are not IFF pass, which leaves the caller to report them.
    // A wrong outer size stops the edit for any IFF kind.
    if (!inspectOuterFile(path, check) || check.kind == OuterKind::NotIff || check.sizeMatches)
        return true;
    if (check.interrupted) {
        reportError(path, "an edit of this file was interrupted (the outer size is still 0xFFFFFFFF), and "
                          "pages may be lost; extract the whole pages that are left and join them into a new "
                          "file instead");
        return false;
    }
    int64_t off = int64_t(check.storedSize) - (int64_t(check.length) - 8);
    reportError(path, "outer size does not match the file (outer size off by " + std::to_string(off) +
                          "); editing it in place would pull the stray bytes into the container. Extract its "
                          "pages and join them into a new file instead");
    return false;
}

} // namespace cli
