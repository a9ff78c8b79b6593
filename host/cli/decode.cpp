// SPDX-License-Identifier: MIT
// Decoding one page of an ILBM file into a tool image through the module's load entry.
#include "decode.h"
#include "ilbm_source.h"
#include "module.h"
#include "output_file.h"
#include "page_meta.h"
#include "pixel_convert.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "ilbm/family.h"
#include "pixels.h"
#include "rows.h"

namespace cli {

int indexBitsFor(unsigned planes) {
    return planes <= 1 ? 1 : planes == 2 ? 2 : planes <= 4 ? 4 : 8;
}

namespace {

// Where decoded rows go: a whole image in memory, or a file written as they come.
class RowTarget {
  public:
    virtual ~RowTarget() = default;
    // Called before the first row, once the palette is known (Indexed only).
    virtual bool start(const RowFormat &format) = 0;
    // A row in the layout of Image::pixels for the format's kind (packed when its packedBits says so).
    virtual bool row(uint32_t y, const uint8_t *pixels) = 0;
    // Whether rows of 1 or 4 bits a pixel may come as the module packs them.
    virtual bool takesPackedRows() const { return false; }
    // The message when start or row failed (the target has then stopped the load).
    std::string error;
    bool noMemory = false;
};

// Grows the image with the rows that really arrive: a header alone never makes the tool take the memory
// of a picture whose body is not there.
class ImageTarget final : public RowTarget {
  public:
    explicit ImageTarget(Image &image) : image_(image) {}
    bool start(const RowFormat &format) override {
        bgr_ = format.bgr;
        shuffle_ = bgr_ && cpuHasByteShuffle();
        return true;
    }
    bool row(uint32_t y, const uint8_t *pixels) override {
        const size_t rowSize = size_t(image_.width) * image_.channels();
        try {
            image_.pixels.resize(size_t(y + 1) * rowSize);
        } catch (const std::bad_alloc &) {
            noMemory = true;
            return false;
        }
        uint8_t *out = image_.pixels.data() + size_t(y) * rowSize;
        if (bgr_)
            swapRedBlue(pixels, image_.width, out, shuffle_);
        else
            std::memcpy(out, pixels, rowSize);
        return true;
    }

  private:
    Image &image_;
    bool bgr_ = false;
    bool shuffle_ = false;
};

class FileTarget final : public RowTarget {
  public:
    FileTarget(RowWriter &writer, const std::string &path) : writer_(writer), path_(path) {}
    bool start(const RowFormat &format) override { return writer_.begin(path_, format, error); }
    bool row(uint32_t, const uint8_t *pixels) override { return writer_.writeRow(pixels, error); }
    // The writers expand packed rows on their own threads, straight from the bits.
    bool takesPackedRows() const override { return true; }

