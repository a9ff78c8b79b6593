// SPDX-License-Identifier: MIT
// PPM and PAM a row at a time through the threaded sink; every netpbm kind read a row at a time.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_sink.h"
#include "image_io.h"
#include "pixel_convert.h"
#include "pnm_header.h"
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
        // A transparent index gives PAM an alpha of 0 there, as pngtopam -alphapam gives a tRNS.
        const bool transparent = pam_ && indexed && format.transparentIndex >= 0;
        bool alpha = pam_ && (format.kind == Image::Kind::Rgba || transparent);
        std::string header =
            pam_ ? "P7\nWIDTH " + std::to_string(format.width) + "\nHEIGHT " + std::to_string(format.height) +
                       "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                       (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n"
                 : "P6\n" + std::to_string(format.width) + " " + std::to_string(format.height) + "\n255\n";
        // Rows as they come are also copied by the writers (not by this thread) into the blocks they
        // write, so that the copy into the page cache reads from the writing core's cache.
        const size_t w = format.width, outBytes = w * (alpha ? 4 : 3);
        RowExpansion expansion{outBytes, outBytes, nullptr, nullptr, true};
        if (transparent)
            expansion = {packedBits_ ? (w * packedBits_ + 7) / 8 : w, outBytes, expandTransparent, this};
        else if (packedBits_ != 0)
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
    static void expandTransparent(const void *context, const uint8_t *in, uint8_t *out) {
        const auto &self = *static_cast<const NetpbmRowWriter *>(context);
        const unsigned bits = self.packedBits_;
        const auto &palette = self.format_.palette;
        for (uint32_t x = 0; x < self.format_.width; ++x) {
            const unsigned index =
                bits ? (in[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1) : in[x];
            const std::array<uint8_t, 3> colour =
                index < palette.size() ? palette[index] : std::array<uint8_t, 3>{0, 0, 0};
            out[4 * x] = colour[0];
            out[4 * x + 1] = colour[1];
            out[4 * x + 2] = colour[2];
            out[4 * x + 3] = int(index) == self.format_.transparentIndex ? 0 : 255;
        }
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

// Every netpbm kind. The header is read a byte at a time, as are the samples of a plain file; the rows of a
// raw file through a read-ahead, started by the first row asked for after a rewind.
class NetpbmRowSource final : public RowSource {
  public:
    explicit NetpbmRowSource(std::FILE *file) : file_(file), in_(fileno(file)) {}
    ~NetpbmRowSource() override {
        reader_.stop();
        std::fclose(file_);
    }

    bool open(bool keepAlpha, std::string &error) {
        struct stat st;
        if (fstat(fileno(file_), &st) != 0) {
            error = systemText("cannot read file", errno);
            return false;
        }
        if (!readNetpbmHeader(in_, uint64_t(st.st_size), keepAlpha, h_, error))
            return false;
        header_.width = h_.width;
        header_.height = h_.height;
        header_.kind = h_.kind;
        header_.bilevel = h_.bilevel;
        wide_ = h_.maxval > 255;
        const size_t w = h_.width;
        rowBytes_ = h_.format == 4 ? (w + 7) / 8 : w * h_.pick.samples * (wide_ ? 2 : 1);
        direct_ = !h_.plain && !h_.bits && h_.maxval == 255 && h_.pick.samples == h_.pick.channels;
        if (h_.maxval != 255)
            scale_ = scaleTable(h_.maxval);
        row_.resize(w * h_.pick.channels);
        return rewind(error);
    }

    bool rewind(std::string &) override {
        reader_.stop();
        transform_ = {};
        started_ = false;
        // A PBM's row is never null, so that pbmBits() tells what the source is before the first row.
        raw_ = h_.format == 4 ? row_.data() : nullptr;
        if (h_.plain)
            in_.seek(h_.dataStart);
        return true;
    }

    // Rows of maxval 255 without alpha to drop are handed over as they are read, so they can be transformed
    // where they are read.
    bool transformsRows() const override { return direct_; }

    bool rewindTransformed(const RowTransform &transform, std::string &error) override {
        if (!transformsRows())
            return RowSource::rewindTransformed(transform, error);
        rewind(error);
        transform_ = transform;
        return true;
    }

    bool next(std::string &error) override {
        unpacked_ = false;
        if (h_.plain)
            return nextPlain(error);
        if (!started_) {
            started_ = true;
            reader_.start(fileno(file_), h_.dataStart, rowBytes_, h_.height, transform_);
        }
        int code = 0;
        raw_ = reader_.next(code);
        if (!raw_) {
            error = code > 0    ? systemText("cannot read file", code)
                    : code == 0 ? std::string("truncated ") + kindName() + " data"
                                : "a row was refused";
            return false;
        }
        if (!h_.bits && h_.maxval != 255 && h_.maxval != 65535) {
            const size_t count = rowBytes_ >> (wide_ ? 1 : 0);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t v = wide_ ? uint32_t(raw_[2 * i]) << 8 | raw_[2 * i + 1] : raw_[i];
                if (v > h_.maxval) {
                    error = std::string(kindName()) + " sample " + std::to_string(v) + " exceeds maxval " +
                            std::to_string(h_.maxval);
                    return false;
                }
            }
        }
        return true;
    }

    const uint8_t *pixels() override {
        if (direct_)
            return raw_;
        if (!unpacked_ && !h_.plain) {
            unpacked_ = true;
            const uint32_t w = h_.width;
            if (h_.bits) {
                for (uint32_t x = 0; x < w; ++x)
                    row_[x] = (raw_[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
            } else {
                pickSamples(raw_, w, h_.pick, wide_, scale_.empty() ? nullptr : scale_.data(), row_.data());
            }
        }
        return row_.data();
    }

    const uint8_t *pbmBits() override { return h_.format == 4 ? raw_ : nullptr; }
    unsigned levels() const override { return h_.bits ? 2 : h_.maxval + 1; }

  private:
    const char *kindName() const { return h_.format == 7 ? "PAM" : "PNM"; }

    // A row of text samples; plain PBM digits need no separators.
    bool nextPlain(std::string &error) {
        for (uint8_t &out : row_) {
            if (h_.bits) {
                skipSpaceAndComments(in_);
                if (in_.atEnd()) {
                    error = "truncated PNM data";
                    return false;
                }
                const int c = in_.peek();
                in_.advance();
                if (c != '0' && c != '1') {
                    error = "bad plain PBM data: expected 0 or 1";
                    return false;
                }
                out = c == '1' ? 0 : 255;
                continue;
            }
            uint64_t v = 0;
            switch (readNumber(in_, h_.maxval, v)) {
            case NumberResult::Ok:
                break;
            case NumberResult::End:
                error = "truncated PNM data";
                return false;
            case NumberResult::NotNumber:
                error = "bad plain PNM data: expected a number";
                return false;
            case NumberResult::TooLarge:
                error = "PNM sample exceeds maxval " + std::to_string(h_.maxval);
                return false;
            }
            out = scale_.empty() ? uint8_t(v) : scale_[v];
        }
        return true;
    }

    std::FILE *file_;
    ByteReader in_;
    NetpbmHeader h_;
    bool wide_ = false;
    bool direct_ = false;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> scale_; // none at maxval 255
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

std::unique_ptr<RowSource> openNetpbmRowSource(std::FILE *file, std::string &error, bool keepAlpha) {
    auto source = std::make_unique<NetpbmRowSource>(file);
    return source->open(keepAlpha, error) ? std::move(source) : nullptr;
}

} // namespace cli
