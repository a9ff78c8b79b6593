// SPDX-License-Identifier: MIT
// The multi-page commands: add a page, delete a page, join images into a new multi-page file.
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "args.h"
#include "commands.h"
#include "decode.h"
#include "edit.h"
#include "encode.h"
#include "ilbm_source.h"
#include "input_file.h"
#include "module.h"
#include "output_file.h"
#include "report.h"
#include "rows.h"
#include "write_ilbm.h"

namespace cli {

namespace {

// Runs the add, delete and join commands on multi-page files. Each parses its arguments, then
// takes the FileEdit lock before it looks at the file it will change, so that its checks hold
// while it works. Changes to an existing file go through prepare, a save or delete on the work
// path, then commit; a new file goes through saveNewFile and its own OutputFile. Images are
// planned by a PictureWriter before they are saved, and early returns skip the commit.
const char addHelp[] =
    R"(Usage: ilbm add [--at N | --replace N | --new] [--depth D] [--raw] [--keep-at-end] [--force]
                [--ham6 | --ham8 | --ehb] [--quantise] [--dither] [--strip]
                [--max-memory SIZE] [--in-place] [--no-wait] CATFILE IMAGE

Saves IMAGE (PNG, PNM, PAM or a picture of any IFF kind, written as ILBM as 'ilbm convert' writes it) as a page
of the multi-page file CATFILE, which is created when missing. By default the page is appended. The edit is made on a copy beside CATFILE that replaces it in
one step once complete, so a failed or stopped edit leaves CATFILE as it was; one edit of a file runs at a
time, the others wait for it.
  --at N          insert the page as page N (beyond the page count: appended)
  --replace N     put the page in place of page N (1 to the page count)
  --new           start CATFILE afresh with this one page
  --keep-at-end   keep the new page at the end whatever else is asked
  --depth D       bits a pixel: 1 to 8 (a palette) or 24 (default: as 'ilbm convert' chooses)
  --raw           write uncompressed rows (ByteRun1 otherwise)
  --ham6          write a HAM picture of 6 planes (as 'ilbm convert' does)
  --ham8          write a HAM picture of 8 planes
  --ehb           write extra half-brite: 32 colours and their halves
  --quantise      reduce more colours than --depth D holds (8 without it) to a palette
  --dither        as --quantise, with error diffusion
  --strip         write the pixels alone: no alpha, no chunk but a CAMG marking HAM or EHB
  --force         with --new, replace CATFILE even when it is not an IFF file; edit or replace a
                  CATFILE that is read-only by its permission bits
  --in-place      edit CATFILE itself, without a copy (for files too large to copy); an edit stopped
                  half way leaves a file whose pages must be salvaged with 'ilbm extract'
  --no-wait       fail at once when another edit of CATFILE is running
  --max-memory SIZE
                  refuse an image whose decoded size passes SIZE (default 2G; as for 'ilbm
                  convert')
)";

// Printed by runDelete; the options named here must match the list that it gives to parseArgs.
const char deleteHelp[] = R"(Usage: ilbm delete [--in-place] [--no-wait] [--force] CATFILE N

Removes page N (from 1) of the multi-page file CATFILE. The only page cannot be removed. The edit is made
on a copy beside CATFILE that replaces it in one step once complete; one edit of a file runs at a time.
  --in-place   edit CATFILE itself, without a copy (for files too large to copy); an edit stopped half
               way leaves a file whose pages must be salvaged with 'ilbm extract'
  --no-wait    fail at once when another edit of CATFILE is running
  --force      edit a CATFILE that is read-only by its permission bits
)";

// Printed by runJoin. The picture options come from withWriteOptions, which add uses too, so a
// change there touches both texts.
const char joinHelp[] =
    R"(Usage: ilbm join [--page N] [--depth D] [--raw] [--ham6 | --ham8 | --ehb] [--quantise] [--dither]
                 [--strip] [--force] [--max-memory SIZE] [--no-wait] OUTPUT IMAGE...

Builds a new multi-page file OUTPUT from the images (PNG, PNM, PAM or a picture of any IFF kind, written
as ILBM as 'ilbm convert' writes it), in order, one page each; a multi-page file gives all its pages (an
ANIM all its frames), in order. An existing OUTPUT is replaced once the new file is complete, after any
edit of it that is running.
  --page N    take page N (0 and 1 mean page 1) of each multi-page file instead of every page; beyond
              its page count, its last page, with a warning
  --depth D   bits a pixel: 1 to 8 (a palette) or 24 (default: as 'ilbm convert' chooses)
  --raw       write uncompressed rows (ByteRun1 otherwise)
  --ham6      write a HAM picture of 6 planes (as 'ilbm convert' does)
  --ham8      write a HAM picture of 8 planes
  --ehb       write extra half-brite: 32 colours and their halves
  --quantise  reduce more colours than --depth D holds (8 without it) to a palette
  --dither    as --quantise, with error diffusion
  --strip     write the pixels alone: no alpha, no chunk but a CAMG marking HAM or EHB
  --force     replace OUTPUT even when it is not an IFF file
  --no-wait   fail at once when an edit of OUTPUT is running
  --max-memory SIZE
              refuse an image whose decoded size passes SIZE (default 2G; as for 'ilbm
              convert')
)";

std::string pageCountText(uint32_t count) {
    return std::to_string(count) + (count == 1 ? " page" : " pages");
}

// Reads and plans one image for saving; reports failures.
bool prepareImage(const std::string &path, const WriteOptions &options, Image &image, PictureWriter &writer) {
    // Filled by pictureSource along with image, then used by the writer to get at the rows.
    SourceOpener open;
    if (!pictureSource(path, 1, image, open))
        return false;
    std::string error;
    if (!writer.plan(open, options, path, error)) {
        reportError(path, error);
        return false;
    }
    return true;
}

// Returns true to refuse. The permission check comes first, then a file that exists and is not IFF
// is refused unless force is set; a missing file passes.
bool refuseToReplace(const std::string &path, bool force) {
    if (refuseReadOnly(path, force))
        return true;
    if (force || !fileExists(path) || isIffFile(path))
        return false;
    reportError(path, "not an IFF file; refusing to replace it (use --force to replace it all the same)");
    return true;
}

// Which pages of a multi-page input a new file takes: page 1 alone (add), every page, or one page.
struct PagesTaken {
    // Both fields may be set, as join --page does; only then takes precedence. With neither set,
    // an input gives page 1.
    bool every = false;
    std::optional<uint32_t> only; // beyond an input's count, its last page, with a warning
};

// Plans the rows of one page of source for saving (the image holds them); reports failures.
bool preparePage(IlbmSource &source, uint32_t page, const WriteOptions &options, Image &image,
                 PictureWriter &writer) {
    FileInfoRecord info{};
    // info.page comes back as the page really decoded, which the check below compares with the one
    // asked for.
    if (!decodeIlbm(source, page, false, image, info))
        return false;
    if (page != info.page)
        reportWarning(source.path(), "page " + std::to_string(page) + " asked for, but the file has " +
                                         pageCountText(info.pageCount) + "; taking page " +
                                         std::to_string(info.page));
    // Holds image by reference, so image must outlive the writer's use of this opener. The caller
    // declares image before the writer, which is therefore destroyed first.
    const SourceOpener open = [&image](bool keepAlpha, std::string &) {
        return imageRowSource(image, keepAlpha);
    };
    std::string error;
    if (!writer.plan(open, options, source.path(), error)) {
        reportError(source.path(), "page " + std::to_string(info.page) + ": " + error);
        return false;
    }
    return true;
}

// Saves the images as the pages of a new file, under a temporary name that replaces target on success:
// each image one page, or a multi-page IFF input the pages taken says, in order. pagesLost is set when
// such an input is one an edit left unfinished (pages may be missing from it).
bool saveNewFile(const std::string &target, const std::vector<std::string> &images, const WriteOptions &write,
                 uint32_t flags, const PagesTaken &taken = {}, bool *pagesLost = nullptr) {
    // Every early return below leaves this uncommitted, and its destructor then removes the
    // unfinished file.
    OutputFile out;
    std::string error;
    if (!out.create(target, error)) {
        reportError(target, error);
        return false;
    }
    bool first = true;
    // Saves one planned page; page 1 without a page flag starts the file afresh, 0 appends.
    auto save = [&](PictureWriter &writer, const std::string &what) {
        // The first save starts the file with page 1 and later ones append with page 0. Passing 1
        // again would start the file afresh and lose the pages before it.
        SaveOptions options{0, first ? 1 : 0};
        first = false;
        // Writes to the temporary path, while messages name the target the user knows.
        int32_t status = writer.save(out.tempPath().c_str(), true, flags, &options);
        if (status != StatusOk)
            reportStatus(target, status, "while saving " + what);
        return status == StatusOk;
    };
    for (const std::string &path : images) {
        // Without a choice of pages, as in runAdd, even a multi-page input takes the single-image
        // way below. Inputs that are not IFF take it in any case.
        const bool pages =
            (taken.every || taken.only) && fileExists(path) && sniffContent(path) == ContentKind::Iff;
        if (!pages) {
            // Made anew for each input, so the decoded picture of one is released before the next
            // is read.
            Image image;
            PictureWriter writer;
            if (!prepareImage(path, write, image, writer) || !save(writer, path))
                return false;
            continue;
        }
        // One walk over its members serves every page.
        IlbmSource source(path);
        FileInfoRecord info{};
        if (!source.describeOrReport(1, info, true))
            return false;
        const uint32_t count = source.pagesFound(info);
        // Only ever set to true, so one unfinished input is remembered past later whole ones. The
        // caller must start it as false.
        if (pagesLost && source.interrupted())
            *pagesLost = true;
        // With 5 pages, only = 0 gives page 1, and only = 9 stays 9 so that preparePage can warn
        // and take the last page. An input of one page gives page 1 whatever was asked, without a
        // warning.
        const uint32_t from = count > 1 && taken.only ? std::max<uint32_t>(*taken.only, 1) : 1;
        // from and to are equal when one page is wanted; three pages without only run from 1 to 3.
        const uint32_t to = count > 1 && !taken.only ? count : from;
        for (uint32_t page = from; page <= to; ++page) {
            Image image;
            PictureWriter writer;
            if (!preparePage(source, page, write, image, writer) ||
                !save(writer, count > 1 ? path + " page " + std::to_string(page) : path))
                return false;
        }
    }
    // The target gets its new content here, after all images are saved. The durable commit puts
    // the bytes on the disk before the name.
    if (!out.commit(error, true)) {
        reportError(target, error);
        return false;
    }
    return true;
}

// What a failed save's message adds: why the module refused the file, or what an edit in place that
// could not be undone left behind.
std::string saveFailureHint(const std::string &path, int32_t status) {
    OuterCheck check;
    // A file that cannot be inspected adds no hint; the status message then stands alone.
    if (!inspectOuterFile(path, check))
        return {};
    // This hint suits add. runDelete passes StatusOk so that it is not offered --new.
    if (status == StatusBadFormat && check.kind != OuterKind::Cat)
        return "it is not a multi-page (CAT) file; --new starts one";
    if (check.interrupted)
        return "the edit could not be undone and the file is marked as interrupted; 'ilbm extract' salvages "
               "its whole pages";
    return {};
}

// A single picture of any IFF kind (a FORM of a picture type, not an animation): what an edit of the
// pages of a multi-page file is refused on.
bool isSinglePicture(const std::string &path) {
    // A container of 0 means that the picture is not inside a multi-page file. The form test then
    // leaves out animations.
    IlbmPageRoute route{};
    return ilbmRoutePage(path.c_str(), 1, &route) == StatusOk && route.container == 0 &&
           (route.form == fourCc("ILBM") || (route.features & IlbmFeatureOtherForm));
}

// A plain cast could turn a huge page number negative. 3000000000 becomes 2147483647, which still
// lies beyond any real page count.
int32_t clampToSigned(uint32_t n) {
    return int32_t(std::min<uint32_t>(n, std::numeric_limits<int32_t>::max()));
}

} // namespace