  private:
    RowWriter &writer_;
    const std::string &path_;
};

struct LoadContext {
    RowFormat format;
    RowTarget *target;
    unsigned bits;
    size_t rowBytes;
    std::vector<uint8_t> scratch; // one row in the image's layout, when the module's row is not
    uint32_t rowsSeen = 0;
    bool outOfOrder = false;
    bool targetFailed = false;
    bool rgbaRows = false;     // 32-bit rows already red, green, blue, alpha (the family module's)
    uint32_t firstMissing = 0; // rows from here on (from 1) were not in the file; 0: none
};

// The index whose palette entry carries the family module's transparent mark; -1 when none does.
int transparentIndexOf(const BitmapDesc &bitmap, unsigned bits) {
    const size_t given = std::min<size_t>(bitmap.paletteCount, ILBM_BITMAP_PALETTE_ENTRIES);
    for (size_t i = 0; i < std::min(given, size_t(1) << bits); ++i)
        if (bitmap.palette[i][3] == FAMILY_TRANSPARENT_MARK)
            return int(i);
    return -1;
}

// Exactly 2^planes entries: the file's palette cut, or padded with black.
std::vector<std::array<uint8_t, 3>> paletteOf(const BitmapDesc &bitmap, unsigned bits) {
    size_t entries = size_t(1) << bits;
    size_t given = std::min<size_t>(bitmap.paletteCount, ILBM_BITMAP_PALETTE_ENTRIES);
    std::vector<std::array<uint8_t, 3>> palette(entries, {0, 0, 0});
    for (size_t i = 0; i < std::min(entries, given); ++i)
        palette[i] = {bitmap.palette[i][2], bitmap.palette[i][1], bitmap.palette[i][0]};
    return palette;
}

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t rowIndex,
                   uint32_t, int32_t) {
    auto *ctx = static_cast<LoadContext *>(bitmap->hostContext);
    if (rowIndex != ctx->rowsSeen || rowIndex >= ctx->format.height) {
        ctx->outOfOrder = true;
        return StatusOk;
    }
    if (rowIndex == 0) {
        // The module has put the palette into the bitmap before the first row.
        if (ctx->format.kind == Image::Kind::Indexed) {
            ctx->format.palette = paletteOf(*bitmap, ctx->bits);
            ctx->format.transparentIndex = transparentIndexOf(*bitmap, ctx->bits);
        }
        ctx->rgbaRows = ctx->bits == 32 && bitmap->colourOrder == ColourOrderRgba;
        ctx->format.bgr = ctx->bits == 24 && bitmap->colourOrder == ColourOrderBgr;
        if ((ctx->bits == 1 || ctx->bits == 4) && ctx->target->takesPackedRows())
            ctx->format.packedBits = ctx->bits;
        if (!ctx->target->start(ctx->format)) {
            ctx->targetFailed = true;
            return ctx->target->noMemory ? StatusNoMemory : StatusWriteFailed;
        }
    }
    ++ctx->rowsSeen;
    if ((flags & RowFlagMissing) && ctx->firstMissing == 0)
        ctx->firstMissing = ctx->rowsSeen;
    const uint32_t w = ctx->format.width;
    const uint8_t *pixels = ctx->scratch.data();
    uint8_t *out = ctx->scratch.data();
    switch (ctx->bits) {
    case 24:
        // Blue, green, red rows (colour order 1) are turned round by the target, in one pass.
        pixels = row;
        break;
    case 32:
        if (ctx->rgbaRows) {
            pixels = row;
            break;
        }
        // Bytes a pixel hold planes 31-24, 23-16, 15-8, 7-0: alpha, blue, green, red.
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v;
            std::memcpy(&v, row + 4 * size_t(x), 4);
            v = __builtin_bswap32(v);
            std::memcpy(out + 4 * size_t(x), &v, 4);
        }
        break;
    case 8:
        pixels = row;
        break;
    default:
        if (ctx->format.packedBits != 0)
            pixels = row;
        else
            unpackRowFast(row, ctx->rowBytes, ctx->bits, w, out);
        break;
    }
    if (!ctx->target->row(rowIndex, pixels)) {
        ctx->targetFailed = true;
        return ctx->target->noMemory ? StatusNoMemory : StatusWriteFailed;
    }
    return StatusOk;
}

// The page's description, checked for a depth the tool renders, and what its chunks say of it beside
// the pixels (nothing when they cannot be read); reports failures itself.
bool describePage(IlbmSource &source, uint32_t page, bool warnPage, FileInfoRecord &info, PictureMeta &meta) {
    const std::string &path = source.path();
    if (!filterModule())
        return false;
    info = FileInfoRecord{};
    if (!source.describeOrReport(page, info))
        return false;
    PageMeta pageMeta;
    (void)readPageMeta(source.moduleName(), source.modulePage(info.page), pageMeta);
    meta = std::move(pageMeta.picture);
    if (info.width == 0 || info.height == 0) {
        // PNG and PAM refuse empty sides, and a PPM or ILBM without rows holds nothing.
        reportError(path, (info.format == FormatIlbmCat ? "page " + std::to_string(info.page) + " is "
                                                        : std::string("the picture is ")) +
                              std::to_string(info.width) + "x" + std::to_string(info.height) +
                              ": it has no pixels to write");
        return false;
    }
    const unsigned bits = info.bitsPerPixel;
    if (bits > 8 && bits != 24 && bits != 32) {
        reportError(path,
                    "a picture of " + std::to_string(bits) +
                        " planes without a palette cannot be rendered (only 24 and 32 planes carry colours "
                        "the tool knows)");
        return false;
    }
    if (warnPage && std::max<uint32_t>(page, 1) != info.page)
        reportWarning(path, "page " + std::to_string(page) + " asked for, but the file has " +
                                countText(info.pageCount, "page") + "; converting page " +
                                std::to_string(info.page));
    return true;
}

