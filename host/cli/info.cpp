// SPDX-License-Identifier: MIT
// The info and pages commands: what a file holds, from the module's information entry, without decoding.
#include <algorithm>
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "ilbm/family.h"
#include "ilbm_source.h"
#include "input_file.h"
#include "module.h"
#include "page_meta.h"
#include "report.h"
#include "text.h"

namespace cli {

namespace {

// Turns the info and pages command lines into one line of text or JSON for each page described.
// runInfo and runPages check their options and pass the files to describeFiles, which opens each
// as an IlbmSource, describes a page and then reads that page's metadata. The source remembers
// only the page described last, so its form and metadata have to be taken before the next
// describe. infoLine and infoJson build the lines, with metaText and metaJson adding what the page
// says of itself. A failing file sets the exit status and the files after it are still described.
const char infoHelp[] = R"(Usage: ilbm info [--page N] [--all-pages] [--json] [--max-input-size SIZE] FILE...

Describes each IFF picture file (a single picture, a multi-page CAT file or an animation) without
decoding pixels:
  FILE: KIND WxH, B bits, "COMPRESSION", COLOURS, page P of N
KIND is the FORM type (ILBM, PBM, ACBM, RGB8, RGBN, DEEP, ANIM), followed by CAT for a page of a
multi-page file; the pages of an ANIM are its frames.

  --page N      describe page N (0 and 1 both mean page 1; beyond the count, the last page)
  --all-pages   describe every page of a multi-page file, one line a page
  --json        one JSON object a line (file, status, status_name, and on success format, width,
                height, bits_per_pixel, image_size, compression, row_order, colour_order, page,
                page_count, form: the KIND, kind, modes, masking, transparent_colour, pixel_aspect,
                page_size, cmap_colours, colour_ranges, text, dpi, hotspot)
  --max-input-size SIZE
                the most read from standard input or another pipe (default 1G; SIZE in bytes,
                or with K, M or G: powers of 1024)
A FILE of - (or /dev/stdin) is standard input; a pipe is read whole into memory first.
After "page P of N" the line names what the page says of itself, where it applies: display modes
(", modes HAM6 hires lace"), ", mask plane", ", transparent colour C", ", lasso mask",
", pixel aspect X:Y" (not square), ", page size WxH" (not the picture's), ", colours N" (CMAP
entries), ", colour ranges N", and ", name", ", author", ", copyright", ", annotation" with the
text in quotes.
Errors and warnings go to standard error. Exit status 1 when any file could not be described, or
was left by an interrupted edit or cut short inside a page (its whole pages are described, but
pages are or may be lost).
)";

const char pagesHelp[] = R"(Usage: ilbm pages [--max-input-size SIZE] FILE...

Describes every page of each file, one line a page (the same lines as 'ilbm info --all-pages').
A FILE of - (or /dev/stdin) is standard input; a pipe is read whole into memory first.
  --max-input-size SIZE
                the most read from standard input or another pipe (default 1G; SIZE in bytes,
                or with K, M or G: powers of 1024)
)";

// Both values belong to the page described last, so this must be called before the source
// describes another.
PageForm formOf(const IlbmSource &source) {
    return {source.form(), source.readByFamily()};
}

// The metadata of the page source described last; empty when its chunks cannot be read.
PageMeta metaOf(const IlbmSource &source, const FileInfoRecord &info) {
    // The lookup goes by info.page, the page really described, and not by the number asked for:
    // with --page 9 on a file of 3 pages, the metadata is that of page 3. The result of the read
    // is dropped because a page without readable metadata still gets its line.
    PageMeta meta;
    (void)readPageMeta(source.moduleName(), source.modulePage(info.page), meta);
    return meta;
}

