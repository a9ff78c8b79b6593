// The convert and extract commands: ILBM to and from other formats, batch conversion, contact sheets.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "commands.h"
#include "common.h"
#include "decode.h"
#include "encode.h"
#include "sheet.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

const char convertHelp[] =
    R"(Usage: ilbm convert [--page N] [--depth D] [--raw] [--max-memory SIZE] INPUT OUTPUT
       ilbm convert --to png|ppm|pam|iff [-j N] [-o DIR] [--page N] [--depth D] [--raw]
                    [--max-memory SIZE] FILE...

Converts an ILBM picture (or a page of a multi-page file) to .png, .ppm or .pam, or a PNG, PNM or PAM
image (.png, .ppm, .pgm, .pbm, .pnm, .pam) to an ILBM picture (.iff, .ilbm, .lbm). The input is
recognised by its content, the output by its extension. An existing OUTPUT is replaced.

  --page N      the page to convert (0 and 1 mean page 1; beyond the count, the last page)
  --depth D     bits a pixel of the ILBM written: 1 to 8 (a palette) or 24; without it the image
                decides (its palette, 8-bit grey, 1 bit for PBM, or the fewest bits that hold its
                colours, 24 above 256 colours)
  --raw         write uncompressed rows (ByteRun1 otherwise)
  --max-memory SIZE
                refuse a PNG, PNM or PAM image whose decoded size passes SIZE (default 2G; SIZE
                in bytes, or with K, M or G: powers of 1024); every image is refused beyond
                65535 x 65535 pixels
  --to FORMAT   convert every FILE to a file of the same base name with this extension
  -j, --jobs N  worker threads for --to (default: the number of cores)
  -o, --output-dir DIR
                folder for the files --to writes (default: beside each input)
)";

const char extractHelp[] = R"(Usage: ilbm extract [--format png|ppm|pam] CATFILE OUTDIR
       ilbm extract --sheet SHEET.png [--cell WxH] [--columns N] CATFILE

Writes every page of CATFILE into OUTDIR (created when missing) as page-001.png, page-002.png, ...
With --sheet, writes one contact sheet instead: every page (a single picture is one page) scaled down
to fit a cell, aspect kept, each sheet pixel the average of the picture pixels it covers (pictures
smaller than the cell are shown 1:1, never enlarged), laid out in a grid with its page number below
it, as an RGB PNG (alpha dropped). When any page cannot be decoded, no sheet is written.
  --format F    png (default), ppm or pam
  --sheet FILE  write a contact sheet to FILE (a .png) instead of one file a page; no OUTDIR
  --cell WxH    the largest size a page is shown at on the sheet (default 160x120; 1 to 4096 each)
  --columns N   pages a row of the sheet (default: the square root of the page count, rounded up;
                never more than the page count)
)";

bool writesIlbm(FileKind kind) {
    return kind == FileKind::Iff;
}
bool writesDecoded(FileKind kind) {
    return kind == FileKind::Png || kind == FileKind::Ppm || kind == FileKind::Pam;
}

struct ConvertOptions {
    uint32_t page = 1;
    bool pageGiven = false;
    int depth = 0;
    bool raw = false;
};

bool writeIlbmFile(const Image &image, const std::string &input, const std::string &output,
                   const ConvertOptions &options) {
    EncodePlan plan;
    std::string error;
    if (!planEncoding(image, options.depth, plan, error)) {
        reportError(input, error);
        return false;
    }
    OutputFile out;
    if (!out.create(output, error)) {
        reportError(output, error);
        return false;
    }
    int32_t status =
        saveIlbm(plan, out.tempPath().c_str(), options.raw ? FormatIlbmRaw : FormatIlbm, 0, nullptr);
    if (status != StatusOk) {
        reportStatus(output, status);
        return false;
    }
    if (!out.commit(error)) {
        reportError(output, error);
        return false;
    }
    return true;
}

