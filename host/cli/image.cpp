// PNG (through libpng), PNM and PAM reading and writing for the tool, defensive against hostile files.
#include "image.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "byte_size.h"
#include "png_callbacks.h"

namespace cli {
namespace {

std::atomic<uint64_t> memoryLimitBytes{bytesize::kDefaultLimit};

// No image a writer is given may exceed this many bytes.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 31;
// Deflate cannot expand one input byte to more than 1032 output bytes (a 258-byte match in 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

bool mul(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// The byte count of width x height x channels, or false when it exceeds kMaxImageBytes.
bool imageBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t &bytes) {
    return mul(width, height, bytes) && mul(bytes, channels, bytes) && bytes <= kMaxImageBytes;
}

std::string tooLarge(uint64_t width, uint64_t height) {
    return "image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

// The two strerror_r variants (XSI returns int, GNU returns the text).
[[maybe_unused]] const char *errorText(int result, const char *buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char *errorText(const char *result, const char *) {
    return result;
}

std::string systemError(const char *what, int code) {
    char buffer[256] = {};
    return std::string(what) + ": " + errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

bool readWholeFile(const std::string &path, std::vector<uint8_t> &data, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = systemError("cannot open file", errno);
        return false;
    }
    data.clear();
    // One read into a buffer of the file's size (when it tells one), then whatever follows.
    size_t filled = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        long size = std::ftell(file);
        if (size > 0 && uint64_t(size) <= kMaxImageBytes * 2 + 65536) {
            std::rewind(file);
            data.resize(size_t(size));
            filled = std::fread(data.data(), 1, data.size(), file);
        } else {
            std::rewind(file);
        }
    }
    data.resize(filled);
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + got);
    bool failed = std::ferror(file) != 0;
    int code = errno;
    std::fclose(file);
    if (failed) {
        error = systemError("cannot read file", code);
        return false;
    }
    return true;
}

bool writeWholeFile(const std::string &path, const uint8_t *data, size_t size, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = systemError("cannot create file", errno);
        return false;
    }
    bool written = std::fwrite(data, 1, size, file) == size;
    int code = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        code = errno;
    }
    if (!written)
        error = systemError("cannot write file", code);
    return written;
}

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

ContentKind classify(const uint8_t *data, size_t size) {
    if (size >= 4 && (std::memcmp(data, "FORM", 4) == 0 || std::memcmp(data, "CAT ", 4) == 0 ||
                      std::memcmp(data, "LIST", 4) == 0))
        return ContentKind::Iff;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0)
        return ContentKind::Png;
    // A netpbm magic number is followed by white space (or a comment); a file of the bare magic is
    // taken as a cut-short netpbm file so that reading it says so.
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' &&
        (size == 2 || isSpace(data[2]) || data[2] == '#'))
        return data[1] == '7' ? ContentKind::Pam : ContentKind::Pnm;
    return ContentKind::Unknown;
}

// round(v * 255 / maxval) for every v up to maxval.
std::vector<uint8_t> scaleTable(uint32_t maxval) {
    std::vector<uint8_t> table(size_t(maxval) + 1);
    for (uint64_t v = 0; v <= maxval; ++v)
        table[v] = uint8_t((2 * v * 255 + maxval) / (2 * uint64_t(maxval)));
    return table;
}

// ---------------------------------------------------------------------------------------------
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
    // Writing: the image and the encoded bytes.
    const Image *source = nullptr;
    std::vector<uint8_t> output;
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

void pngWriteData(png_structp png, png_bytep data, size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    context->output.insert(context->output.end(), data, data + length);
}

void pngFlush(png_structp) {}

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

