// PNG a row at a time: written through the threaded sink, read through libpng one row a call.
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_sink.h"
#include "pixel_convert.h"
#include "png_callbacks.h"
#include "report.h"
#include "rows.h"

namespace cli {

namespace {

// libpng reports errors by longjmp: every call into it runs in a small guarded function whose frame
// holds no object with a destructor, and the writer's state lives in the writer.
struct PngState {
    FileSink sink;
    char message[256] = {};
};

void pngStreamData(png_structp png, png_bytep data, size_t length) {
    static_cast<PngState *>(png_get_io_ptr(png))->sink.put(data, length);
}

void pngStreamFlush(png_structp) {}

struct PngHeader {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    const png_color *palette;
    int paletteCount;
};

bool pngStart(png_structp png, png_infop info, const PngHeader &h) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, h.width, h.height, h.bitDepth, h.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (h.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, h.palette, h.paletteCount);
    png_write_info(png, info);
    if (h.bitDepth < 8)
        png_set_packing(png);
    return true;
}

bool pngRow(png_structp png, const uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool pngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

class PngRowWriter final : public RowWriter {
  public:
    ~PngRowWriter() override { destroy(); }

    bool begin(const std::string &path, const RowFormat &format, std::string &error) override {
        destroy();
        format_ = format;
        rows_ = 0;
        if (format.width == 0 || format.height == 0) {
            error = noPixelsText(format.width, format.height);
            return false;
        }
        PngHeader h{format.width, format.height, 8, PNG_COLOR_TYPE_GRAY, entries_, 0};
        switch (format.kind) {
        case Image::Kind::Indexed:
            h.colourType = PNG_COLOR_TYPE_PALETTE;
            h.bitDepth = format.indexBits == 0 ? 8 : format.indexBits;
            if (h.bitDepth != 1 && h.bitDepth != 2 && h.bitDepth != 4 && h.bitDepth != 8) {
                error =
                    "PNG palette bit depth " + std::to_string(format.indexBits) + " (1, 2, 4 or 8 allowed)";
                return false;
            }
            if (format.palette.empty() || format.palette.size() > (size_t(1) << h.bitDepth)) {
                error = "palette of " + std::to_string(format.palette.size()) + " entries does not fit " +
                        std::to_string(h.bitDepth) + " bits";
                return false;
            }
            for (size_t i = 0; i < format.palette.size(); ++i)
                entries_[i] = {format.palette[i][0], format.palette[i][1], format.palette[i][2]};
            h.paletteCount = int(format.palette.size());
            break;
        case Image::Kind::Grey:
            break;
        case Image::Kind::Rgb:
            h.colourType = PNG_COLOR_TYPE_RGB;
            break;
        case Image::Kind::Rgba:
            h.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        }
        if (!state_.sink.open(path, error))
            return false;
        shuffle_ = format.bgr && cpuHasByteShuffle();
        png_ =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngState>, pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            error = "out of memory for the PNG writer";
            return false;
        }
        png_set_write_fn(png_, &state_, pngStreamData, pngStreamFlush);
        if (!pngStart(png_, info_, h))
            return fail(error);
        return checkSink(error);
    }

    bool writeRow(const uint8_t *row, std::string &error) override {
        if (!png_ || rows_ >= format_.height) {
            error = "more rows than the image's " + std::to_string(format_.height);
            return false;
        }
        size_t n = size_t(format_.width) * (format_.kind == Image::Kind::Rgb    ? 3
                                            : format_.kind == Image::Kind::Rgba ? 4
                                                                                : 1);
        if (format_.kind == Image::Kind::Indexed && (format_.packedBits == 1 || format_.packedBits == 4)) {
            unpacked_.resize(n);
            unpackRowFast(row, (n * format_.packedBits + 7) / 8, format_.packedBits, format_.width,
                          unpacked_.data());
            row = unpacked_.data();
        }
        if (format_.kind == Image::Kind::Indexed)
            for (size_t x = 0; x < n; ++x)
                if (row[x] >= format_.palette.size()) {
                    error = "pixel index " + std::to_string(row[x]) + " beyond the palette of " +
                            std::to_string(format_.palette.size()) + " entries";
                    return false;
                }
        if (format_.bgr) {
            swapped_.resize(n);
            swapRedBlue(row, format_.width, swapped_.data(), shuffle_);
            row = swapped_.data();
        }
        if (!pngRow(png_, row))
            return fail(error);
        ++rows_;
        return checkSink(error);
    }

    bool finish(std::string &error) override {
        if (rows_ != format_.height) {
            error =
                "image of " + std::to_string(format_.height) + " rows ended after " + std::to_string(rows_);
            return false;
        }
        if (!png_ || !pngEnd(png_, info_))
            return fail(error);
        destroy();
        return state_.sink.finish(error);
    }

  private:
    bool fail(std::string &error) {
        error = std::string("cannot encode PNG: ") + state_.message;
        return false;
    }
    bool checkSink(std::string &error) {
        if (state_.sink.ok())
            return true;
        error = systemText("cannot write file", state_.sink.failure());
        return false;
    }
    void destroy() {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    RowFormat format_;
    uint32_t rows_ = 0;
    PngState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    png_color entries_[256] = {};
    std::vector<uint8_t> swapped_, unpacked_;
    bool shuffle_ = false;
};

struct PngReadState {
    std::FILE *file = nullptr;
    PngProgress progress;
    char message[256] = {};
};

void pngSourceRead(png_structp png, png_bytep out, size_t length) {
    auto *state = static_cast<PngReadState *>(png_get_io_ptr(png));
    if (state->progress.stopBefore(png))
        png_longjmp(png, 1);
    if (std::fread(out, 1, length, state->file) != length)
        png_error(png, "truncated PNG data");
    state->progress.handed(png, out, length);
}

struct PngInfo {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0, channels = 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
};

// The chunks up to the first IDAT.
bool pngReadHeader(png_structp png, png_infop info, PngInfo &out) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    pngReadSettings(png);
    png_read_info(png, info);
    png_get_IHDR(png, info, &out.width, &out.height, &out.bitDepth, &out.colourType, &out.interlace, nullptr,
                 nullptr);
    out.channels = png_get_channels(png, info);
    if (out.colourType == PNG_COLOR_TYPE_PALETTE &&
        png_get_PLTE(png, info, &out.palette, &out.paletteCount) != PNG_INFO_PLTE)
        out.paletteCount = 0;
    return true;
}

// Ready to read rows, once the header's size is accepted: libpng makes its row buffers here.
bool pngStartRows(png_structp png, png_infop info, const PngInfo &h) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (h.bitDepth < 8)
        png_set_packing(png);
    png_read_update_info(png, info);
    return true;
}