// Goes one of two ways once the checks are done: a missing CATFILE or --new builds a whole new
// file, and otherwise the page is saved into the work path of the edit. Argument errors are found
// before the lock, so a mistyped command does not wait for another edit.
int runAdd(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args,
                   withWriteOptions({{"at", 0, true},
                                     {"replace", 0, true},
                                     {"new", 0, false},
                                     {"keep-at-end", 0, false},
                                     {"force", 0, false},
                                     {"in-place", 0, false},
                                     {"no-wait", 0, false},
                                     {"max-memory", 0, true}}),
                   parsed, error))
        return usageError("add", error);
    if (parsed.help) {
        std::fputs(addHelp, stdout);
        return ExitOk;
    }
    // A value here is an exit code that ends the command; no value means go on. The other option
    // helpers work the same way.
    if (auto code = applyMemoryLimit(parsed, "add"))
        return *code;
    // Adds the three as 0 or 1, so any two of them together give more than 1.
    if (int(parsed.has("at")) + int(parsed.has("replace")) + int(parsed.has("new")) > 1)
        return usageError("add", "--at, --replace and --new cannot be used together");
    uint32_t pageNumber = 0;
    // At most one of the two was given, so they can share pageNumber.
    for (const char *name : {"at", "replace"})
        if (auto code = pageOption(parsed, name, "add", pageNumber))
            return *code;
    WriteOptions write;
    if (auto code = writeOptions(parsed, "add", write))
        return *code;
    if (parsed.positional.size() != 2)
        return usageError("add", "CATFILE and IMAGE are needed");
    const std::string &catFile = parsed.positional[0];
    const std::string &imagePath = parsed.positional[1];
    // The edit needs a named file that it can lock and replace, which a stream is not.
    if (namesStandardInput(catFile) || namesStandardOutput(catFile))
        return usageError("add", "CATFILE is edited where it lies and cannot be standard input or output");
    const uint32_t flags = parsed.has("keep-at-end") ? SaveFlagKeepAtEnd : 0;
    // Checked before the lock, so that nothing is locked or copied when there is no module to do
    // the saving.
    if (!filterModule())
        return ExitFailure;

    FileEdit edit;
    if (!edit.lock(catFile, !parsed.has("no-wait")))
        return ExitFailure;
    // Checks and writes use this path; messages keep to catFile, the name the user typed.
    const std::string &target = edit.target();
    // A missing file is handled as --new is, so a plain add creates it.
    const bool fresh = parsed.has("new") || !edit.exists();
    if (refuseReadOnly(target, parsed.has("force")))
        return ExitFailure;
    if (parsed.has("new") && refuseToReplace(target, parsed.has("force")))
        return ExitFailure;
    // Left out for a fresh file, whose old content, if any, is not edited but replaced.
    if (!fresh && !checkEditable(target, catFile))
        return ExitFailure;
    if (parsed.has("replace")) {
        // Refused before anything is written, so that no other page is replaced by surprise.
        uint32_t count = 0;
        // A fresh file keeps the count at 0, so --replace on a missing file is refused with "0
        // pages" instead of creating it.
        if (!fresh) {
            IlbmSource source(target);
            FileInfoRecord info{};
            if (!source.describeOrReport(1, info))
                return ExitFailure;
            count = info.pageCount;
        }
        // Page 4 of a 3-page file is refused here, while --at 4 on the same file appends.
        if (pageNumber < 1 || pageNumber > count) {
            reportError(catFile, "there is no page " + std::to_string(pageNumber) +
                                     " to replace; the file has " + pageCountText(count));
            return ExitFailure;
        }
    }
    // Takes page 1 of the image, as PagesTaken's defaults say. --at and --in-place have no effect
    // here, since there are no pages to insert among and no file to edit.
    if (fresh)
        return saveNewFile(target, {imagePath}, write, flags) ? ExitOk : ExitFailure;

    Image image;
    PictureWriter writer;
    // Planned before the edit is prepared: prepare needs the page's size, and an unreadable image
    // then fails before any copy is made.
    if (!prepareImage(imagePath, write, image, writer))
        return ExitFailure;
    const bool inPlace = parsed.has("in-place");
    // --keep-at-end makes it an append even with --at or --replace. flags holds that one flag or
    // 0, so comparing the whole value is enough.
    const bool appends = flags == SaveFlagKeepAtEnd || (!parsed.has("at") && !parsed.has("replace"));
    if (!edit.prepare(inPlace, pageGrowth(writer.width(), writer.height(), writer.planes()), appends))
        return ExitFailure;
    SaveOptions options{0, 0}; // appended; never page 1 without a flag, which would start the file afresh
    // --at 3 becomes an insert at page 3 and --replace 3 a replacement of it. Without either, the
    // append set above stands.
    if (parsed.has("at"))
        options = {PageFlagInsert, clampToSigned(pageNumber)};
    else if (parsed.has("replace"))
        options = {PageFlagReplace, clampToSigned(pageNumber)};
    int32_t status = writer.save(edit.workPath().c_str(), true, flags, &options);
    // Looks at target, not the work path, to tell a lone picture from other wrong formats and give
    // advice that fits.
    if (status == StatusBadFormat && isSinglePicture(target)) {
        // --new would throw the picture away; join keeps it as page 1.
        reportError(catFile, "the file is a single picture, not a multi-page file; 'ilbm join NEW.iff " +
                                 catFile + " " + imagePath + "' makes a multi-page file of both");
        return ExitFailure;
    }
    if (status != StatusOk) {
        // The hint inspects target because an edit in place leaves its interrupted mark there.
        reportStatus(catFile, status, saveFailureHint(target, status));
        return ExitFailure;
    }
    // Until this commit the change is in the copy alone, unless --in-place was given.
    return edit.commit() ? ExitOk : ExitFailure;
}

