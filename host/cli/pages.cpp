// The multi-page commands: add a page, delete a page, join images into a new multi-page file.
#include <cstdio>
#include <limits>

#include "commands.h"
#include "common.h"
#include "decode.h"
#include "encode.h"

namespace cli {

namespace {

const char addHelp[] =
    R"(Usage: ilbm add [--at N | --replace N | --new] [--depth D] [--raw] [--keep-at-end] [--force]
                [--max-memory SIZE] CATFILE IMAGE

Saves IMAGE (PNG, PNM, PAM or ILBM) as a page of the multi-page file CATFILE, which is created when
missing. By default the page is appended.
  --at N          insert the page as page N (beyond the page count: appended)
  --replace N     put the page in place of page N (1 to the page count)
  --new           start CATFILE afresh with this one page
  --keep-at-end   keep the new page at the end whatever else is asked
  --depth D       bits a pixel: 1 to 8 (a palette) or 24 (default: as 'ilbm convert' chooses)
  --raw           write uncompressed rows (ByteRun1 otherwise)
  --force         with --new, replace CATFILE even when it is not an IFF file
  --max-memory SIZE
                  refuse an image whose decoded size passes SIZE (default 2G; as for 'ilbm
                  convert')
)";

const char deleteHelp[] = R"(Usage: ilbm delete CATFILE N

Removes page N (from 1) of the multi-page file CATFILE in place. The only page cannot be removed.
)";

const char joinHelp[] = R"(Usage: ilbm join [--depth D] [--raw] [--force] [--max-memory SIZE] OUTPUT IMAGE...

Builds a new multi-page file OUTPUT from the images (PNG, PNM, PAM or ILBM), one page each, in order.
  --depth D   bits a pixel: 1 to 8 (a palette) or 24 (default: as 'ilbm convert' chooses)
  --raw       write uncompressed rows (ByteRun1 otherwise)
  --force     replace OUTPUT even when it is not an IFF file
  --max-memory SIZE
              refuse an image whose decoded size passes SIZE (default 2G; as for 'ilbm
              convert')
)";

std::string pageCountText(uint32_t count) {
    return std::to_string(count) + (count == 1 ? " page" : " pages");
}

// Reads and plans one image for saving; reports failures.
bool prepareImage(const std::string &path, int depth, Image &image, EncodePlan &plan) {
    if (!readAnyImage(path, 1, image))
        return false;
    std::string error;
    if (!planEncoding(image, depth, plan, error)) {
        reportError(path, error);
        return false;
    }
    return true;
}

bool refuseToReplace(const std::string &path, bool force) {
    if (force || !fileExists(path) || isIffFile(path))
        return false;
    reportError(path, "not an IFF file; refusing to replace it (use --force to replace it all the same)");
    return true;
}

// Saves plans as the pages of a new file, under a temporary name that replaces target on success.
bool saveNewFile(const std::string &target, const std::vector<std::string> &images, int depth, int32_t format,
                 uint32_t flags) {
    OutputFile out;
    std::string error;
    if (!out.create(target, error)) {
        reportError(target, error);
        return false;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        Image image;
        EncodePlan plan;
        if (!prepareImage(images[i], depth, image, plan))
            return false;
        // Page number 1 without a page flag starts the file afresh; 0 appends.
        SaveOptions options{0, i == 0 ? 1 : 0};
        int32_t status = saveIlbm(plan, out.tempPath().c_str(), format, flags, &options);
        if (status != StatusOk) {
            reportStatus(target, status, "while saving " + images[i]);
            return false;
        }
    }
    if (!out.commit(error)) {
        reportError(target, error);
        return false;
    }
    return true;
}

std::optional<int> parseDepthOption(const ParsedArgs &parsed, const char *command, int &depth) {
    if (const std::string *d = parsed.value("depth")) {
        auto n = parseDepth(*d);
        if (!n)
            return usageError(command, "--depth takes 1 to 8 or 24, not '" + *d + "'");
        depth = *n;
    }
    return std::nullopt;
}

int32_t clampToSigned(uint32_t n) {
    return int32_t(std::min<uint32_t>(n, std::numeric_limits<int32_t>::max()));
}

} // namespace