void pngWriteBody(png_structp png, png_infop info, PngContext &context) {
    const Image &image = *context.source;
    png_set_write_fn(png, &context, pngWriteData, pngFlush);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    int colourType = PNG_COLOR_TYPE_GRAY;
    int bitDepth = 8;
    switch (image.kind) {
    case Image::Kind::Indexed:
        colourType = PNG_COLOR_TYPE_PALETTE;
        bitDepth = image.indexBits == 0 ? 8 : image.indexBits;
        break;
    case Image::Kind::Grey:
        break;
    case Image::Kind::Rgb:
        colourType = PNG_COLOR_TYPE_RGB;
        break;
    case Image::Kind::Rgba:
        colourType = PNG_COLOR_TYPE_RGB_ALPHA;
        break;
    }
    png_set_IHDR(png, info, image.width, image.height, bitDepth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.kind == Image::Kind::Indexed) {
        png_color entries[256];
        for (size_t i = 0; i < image.palette.size(); ++i)
            entries[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
        png_set_PLTE(png, info, entries, int(image.palette.size()));
    }
    png_write_info(png, info);
    if (bitDepth < 8)
        png_set_packing(png);
    size_t stride = size_t(image.width) * image.channels();
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.data() + y * stride);
    png_write_end(png, info);
}