void printLine(const std::string &line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Describes the files; returns the exit status. A failing page ends the listing of its file, except in a
// file an edit left unfinished, where the pages after it are whole pages all the same.
int describeFiles(const std::vector<std::string> &files, uint32_t page, bool allPages, bool json) {
    // No file can be described without the module, so this ends before the first one.
    if (!filterModule())
        return ExitFailure;
    int exit = ExitOk;
    for (const std::string &file : files) {
        // With --json a file that cannot be brought in still gets a line with a status, so a
        // program reading the output finds every file named.
        if (!stageInput(file)) {
            if (json)
                printLine(infoJson(file, StatusOpenReadFailed, FileInfoRecord{}));
            exit = ExitFailure;
            continue;
        }
        // The source reads the path inputPath gives, while the lines printed use the name as the
        // user gave it.
        IlbmSource source(inputPath(file));
        FileInfoRecord info{};
        // This first describe also settles whether the file is read through a view, so it has to
        // come before pagesLost and walkPages are asked.
        int32_t status = source.describe(allPages ? 1 : page, info);
        const PageMeta meta = status == StatusOk ? metaOf(source, info) : PageMeta{};
        if (json)
            printLine(infoJson(file, status, info, formOf(source), meta));
        // After an interrupted edit, the whole pages after a failing first page are listed all the same.
        const bool goesOn = allPages && source.pagesLost() && source.walkPages();
        // When the listing goes on, the message names page 1, since only that page failed;
        // otherwise the failure stands for the whole file.
        if (status != StatusOk) {
            source.reportFailure(status, goesOn ? "page 1" : "");
            exit = ExitFailure;
        } else {
            if (!json)
                printLine(infoLine(file, info, formOf(source), meta));
            // Page 0 is taken as 1 before comparing, so --page 0 gives no warning. Asking for page
            // 9 of 3 describes page 3, warns, and leaves the exit status alone.
            if (!allPages && std::max<uint32_t>(page, 1) != info.page)
                reportWarning(file, "page " + std::to_string(page) + " asked for, but the file has " +
                                        countText(info.pageCount, "page") + "; describing page " +
                                        std::to_string(info.page));
        }
        // Holds even when each remaining page was described without trouble, so that a script
        // notices the loss.
        if (source.pagesLost())
            exit = ExitFailure; // pages are or may be lost
        // A single page ends here, and so does a file whose first page failed, unless the walk
        // found pages to go on with.
        if (!allPages || (status != StatusOk && !goesOn))
            continue;
        // One walk over the members, each page then read through its own window.
        const uint32_t count = source.walkPages()   ? source.pageCount()
                               : status == StatusOk ? info.pageCount
                                                    : 0;
        // Page 1 has been dealt with above. The count comes from the walk when it found pages,
        // else from page 1's description; a count of 0 or 1 adds nothing.
        for (uint32_t p = 2; p <= count; ++p) {
            // A fresh record for each page keeps a failed describe from showing values of the page
            // before.
            FileInfoRecord pageInfo{};
            status = source.describe(p, pageInfo);
            const PageMeta pageMeta = status == StatusOk ? metaOf(source, pageInfo) : PageMeta{};
            if (json)
                printLine(infoJson(file, status, pageInfo, formOf(source), pageMeta));
            if (status != StatusOk) {
                source.reportFailure(status, "page " + std::to_string(p));
                exit = ExitFailure;
                // In an ordinary file the first failing page ends the listing with one message.
                // Where pages are lost, the later ones may still be whole, so each is tried.
                if (!source.pagesLost())
                    break;
                continue;
            }
            if (!json)
                printLine(infoLine(file, pageInfo, formOf(source), pageMeta));
        }
    }
    return exit; // standard output is flushed and checked on the way out
}

} // namespace