// Follows the order of runAdd: arguments, module, lock, checks, prepare, change, commit. On
// failure it looks at the file again to explain the status.
int runDelete(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(args, {{"in-place", 0, false}, {"no-wait", 0, false}, {"force", 0, false}}, parsed, error))
        return usageError("delete", error);
    if (parsed.help) {
        std::fputs(deleteHelp, stdout);
        return ExitOk;
    }
    if (parsed.positional.size() != 2)
        return usageError("delete", "CATFILE and N are needed");
    const std::string &catFile = parsed.positional[0];
    if (namesStandardInput(catFile) || namesStandardOutput(catFile))
        return usageError("delete", "CATFILE is edited where it lies and cannot be standard input or output");
    uint32_t page = 0;
    if (auto code = pageArgument(parsed.positional[1], "delete", page))
        return *code;
    // Unlike add and join, this command calls the module itself, so it keeps the pointer.
    const IlbmModule *module = filterModule();
    if (!module)
        return ExitFailure;
    FileEdit edit;
    if (!edit.lock(catFile, !parsed.has("no-wait")))
        return ExitFailure;
    const std::string &target = edit.target();
    // A missing file goes to the module, which says so as for any file it cannot open.
    const bool inPlace = parsed.has("in-place") || !edit.exists();
    if (refuseReadOnly(target, parsed.has("force")))
        return ExitFailure;
    // A missing file skips this check so that the module's own status is the one reported.
    if (edit.exists() && !checkEditable(target, catFile))
        return ExitFailure;
    // A deletion adds no bytes and is no append, hence 0 and false.
    if (!edit.prepare(inPlace, 0, false))
        return ExitFailure;
    // Clamped, so a page number too large for the field stays positive and does not turn into
    // another page's number.
    DeletePageRequest request{edit.workPath().c_str(), clampToSigned(page)};
    int32_t status = module->deletePage(&request);
    if (status == StatusOk)
        return edit.commit() ? ExitOk : ExitFailure;
    // A lone picture is reported as such, which says more than a bad format would.
    if (status == StatusBadFormat && isSinglePicture(target)) {
        reportError(catFile, "the file is a single picture: it has only one page, which cannot be deleted");
        return ExitFailure;
    }
    std::string extra;
    if (status == StatusBadPageNumber) {
        IlbmSource source(target);
        FileInfoRecord info{};
        // The page count is an extra; if the file cannot be described, the message goes out
        // without it.
        if (source.describe(1, info) == StatusOk)
            extra = "the file has " + pageCountText(info.pageCount);
    } else if (inPlace && edit.exists()) {
        // With StatusOk the one hint possible is that of an interrupted file, which matters when
        // the edit worked on the file itself.
        extra = saveFailureHint(target, StatusOk);
    }
    reportStatus(catFile, status, extra);
    return ExitFailure;
}