// The checks every writer makes: a non-empty image whose buffer matches its size.
bool checkImage(const Image &image, std::string &error) {
    if (image.width == 0 || image.height == 0) {
        error = noPixelsText(image.width, image.height);
        return false;
    }
    uint64_t bytes = 0;
    if (!imageBytes(image.width, image.height, image.channels(), bytes)) {
        error = tooLarge(image.width, image.height);
        return false;
    }
    if (image.pixels.size() != bytes) {
        error = "image buffer holds " + std::to_string(image.pixels.size()) + " bytes, not the " +
                std::to_string(bytes) + " its size needs";
        return false;
    }
    if (image.kind == Image::Kind::Indexed && (image.palette.empty() || image.palette.size() > 256)) {
        error = "palette of " + std::to_string(image.palette.size()) + " entries (1 to 256 allowed)";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// PNM and PAM.

struct Cursor {
    const uint8_t *pos;
    const uint8_t *end;
    bool atEnd() const { return pos == end; }
    size_t left() const { return size_t(end - pos); }
};

// Skips white space and '#' comments (a comment runs to the end of its line).
void skipSpaceAndComments(Cursor &in) {
    while (!in.atEnd()) {
        if (isSpace(*in.pos)) {
            ++in.pos;
        } else if (*in.pos == '#') {
            while (!in.atEnd() && *in.pos != '\n')
                ++in.pos;
        } else {
            break;
        }
    }
}

enum class NumberResult { Ok, End, NotNumber, TooLarge };

// A decimal number of at most limit, after white space and comments.
NumberResult readNumber(Cursor &in, uint64_t limit, uint64_t &value) {
    skipSpaceAndComments(in);
    if (in.atEnd())
        return NumberResult::End;
    if (!isDigit(*in.pos))
        return NumberResult::NotNumber;
    value = 0;
    bool tooLarge = false;
    while (!in.atEnd() && isDigit(*in.pos)) {
        value = value * 10 + (*in.pos++ - '0');
        if (value > limit) {
            tooLarge = true;
            value = limit + 1;
        }
    }
    return tooLarge ? NumberResult::TooLarge : NumberResult::Ok;
}

bool readHeaderNumber(Cursor &in, uint64_t limit, const char *name, uint64_t &value, std::string &error) {
    switch (readNumber(in, limit, value)) {
    case NumberResult::Ok:
        return true;
    case NumberResult::End:
        error = "truncated PNM header";
        return false;
    case NumberResult::NotNumber:
        error = std::string("bad PNM header: expected the ") + name;
        return false;
    case NumberResult::TooLarge:
        error = std::string("bad PNM header: ") + name + " too large";
        return false;
    }
    return false;
}

// Raw netpbm samples: one byte each up to maxval 255, two bytes big-endian above.
bool readRawSamples(Cursor &in, size_t count, uint32_t maxval, uint8_t *out, const char *format,
                    std::string &error) {
    size_t width = maxval < 256 ? 1 : 2;
    if (in.left() / width < count) {
        error = std::string("truncated ") + format + " data";
        return false;
    }
    if (maxval == 255) {
        // Every byte is a sample as it stands.
        std::memcpy(out, in.pos, count);
        in.pos += count;
        return true;
    }
    std::vector<uint8_t> scale = scaleTable(maxval);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = width == 1 ? in.pos[i] : uint32_t(in.pos[2 * i]) << 8 | in.pos[2 * i + 1];
        if (v > maxval) {
            error = std::string(format) + " sample " + std::to_string(v) + " exceeds maxval " +
                    std::to_string(maxval);
            return false;
        }
        out[i] = scale[v];
    }
    in.pos += count * width;
    return true;
}

bool readPnm(const std::vector<uint8_t> &data, Image &image, std::string &error) {
    Cursor in{data.data() + 2, data.data() + data.size()};
    int format = data[1] - '0';
    bool bitmap = format == 1 || format == 4;
    bool colour = format == 3 || format == 6;
    bool plain = format <= 3;
    uint64_t width = 0, height = 0, maxval = 1;
    if (!readHeaderNumber(in, UINT32_MAX, "width", width, error) ||
        !readHeaderNumber(in, UINT32_MAX, "height", height, error) ||
        (!bitmap && !readHeaderNumber(in, 65535, "maxval", maxval, error)))
        return false;
    if (width == 0 || height == 0) {
        error = "bad PNM header: width and height must be at least 1";
        return false;
    }
    if (maxval == 0) {
        error = "bad PNM header: maxval must be at least 1";
        return false;
    }
    if (!plain) {
        // Exactly one white space character (or a comment through its newline) ends a raw header.
        if (in.atEnd()) {
            error = "truncated PNM header";
            return false;
        }
        if (*in.pos == '#') {
            while (!in.atEnd() && *in.pos != '\n')
                ++in.pos;
            if (in.atEnd()) {
                error = "truncated PNM header";
                return false;
            }
        } else if (!isSpace(*in.pos)) {
            error = "bad PNM header: no white space after the last number";
            return false;
        }
        ++in.pos;
    }
    size_t channels = colour ? 3 : 1;
    if (!checkImageSides(width, height, error))
        return false;
    size_t count = size_t(width * height * channels);
    // The file must be long enough to hold every sample before the buffer is made: a file that cannot is
    // said to be cut short, before its size is weighed.
    uint64_t least = format == 4   ? (width + 7) / 8 * height
                     : format == 1 ? count
                     : plain       ? 2 * uint64_t(count) - 1
                                   : uint64_t(count) * (maxval < 256 ? 1 : 2);
    if (least > in.left()) {
        error = "truncated PNM data";
        return false;
    }
    if (!checkImageSize(width, height, channels, error))
        return false;
    image = Image();
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    image.bilevel = bitmap;
    image.pixels.assign(count, 0);
    uint8_t *out = image.pixels.data();

    if (format == 4) {
        // Rows of whole bytes, most significant bit first, 1 black.
        size_t rowBytes = size_t((width + 7) / 8);
        for (size_t y = 0; y < height; ++y) {
            const uint8_t *row = in.pos + y * rowBytes;
            for (size_t x = 0; x < width; ++x)
                *out++ = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
        return true;
    }
    if (format == 1) {
        // Plain PBM digits need no separators.
        for (size_t i = 0; i < count; ++i) {
            skipSpaceAndComments(in);
            if (in.atEnd()) {
                error = "truncated PNM data";
                return false;
            }
            uint8_t c = *in.pos++;
            if (c != '0' && c != '1') {
                error = "bad plain PBM data: expected 0 or 1";
                return false;
            }
            out[i] = c == '1' ? 0 : 255;
        }
        return true;
    }
    if (plain) {
        std::vector<uint8_t> scale = scaleTable(uint32_t(maxval));
        for (size_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            switch (readNumber(in, maxval, v)) {
            case NumberResult::Ok:
                break;
            case NumberResult::End:
                error = "truncated PNM data";
                return false;
            case NumberResult::NotNumber:
                error = "bad plain PNM data: expected a number";
                return false;
            case NumberResult::TooLarge:
                error = "PNM sample exceeds maxval " + std::to_string(maxval);
                return false;
            }
            out[i] = scale[v];
        }
        return true;
    }
    return readRawSamples(in, count, uint32_t(maxval), out, "PNM", error);
}

std::string trim(const uint8_t *begin, const uint8_t *end) {
    while (begin < end && isSpace(*begin))
        ++begin;
    while (end > begin && isSpace(end[-1]))
        --end;
    return std::string(begin, end);
}

bool parseDecimal(const std::string &text, uint64_t limit, uint64_t &value) {
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(uint8_t(c)))
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return value <= limit;
}

// The tuple types read, with their depths; depth 3 and 4 are colour. GRAYSCALE starts the types
// a PAM without TUPLTYPE is taken as, in order of depth.
struct TupleType {
    const char *name;
    uint64_t depth;
};
constexpr TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1}, {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2},
    {"RGB", 3},           {"RGB_ALPHA", 4},
};

