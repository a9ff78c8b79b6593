// PNG images whole, through libpng, defensive against hostile files.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image_io.h"
#include "png_callbacks.h"

namespace cli {

namespace {

// Deflate cannot expand one input byte to more than 1032 output bytes (a 258-byte match in 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

// PNG through libpng. libpng reports errors by longjmp, so the code that runs under setjmp keeps
// no object with a destructor of its own: every buffer lives in the context the caller owns.

struct PngContext {
    // Reading: the whole file, and how far libpng has read it.
    const uint8_t *input = nullptr;
    size_t inputSize = 0;
    PngProgress progress;
    // Reading: the image filled in; raw holds one decoded row, or every row of an interlaced image.
    Image *image = nullptr;
    std::vector<uint8_t> raw;
    // Reading: the header, the rows' layout, and how many rows are in the image.
    png_uint_32 width = 0, height = 0;
    int colourType = 0, bitDepth = 0, interlace = 0, inChannels = 0;
    size_t rowBytes = 0;
    uint32_t rowsConverted = 0;
    char message[256] = {};
    // The message is this reader's own (truncation, size), not one of libpng's.
    bool ownMessage = false;
};

void pngReadData(png_structp png, png_bytep out, size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    if (context->progress.stopBefore(png))
        png_longjmp(png, 1);
    const uint64_t at = context->progress.position;
    if (length > context->inputSize - at) {
        context->ownMessage = true;
        png_error(png, "truncated PNG data");
    }
    std::memcpy(out, context->input + at, length);
    context->progress.handed(png, out, length);
}

// Runs body with libpng's error jump set; false when libpng (or body through png_error) failed.
bool pngGuarded(png_structp png, void (*body)(png_structp, png_infop, PngContext &), png_infop info,
                PngContext &context) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    body(png, info, context);
    return true;
}

// One decoded row (packed samples already one a byte, 16-bit samples big-endian) into 8-bit pixels.
void pngConvertRow(const uint8_t *raw, uint8_t *out, uint32_t width, int colourType, int bitDepth,
                   int inChannels) {
    size_t outChannels = colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 3 : 1;
    if (bitDepth == 16) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *in = raw + size_t(x) * inChannels * 2;
            for (size_t c = 0; c < outChannels; ++c) {
                uint32_t v = uint32_t(in[2 * c]) << 8 | in[2 * c + 1];
                *out++ = uint8_t((2 * v * 255 + 65535) / (2 * 65535));
            }
        }
        return;
    }
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
        // 255 / (2^depth - 1) is a whole number: 255, 85 or 17.
        uint8_t factor = uint8_t(255 / ((1u << bitDepth) - 1));
        for (uint32_t x = 0; x < width; ++x)
            out[x] = uint8_t(raw[x] * factor);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t *in = raw + size_t(x) * inChannels;
        for (size_t c = 0; c < outChannels; ++c)
            *out++ = in[c];
    }
}

// Rows of raw into the image from row rowsConverted on: every row of an interlaced image, else the one row
// raw holds.
void pngConvertRows(PngContext &c, uint32_t end) {
    Image &image = *c.image;
    const size_t outRow = size_t(image.width) * image.channels();
    const bool whole = c.progress.interlaced;
    for (; c.rowsConverted < end; ++c.rowsConverted)
        pngConvertRow(c.raw.data() + (whole ? c.rowsConverted * c.rowBytes : 0),
                      image.pixels.data() + c.rowsConverted * outRow, image.width, c.colourType, c.bitDepth,
                      c.inChannels);
}

// The chunks up to the first IDAT.
void pngReadHeader(png_structp png, png_infop info, PngContext &context) {
    png_set_read_fn(png, &context, pngReadData);
    pngReadSettings(png);
    png_read_info(png, info);
    png_get_IHDR(png, info, &context.width, &context.height, &context.bitDepth, &context.colourType,
                 &context.interlace, nullptr, nullptr);
}

