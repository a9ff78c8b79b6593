// SPDX-License-Identifier: MIT
// The convert and extract commands: ILBM to and from other formats, batch conversion, contact sheets.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "args.h"
#include "batch.h"
#include "commands.h"
#include "decode.h"
#include "encode.h"
#include "ilbm_source.h"
#include "input_file.h"
#include "module.h"
#include "output_file.h"
#include "report.h"
#include "rows.h"
#include "sheet.h"
#include "threads.h"
#include "write_ilbm.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Runs the convert and extract commands: each parses and checks its options first, then picks a
// path by the content of the input and the kind of output. runConvert() hands a single pair to
// convertOne(), or a list to runBatch(), whose workers call convertOne() for each file. Decoded
// outputs go through decodeIlbmToFile(), and ILBM outputs through saveRows(), which plans, writes
// to a temporary file and commits. runExtract() writes either one contact sheet or a file for each
// page. Bad usage returns ExitUsage; a failed file or possibly lost pages return ExitFailure.
const char convertHelp[] =
    R"(Usage: ilbm convert [--page N] [--depth D] [--raw] [--max-memory SIZE] [--force] [WRITING] INPUT OUTPUT
       ilbm convert --to png|ppm|pam|iff [--from FORMAT] [--max-input-size SIZE] [OPTIONS] INPUT -
       ilbm convert --to png|ppm|pam|iff [-j N] [-o DIR] [--quiet] [--page N] [--depth D] [--raw]
                    [--max-memory SIZE] [--force] [WRITING] FILE...
WRITING: [--form ilbm|pbm] [--ham6 | --ham8 | --ehb] [--quantise | --dither] [--strip]

Converts an IFF picture of any kind (ILBM, PBM, ACBM, RGB8, RGBN, DEEP; a page of a multi-page file;
a frame of an ANIM) to .png, .ppm or .pam, or a PNG, PNM or PAM image (.png, .ppm, .pgm, .pbm, .pnm,
.pam) to an ILBM picture (.iff, .ilbm, .lbm). The input is recognised by its content, the output by its
extension. An existing OUTPUT is replaced (through a symbolic link, the file it points to; a
read-only file only with --force). A mask plane gives an RGBA PNG or a RGB_ALPHA PAM, a
transparent colour an indexed PNG with tRNS or a RGB_ALPHA PAM; PPM drops the alpha, with a warning.
An ILBM written keeps the alpha (a mask plane, a transparent colour or 32 planes), the pixel shape and,
from an ILBM page, its display modes, colour ranges and text.
An INPUT of - (or /dev/stdin) is standard input, read whole into memory first when it is a pipe. With
--to and one INPUT, an OUTPUT of - (or /dev/stdout) writes the file converted to standard output, and
nothing else; the INPUT is never written over, under any name or link.

  --page N      the page (or ANIM frame) to convert (0 and 1 mean page 1; beyond the count, the last)
  --depth D     bits a pixel of the ILBM written: 1 to 8 (a palette) or 24; without it the image
                decides (its palette, 8-bit grey, 1 bit for PBM and black-and-white PNG, or the
                fewest bits that hold its colours, 24 above 256 colours)
  --raw         write uncompressed rows (ByteRun1 otherwise)
  --form ilbm|pbm
                the kind of file written: bit planes (default) or a chunky PBM of 8 bits a pixel
  --ham6        write a HAM picture of 6 planes, its 16 base colours chosen from the image
  --ham8        write a HAM picture of 8 planes, its 64 base colours chosen from the image
  --ehb         write extra half-brite: 32 colours and their halves
  --quantise    reduce more colours than --depth D holds (8 without it) to a palette chosen
                from the image, each pixel the nearest colour
  --dither      as --quantise, with error diffusion
  --strip       write the pixels alone: no alpha, no chunk but a CAMG marking HAM or EHB
  --max-memory SIZE
                refuse a PNG, PNM or PAM image whose decoded size passes SIZE (default 2G; SIZE
                in bytes, or with K, M or G: powers of 1024); every image is refused beyond
                65535 x 65535 pixels
  --force       replace an OUTPUT that is read-only by its permission bits
  --from FORMAT the format of an INPUT of - (iff, png, ppm, pgm, pbm, pnm or pam), for when its
                content does not say; the content decides when it does
  --max-input-size SIZE
                the most read from standard input or another pipe (default 1G; SIZE in bytes,
                or with K, M or G: powers of 1024)
  --to FORMAT   convert every FILE to a file of the same base name with this extension; with one
                INPUT and an OUTPUT of -, write that format to standard output
  -j, --jobs N  worker threads for --to (default: the number of cores)
  -o, --output-dir DIR
                folder for the files --to writes (default: beside each input)
  --quiet       with --to, no progress bar and no closing line "N converted, M failed"
)";