bool readPam(const std::vector<uint8_t> &data, Image &image, std::string &error) {
    Cursor in{data.data() + 2, data.data() + data.size()};
    uint64_t fields[4] = {0, 0, 0, 0}; // WIDTH, HEIGHT, DEPTH, MAXVAL
    bool seen[4] = {false, false, false, false};
    static constexpr const char *kFieldNames[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string tupleType;
    bool first = true;
    for (;;) {
        const uint8_t *newline = static_cast<const uint8_t *>(std::memchr(in.pos, '\n', in.left()));
        if (!newline) {
            error = "truncated PAM header";
            return false;
        }
        std::string line = trim(in.pos, newline);
        in.pos = newline + 1;
        if (first) {
            // The rest of the magic number's line.
            first = false;
            if (!line.empty()) {
                error = "bad PAM header: text after P7";
                return false;
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        size_t split = 0;
        while (split < line.size() && !isSpace(uint8_t(line[split])))
            ++split;
        std::string key = line.substr(0, split);
        std::string value = trim(reinterpret_cast<const uint8_t *>(line.data()) + split,
                                 reinterpret_cast<const uint8_t *>(line.data()) + line.size());
        if (key == "ENDHDR")
            break;
        if (key == "TUPLTYPE") {
            // Repeated TUPLTYPE lines join with a space.
            tupleType += (tupleType.empty() ? "" : " ") + value;
            continue;
        }
        size_t field = 0;
        while (field < 4 && key != kFieldNames[field])
            ++field;
        if (field == 4) {
            error = "bad PAM header: unknown line " + key;
            return false;
        }
        if (!parseDecimal(value, UINT32_MAX, fields[field])) {
            error = "bad PAM header: " + key + " is not a number that fits";
            return false;
        }
        seen[field] = true;
    }
    for (size_t field = 0; field < 4; ++field)
        if (!seen[field]) {
            error = std::string("bad PAM header: no ") + kFieldNames[field];
            return false;
        }
    uint64_t width = fields[0], height = fields[1], depth = fields[2], maxval = fields[3];
    if (width == 0 || height == 0) {
        error = "bad PAM header: WIDTH and HEIGHT must be at least 1";
        return false;
    }
    if (maxval == 0 || maxval > 65535) {
        error = "bad PAM header: MAXVAL must be 1 to 65535";
        return false;
    }
    if (tupleType.empty()) {
        // Without a tuple type, the depth tells: grey, grey and alpha, RGB, RGB and alpha.
        if (depth < 1 || depth > 4) {
            error = "PAM of depth " + std::to_string(depth) + " without a tuple type";
            return false;
        }
        tupleType = kTupleTypes[2 + (depth - 1)].name;
    }
    const TupleType *type = nullptr;
    for (const TupleType &t : kTupleTypes)
        if (tupleType == t.name)
            type = &t;
    if (!type) {
        error = "unsupported PAM tuple type " + tupleType;
        return false;
    }
    if (depth != type->depth) {
        error = "PAM depth " + std::to_string(depth) + " does not suit tuple type " + tupleType;
        return false;
    }
    bool colour = type->depth >= 3;
    const uint64_t keep = colour ? 3 : 1;
    if (!checkImageSides(width, height, error))
        return false;
    const uint64_t outBytes = width * height * keep, samples = width * height * depth;
    if (in.left() / (maxval < 256 ? 1 : 2) < samples) {
        error = "truncated PAM data";
        return false;
    }
    // The tuples as read, and the pixels apart from them when alpha is dropped.
    if (!checkImageSize(width, height, depth + (depth == keep ? 0 : keep), error))
        return false;
    std::vector<uint8_t> tuples(static_cast<size_t>(samples));
    if (!readRawSamples(in, size_t(samples), uint32_t(maxval), tuples.data(), "PAM", error))
        return false;
    image = Image();
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.kind = colour ? Image::Kind::Rgb : Image::Kind::Grey;
    image.bilevel = tupleType.rfind("BLACKANDWHITE", 0) == 0 && maxval == 1;
    if (depth == (colour ? 3u : 1u)) {
        image.pixels = std::move(tuples);
        return true;
    }
    // Drop the alpha sample of each tuple.
    image.pixels.resize(size_t(outBytes));
    for (size_t i = 0, n = size_t(width * height); i < n; ++i)
        for (size_t c = 0; c < keep; ++c)
            image.pixels[i * keep + c] = tuples[i * depth + c];
    return true;
}

std::string lowerExtension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= start)
        return std::string();
    std::string ext = path.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext;
}

} // namespace