RowFormat formatOf(const FileInfoRecord &info) {
    RowFormat format;
    const unsigned bits = info.bitsPerPixel;
    format.width = info.width;
    format.height = info.height;
    format.kind = bits <= 8 ? Image::Kind::Indexed : bits == 24 ? Image::Kind::Rgb : Image::Kind::Rgba;
    format.indexBits = bits <= 8 ? indexBitsFor(bits) : 0;
    return format;
}

// What a load gave besides its rows, kept across the loads of one page.
struct LoadOutcome {
    // The load is to be made again into a fresh target: the source now reads the page from the whole
    // file, or through the family module.
    bool again = false;
    // The rows carry alpha or a transparent colour.
    bool alpha = false;
    // The ILBM module's failure that handed the page to the family module, reported if that fails too.
    int32_t ilbmStatus = StatusOk;
    uint32_t ilbmRows = 0;
};

// Loads the described page into target; reports every failure (errors of the target under targetName),
// except one the source can answer by reading the page another way (outcome.again). A ByteRun1 load the
// ILBM module stops at a row goes to the family module, which updates info.
bool loadPage(IlbmSource &source, FileInfoRecord &info, const PictureMeta &meta, RowTarget &target,
              const std::string &targetName, BitmapDesc &bitmap, LoadOutcome &outcome) {
    outcome.again = false;
    const std::string &path = source.path();
    const unsigned bits = info.bitsPerPixel;
    bitmap = BitmapDesc{};
    bitmap.width = int32_t(info.width);
    bitmap.height = int32_t(info.height);
    bitmap.bitsPerPixel = int32_t(bits);
    bitmap.rowOrder = 1;
    LoadContext ctx{formatOf(info), &target, bits, packedRowBytes(info.width, bits), {}};
    ctx.format.meta = meta;
    try {
        // 8 bits a value at most a byte each, 4 bytes a pixel at most.
        ctx.scratch.resize(size_t(info.width) * 4 + 8);
    } catch (const std::bad_alloc &) {
        reportError(path, "not enough memory for a row of " + std::to_string(info.width) + " pixels");
        return false;
    }
    bitmap.hostContext = &ctx;
    LoadOptions options{source.modulePage(info.page)};
    LoadRequest request{source.moduleName(), &bitmap, receiveRow, 0, 0, &options};
    const IlbmModule *module = source.module();
    int32_t status = module ? module->load(&request) : StatusUnsupported;
    // The ILBM module decodes ByteRun1 row by row: a run across a row end is a bad format to it, a body
    // that ends inside a row a corrupt run.
    if (!ctx.targetFailed && (status == StatusCorruptRun || status == StatusBadFormat) &&
        source.readWithFamily(info)) {
        outcome.ilbmStatus = status;
        outcome.ilbmRows = ctx.rowsSeen;
        outcome.again = true;
        return false;
    }
    // Rows may reach past the page's FORM, where the module reads them when asked for the page by number.
    if (!ctx.targetFailed && (status != StatusOk || ctx.outOfOrder || ctx.rowsSeen != info.height) &&
        source.leaveWindow()) {
        outcome.again = true;
        return false;
    }
    if (ctx.targetFailed && target.noMemory) {
        reportError(path, "not enough memory for a " + std::to_string(info.width) + "x" +
                              std::to_string(info.height) + " picture");
        return false;
    }
    if (ctx.targetFailed) {
        reportError(targetName, target.error);
        return false;
    }
    if (status != StatusOk && outcome.ilbmStatus != StatusOk) {
        status = outcome.ilbmStatus;
        ctx.rowsSeen = outcome.ilbmRows;
    }
    // Rows up to the one that failed came whole: the ByteRun1 data is what is wrong.
    if ((status == StatusBadFormat || status == StatusCorruptRun) && source.compression() == 1) {
        reportError(path, "page " + std::to_string(info.page) + ", row " + std::to_string(ctx.rowsSeen + 1) +
                              " of " + std::to_string(info.height) +
                              ": the compressed (ByteRun1) data is damaged");
        return false;
    }
    if (status != StatusOk) {
        source.reportFailure(status, ctx.rowsSeen
                                         ? "decoding stopped after row " + std::to_string(ctx.rowsSeen) +
                                               " of " + std::to_string(info.height)
                                         : std::string());
        return false;
    }
    if (ctx.outOfOrder || ctx.rowsSeen != info.height) {
        reportError(path, "the filter module delivered " + std::to_string(ctx.rowsSeen) + " of " +
                              countText(info.height, "row") + ", or rows out of order");
        return false;
    }
    if (ctx.firstMissing != 0) {
        const bool one = ctx.firstMissing == info.height;
        const std::string rows =
            one ? "row " + std::to_string(ctx.firstMissing)
                : "rows " + std::to_string(ctx.firstMissing) + "-" + std::to_string(info.height);
        reportWarning(
            path, rows + (one ? " is missing from the file and is" : " are missing from the file and are") +
                      " filled with zeros");
    }
    outcome.alpha = ctx.rgbaRows || ctx.format.transparentIndex >= 0;
    return true;
}

} // namespace