// One conversion; failures are reported. Returns the exit status.
int convertOne(const std::string &input, const std::string &output, const ConvertOptions &options) {
    FileKind outKind = kindFromExtension(output);
    if (!fileExists(input)) {
        reportStatus(input, StatusOpenReadFailed);
        return ExitFailure;
    }
    ContentKind inKind = sniffContent(input);
    if (inKind == ContentKind::Iff && writesDecoded(outKind)) {
        IlbmSource source(input);
        // A page of a file an edit left unfinished is converted, but pages may be lost: exit status 1.
        return decodeIlbmToFile(source, options.page, options.pageGiven, output, outKind) &&
                       !source.interrupted()
                   ? ExitOk
                   : ExitFailure;
    }
    if (writesIlbm(outKind) && (inKind == ContentKind::Png || inKind == ContentKind::Pnm)) {
        // Straight from the file a row at a time where it can be read so; else as a whole image below.
        StreamedEncoding streamed;
        std::string error;
        switch (streamed.plan(input, options.depth, error)) {
        case StreamedEncoding::Plan::Refused:
            reportError(input, error);
            return ExitFailure;
        case StreamedEncoding::Plan::Ready: {
            OutputFile out;
            if (!out.create(output, error)) {
                reportError(output, error);
                return ExitFailure;
            }
            int32_t status =
                streamed.save(out.tempPath().c_str(), options.raw ? FormatIlbmRaw : FormatIlbm, 0, nullptr);
            if (streamed.sourceFailed())
                break; // the whole-image reader says what is wrong with the input
            if (status != StatusOk) {
                reportStatus(output, status);
                return ExitFailure;
            }
            if (!out.commit(error)) {
                reportError(output, error);
                return ExitFailure;
            }
            return ExitOk;
        }
        case StreamedEncoding::Plan::NotStreamed:
            break;
        }
    }
    if (writesIlbm(outKind)) {
        // PNG, PNM and PAM images, and ILBM pictures re-encoded.
        Image image;
        bool pagesLost = false;
        if (!readAnyImage(input, options.page, image, &pagesLost))
            return ExitFailure;
        return writeIlbmFile(image, input, output, options) && !pagesLost ? ExitOk : ExitFailure;
    }
    if (inKind == ContentKind::Unknown) {
        reportError(input, "not a picture the tool reads (ILBM, PNG, PNM or PAM)");
        return ExitFailure;
    }
    return usageError("convert", "'" + output + "': " +
                                     (inKind == ContentKind::Iff
                                          ? "an ILBM picture converts to .png, .ppm or .pam"
                                          : "a PNG, PNM or PAM image converts to .iff, .ilbm or .lbm"));
}

int runBatch(const ParsedArgs &parsed, const ConvertOptions &options) {
    const std::string &to = *parsed.value("to");
    if (to != "png" && to != "ppm" && to != "pam" && to != "iff")
        return usageError("convert", "--to takes png, ppm, pam or iff, not '" + to + "'");
    if (to != "iff" && (parsed.has("depth") || parsed.has("raw")))
        return usageError("convert", "--depth and --raw apply only when writing ILBM files");
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const std::string *j = parsed.value("jobs")) {
        auto n = parsePositive(*j);
        if (!n)
            return usageError("convert", "-j takes a whole number of 1 or more, not '" + *j + "'");
        jobs = *n;
    }
    const std::vector<std::string> &inputs = parsed.positional;
    if (inputs.empty())
        return usageError("convert", "no FILE given");
#ifdef M_TOP_PAD
    // Every conversion frees all it took. Without slack kept at the top of the heap, each file would
    // hand its memory back to the system and fault it in again (a third of the time of small files).
    mallopt(M_TOP_PAD, 4 << 20);
