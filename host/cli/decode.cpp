// Decoding one page of an ILBM file into a tool image through the module's load entry.
#include "decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "pixels.h"

namespace cli {

int indexBitsFor(unsigned planes) {
    return planes <= 1 ? 1 : planes == 2 ? 2 : planes <= 4 ? 4 : 8;
}

namespace {

struct LoadContext {
    Image *image;
    unsigned bits;
    size_t rowBytes;
    uint32_t rowsSeen = 0;
    bool outOfOrder = false;
    bool outOfMemory = false;
};

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t rowIndex, uint32_t,
                   int32_t) {
    auto *ctx = static_cast<LoadContext *>(bitmap->hostContext);
    Image &image = *ctx->image;
    if (rowIndex != ctx->rowsSeen || rowIndex >= image.height) {
        ctx->outOfOrder = true;
        return StatusOk;
    }
    ++ctx->rowsSeen;
    const uint32_t w = image.width;
    // The picture grows with the rows that really arrive: a header alone never makes the tool take
    // the memory of a picture whose body is not there.
    const size_t rowSize = size_t(w) * image.channels();
    try {
        image.pixels.resize(size_t(rowIndex + 1) * rowSize);
    } catch (const std::bad_alloc &) {
        ctx->outOfMemory = true;
        return StatusNoMemory;
    }
    uint8_t *out = image.pixels.data() + size_t(rowIndex) * rowSize;
    switch (ctx->bits) {
    case 24:
        if (bitmap->colourOrder == ColourOrderBgr) {
            for (uint32_t x = 0; x < w; ++x) {
                out[3 * x] = row[3 * x + 2];
                out[3 * x + 1] = row[3 * x + 1];
                out[3 * x + 2] = row[3 * x];
            }
        } else {
            std::memcpy(out, row, size_t(w) * 3);
        }
        break;
    case 32:
        // Bytes a pixel hold planes 31-24, 23-16, 15-8, 7-0: alpha, blue, green, red.
        for (uint32_t x = 0; x < w; ++x) {
            out[4 * x] = row[4 * x + 3];
            out[4 * x + 1] = row[4 * x + 2];
            out[4 * x + 2] = row[4 * x + 1];
            out[4 * x + 3] = row[4 * x];
        }
        break;
    default:
        unpackRow(row, ctx->rowBytes, ctx->bits, w, out);
        break;
    }
    return StatusOk;
}

} // namespace

bool decodeIlbm(IlbmSource &source, uint32_t page, bool warnPage, Image &image, FileInfoRecord &info) {
    const std::string &path = source.path();
    const IlbmModule *module = filterModule();
    if (!module)
        return false;
    info = FileInfoRecord{};
    int32_t status = source.describe(page, info);
    if (status != StatusOk) {
        source.reportFailure(status);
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
                                std::to_string(info.pageCount) + (info.pageCount == 1 ? " page" : " pages") +
                                "; converting page " + std::to_string(info.page));

    image = Image{};
    image.width = info.width;
    image.height = info.height;
    image.kind = bits <= 8 ? Image::Kind::Indexed : bits == 24 ? Image::Kind::Rgb : Image::Kind::Rgba;

    BitmapDesc bitmap{};
    bitmap.width = int32_t(info.width);
    bitmap.height = int32_t(info.height);
    bitmap.bitsPerPixel = int32_t(bits);
    bitmap.rowOrder = 1;
    LoadContext ctx{&image, bits, packedRowBytes(info.width, bits)};
    bitmap.hostContext = &ctx;
    LoadOptions options{info.page};
    LoadRequest request{source.moduleName(), &bitmap, receiveRow, 0, 0, &options};
    status = module->load(&request);
    if (ctx.outOfMemory) {
        reportError(path, "not enough memory for a " + std::to_string(info.width) + "x" +
                              std::to_string(info.height) + " picture");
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
                              std::to_string(info.height) + " rows, or rows out of order");
        return false;
    }
    if (image.kind == Image::Kind::Indexed) {
        // Exactly 2^planes entries: the file's palette cut, or padded with black.
        size_t entries = size_t(1) << bits;
        size_t given = std::min<size_t>(bitmap.paletteCount, ILBM_BITMAP_PALETTE_ENTRIES);
        image.palette.assign(entries, {0, 0, 0});
        for (size_t i = 0; i < std::min(entries, given); ++i)
            image.palette[i] = {bitmap.palette[i][2], bitmap.palette[i][1], bitmap.palette[i][0]};
        image.indexBits = indexBitsFor(bits);
    }
    return true;
}

bool readAnyImage(const std::string &path, uint32_t page, Image &image) {
    if (!fileExists(path)) {
        reportError(path, std::string("cannot read the file: ") + std::strerror(ENOENT));
        return false;
    }
    switch (sniffContent(path)) {
    case ContentKind::Iff: {
        IlbmSource source(path);
        FileInfoRecord info;
        return decodeIlbm(source, page, page > 1, image, info);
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
    reportError(path, "not a picture the tool reads (ILBM, PNG, PNM or PAM)");
    return false;
}

} // namespace cli
