// The info and pages commands: what a file holds, from the module's information entry, without decoding.
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "ilbm/family.h"
#include "ilbm_source.h"
#include "module.h"
#include "report.h"
#include "text.h"

namespace cli {

namespace {

const char infoHelp[] = R"(Usage: ilbm info [--page N] [--all-pages] [--json] FILE...

Describes each IFF picture file (a single picture, a multi-page CAT file or an animation) without
decoding pixels:
  FILE: KIND WxH, B bits, "COMPRESSION", COLOURS, page P of N
KIND is the FORM type (ILBM, PBM, ACBM, RGB8, RGBN, DEEP, ANIM), followed by CAT for a page of a
multi-page file; the pages of an ANIM are its frames.

  --page N      describe page N (0 and 1 both mean page 1; beyond the count, the last page)
  --all-pages   describe every page of a multi-page file, one line a page
  --json        one JSON object a line (file, status, status_name, and on success format, width,
                height, bits_per_pixel, image_size, compression, row_order, colour_order, page,
                page_count, form: the KIND)
Errors and warnings go to standard error. Exit status 1 when any file could not be described, or
was left by an interrupted edit (its whole pages are described, but pages may be lost).
)";

const char pagesHelp[] = R"(Usage: ilbm pages FILE...

Describes every page of each file, one line a page (the same lines as 'ilbm info --all-pages').
)";

PageForm formOf(const IlbmSource &source) {
    return {source.form(), source.readByFamily()};
}

void printLine(const std::string &line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Describes the files; returns the exit status. A failing page ends the listing of its file, except in a
// file an edit left unfinished, where the pages after it are whole pages all the same.
int describeFiles(const std::vector<std::string> &files, uint32_t page, bool allPages, bool json) {
    if (!filterModule())
        return ExitFailure;
    int exit = ExitOk;
    for (const std::string &file : files) {
        IlbmSource source(file);
        FileInfoRecord info{};
        int32_t status = source.describe(allPages ? 1 : page, info);
        if (json)
            printLine(infoJson(file, status, info, formOf(source)));
        // After an interrupted edit, the whole pages after a failing first page are listed all the same.
        const bool goesOn = allPages && source.interrupted() && source.walkPages();
        if (status != StatusOk) {
            source.reportFailure(status, goesOn ? "page 1" : "");
            exit = ExitFailure;
        } else if (!json) {
            printLine(infoLine(file, info, formOf(source)));
        }
        if (source.interrupted())
            exit = ExitFailure; // pages may be lost
        if (!allPages || (status != StatusOk && !goesOn))
            continue;
        // One walk over the members, each page then read through its own window.
        const uint32_t count = source.walkPages()   ? source.pageCount()
                               : status == StatusOk ? info.pageCount
                                                    : 0;
        for (uint32_t p = 2; p <= count; ++p) {
            FileInfoRecord pageInfo{};
            status = source.describe(p, pageInfo);
            if (json)
                printLine(infoJson(file, status, pageInfo, formOf(source)));
            if (status != StatusOk) {
                source.reportFailure(status, "page " + std::to_string(p));
                exit = ExitFailure;
                if (!source.interrupted())
                    break;
                continue;
            }
            if (!json)
                printLine(infoLine(file, pageInfo, formOf(source)));
        }
    }
    std::fflush(stdout);
    return exit;
}

} // namespace

std::string colourDescription(const FileInfoRecord &info, bool family) {
    std::string compression = utf16ToUtf8(info.compressionName, ILBM_COMPRESSION_NAME_CHARS);
    if (info.bitsPerPixel <= 8)
        return info.colourOrder == ColourOrderDefault ? "default palette" : "palette from CMAP";
    if (family && info.colourOrder == ColourOrderRgba)
        return "RGBA";
    if (info.bitsPerPixel == 24) {
        // The family module gives red, green, blue rows for true colour and per-line palettes too.
        if (compression.find("HAM") != std::string::npos ||
            (!family && (info.colourOrder == ColourOrderRgb || info.colourOrder == ColourOrderDefault)))
            return "HAM";
        return "RGB";
    }
    return "deep";
}

std::string kindText(const FileInfoRecord &info, const PageForm &form) {
    std::string kind = fourCcText(form.form);
    while (!kind.empty() && kind.back() == ' ')
        kind.pop_back();
    return info.format == FormatIlbmCat ? kind + " CAT" : kind;
}

std::string infoLine(const std::string &file, const FileInfoRecord &info, const PageForm &form) {
    return file + ": " + kindText(info, form) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + ", " + std::to_string(info.bitsPerPixel) + " bits, \"" +
           utf16ToUtf8(info.compressionName, ILBM_COMPRESSION_NAME_CHARS) + "\", " +
           colourDescription(info, form.family) + ", page " + std::to_string(info.page) + " of " +
           std::to_string(info.pageCount);
}

std::string infoJson(const std::string &file, int32_t status, const FileInfoRecord &info,
                     const PageForm &form) {
    std::string s = "{\"file\": " + jsonString(file) + ", \"status\": " + std::to_string(status) +
                    ", \"status_name\": " + jsonString(ilbmStatusName(status));
    if (status == StatusOk) {
        s += ", \"format\": " + std::to_string(info.format) + ", \"width\": " + std::to_string(info.width) +
             ", \"height\": " + std::to_string(info.height) +
             ", \"bits_per_pixel\": " + std::to_string(info.bitsPerPixel) +
             ", \"image_size\": " + std::to_string(info.imageSize) + ", \"compression\": " +
             jsonString(utf16ToUtf8(info.compressionName, ILBM_COMPRESSION_NAME_CHARS)) +
             ", \"row_order\": " + std::to_string(info.rowOrder) +
             ", \"colour_order\": " + std::to_string(info.colourOrder) +
             ", \"page\": " + std::to_string(info.page) +
             ", \"page_count\": " + std::to_string(info.pageCount) +
             ", \"form\": " + jsonString(kindText(info, form));
    }
    return s + "}";
}

int runInfo(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args, {{"page", 0, true}, {"all-pages", 0, false}, {"json", 0, false}}, parsed, error))
        return usageError("info", error);
    if (parsed.help) {
        std::fputs(infoHelp, stdout);
        return ExitOk;
    }
    uint32_t page = 1;
    if (auto code = pageOption(parsed, "page", "info", page))
        return *code;
    if (parsed.has("page") && parsed.has("all-pages"))
        return usageError("info", "--page and --all-pages cannot be used together");
    if (parsed.positional.empty())
        return usageError("info", "no FILE given");
    return describeFiles(parsed.positional, page, parsed.has("all-pages"), parsed.has("json"));
}

int runPages(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args, {}, parsed, error))
        return usageError("pages", error);
    if (parsed.help) {
        std::fputs(pagesHelp, stdout);
        return ExitOk;
    }
    if (parsed.positional.empty())
        return usageError("pages", "no FILE given");
    return describeFiles(parsed.positional, 1, true, false);
}

} // namespace cli