std::string colourDescription(const FileInfoRecord &info, bool family) {
    std::string compression = utf16ToUtf8(info.compressionName, ILBM_COMPRESSION_NAME_CHARS);
    // Up to 8 bits a pixel is an index into a palette, and the colour order then only tells
    // whether the file brought its own.
    if (info.bitsPerPixel <= 8)
        return info.colourOrder == ColourOrderDefault ? "default palette" : "palette from CMAP";
    if (family && info.colourOrder == ColourOrderRgba)
        return "RGBA";
    // With 24 bits, red, green, blue or default order from the ILBM module means HAM, while the
    // same order from the family module means plain RGB unless the compression name contains HAM.
    if (info.bitsPerPixel == 24) {
        // The family module gives red, green, blue rows for true colour and per-line palettes too.
        if (compression.find("HAM") != std::string::npos ||
            (!family && (info.colourOrder == ColourOrderRgb || info.colourOrder == ColourOrderDefault)))
            return "HAM";
        return "RGB";
    }
    // What is left is more than 8 bits but not 24, such as 32 bits from the ILBM module.
    return "deep";
}

std::string kindText(const FileInfoRecord &info, const PageForm &form) {
    std::string kind = fourCcText(form.form);
    // Type codes are padded to four characters: "PBM " becomes "PBM", and "PBM CAT" for a page of
    // a multi-page file.
    while (!kind.empty() && kind.back() == ' ')
        kind.pop_back();
    return info.format == FormatIlbmCat ? kind + " CAT" : kind;
}