bool decodeIlbm(IlbmSource &source, uint32_t page, bool warnPage, Image &image, FileInfoRecord &info) {
    PictureMeta meta;
    if (!describePage(source, page, warnPage, info, meta))
        return false;
    BitmapDesc bitmap;
    LoadOutcome outcome;
    do {
        image = Image{};
        image.width = info.width;
        image.height = info.height;
        image.kind = formatOf(info).kind;
        ImageTarget target(image);
        if (!loadPage(source, info, meta, target, source.path(), bitmap, outcome) && !outcome.again)
            return false;
    } while (outcome.again);
    image.meta = std::move(meta);
    if (image.kind == Image::Kind::Indexed) {
        image.palette = paletteOf(bitmap, info.bitsPerPixel);
        image.indexBits = formatOf(info).indexBits;
        image.transparentIndex = transparentIndexOf(bitmap, info.bitsPerPixel);
    }
    return true;
}

bool decodeIlbmToFile(IlbmSource &source, uint32_t page, bool warnPage, const std::string &output,
                      FileKind kind) {
    FileInfoRecord info;
    PictureMeta meta;
    if (!describePage(source, page, warnPage, info, meta))
        return false;
    LoadOutcome outcome;
    do {
        std::unique_ptr<RowWriter> writer = makeRowWriter(kind);
        if (!writer) {
            reportError(output, "not a format decoded pictures are written in");
            return false;
        }
        OutputFile out;
        std::string error;
        if (!out.create(output, error)) {
            reportError(output, error);
            return false;
        }
        FileTarget target(*writer, out.tempPath());
        BitmapDesc bitmap;
        if (!loadPage(source, info, meta, target, output, bitmap, outcome)) {
            if (outcome.again)
                continue; // the temporary file goes with `out`, and a fresh one takes the rows
            return false;
        }
        if (!writer->finish(error) || !out.commit(error)) {
            reportError(output, error);
            return false;
        }
    } while (outcome.again);
    if (outcome.alpha && kind == FileKind::Ppm)
        reportWarning(output,
                      "PPM keeps no transparency; the alpha is dropped (write PNG or PAM to keep it)");
    return true;
}

bool readAnyImage(const std::string &path, uint32_t page, Image &image, bool *pagesLost) {
    if (!fileExists(path)) {
        reportError(path, std::string("cannot read the file: ") + std::strerror(ENOENT));
        return false;
    }
    switch (sniffContent(path)) {
    case ContentKind::Iff: {
        IlbmSource source(path);
        FileInfoRecord info;
        bool ok = decodeIlbm(source, page, page > 1, image, info);
        if (pagesLost)
            *pagesLost = source.pagesLost();
        return ok;
    }
    case ContentKind::Png:
    case ContentKind::Pnm:
    case ContentKind::Pam: {
        std::string error;
        if (!readImage(path, image, error)) {
            reportError(path, error);
            return false;
        }
        return true;
    }
    case ContentKind::Unknown:
        break;
    }
    const std::string why = unreadableText(path);
    reportError(path, why.empty() ? "not a picture the tool reads (ILBM, PNG, PNM or PAM)" : why);
    return false;
}

} // namespace cli