// The cell size and limits are plain text here, while runExtract() takes them from kDefaultCell
// and kMaxCellSide, so a change to those has to be repeated in this text.
const char extractHelp[] =
    R"(Usage: ilbm extract [--format png|ppm|pam] [--force] [--max-input-size SIZE] CATFILE OUTDIR
       ilbm extract --sheet SHEET.png [--cell WxH] [--columns N] [--force] [--max-input-size SIZE] CATFILE

Writes every page of CATFILE (every frame of an ANIM) into OUTDIR (created when missing) as
page-001.png, page-002.png, ...
With --sheet, writes one contact sheet instead: every page (a single picture is one page) scaled down
to fit a cell, aspect kept, each sheet pixel the average of the picture pixels it covers (pictures
smaller than the cell are shown 1:1, never enlarged), laid out in a grid with its page number below
it, as an RGB PNG (alpha dropped). When any page cannot be decoded, no sheet is written.
A CATFILE of - (or /dev/stdin) is standard input, read whole into memory first when it is a pipe; a
SHEET of - (or /dev/stdout) writes the sheet to standard output.
  --format F    png (default), ppm or pam
  --sheet FILE  write a contact sheet to FILE (a .png) instead of one file a page; no OUTDIR
  --cell WxH    the largest size a page is shown at on the sheet (default 160x120; 1 to 4096 each)
  --columns N   pages a row of the sheet (default: the square root of the page count, rounded up;
                never more than the page count)
  --force       replace an output file that is read-only by its permission bits
  --max-input-size SIZE
                the most read from standard input or another pipe (default 1G; SIZE in bytes, or
                with K, M or G: powers of 1024)
)";

// The options that shape an ILBM written.
bool writesIlbmOptions(const ParsedArgs &parsed) {
    // The same names are spelled out in writeOnlyText below; an option added to one belongs in the
    // other, or it would be accepted without effect for a PNG, PPM or PAM output.
    for (const char *name : {"depth", "raw", "form", "ham6", "ham8", "ehb", "quantise", "dither", "strip"})
        if (parsed.has(name))
            return true;
    return false;
}
const char writeOnlyText[] =
    "--depth, --raw, --form, --ham6, --ham8, --ehb, --quantise, --dither and --strip "
    "apply only when writing ILBM files";

// Together with writesDecoded() this covers the kinds a conversion can produce; runConvert()
// refuses an output for which both say no, such as an unknown extension.
bool writesIlbm(FileKind kind) {
    return kind == FileKind::Iff;
}
bool writesDecoded(FileKind kind) {
    return kind == FileKind::Png || kind == FileKind::Ppm || kind == FileKind::Pam;
}

// Filled once by runConvert() and then only read, which lets batch workers share one copy.
// pageGiven tells an explicit --page 1 from the default of 1, and fromName keeps the user's
// spelling for messages, since several names stand for one kind.
struct ConvertOptions {
    uint32_t page = 1;
    bool pageGiven = false;
    bool force = false;              // replace read-only outputs
    std::optional<ContentKind> from; // --from: what a standard input holds
    std::string fromName;
    WriteOptions write;
};