#endif
    const std::string *dir = parsed.value("output-dir");

    // A file's key is its folder made canonical (once a folder for each worker, so that thousands of
    // files cost a few system calls each) and its name; inputs are also known by device and inode, so
    // that an output reached through a link or another name of an input's folder still counts as that
    // input.
    using Folders = std::unordered_map<std::string, std::string>;
    auto keyOf = [](const std::string &file, Folders &folders) {
        size_t slash = file.rfind('/');
        std::string parent =
            slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
        auto [at, fresh] = folders.try_emplace(parent);
        if (fresh) {
            std::error_code ec;
            at->second = fs::weakly_canonical(parent.empty() ? fs::path(".") : fs::path(parent), ec).string();
        }
        return at->second + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    };
    using Identity = std::optional<std::pair<dev_t, ino_t>>;
    auto identity = [](const std::string &file) -> Identity {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0)
            return std::nullopt;
        return std::make_pair(st.st_dev, st.st_ino);
    };
    struct IdentityHash {
        size_t operator()(const std::pair<dev_t, ino_t> &id) const {
            return std::hash<uint64_t>()(uint64_t(id.first) * 0x9E3779B97F4A7C15ull ^ uint64_t(id.second));
        }
    };
    struct Names {
        std::string output, inputKey, outputKey;
        Identity input, outputId;
    };
    // The workers first name and look up every input and output (a few microseconds a file, so worth
    // sharing); then the last of them to finish checks the batch, and the conversions start only if it
    // passes.
    std::vector<Names> names(inputs.size());
    auto name = [&](size_t k, Folders &folders) {
        Names &n = names[k];
        fs::path in(inputs[k]);
        fs::path out = (dir ? fs::path(*dir) : in.parent_path()) / in.filename();
        out.replace_extension("." + to);
        n.output = out.string();
        n.inputKey = keyOf(inputs[k], folders);
        n.outputKey = keyOf(n.output, folders);
        n.input = identity(inputs[k]);
        n.outputId = identity(n.output);
    };
    int stopped = -1; // the exit status when the batch stops before any conversion
    auto check = [&]() -> int {
        std::unordered_map<std::string_view, size_t> inputAt, outputAt;
        std::unordered_map<std::pair<dev_t, ino_t>, size_t, IdentityHash> inputFiles;
        inputAt.reserve(inputs.size());
        outputAt.reserve(inputs.size());
        inputFiles.reserve(inputs.size());
        for (size_t k = 0; k < inputs.size(); ++k) {
            inputAt.emplace(names[k].inputKey, k);
            if (names[k].input)
                inputFiles.emplace(*names[k].input, k);
        }
        // Clashes are found through maps, so many files cost n log n, not n^2.
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Names &n = names[i];
            auto hit = inputAt.find(n.outputKey);
            size_t over = hit != inputAt.end() ? hit->second : inputs.size();
            if (over == inputs.size() && n.outputId) {
                if (auto same = inputFiles.find(*n.outputId); same != inputFiles.end())
                    over = same->second;
            }
            if (over != inputs.size())
                return usageError("convert",
                                  "'" + inputs[i] + "' would be written over input '" + inputs[over] + "'");
            if (auto [hit, fresh] = outputAt.emplace(n.outputKey, i); !fresh)
                return usageError("convert", "'" + inputs[hit->second] + "' and '" + inputs[i] +
                                                 "' would both be written to '" + n.output + "'");
        }
        if (dir) {
            std::error_code ec;
            fs::create_directories(*dir, ec);
            if (!fs::is_directory(*dir)) {
                reportError(*dir,
                            "cannot create the output folder" + (ec ? ": " + ec.message() : std::string()));
                return ExitFailure;
            }
        }
        if (!filterModule())
            return ExitFailure;
        progressStart(inputs.size());
        return -1;
    };
    auto checkOnce = [&]() noexcept { stopped = check(); };

    std::atomic<size_t> nextLookUp{0}, next{0};
    std::atomic<bool> failed{false};
    size_t count = std::min<size_t>(jobs, inputs.size());
    // Workers start once all exist: a new thread that starts working at once can keep the thread that
    // makes the others from running for milliseconds.
    std::latch made{std::ptrdiff_t(count)};
    std::barrier checked(std::ptrdiff_t(count), checkOnce);
    auto work = [&] {
        made.arrive_and_wait();
        {
            Folders folders;
            for (size_t k; (k = nextLookUp.fetch_add(1)) < inputs.size();)
                name(k, folders);
        }
        checked.arrive_and_wait();
        if (stopped >= 0)
            return;
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
            if (convertOne(inputs[i], names[i].output, options) != ExitOk)
                failed = true;
            progressStep();
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < count; ++t)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    if (stopped >= 0)
        return stopped;
    progressFinish();
    return failed ? ExitFailure : ExitOk;
}

} // namespace

