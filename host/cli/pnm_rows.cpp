// PPM and PAM a row at a time through the threaded sink; raw PBM, PGM and PPM read through the read-ahead.
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_sink.h"
#include "image_io.h"
#include "pixel_convert.h"
#include "read_ahead.h"
#include "report.h"
#include "rows.h"

namespace cli {

namespace {

std::vector<std::array<uint8_t, 3>> greyPalette() {
    std::vector<std::array<uint8_t, 3>> palette(256);
    for (unsigned v = 0; v < 256; ++v)
        palette[v] = {uint8_t(v), uint8_t(v), uint8_t(v)};
    return palette;
}

// PPM (always RGB) and PAM (RGB, or RGB_ALPHA for Rgba rows).
class NetpbmRowWriter final : public RowWriter {
  public:
    explicit NetpbmRowWriter(bool pam) : pam_(pam) {}

    bool begin(const std::string &path, const RowFormat &format, std::string &error) override {
        format_ = format;
        rows_ = 0;
        if (format.width == 0 || format.height == 0) {
            error = noPixelsText(format.width, format.height);
            return false;
        }
        // Grey levels go through the table of a grey palette, as indices do.
        const bool grey = format.kind == Image::Kind::Grey;
        table_ = makeRgbTable(grey ? greyPalette() : format.palette);
        const bool indexed = format.kind == Image::Kind::Indexed;
        packedBits_ = indexed && (format.packedBits == 1 || format.packedBits == 4) ? format.packedBits : 0;
        // Up to 16 colours (or indices of at most 4 bits) go through the byte shuffle's lookups.
        small_ = indexed && (packedBits_ != 0 || format.palette.size() <= 16);
        shuffle_ = (format.bgr || small_) && cpuHasByteShuffle();
        if (small_)
            smallPalette_ = makeSmallPalette(table_);
        bool alpha = pam_ && format.kind == Image::Kind::Rgba;
        std::string header =
            pam_ ? "P7\nWIDTH " + std::to_string(format.width) + "\nHEIGHT " + std::to_string(format.height) +
                       "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                       (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n"
                 : "P6\n" + std::to_string(format.width) + " " + std::to_string(format.height) + "\n255\n";
        // Rows as they come are also copied by the writers (not by this thread) into the blocks they
        // write, so that the copy into the page cache reads from the writing core's cache.
        const size_t w = format.width, outBytes = w * (alpha ? 4 : 3);
        RowExpansion expansion{outBytes, outBytes, nullptr, nullptr, true};
        if (packedBits_ != 0)
            expansion = {(w * packedBits_ + 7) / 8, outBytes, expandPacked, this};
        else if (small_)
            expansion = {w, outBytes, expandSmall, this};
        else if (indexed || grey)
            expansion = {w, outBytes, expandIndexed, this};
        else if (format.kind == Image::Kind::Rgb && format.bgr)
            expansion = {w * 3, outBytes, expandBgr, this};
        else if (format.kind == Image::Kind::Rgba && !pam_)
            expansion = {w * 4, outBytes, expandRgba, this};
        if (!sink_.open(path, error, header.size() + uint64_t(outBytes) * format.height, expansion))
            return false;
        sink_.put(reinterpret_cast<const uint8_t *>(header.data()), header.size());
        return true;
    }

    bool writeRow(const uint8_t *row, std::string &error) override {
        if (rows_ >= format_.height) {
            error = "more rows than the image's " + std::to_string(format_.height);
            return false;
        }
        sink_.putRow(row);
        ++rows_;
        if (!sink_.ok()) {
            error = systemText("cannot write file", sink_.failure());
            return false;
        }
        return true;
    }

    bool finish(std::string &error) override {
        if (rows_ != format_.height) {
            error =
                "image of " + std::to_string(format_.height) + " rows ended after " + std::to_string(rows_);
            return false;
        }
        return sink_.finish(error);
    }

  private:
    // The expansions, run by the sink's writer: they read only what begin set.
    static void expandIndexed(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        indexedToRgb(in, self.format_.width, self.table_, out);
    }
    static void expandSmall(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        smallIndexedToRgb(in, self.format_.width, self.smallPalette_, self.table_, out, self.shuffle_);
    }
    static void expandPacked(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        packedToRgb(in, self.packedBits_, self.format_.width, self.smallPalette_, self.table_, out,
                    self.shuffle_);
    }
    static void expandBgr(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        swapRedBlue(in, self.format_.width, out, self.shuffle_);
    }
    static void expandRgba(const void *context, const uint8_t *in, uint8_t *out) {
        rgbaToRgb(in, static_cast<const NetpbmRowWriter *>(context)->format_.width, out);
    }

    bool pam_;
    RowFormat format_;
    uint32_t rows_ = 0;
    RgbTable table_{};
    SmallPalette smallPalette_;
    unsigned packedBits_ = 0;
    bool small_ = false;
    bool shuffle_ = false;
    FileSink sink_; // last: its writer stops before the members it reads go
};

// Raw PBM, PGM and PPM of maxval up to 255. The header is read through stdio, the rows through a
// read-ahead, started by the first row asked for after a rewind.
class PnmRowSource final : public RowSource {
  public:
    ~PnmRowSource() override {
        reader_.stop();
        if (file_)
            std::fclose(file_);
    }