// --from's names, by the content they stand for.
std::optional<ContentKind> contentNamed(const std::string &name) {
    // The PNM names share one kind, so --from ppm on a PGM file is no mismatch. An unknown name
    // gives nullopt, which runConvert() turns into a usage error.
    if (name == "iff" || name == "ilbm" || name == "lbm")
        return ContentKind::Iff;
    if (name == "png")
        return ContentKind::Png;
    if (name == "ppm" || name == "pgm" || name == "pbm" || name == "pnm")
        return ContentKind::Pnm;
    if (name == "pam")
        return ContentKind::Pam;
    return std::nullopt;
}

std::string contentText(ContentKind kind) {
    switch (kind) {
    case ContentKind::Iff:
        return "an IFF file";
    case ContentKind::Png:
        return "a PNG image";
    case ContentKind::Pnm:
        return "a PNM image";
    case ContentKind::Pam:
        return "a PAM image";
    default:
        return "not a picture";
    }
}

// --to's formats as the kind of file written.
FileKind kindNamed(const std::string &to) {
    // Exact, lower-case names only. iff is the one name for ILBM output here, while contentNamed()
    // also takes ilbm and lbm.
    return to == "png"   ? FileKind::Png
           : to == "ppm" ? FileKind::Ppm
           : to == "pam" ? FileKind::Pam
           : to == "iff" ? FileKind::Iff
                         : FileKind::Unknown;
}