int runConvert(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args,
                   {{"page", 0, true},
                    {"depth", 0, true},
                    {"raw", 0, false},
                    {"to", 0, true},
                    {"jobs", 'j', true},
                    {"output-dir", 'o', true},
                    {"max-memory", 0, true}},
                   parsed, error))
        return usageError("convert", error);
    if (parsed.help) {
        std::fputs(convertHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyMemoryLimit(parsed, "convert"))
        return *code;
    ConvertOptions options;
    if (const std::string *p = parsed.value("page")) {
        auto n = parsePageNumber(*p);
        if (!n)
            return usageError("convert", "the page number '" + *p + "' is not a whole number of 0 or more");
        options.page = *n;
        options.pageGiven = true;
    }
    if (const std::string *d = parsed.value("depth")) {
        auto n = parseDepth(*d);
        if (!n)
            return usageError("convert", "--depth takes 1 to 8 or 24, not '" + *d + "'");
        options.depth = *n;
    }
    options.raw = parsed.has("raw");
    if (parsed.has("to"))
        return runBatch(parsed, options);
    if (parsed.has("jobs") || parsed.has("output-dir"))
        return usageError("convert", "-j and -o go with --to");
    if (parsed.positional.size() != 2)
        return usageError("convert", parsed.positional.size() < 2
                                         ? "INPUT and OUTPUT are needed"
                                         : "more than one INPUT and OUTPUT given (use --to "
                                           "to convert many files)");
    const std::string &output = parsed.positional[1];
    FileKind outKind = kindFromExtension(output);
    if (!writesIlbm(outKind) && !writesDecoded(outKind))
        return usageError("convert", "'" + output +
                                         "': the output extension must be .png, .ppm, .pam, .iff, "
                                         ".ilbm or .lbm");
    if (!writesIlbm(outKind) && (parsed.has("depth") || options.raw))
        return usageError("convert", "--depth and --raw apply only when writing ILBM files");
    if (!filterModule())
        return ExitFailure;
    return convertOne(parsed.positional[0], output, options);
}

int runExtract(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args, {{"format", 0, true}, {"sheet", 0, true}, {"cell", 0, true}, {"columns", 0, true}},
                   parsed, error))
        return usageError("extract", error);
    if (parsed.help) {
        std::fputs(extractHelp, stdout);
        return ExitOk;
    }
    if (const std::string *sheet = parsed.value("sheet")) {
        if (parsed.has("format"))
            return usageError("extract", "--format and --sheet cannot be used together (a sheet is a PNG)");
        if (kindFromExtension(*sheet) != FileKind::Png)
            return usageError("extract", "'" + *sheet + "': a contact sheet is written as a .png file");
        Size cell = kDefaultCell;
        if (const std::string *c = parsed.value("cell")) {
            auto size = parseCellSize(*c);
            if (!size)
                return usageError("extract", "--cell takes WxH, each 1 to " + std::to_string(kMaxCellSide) +
                                                 ", not '" + *c + "'");
            cell = *size;
        }
        uint32_t columns = 0;
        if (const std::string *n = parsed.value("columns")) {
            auto count = parsePositive(*n);
            if (!count)
                return usageError("extract", "--columns takes a whole number of 1 or more, not '" + *n + "'");
            columns = *count;
        }
        if (parsed.positional.size() != 1)
            return usageError("extract", parsed.positional.empty()
                                             ? "CATFILE is needed"
                                             : "with --sheet, give CATFILE only (no OUTDIR)");
        return writeContactSheet(parsed.positional[0], *sheet, cell, columns);
    }
    if (parsed.has("cell") || parsed.has("columns"))
        return usageError("extract", "--cell and --columns go with --sheet");
    std::string format = parsed.value("format") ? *parsed.value("format") : "png";
    FileKind kind = format == "png"   ? FileKind::Png
                    : format == "ppm" ? FileKind::Ppm
                    : format == "pam" ? FileKind::Pam
                                      : FileKind::Unknown;
    if (kind == FileKind::Unknown)
        return usageError("extract", "--format takes png, ppm or pam, not '" + format + "'");
    if (parsed.positional.size() != 2)
        return usageError("extract", "CATFILE and OUTDIR are needed");
    const std::string &catFile = parsed.positional[0];
    const std::string &outDir = parsed.positional[1];
    if (!filterModule())
        return ExitFailure;

    IlbmSource source(catFile);
    FileInfoRecord info{};
    int32_t status = source.describe(1, info);
    // One walk over the members; each page is then read through its own window. In a file an edit left
    // unfinished, a page that fails is reported and the pages after it are extracted all the same.
    const bool walked = source.walkPages();
    if (status != StatusOk && !walked) {
        source.reportFailure(status);
        return ExitFailure;
    }
    const uint32_t count = walked ? source.pageCount() : info.pageCount;
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (!fs::is_directory(outDir)) {
        reportError(outDir, "cannot create the output folder" + (ec ? ": " + ec.message() : std::string()));
        return ExitFailure;
    }
    int exit = source.interrupted() ? ExitFailure : ExitOk; // pages may be lost
    for (uint32_t page = 1; page <= count; ++page) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03u.%s", page, format.c_str());
        if (!decodeIlbmToFile(source, page, false, (fs::path(outDir) / name).string(), kind))
            exit = ExitFailure;
    }
    return exit;
}

} // namespace cli