// One row; false on an error, or when libpng was stopped after the last row (the row is in row then).
bool pngReadOneRow(png_structp png, uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, row, nullptr);
    return true;
}

class PngRowSource final : public RowSource {
  public:
    explicit PngRowSource(std::string path) : path_(std::move(path)) {}
    ~PngRowSource() override { close(); }

    bool open() {
        close();
        state_.progress = PngProgress{};
        state_.file = std::fopen(path_.c_str(), "rb");
        if (!state_.file)
            return false;
        std::setvbuf(state_.file, nullptr, _IOFBF, size_t(1) << 18);
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngReadState>,
                                      pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_)
            return false;
        png_set_read_fn(png_, &state_, pngSourceRead);
        PngInfo h;
        if (!pngReadHeader(png_, info_, h) || h.interlace != PNG_INTERLACE_NONE || h.bitDepth > 8)
            return false;
        bool indexed = h.colourType == PNG_COLOR_TYPE_PALETTE;
        bool colour = h.colourType == PNG_COLOR_TYPE_RGB || h.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
        if (indexed && h.paletteCount < 1)
            return false;
        // Sizes beyond the limits, or a file too short for its samples even at deflate's best ratio, are
        // left to the whole-image reader to say so.
        std::string refused;
        if (!checkImageSize(h.width, h.height, pngBytesPerPixel(h.colourType, h.bitDepth, false), refused))
            return false;
        struct stat st;
        if (fstat(fileno(state_.file), &st) != 0)
            return false;
        fileBytes_ = uint64_t(st.st_size);
        const uint64_t packedBits = uint64_t(h.width) * uint64_t(h.bitDepth) * uint64_t(h.channels);
        if (packedBits / 8 * h.height > 1032 * fileBytes_ + 1024 || !pngStartRows(png_, info_, h))
            return false;
        state_.progress.height = h.height;
        header_ = Image{};
        header_.width = h.width;
        header_.height = h.height;
        header_.kind = indexed ? Image::Kind::Indexed : colour ? Image::Kind::Rgb : Image::Kind::Grey;
        for (int i = 0; i < h.paletteCount; ++i)
            header_.palette.push_back({h.palette[i].red, h.palette[i].green, h.palette[i].blue});
        inChannels_ = size_t(h.channels);
        outChannels_ = colour ? 3 : 1;
        greyFactor_ = h.colourType == PNG_COLOR_TYPE_GRAY && h.bitDepth < 8
                          ? uint8_t(255 / ((1u << h.bitDepth) - 1))
                          : 0;
        raw_.resize(png_get_rowbytes(png_, info_));
        row_.resize(size_t(h.width) * outChannels_);
        rowsRead_ = 0;
        bitDepth_ = h.bitDepth;
        return true;
    }

    bool rewind(std::string &error) override {
        if (!open()) {
            error = "cannot read the PNG again";
            return false;
        }
        return true;
    }

    bool next(std::string &error) override {
        if (!pngReadOneRow(png_, raw_.data()) && !state_.progress.rowsDone) {
            error = std::string("bad PNG: ") + state_.message;
            return false;
        }
        if (++rowsRead_ == header_.height && !reachesIend()) {
            error = "truncated PNG data";
            return false;
        }
        const uint32_t w = header_.width;
        if (greyFactor_) {
            const uint8_t factor = greyFactor_, *in = raw_.data();
            uint8_t *out = row_.data();
            for (uint32_t x = 0; x < w; ++x)
                out[x] = uint8_t(in[x] * factor);
        } else if (inChannels_ == outChannels_) {
            std::memcpy(row_.data(), raw_.data(), row_.size());
        } else {
            for (uint32_t x = 0; x < w; ++x)
                for (size_t c = 0; c < outChannels_; ++c)
                    row_[x * outChannels_ + c] = raw_[x * inChannels_ + c];
        }
        return true;
    }

    const uint8_t *pixels() override { return row_.data(); }
    unsigned levels() const override { return 1u << std::min(bitDepth_, 8); }

  private:
    // Whether the chunks after the last row's run whole to the IEND, read without libpng.
    bool reachesIend() {
        return pngReachesIend(state_.progress.chunkEnd, fileBytes_, [this](uint64_t at, uint8_t *header) {
            return std::fseek(state_.file, long(at), SEEK_SET) == 0 &&
                   std::fread(header, 1, 8, state_.file) == 8;
        });
    }

    void close() {
        if (png_)
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (state_.file)
            std::fclose(state_.file);
        state_.file = nullptr;
    }
    std::string path_;
    PngReadState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    size_t inChannels_ = 1, outChannels_ = 1;
    uint8_t greyFactor_ = 0;
    uint32_t rowsRead_ = 0;
    uint64_t fileBytes_ = 0;
    int bitDepth_ = 8;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> row_;
};

} // namespace

std::unique_ptr<RowWriter> makePngRowWriter() {
    return std::make_unique<PngRowWriter>();
}

std::unique_ptr<RowSource> openPngRowSource(const std::string &path) {
    auto source = std::make_unique<PngRowSource>(path);
    return source->open() ? std::move(source) : nullptr;
}

} // namespace cli