// Builds a new file from its inputs under the lock of the output, and reports success only if no
// input was left unfinished by an edit.
int runJoin(const Args &args) {
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(
            args,
            withWriteOptions(
                {{"page", 0, true}, {"force", 0, false}, {"no-wait", 0, false}, {"max-memory", 0, true}}),
            parsed, error))
        return usageError("join", error);
    if (parsed.help) {
        std::fputs(joinHelp, stdout);
        return ExitOk;
    }
    if (auto code = applyMemoryLimit(parsed, "join"))
        return *code;
    // Every page of each input, unless --page narrows it below.
    PagesTaken taken{true, std::nullopt};
    if (parsed.has("page")) {
        uint32_t page = 0;
        if (auto code = pageOption(parsed, "page", "join", page))
            return *code;
        // every stays true, but saveNewFile lets only decide. A 0 is passed on as it is and raised
        // to 1 there.
        taken.only = page;
    }
    WriteOptions write;
    if (auto code = writeOptions(parsed, "join", write))
        return *code;
    if (parsed.positional.size() < 2)
        return usageError("join", "OUTPUT and at least one IMAGE are needed");
    const std::string &output = parsed.positional[0];
    // The first name is the output; the rest keep their order, which becomes the order of the
    // pages.
    std::vector<std::string> images(parsed.positional.begin() + 1, parsed.positional.end());
    if (!filterModule())
        return ExitFailure;
    // Used for its lock and its target alone: there is no prepare or commit, because saveNewFile
    // writes and renames its own file.
    FileEdit edit;
    if (!edit.lock(output, !parsed.has("no-wait")))
        return ExitFailure;
    // Checked under the lock, so that an edit which was still running has finished before the file
    // is judged.
    if (refuseToReplace(edit.target(), parsed.has("force")))
        return ExitFailure;
    // An input an edit left unfinished gives the pages that are there; the exit status says some may be lost.
    bool pagesLost = false;
    if (!saveNewFile(edit.target(), images, write, 0, taken, &pagesLost))
        return ExitFailure;
    // The new file is in place by now even when this returns a failure; the status warns that an
    // input may have lacked pages.
    return pagesLost ? ExitFailure : ExitOk;
}

} // namespace cli