int runAdd(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args,
                   {{"at", 0, true},
                    {"replace", 0, true},
                    {"new", 0, false},
                    {"depth", 0, true},
                    {"raw", 0, false},
                    {"keep-at-end", 0, false},
                    {"force", 0, false},
                    {"max-memory", 0, true}},
                   parsed, error))
        return usageError("add", error);
    if (parsed.help) {
        std::fputs(addHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyMemoryLimit(parsed, "add"))
        return *code;
    if (int(parsed.has("at")) + int(parsed.has("replace")) + int(parsed.has("new")) > 1)
        return usageError("add", "--at, --replace and --new cannot be used together");
    uint32_t pageNumber = 0;
    for (const char *name : {"at", "replace"})
        if (const std::string *v = parsed.value(name)) {
            auto n = parsePageNumber(*v);
            if (!n)
                return usageError("add", "the page number '" + *v + "' is not a whole number of 0 or more");
            pageNumber = *n;
        }
    int depth = 0;
    if (auto code = parseDepthOption(parsed, "add", depth))
        return *code;
    if (parsed.positional.size() != 2)
        return usageError("add", "CATFILE and IMAGE are needed");
    const std::string &catFile = parsed.positional[0];
    const std::string &imagePath = parsed.positional[1];
    const int32_t format = parsed.has("raw") ? FormatIlbmCatRaw : FormatIlbmCat;
    const uint32_t flags = parsed.has("keep-at-end") ? SaveFlagKeepAtEnd : 0;
    if (!filterModule())
        return ExitFailure;

    const bool fresh = parsed.has("new") || !fileExists(catFile);
    if (parsed.has("new") && refuseToReplace(catFile, parsed.has("force")))
        return ExitFailure;
    if (!fresh && !checkEditable(catFile))
        return ExitFailure;
    if (parsed.has("replace")) {
        // Refused before anything is written, so that no other page is replaced by surprise.
        uint32_t count = 0;
        if (!fresh) {
            IlbmSource source(catFile);
            FileInfoRecord info{};
            int32_t status = source.describe(1, info);
            if (status != StatusOk) {
                source.reportFailure(status);
                return ExitFailure;
            }
            count = info.pageCount;
        }
        if (pageNumber < 1 || pageNumber > count) {
            reportError(catFile, "there is no page " + std::to_string(pageNumber) +
                                     " to replace; the file has " + pageCountText(count));
            return ExitFailure;
        }
    }
    if (fresh)
        return saveNewFile(catFile, {imagePath}, depth, format, flags) ? ExitOk : ExitFailure;

    Image image;
    EncodePlan plan;
    if (!prepareImage(imagePath, depth, image, plan))
        return ExitFailure;
    SaveOptions options{0, 0}; // appended; never page 1 without a flag, which would start the file afresh
    if (parsed.has("at"))
        options = {PageFlagInsert, clampToSigned(pageNumber)};
    else if (parsed.has("replace"))
        options = {PageFlagReplace, clampToSigned(pageNumber)};
    int32_t status = saveIlbm(plan, catFile.c_str(), format, flags, &options);
    if (status != StatusOk) {
        reportStatus(catFile, status,
                     status == StatusBadFormat ? "it is not a multi-page (CAT) file; --new starts one" : "");
        return ExitFailure;
    }
    return ExitOk;
}

int runDelete(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args, {}, parsed, error))
        return usageError("delete", error);
    if (parsed.help) {
        std::fputs(deleteHelp, stdout);
        return ExitOk;
    }
    if (parsed.positional.size() != 2)
        return usageError("delete", "CATFILE and N are needed");
    const std::string &catFile = parsed.positional[0];
    auto page = parsePageNumber(parsed.positional[1]);
    if (!page)
        return usageError("delete", "the page number '" + parsed.positional[1] +
                                        "' is not a whole number of 0 or more");
    const IlbmModule *module = filterModule();
    if (!module)
        return ExitFailure;
    if (!checkEditable(catFile))
        return ExitFailure;
    DeletePageRequest request{catFile.c_str(), clampToSigned(*page)};
    int32_t status = module->deletePage(&request);
    if (status == StatusOk)
        return ExitOk;
    std::string extra;
    if (status == StatusBadPageNumber) {
        IlbmSource source(catFile);
        FileInfoRecord info{};
        if (source.describe(1, info) == StatusOk)
            extra = "the file has " + pageCountText(info.pageCount);
    }
    reportStatus(catFile, status, extra);
    return ExitFailure;
}

int runJoin(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args,
                   {{"depth", 0, true}, {"raw", 0, false}, {"force", 0, false}, {"max-memory", 0, true}},
                   parsed, error))
        return usageError("join", error);
    if (parsed.help) {
        std::fputs(joinHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyMemoryLimit(parsed, "join"))
        return *code;
    int depth = 0;
    if (auto code = parseDepthOption(parsed, "join", depth))
        return *code;
    if (parsed.positional.size() < 2)
        return usageError("join", "OUTPUT and at least one IMAGE are needed");
    const std::string &output = parsed.positional[0];
    std::vector<std::string> images(parsed.positional.begin() + 1, parsed.positional.end());
    if (!filterModule())
        return ExitFailure;
    if (refuseToReplace(output, parsed.has("force")))
        return ExitFailure;
    return saveNewFile(output, images, depth, parsed.has("raw") ? FormatIlbmCatRaw : FormatIlbmCat, 0)
               ? ExitOk
               : ExitFailure;
}

} // namespace cli