// Plans and saves the rows of a source as an ILBM file; failures are reported.
bool saveRows(const SourceOpener &open, const std::string &input, const std::string &output,
              const ConvertOptions &options) {
    // The plan comes before the output is created, so an input that cannot be converted leaves no
    // temporary file behind. Until commit() the target is untouched, and each early return lets
    // the OutputFile destructor drop what was written.
    PictureWriter writer;
    std::string error;
    if (!writer.plan(open, options.write, input, error)) {
        reportError(input, error);
        return false;
    }
    OutputFile out;
    if (!out.create(output, error)) {
        reportError(output, error);
        return false;
    }
    int32_t status = writer.save(out.tempPath().c_str(), false, 0, nullptr);
    // Asked before the status, because rows are read from the source while the file is being
    // saved: a broken input would otherwise be blamed on the output.
    if (writer.sourceFailed()) {
        reportError(input, writer.sourceError());
        return false;
    }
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

// One conversion of the file at input into output, written as outKind; failures are reported. Returns
// the exit status.
int convertOne(const std::string &input, const std::string &output, FileKind outKind,
               const ConvertOptions &options) {
    // Checked first so that a missing input is reported as an open failure with the system's
    // reason and not as unrecognised content.
    if (!fileExists(input)) {
        reportStatus(input, StatusOpenReadFailed);
        return ExitFailure;
    }
    // Comes before any decoding, so a read-only output costs no work.
    if (refuseReadOnly(output, options.force))
        return ExitFailure;
    ContentKind inKind = sniffContent(input);
    if (options.from && inKind != *options.from) {
        // The content decides where it can; --from only says what unrecognised bytes were meant to be.
        if (inKind == ContentKind::Unknown) {
            reportError(input, "not " + contentText(*options.from) + " (--from " + options.fromName +
                                   "): its first bytes are not those of one");
            return ExitFailure;
        }
        // A mismatch with known content is only a warning. A PNG given as --from ppm is read as a
        // PNG and can still succeed.
        reportWarning(input, "given as --from " + options.fromName + ", but the content is " +
                                 contentText(inKind) + "; read as that");
    }
    if (inKind == ContentKind::Iff && writesDecoded(outKind)) {
        IlbmSource source(input);
        // A page of a file an edit left unfinished is converted, but pages may be lost: exit status 1.
        return decodeIlbmToFile(source, options.page, options.pageGiven, output, outKind) &&
                       !source.pagesLost()
                   ? ExitOk
                   : ExitFailure;
    }
    if (writesIlbm(outKind)) {
        // PNG, PNM and PAM files a row at a time; ILBM pictures re-encoded from the decoded image.
        Image image;
        bool pagesLost = false;
        SourceOpener open;
        // Serves every kind of input, IFF included, so the check for unknown content further down
        // is reached only for outputs that are not ILBM. image is declared here so that it
        // outlives the rows saveRows() reads through open.
        if (!pictureSource(input, options.page, image, open, &pagesLost))
            return ExitFailure;
        return saveRows(open, input, output, options) && !pagesLost ? ExitOk : ExitFailure;
    }
    // unreadableText() may know a more exact reason; the general message is used when it has none.
    if (inKind == ContentKind::Unknown) {
        const std::string why = unreadableText(input);
        reportError(input, why.empty() ? "not a picture the tool reads (ILBM, PNG, PNM or PAM)" : why);
        return ExitFailure;
    }
    // What is left is a pairing with no conversion, such as a.png to b.ppm. It counts as a usage
    // error, though in a batch it is met file by file.
    return usageError("convert", "'" + output + "': " +
                                     (inKind == ContentKind::Iff
                                          ? "an ILBM picture converts to .png, .ppm or .pam"
                                          : "a PNG, PNM or PAM image converts to .iff, .ilbm or .lbm"));
}

int runBatch(const ParsedArgs &parsed, const ConvertOptions &options) {
    // The caller must have seen --to, since the pointer is used unchecked. The arguments are all
    // checked before the pool starts, so a mistake in them leaves no half-finished batch.
    const std::string &to = *parsed.value("to");
    if (to != "png" && to != "ppm" && to != "pam" && to != "iff")
        return usageError("convert", "--to takes png, ppm, pam or iff, not '" + to + "'");
    if (to != "iff" && writesIlbmOptions(parsed))
        return usageError("convert", writeOnlyText);
    // hardware_concurrency() may return 0 when the number is not known, hence at least 1. A -j
    // above 4096 is lowered to 4096 by parsePositive().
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
    // Outputs are named after their inputs, and standard input has no base name to use. One such
    // entry refuses the whole batch, before any file is written.
    for (const std::string &input : inputs)
        if (namesStandardInput(input))
            return usageError("convert", "standard input has no name to write beside; with one input, give "
                                         "OUTPUT - to write to standard output (ilbm convert --to " +
                                             to + " - -)");
    // Comes after -j has been checked, so a bad number is still refused and a good one is
    // overruled.
    if (!threadsAllowed())
        jobs = 1;
    // The pool supplies both names, and the kind is read back from the extension of the output
    // name. options is captured by reference and belongs to runConvert(), whose frame is still
    // there while the pool runs.
    return runBatchPool(
        inputs, to, parsed.value("output-dir"), jobs,
        [&options](const std::string &input, const std::string &output) {
            return convertOne(input, output, kindFromExtension(output), options);
        },
        parsed.has("quiet"));
}

} // namespace

