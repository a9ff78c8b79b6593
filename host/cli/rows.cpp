// SPDX-License-Identifier: MIT
// The row writer and row source for a file, chosen by the output's kind or the input's content, and the
// whole-image writers: an image's rows fed to the row writer of its kind.
#include "rows.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "image_io.h"
#include "pixel_convert.h"
#include "report.h"

namespace cli {

// Chooses the reader or writer for an image file and runs whole images through the same row
// interfaces. For output, the FileKind picks a RowWriter, and writeRows calls begin, then writeRow
// for each row from the top, then finish, stopping at the first failure. For input, openRowSource
// judges the file by its first bytes, not its name, and hands the open stream to the matching
// source. ImageRowSource lets an image in memory be read the same way. Failures come back as false
// or null, with the message in error.
std::unique_ptr<RowWriter> makeRowWriter(FileKind kind) {
    switch (kind) {
    case FileKind::Png:
        return makePngRowWriter();
    case FileKind::Ppm:
        return makeNetpbmRowWriter(false);
    case FileKind::Pam:
        return makeNetpbmRowWriter(true);
    default:
        return nullptr;
    }
}

std::unique_ptr<RowSource> openRowSource(const std::string &path, std::string &error, bool keepAlpha) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = systemText("cannot open file", errno);
        return nullptr;
    }
    // Read past stdio, so that a source may still set the stream's buffer.
    uint8_t head[8];
    size_t got = 0;
    while (got < sizeof head) {
        // pread leaves the file position where it was, so the chosen source still starts at byte
        // 0. Short reads are continued, and a file under 8 bytes ends the loop with got saying how
        // many bytes of head are valid.
        const ssize_t n = ::pread(fileno(file), head + got, sizeof head - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = systemText("cannot read file", errno);
            std::fclose(file);
            return nullptr;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    switch (classify(head, got)) {
    case ContentKind::Png:
        // The source takes over the stream and closes it, so this return must not. Only the
        // refused kinds reach the fclose below the switch.
        return openPngRowSource(file, error, keepAlpha);
    case ContentKind::Pnm:
    case ContentKind::Pam:
        return openNetpbmRowSource(file, error, keepAlpha);
    case ContentKind::Iff:
        error = "an IFF file, not a PNG, PNM or PAM image";
        break;
    case ContentKind::Unknown:
        error = got == 0 ? "empty file, not a PNG, PNM or PAM image" : "not a PNG, PNM or PAM image";
        break;
    }
    std::fclose(file);
    return nullptr;
}

std::unique_ptr<RowSource> openRowSource(const std::string &path) {
    std::string error;
    return openRowSource(path, error);
}

namespace {

// Rows are pointers straight into the image's pixels; only when alpha is dropped is each row
// converted into copy_, which the next call overwrites.
class ImageRowSource final : public RowSource {
  public:
    ImageRowSource(const Image &image, bool keepAlpha)
        : image_(image), dropAlpha_(image.kind == Image::Kind::Rgba && !keepAlpha) {
        header_.width = image.width;
        header_.height = image.height;
        header_.kind = dropAlpha_ ? Image::Kind::Rgb : image.kind;
        header_.palette = image.palette;
        header_.indexBits = image.indexBits;
        header_.bilevel = image.bilevel;
        header_.greyPng = image.greyPng;
        // Without keepAlpha the transparent index is hidden too, so the header promises no
        // transparency that the consumer did not ask for.
        header_.transparentIndex = keepAlpha ? image.transparentIndex : -1;
        header_.meta = image.meta;
        if (dropAlpha_)
            copy_.resize(size_t(image.width) * 3 + 1); // rgbaToRgb's byte of slack
    }
    bool rewind(std::string &) override {
        next_ = 0;
        return true;
    }
    bool next(std::string &error) override {
        if (next_ >= image_.height) {
            error = "no row after the image's " + std::to_string(image_.height);
            return false;
        }
        // Widening next_ first makes the whole product size_t, so a large image does not overflow
        // 32 bits. Row 2 of an image 10 pixels wide with 3 channels starts at 2 * 10 * 3 = 60.
        row_ = image_.pixels.data() + size_t(next_++) * image_.width * image_.channels();
        if (dropAlpha_) {
            rgbaToRgb(row_, image_.width, copy_.data());
            row_ = copy_.data();
        }
        return true;
    }
    const uint8_t *pixels() override { return row_; }

  private:
    const Image &image_;
    const bool dropAlpha_;
    uint32_t next_ = 0;
    const uint8_t *row_ = nullptr;
    std::vector<uint8_t> copy_;
};

// The image is checked before begin, which truncates path, so an invalid image leaves an existing
// file untouched. kind must be Png, Ppm or Pam: makeRowWriter gives null for others, and the
// writer is used unchecked.
bool writeRows(FileKind kind, const std::string &path, const Image &image, std::string &error) {
    if (!checkImage(image, error))
        return false;
    const RowFormat format = rowFormatOf(image);
    std::unique_ptr<RowWriter> writer = makeRowWriter(kind);
    if (!writer->begin(path, format, error))
        return false;
    const size_t stride = size_t(image.width) * image.channels();
    for (uint32_t y = 0; y < image.height; ++y)
        if (!writer->writeRow(image.pixels.data() + y * stride, error))
            return false;
    return writer->finish(error);
}

} // namespace

// bgr and packedBits keep their defaults, which describe the layout of Image::pixels.
RowFormat rowFormatOf(const Image &image) {
    RowFormat format;
    format.width = image.width;
    format.height = image.height;
    format.kind = image.kind;
    format.palette = image.palette;
    format.indexBits = image.indexBits;
    format.transparentIndex = image.transparentIndex;
    format.meta = image.meta;
    return format;
}

std::unique_ptr<RowSource> imageRowSource(const Image &image, bool keepAlpha) {
    return std::make_unique<ImageRowSource>(image, keepAlpha);
}

// With a palette of 4 entries, indices 0 to 3 pass and a 4 is refused.
bool writePng(const std::string &path, const Image &image, std::string &error) {
    // A bad index is refused before the file is made (the writer would find it only at its row).
    if (image.kind == Image::Kind::Indexed && checkImage(image, error))
        for (uint8_t index : image.pixels)
            if (index >= image.palette.size()) {
                error = "pixel index " + std::to_string(index) + " beyond the palette of " +
                        std::to_string(image.palette.size()) + " entries";
                return false;
            }
    // An indexed image that failed checkImage above skips the scan and comes here, where writeRows
    // checks it again and returns the message.
    return writeRows(FileKind::Png, path, image, error);
}

// Indices are not scanned as in writePng, because PPM and PAM show those beyond the palette as
// black.
bool writePpm(const std::string &path, const Image &image, std::string &error) {
    return writeRows(FileKind::Ppm, path, image, error);
}

bool writePam(const std::string &path, const Image &image, std::string &error) {
    return writeRows(FileKind::Pam, path, image, error);
}

} // namespace cli