void setMemoryLimit(uint64_t bytes) {
    memoryLimitBytes.store(bytes, std::memory_order_relaxed);
}

uint64_t memoryLimit() {
    return memoryLimitBytes.load(std::memory_order_relaxed);
}

bool checkImageSides(uint64_t width, uint64_t height, std::string &error) {
    if (width <= kMaxIlbmSide && height <= kMaxIlbmSide)
        return true;
    error = tooLarge(width, height) + ": an ILBM picture holds at most " + std::to_string(kMaxIlbmSide) +
            " x " + std::to_string(kMaxIlbmSide) + " pixels";
    return false;
}

bool checkImageSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel, std::string &error) {
    if (!checkImageSides(width, height, error))
        return false;
    const uint64_t need = width * height * bytesPerPixel, limit = memoryLimit();
    if (need <= limit)
        return true;
    error = tooLarge(width, height) + ": its pixels need " + bytesize::overLimitText(need, limit) +
            " (--max-memory)";
    return false;
}

std::string noPixelsText(uint32_t width, uint32_t height) {
    return "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

FileKind kindFromExtension(const std::string &path) {
    struct Entry {
        const char *extension;
        FileKind kind;
    };
    static constexpr Entry kTable[] = {
        {"png", FileKind::Png}, {"ppm", FileKind::Ppm},  {"pgm", FileKind::Pgm},
        {"pbm", FileKind::Pbm}, {"pnm", FileKind::Pnm},  {"pam", FileKind::Pam},
        {"iff", FileKind::Iff}, {"ilbm", FileKind::Iff}, {"lbm", FileKind::Iff},
    };
    std::string ext = lowerExtension(path);
    for (const Entry &e : kTable)
        if (ext == e.extension)
            return e.kind;
    return FileKind::Unknown;
}

ContentKind sniffContent(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ContentKind::Unknown;
    uint8_t head[8];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::pread(fd, head + got, sizeof head - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    return classify(head, got);
}

bool readImage(const std::string &path, Image &image, std::string &error) {
    std::vector<uint8_t> data;
    bool ok = false;
    if (!readWholeFile(path, data, error)) {
        image = Image();
        return false;
    }
    switch (classify(data.data(), data.size())) {
    case ContentKind::Png:
        ok = readPng(data, image, error);
        break;
    case ContentKind::Pnm:
        ok = readPnm(data, image, error);
        break;
    case ContentKind::Pam:
        ok = readPam(data, image, error);
        break;
    case ContentKind::Iff:
        error = "an IFF file, not a PNG, PNM or PAM image";
        break;
    case ContentKind::Unknown:
        error = data.empty() ? "empty file, not a PNG, PNM or PAM image" : "not a PNG, PNM or PAM image";
        break;
    }
    if (!ok)
        image = Image();
    return ok;
}

bool writePng(const std::string &path, const Image &image, std::string &error) {
    if (!checkImage(image, error))
        return false;
    if (image.kind == Image::Kind::Indexed) {
        int bits = image.indexBits == 0 ? 8 : image.indexBits;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
            error = "PNG palette bit depth " + std::to_string(image.indexBits) + " (1, 2, 4 or 8 allowed)";
            return false;
        }
        if (image.palette.size() > (size_t(1) << bits)) {
            error = "palette of " + std::to_string(image.palette.size()) + " entries does not fit " +
                    std::to_string(bits) + " bits";
            return false;
        }
        for (uint8_t index : image.pixels)
            if (index >= image.palette.size()) {
                error = "pixel index " + std::to_string(index) + " beyond the palette of " +
                        std::to_string(image.palette.size()) + " entries";
                return false;
            }
    }
    PngContext context;
    context.source = &image;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, pngKeepError<PngContext>, pngDropWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(png ? &png : nullptr, nullptr);
        error = "out of memory for the PNG writer";
        return false;
    }
    bool ok = pngGuarded(png, pngWriteBody, info, context);
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        error = std::string("cannot encode PNG: ") + context.message;
        return false;
    }
    return writeWholeFile(path, context.output.data(), context.output.size(), error);
}