int runConvert(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    // Each row gives the long name, the short letter or 0 for none, and whether a value follows.
    if (!parseArgs(args,
                   withWriteOptions({{"page", 0, true},
                                     {"to", 0, true},
                                     {"jobs", 'j', true},
                                     {"output-dir", 'o', true},
                                     {"max-memory", 0, true},
                                     {"max-input-size", 0, true},
                                     {"from", 0, true},
                                     {"force", 0, false},
                                     {"form", 0, true},
                                     {"quiet", 0, false}}),
                   parsed, error))
        return usageError("convert", error);
    // Help wins over the value checks below, so --help with a bad --page still prints the text. An
    // unknown option has failed already.
    if (parsed.help) {
        std::fputs(convertHelp, stdout);
        return ExitOk;
    }
    // The option helpers share one convention: an empty result means go on, and a value is the
    // exit status to return. They run before the split into batch and single, so both get the same
    // limits.
    if (auto code = applyMemoryLimit(parsed, "convert"))
        return *code;
    ConvertOptions options;
    if (auto code = pageOption(parsed, "page", "convert", options.page))
        return *code;
    options.pageGiven = parsed.has("page");
    if (auto code = writeOptions(parsed, "convert", options.write))
        return *code;
    if (auto code = applyInputLimit(parsed, "convert"))
        return *code;
    options.force = parsed.has("force");
    const std::string *to = parsed.value("to");
    // --to with one INPUT and an OUTPUT of - writes that input to standard output; else it is a batch.
    const bool toStandardOutput =
        to && parsed.positional.size() == 2 && namesStandardOutput(parsed.positional[1]);
    if (const std::string *from = parsed.value("from")) {
        // The name is checked before its use, so a misspelt format is reported as such even when
        // --from does not belong there at all.
        options.from = contentNamed(*from);
        options.fromName = *from;
        if (!options.from)
            return usageError("convert",
                              "--from takes iff, png, ppm, pgm, pbm, pnm or pam, not '" + *from + "'");
        // A batch is refused outright, and for a single conversion the first positional has to be
        // standard input; the empty test keeps positional[0] valid.
        if ((to && !toStandardOutput) || parsed.positional.empty() ||
            !namesStandardInput(parsed.positional[0]))
            return usageError("convert", "--from names the format of an INPUT of - (standard input)");
    }
    // Everything below handles one INPUT and one OUTPUT. If to is still set past this line, the
    // output is standard output.
    if (to && !toStandardOutput)
        return runBatch(parsed, options);
    if (parsed.has("jobs") || parsed.has("output-dir"))
        return usageError("convert", toStandardOutput ? "-j and -o do not go with an OUTPUT of -"
                                                      : "-j and -o go with --to");
    if (parsed.positional.size() != 2)
        return usageError("convert", parsed.positional.size() < 2
                                         ? "INPUT and OUTPUT are needed"
                                         : "more than one INPUT and OUTPUT given (use --to "
                                           "to convert many files)");
    const std::string &output = parsed.positional[1];
    // A - has no extension to tell the format by; without this test it would fail below with a
    // message about extensions.
    if (!to && namesStandardOutput(output))
        return usageError("convert", "an OUTPUT of - (standard output) needs --to png, ppm, pam or iff to "
                                     "say what to write");
    // For standard output the format comes from --to, otherwise from the file name. The check of
    // --to is repeated here because this path does not pass through runBatch().
    FileKind outKind = to ? kindNamed(*to) : kindFromExtension(output);
    if (to && outKind == FileKind::Unknown)
        return usageError("convert", "--to takes png, ppm, pam or iff, not '" + *to + "'");
    if (!writesIlbm(outKind) && !writesDecoded(outKind))
        return usageError("convert", "'" + output +
                                         "': the output extension must be .png, .ppm, .pam, .iff, "
                                         ".ilbm or .lbm");
    if (!writesIlbm(outKind) && writesIlbmOptions(parsed))
        return usageError("convert", writeOnlyText);
    // Loads the module before any input is staged, so a failed load shows at once and not after a
    // long pipe has been read into memory.
    if (!filterModule())
        return ExitFailure;
    const std::string &input = parsed.positional[0];
    if (!stageInput(input))
        return ExitFailure;
    // inputPath() is used from here on because a standard input may have been staged under another
    // name; messages keep the name the user typed. Names are compared as files, so a link to the
    // input is caught too.
    if (sameFile(inputPath(input), output))
        return usageError("convert", "'" + output + "' would be written over input '" + input + "'");
    return convertOne(inputPath(input), output, outKind, options);
}