// The rows, once the header's size is accepted. It reads no further than the last row: the read callback
// stops libpng there.
void pngReadBody(png_structp png, png_infop info, PngContext &context) {
    const png_uint_32 width = context.width, height = context.height;
    const int bitDepth = context.bitDepth, colourType = context.colourType;
    const bool interlaced = context.interlace != PNG_INTERLACE_NONE;
    const int inChannels = png_get_channels(png, info);
    // A file too short to hold the samples even at deflate's best ratio is cut short; saying so
    // before the buffers are made keeps a tiny hostile file from claiming gigabytes.
    uint64_t leastPacked = 0;
    if (!mul(uint64_t(width) * height, uint64_t(bitDepth) * inChannels, leastPacked) ||
        leastPacked / 8 > kMaxDeflateRatio * context.inputSize + 1024) {
        context.ownMessage = true;
        png_error(png, "truncated PNG data");
    }
    if (bitDepth < 8)
        png_set_packing(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);

    Image &image = *context.image;
    bool indexed = colourType == PNG_COLOR_TYPE_PALETTE;
    bool colour = colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA;
    image.width = width;
    image.height = height;
    image.kind = indexed ? Image::Kind::Indexed : colour ? Image::Kind::Rgb : Image::Kind::Grey;
    image.palette.clear();
    if (indexed) {
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &entries, &count) != PNG_INFO_PLTE || count < 1)
            png_error(png, "palette PNG without a palette");
        for (int i = 0; i < count; ++i)
            image.palette.push_back({entries[i].red, entries[i].green, entries[i].blue});
    }
    image.pixels.assign(size_t(width) * height * (colour ? 3 : 1), 0);
    context.raw.assign(rowBytes * (interlaced ? height : 1), 0);
    context.inChannels = inChannels;
    context.rowBytes = rowBytes;
    context.progress.height = height;
    context.progress.interlaced = interlaced;

    if (!interlaced) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, context.raw.data(), nullptr);
            pngConvertRows(context, y + 1);
        }
    } else {
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, context.raw.data() + y * rowBytes, nullptr);
    }
}

} // namespace

bool readPng(const std::vector<uint8_t> &data, Image &image, std::string &error) {
    // Sides libpng's limits refuse are refused here first, in this reader's words.
    if (data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
        const uint32_t width = pngBe32(data.data() + 16), height = pngBe32(data.data() + 20);
        if (width <= PNG_UINT_31_MAX && height <= PNG_UINT_31_MAX && !checkImageSides(width, height, error))
            return false;
    }
    PngContext context;
    context.input = data.data();
    context.inputSize = data.size();
    context.image = &image;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, pngKeepError<PngContext>, pngDropWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        error = "out of memory for the PNG reader";
        return false;
    }
    bool ok = pngGuarded(png, pngReadHeader, info, context);
    if (ok && !checkImageSize(context.width, context.height,
                              pngBytesPerPixel(context.colourType, context.bitDepth,
                                               context.interlace != PNG_INTERLACE_NONE),
                              error)) {
        png_destroy_read_struct(&png, &info, nullptr);
        image = Image();
        return false;
    }
    ok = ok && (pngGuarded(png, pngReadBody, info, context) || context.progress.rowsDone);
    png_destroy_read_struct(&png, &info, nullptr);
    if (ok) {
        // The last row (or, interlaced, every row) was read by a call the read callback cut short.
        pngConvertRows(context, image.height);
        if (!pngReachesIend(context.progress.chunkEnd, data.size(), [&](uint64_t at, uint8_t *header) {
                std::memcpy(header, data.data() + at, 8);
                return true;
            })) {
            ok = false;
            context.ownMessage = true;
            std::snprintf(context.message, sizeof context.message, "truncated PNG data");
        }
    }
    if (!ok) {
        error =
            context.ownMessage ? std::string(context.message) : std::string("bad PNG: ") + context.message;
        image = Image();
    }
    return ok;
}

} // namespace cli