    bool open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_)
            return false;
        int c0 = std::fgetc(file_), c1 = std::fgetc(file_);
        if (c0 != 'P' || (c1 != '4' && c1 != '5' && c1 != '6'))
            return false;
        format_ = c1 - '0';
        uint64_t width = 0, height = 0, maxval = 1;
        if (!number(width) || !number(height) || (format_ != 4 && !number(maxval)))
            return false;
        // Sizes the whole reader refuses are left to it to say so.
        std::string refused;
        if (width == 0 || height == 0 || maxval == 0 || maxval > 255 ||
            !checkImageSize(width, height, format_ == 6 ? 3 : 1, refused))
            return false;
        // Exactly one white space character ends the header (a comment here is left to the whole reader).
        if (!pnmSpace(std::fgetc(file_)))
            return false;
        long start = std::ftell(file_);
        channels_ = format_ == 6 ? 3 : 1;
        rowBytes_ = format_ == 4 ? size_t((width + 7) / 8) : size_t(width) * channels_;
        if (start < 0 || std::fseek(file_, 0, SEEK_END) != 0)
            return false;
        long end = std::ftell(file_);
        if (end < start || uint64_t(end - start) / rowBytes_ < height)
            return false;
        dataStart_ = start;
        header_.width = uint32_t(width);
        header_.height = uint32_t(height);
        header_.kind = format_ == 6 ? Image::Kind::Rgb : Image::Kind::Grey;
        header_.bilevel = format_ == 4;
        maxval_ = uint32_t(maxval);
        for (uint32_t v = 0; v <= maxval_; ++v)
            scale_[v] = uint8_t((2 * v * 255 + maxval_) / (2 * maxval_));
        row_.resize(size_t(width) * channels_);
        std::string error;
        return rewind(error);
    }

    bool rewind(std::string &) override {
        reader_.stop();
        transform_ = {};
        started_ = false;
        // A PBM's row is never null, so that pbmBits() tells what the source is before the first row.
        raw_ = format_ == 4 ? row_.data() : nullptr;
        return true;
    }

    // Rows of maxval 255 are handed over as they are read, so they can be transformed where they are read.
    bool transformsRows() const override { return format_ != 4 && maxval_ == 255; }

    bool rewindTransformed(const RowTransform &transform, std::string &error) override {
        if (!transformsRows())
            return RowSource::rewindTransformed(transform, error);
        rewind(error);
        transform_ = transform;
        return true;
    }

    bool next(std::string &error) override {
        if (!started_) {
            started_ = true;
            reader_.start(fileno(file_), uint64_t(dataStart_), rowBytes_, header_.height, transform_);
        }
        int code = 0;
        raw_ = reader_.next(code);
        if (!raw_) {
            error = code > 0    ? systemText("cannot read file", code)
                    : code == 0 ? "truncated PNM data"
                                : "a row was refused";
            return false;
        }
        if (format_ != 4 && maxval_ != 255)
            for (size_t i = 0; i < rowBytes_; ++i)
                if (raw_[i] > maxval_) {
                    error = "PNM sample exceeds maxval " + std::to_string(maxval_);
                    return false;
                }
        unpacked_ = false;
        return true;
    }

    const uint8_t *pixels() override {
        if (format_ != 4 && maxval_ == 255)
            return raw_;
        if (!unpacked_) {
            unpacked_ = true;
            const uint32_t w = header_.width;
            if (format_ == 4) {
                for (uint32_t x = 0; x < w; ++x)
                    row_[x] = (raw_[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
            } else {
                for (size_t i = 0; i < row_.size(); ++i)
                    row_[i] = scale_[raw_[i]];
            }
        }
        return row_.data();
    }

    const uint8_t *pbmBits() override { return format_ == 4 ? raw_ : nullptr; }
    unsigned levels() const override { return format_ == 4 ? 2 : maxval_ + 1; }

  private:
    bool number(uint64_t &value) {
        int c = std::fgetc(file_);
        for (;;) {
            if (pnmSpace(c)) {
                c = std::fgetc(file_);
            } else if (c == '#') {
                while (c != '\n' && c != EOF)
                    c = std::fgetc(file_);
            } else {
                break;
            }
        }
        if (c < '0' || c > '9')
            return false;
        value = 0;
        while (c >= '0' && c <= '9') {
            value = value * 10 + uint64_t(c - '0');
            if (value > UINT32_MAX)
                return false;
            c = std::fgetc(file_);
        }
        return c != EOF && std::ungetc(c, file_) != EOF;
    }

    std::FILE *file_ = nullptr;
    int format_ = 0;
    size_t channels_ = 1;
    size_t rowBytes_ = 0;
    long dataStart_ = 0;
    uint32_t maxval_ = 255;
    uint8_t scale_[256] = {};
    RowReadAhead reader_;
    RowTransform transform_;
    bool started_ = false;
    const uint8_t *raw_ = nullptr; // the row as read (or transformed)
    std::vector<uint8_t> row_;
    bool unpacked_ = false;
};

} // namespace

std::unique_ptr<RowWriter> makeNetpbmRowWriter(bool pam) {
    return std::make_unique<NetpbmRowWriter>(pam);
}

std::unique_ptr<RowSource> openPnmRowSource(const std::string &path) {
    auto source = std::make_unique<PnmRowSource>();
    return source->open(path) ? std::move(source) : nullptr;
}

} // namespace cli