int runExtract(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args,
                   {{"format", 0, true},
                    {"sheet", 0, true},
                    {"cell", 0, true},
                    {"columns", 0, true},
                    {"force", 0, false},
                    {"max-input-size", 0, true}},
                   parsed, error))
        return usageError("extract", error);
    if (parsed.help) {
        std::fputs(extractHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyInputLimit(parsed, "extract"))
        return *code;
    const bool force = parsed.has("force");
    // The whole sheet mode is handled inside this block and returns from it, so the code after it
    // can assume one output file a page.
    if (const std::string *sheet = parsed.value("sheet")) {
        if (parsed.has("format"))
            return usageError("extract", "--format and --sheet cannot be used together (a sheet is a PNG)");
        // Standard output has no extension and is let through, since a sheet is PNG in any case.
        if (kindFromExtension(*sheet) != FileKind::Png && !namesStandardOutput(*sheet))
            return usageError("extract", "'" + *sheet + "': a contact sheet is written as a .png file");
        Size cell = kDefaultCell;
        if (const std::string *c = parsed.value("cell")) {
            auto size = parseCellSize(*c);
            if (!size)
                return usageError("extract", "--cell takes WxH, each 1 to " + std::to_string(kMaxCellSide) +
                                                 ", not '" + *c + "'");
            cell = *size;
        }
        // 0 stands for not given, which parsePositive() cannot return, so writeContactSheet() can
        // tell it from a chosen number.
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
        const std::string &catFile = parsed.positional[0];
        // The input is staged first, and the sheet is then tested against it and for write
        // permission, before any page is decoded.
        if (!stageInput(catFile))
            return ExitFailure;
        if (sameFile(inputPath(catFile), *sheet))
            return usageError("extract", "'" + *sheet + "' would be written over input '" + catFile + "'");
        if (refuseReadOnly(*sheet, force))
            return ExitFailure;
        return writeContactSheet(inputPath(catFile), *sheet, cell, columns);
    }
    // Only reached without --sheet, where these two would otherwise be ignored in silence.
    if (parsed.has("cell") || parsed.has("columns"))
        return usageError("extract", "--cell and --columns go with --sheet");
    // The word itself is kept, because it is also the extension of the page files; kind only
    // selects the encoder.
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
    if (!stageInput(catFile))
        return ExitFailure;
    // One source serves every page, so the choice of view and its warnings are made once for the
    // file and not repeated for each page.
    IlbmSource source(inputPath(catFile));
    FileInfoRecord info{};
    // One walk over the members; each page is then read through its own window. In a file an edit left
    // unfinished, a page that fails is reported and the pages after it are extracted all the same.
    if (!source.describeOrReport(1, info, true))
        return ExitFailure;
    const uint32_t count = source.pagesFound(info);
    std::error_code ec;
    fs::create_directories(outDir, ec);
    // The folder test decides, not ec: an existing folder is fine, while a plain file of that name
    // is refused. ec only adds the reason when there is one.
    if (!fs::is_directory(outDir)) {
        reportError(outDir, "cannot create the output folder" + (ec ? ": " + ec.message() : std::string()));
        return ExitFailure;
    }
    // Starts as a failure when pages may be lost, and nothing in the loop sets it back, so one bad
    // page or an interrupted file is enough for a failing exit.
    int exit = source.pagesLost() ? ExitFailure : ExitOk; // pages may be lost
    for (uint32_t page = 1; page <= count; ++page) {
        char name[32];
        // Three digits are a minimum: page 7 is page-007.png and page 1000 is page-1000.png. The
        // longest name, with ten digits, takes 20 bytes with its terminator and fits.
        std::snprintf(name, sizeof name, "page-%03u.%s", page, format.c_str());
        const std::string path = (fs::path(outDir) / name).string();
        // A read-only file is skipped before its page is decoded. Either failure marks the exit
        // status and the loop goes on, so the other pages are still written.
        if (refuseReadOnly(path, force) || !decodeIlbmToFile(source, page, false, path, kind))
            exit = ExitFailure;
    }
    return exit;
}

} // namespace cli