namespace {

// Text for the info line in quotes: quotes, backslashes and control characters (C0, DEL, and the C1
// range Latin-1 holds) escaped.
std::string quotedText(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = s[i];
        // The mark lies above every byte value, so the test for control < 0x100 below tells
        // whether a control character was found.
        unsigned control = 0x100; // none
        // A C1 character is two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. The second byte is
        // taken as the code and skipped, so C2 85 comes out as \x85. The length is checked first,
        // because 0xC2 may be the last byte.
        if (c < 0x20 || c == 0x7F)
            control = c;
        else if (c == 0xC2 && i + 1 < text.size() && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F)
            control = s[++i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (control == '\n') {
            out += "\\n";
        } else if (control == '\t') {
            out += "\\t";
        } else if (control == '\r') {
            out += "\\r";
        } else if (control < 0x100) {
            // Two hex digits, high half first: 0x1B becomes \x1b.
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(digits[control >> 4]);
            out.push_back(digits[control & 0xF]);
        } else {
            // Other bytes go through unchanged, which keeps longer UTF-8 sequences whole, such as
            // C3 A9.
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

bool pageSizeGiven(const PageMeta &meta) {
    // A page size with either side 0 counts as not given.
    return meta.header && meta.pageWidth != 0 && meta.pageHeight != 0;
}

std::string pair(long long x, long long y) {
    std::string s = "[";
    s += std::to_string(x);
    s += ", ";
    s += std::to_string(y);
    return s + "]";
}

// What the page says of itself, after "page P of N".
std::string metaText(const FileInfoRecord &info, const PageMeta &meta) {
    std::string s;
    const std::vector<std::string> modes = displayModeWords(meta);
    if (!modes.empty()) {
        s += ", modes";
        for (const std::string &mode : modes)
            s += " " + mode;
    }
    // A masking value without a name here is shown as its number instead of being left out; 0 adds
    // nothing.
    if (meta.masking == MaskingPlane)
        s += ", mask plane";
    else if (meta.masking == MaskingTransparentColour)
        s += ", transparent colour " + std::to_string(meta.transparentColour);
    else if (meta.masking == MaskingLasso)
        s += ", lasso mask";
    else if (meta.masking != 0)
        s += ", masking " + std::to_string(meta.masking);
    if (!meta.picture.squarePixels())
        s += ", pixel aspect " + std::to_string(meta.picture.xAspect) + ":" +
             std::to_string(meta.picture.yAspect);
    // Named only when it differs from the picture's size, to keep the line short; metaJson gives a
    // size in either case.
    if (pageSizeGiven(meta) && (meta.pageWidth != info.width || meta.pageHeight != info.height))
        s += ", page size " + std::to_string(meta.pageWidth) + "x" + std::to_string(meta.pageHeight);
    if (meta.cmapColours)
        s += ", colours " + std::to_string(meta.cmapColours);
    if (!meta.ranges.empty())
        s += ", colour ranges " + std::to_string(meta.ranges.size());
    const PictureText &text = meta.picture.text;
    if (!text.name.empty())
        s += ", name " + quotedText(text.name);
    if (!text.author.empty())
        s += ", author " + quotedText(text.author);
    if (!text.copyright.empty())
        s += ", copyright " + quotedText(text.copyright);
    // Every annotation gets its own entry, where the JSON form gathers them in one array.
    for (const std::string &note : text.annotations)
        s += ", annotation " + quotedText(note);
    return s;
}

// The keys the page's metadata adds to a JSON line.
std::string metaJson(const FileInfoRecord &info, const PageForm &form, const PageMeta &meta) {
    // Starts with a comma and leaves the object open, so it can only follow an earlier key, and
    // infoJson adds the closing brace.
    std::string s = ", \"kind\": " + jsonString(pictureKind(info, form, meta)) + ", \"modes\": [";
    const std::vector<std::string> modes = displayModeWords(meta);
    for (size_t i = 0; i < modes.size(); ++i)
        s += (i ? ", " : "") + jsonString(modes[i]);
    // The colour is null unless the masking type uses it, so a stored number that means nothing is
    // not passed on.
    s += "], \"masking\": " + std::to_string(meta.masking) + ", \"transparent_colour\": " +
         (meta.masking == MaskingTransparentColour ? std::to_string(meta.transparentColour) : "null");
    const PictureMeta &picture = meta.picture;
    // An aspect with a 0 on either side says nothing about the pixel shape and is given as [1, 1],
    // so readers never meet a ratio with a zero.
    const bool unsaid = picture.xAspect == 0 || picture.yAspect == 0;
    s += ", \"pixel_aspect\": " + (unsaid ? pair(1, 1) : pair(picture.xAspect, picture.yAspect));
    // Falls back to the picture's own size, so this key holds a pair for every page.
    s += ", \"page_size\": " +
         (pageSizeGiven(meta) ? pair(meta.pageWidth, meta.pageHeight) : pair(info.width, info.height));
    s += ", \"cmap_colours\": " + std::to_string(meta.cmapColours) + ", \"colour_ranges\": [";
    for (size_t i = 0; i < meta.ranges.size(); ++i) {
        const ColourRange &r = meta.ranges[i];
        // The first piece is made a std::string because two character pointers cannot be joined
        // with +.
        s += std::string(i ? ", " : "") + "{\"low\": " + std::to_string(r.low) +
             ", \"high\": " + std::to_string(r.high) + ", \"rate\": " + std::to_string(r.rate) +
             ", \"active\": " + (r.active ? "true" : "false") +
             ", \"reverse\": " + (r.reverse ? "true" : "false") + "}";
    }
    s += "], \"text\": {";
    const PictureText &text = picture.text;
    // Gathered apart from s so that being empty tells whether a comma is needed. With no text at
    // all the object comes out as {}.
    std::string fields;
    // value has to be JSON already: the callers pass a quoted string or, for the annotations, a
    // finished array.
    auto field = [&fields](const char *key, const std::string &value) {
        fields += (fields.empty() ? "\"" : ", \"") + std::string(key) + "\": " + value;
    };
    if (!text.name.empty())
        field("name", jsonString(text.name));
    if (!text.author.empty())
        field("author", jsonString(text.author));
    if (!text.copyright.empty())
        field("copyright", jsonString(text.copyright));
    if (!text.annotations.empty()) {
        std::string notes = "[";
        for (size_t i = 0; i < text.annotations.size(); ++i)
            notes += (i ? ", " : "") + jsonString(text.annotations[i]);
        field("annotations", notes + "]");
    }
    // null keeps a value the file does not give apart from a real [0, 0].
    s += fields + "}, \"dpi\": " + (meta.dpi ? pair(meta.dpiX, meta.dpiY) : "null") +
         ", \"hotspot\": " + (meta.grab ? pair(meta.grabX, meta.grabY) : "null");
    return s;
}

} // namespace

std::string pictureKind(const FileInfoRecord &info, const PageForm &form, const PageMeta &meta) {
    // Without a CAMG chunk the display modes count as none, whatever the field holds.
    const uint32_t modes = meta.camg ? meta.displayModes : 0;
    // The mode flags are tested before the bit depth, because a page of 8 bits or fewer would
    // otherwise be called palette. The plane count goes into the name, so 6 planes give HAM6; with
    // both flags set, HAM wins over EHB.
    if ((modes & CamgHam) && meta.planes >= 1 && meta.planes <= 8)
        return "HAM" + std::to_string(meta.planes);
    if ((modes & CamgExtraHalfBrite) && meta.planes == 6)
        return "EHB";
    if (info.bitsPerPixel <= 8)
        return "palette";
    const std::string colours = colourDescription(info, form.family);
    if (colours == "RGB" || colours == "RGBA")
        return colours;
    // A 24-bit page still here is one colourDescription called HAM though the mode and plane test
    // above did not agree, so it is given as RGB.
    if (info.bitsPerPixel == 24)
        return "RGB";
    // 32 planes without a palette are red, green, blue and alpha.
    return info.bitsPerPixel == 32 ? "RGBA" : "deep";
}

std::string infoLine(const std::string &file, const FileInfoRecord &info, const PageForm &form,
                     const PageMeta &meta) {
    // metaText brings its own leading commas, so a page with nothing to say ends cleanly after the
    // page count. The record has to come from a describe that succeeded.
    return file + ": " + kindText(info, form) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + ", " + countText(info.bitsPerPixel, "bit") + ", \"" +
           utf16ToUtf8(info.compressionName, ILBM_COMPRESSION_NAME_CHARS) + "\", " +
           colourDescription(info, form.family) + ", page " + std::to_string(info.page) + " of " +
           std::to_string(info.pageCount) + metaText(info, meta);
}

std::string infoJson(const std::string &file, int32_t status, const FileInfoRecord &info,
                     const PageForm &form, const PageMeta &meta) {
    std::string s = "{\"file\": " + jsonString(file) + ", \"status\": " + std::to_string(status) +
                    ", \"status_name\": " + jsonString(ilbmStatusName(status));
    // After a failure only file, status and status_name are written and the other arguments are
    // not read, so callers may pass empty ones.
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
             ", \"form\": " + jsonString(kindText(info, form)) + metaJson(info, form, meta);
    }
    return s + "}";
}

int runInfo(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(
            args,
            {{"page", 0, true}, {"all-pages", 0, false}, {"json", 0, false}, {"max-input-size", 0, true}},
            parsed, error))
        return usageError("info", error);
    // Help is answered before the files are looked for, so --help works without a FILE, but an
    // unknown option on the same line is still an error.
    if (parsed.help) {
        std::fputs(infoHelp, stdout);
        return ExitOk;
    }
    // An empty result means go on; a value is the exit status to end with.
    if (auto code = applyInputLimit(parsed, "info"))
        return *code;
    uint32_t page = 1;
    if (auto code = pageOption(parsed, "page", "info", page))
        return *code;
    // Refused because describeFiles ignores the page number when it lists every page.
    if (parsed.has("page") && parsed.has("all-pages"))
        return usageError("info", "--page and --all-pages cannot be used together");
    if (parsed.positional.empty())
        return usageError("info", "no FILE given");
    return describeFiles(parsed.positional, page, parsed.has("all-pages"), parsed.has("json"));
}

int runPages(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    // --json and --page are not known here, so giving either is a usage error.
    if (!parseArgs(args, {{"max-input-size", 0, true}}, parsed, error))
        return usageError("pages", error);
    if (parsed.help) {
        std::fputs(pagesHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyInputLimit(parsed, "pages"))
        return *code;
    if (parsed.positional.empty())
        return usageError("pages", "no FILE given");
    // The same call 'info --all-pages' makes without --json, which keeps the lines of both
    // commands alike.
    return describeFiles(parsed.positional, 1, true, false);
}

} // namespace cli