bool writePpm(const std::string &path, const Image &image, std::string &error) {
    if (!checkImage(image, error))
        return false;
    Image rgb = toRgb(image);
    std::string header = "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    if (rgb.kind == Image::Kind::Rgba) {
        size_t count = rgb.pixels.size() / 4;
        out.reserve(out.size() + count * 3);
        for (size_t i = 0; i < count; ++i)
            out.insert(out.end(), rgb.pixels.begin() + 4 * i, rgb.pixels.begin() + 4 * i + 3);
    } else {
        out.insert(out.end(), rgb.pixels.begin(), rgb.pixels.end());
    }
    return writeWholeFile(path, out.data(), out.size(), error);
}

bool writePam(const std::string &path, const Image &image, std::string &error) {
    if (!checkImage(image, error))
        return false;
    Image rgb = toRgb(image);
    bool alpha = rgb.kind == Image::Kind::Rgba;
    std::string header = "P7\nWIDTH " + std::to_string(rgb.width) + "\nHEIGHT " + std::to_string(rgb.height) +
                         "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                         (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), rgb.pixels.begin(), rgb.pixels.end());
    return writeWholeFile(path, out.data(), out.size(), error);
}

Image toRgb(const Image &image) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    if (image.kind == Image::Kind::Rgb || image.kind == Image::Kind::Rgba) {
        out.kind = image.kind;
        out.pixels = image.pixels;
        return out;
    }
    out.kind = Image::Kind::Rgb;
    out.pixels.resize(image.pixels.size() * 3);
    uint8_t *dst = out.pixels.data();
    if (image.kind == Image::Kind::Grey) {
        for (uint8_t level : image.pixels) {
            *dst++ = level;
            *dst++ = level;
            *dst++ = level;
        }
        return out;
    }
    // Indices beyond the palette show black.
    static constexpr std::array<uint8_t, 3> kBlack = {0, 0, 0};
    for (uint8_t index : image.pixels) {
        const std::array<uint8_t, 3> &c = index < image.palette.size() ? image.palette[index] : kBlack;
        *dst++ = c[0];
        *dst++ = c[1];
        *dst++ = c[2];
    }
    return out;
}

} // namespace cli
