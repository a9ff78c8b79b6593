// SPDX-License-Identifier: MIT
// The tool's one image pipeline: PNG, PPM and PAM files written a row at a time, PNG, PNM and PAM files and
// images in memory read a row at a time, so that a conversion keeps only a few rows in memory.
#ifndef ILBM_CLI_ROWS_H
#define ILBM_CLI_ROWS_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace cli {

// What every row of an image is: the Image fields without the pixels.
struct RowFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    Image::Kind kind = Image::Kind::Rgb;
    // Indexed only: the colours; indices beyond them show black in PPM and PAM.
    std::vector<std::array<uint8_t, 3>> palette;
    // Indexed PNG only: the bit depth (1, 2, 4 or 8; 0 means 8).
    int indexBits = 0;
    // Rgb only: the rows handed over are blue, green, red a pixel, and written as red, green, blue.
    bool bgr = false;
    // Indexed only: 1 or 4 when the rows handed over are packed at that many bits a pixel (leftmost pixel in
    // the high bits, (width * bits + 7) / 8 bytes read a row); 0 for one index a byte.
    unsigned packedBits = 0;
    // Indexed only: the index shown transparent (PNG tRNS, PAM RGB_ALPHA; PPM drops it); -1 for none.
    int transparentIndex = -1;
    // What PNG keeps of the picture beside its pixels: pHYs for a pixel that is not square, tEXt for text.
    PictureMeta meta;
};

// The format of an image's rows (its pixels as they are: neither packed nor blue first).
RowFormat rowFormatOf(const Image &image);

// Writes a PNG, PPM or PAM file as the rows come (writePng, writePpm and writePam feed it an image's rows):
// every kind of row; PNG keeps what the kind is, PPM is RGB (alpha dropped), PAM RGB or RGB_ALPHA (for Rgba
// rows and a transparent index).
class RowWriter {
  public:
    virtual ~RowWriter() = default;
    // Opens path (truncating it) and writes the header. False with a message on failure.
    virtual bool begin(const std::string &path, const RowFormat &format, std::string &error) = 0;
    // One row in the layout of Image::pixels for the format's kind (packed when the format's packedBits
    // says so), rows top first.
    virtual bool writeRow(const uint8_t *row, std::string &error) = 0;
    // Writes what is left and closes the file; false when any row is missing or a write failed.
    virtual bool finish(std::string &error) = 0;
};

// A writer for FileKind Png, Ppm or Pam; null for any other kind.
std::unique_ptr<RowWriter> makeRowWriter(FileKind kind);

// How a source turns each row, on the thread that reads the file, into what its consumer wants.
struct RowTransform {
    size_t outBytes = 0;
    // Turns a row in the layout of Image::pixels into outBytes bytes at out (and may scribble on one byte
    // more), using scratch (scratchBytes, the calling thread's own, zero at each rewind and kept from row to
    // row); false refuses the row, and the read fails there.
    bool (*apply)(void *context, const uint8_t *row, uint8_t *out, uint8_t *scratch) = nullptr;
    // The reading threads' until the next rewind: the caller touches nothing it reaches till then.
    void *context = nullptr;
    size_t scratchBytes = 0;
    // apply may run on several threads at once (for rows of different blocks).
    bool parallel = false;
};

// Rows of an image, read one at a time. A PNG, PNM or PAM file keeps a few rows in memory (an interlaced
// PNG is read whole when opened, within the memory limit); raw PNM and PAM files are read ahead of their
// consumer, a block of rows at a time, by other threads.
class RowSource {
  public:
    virtual ~RowSource() = default;
    // Width, height, kind (Indexed, Grey, Rgb, or Rgba when alpha is kept), palette and bilevel as readImage
    // sets them; no pixels.
    const Image &header() const { return header_; }
    // Back to the first row.
    virtual bool rewind(std::string &error) = 0;
    // Whether rewindTransformed can be called: the file is read ahead by other threads.
    virtual bool transformsRows() const { return false; }
    // Back to the first row; the rows read from then on go through transform on the reading thread, and
    // pixels() gives them transformed.
    virtual bool rewindTransformed(const RowTransform &, std::string &error) {
        error = "rows are not transformed by this source";
        return false;
    }
    // Reads the next row; false with a message when the file cannot give it.
    virtual bool next(std::string &error) = 0;
    // The row read, in the layout of Image::pixels (or transformed); valid until the next call of next.
    virtual const uint8_t *pixels() = 0;
    // How many values a pixel of a Grey or Indexed source can take (2^bits of the file's samples).
    virtual unsigned levels() const { return 256; }
    // For a PBM, the row as stored (most significant bit first, 1 black, padding bits undefined).
    virtual const uint8_t *pbmBits() { return nullptr; }

  protected:
    Image header_;
};

// Rows of an image in memory (which must outlive the source), top first. An Rgba image gives Rgb rows,
// its alpha dropped, unless keepAlpha.
std::unique_ptr<RowSource> imageRowSource(const Image &image, bool keepAlpha = false);

// The rows of a source not yet read, copied into image (the header's kind); false with the source's
// message when a row cannot be read, or when the pixels do not fit in memory.
bool readRows(RowSource &source, Image &image, std::string &error);

// The source for a file, by its content; null with readImage's message when the file is not a PNG, PNM or
// PAM image the tool reads. Alpha (and grey with alpha) gives Rgba rows when keepAlpha, else it is dropped.
std::unique_ptr<RowSource> openRowSource(const std::string &path, std::string &error, bool keepAlpha = false);
std::unique_ptr<RowSource> openRowSource(const std::string &path);

// The writers and sources of each format, behind makeRowWriter and openRowSource.
std::unique_ptr<RowWriter> makePngRowWriter();
std::unique_ptr<RowWriter> makeNetpbmRowWriter(bool pam);
// Both take the file (read from its start) and close it.
std::unique_ptr<RowSource> openPngRowSource(std::FILE *file, std::string &error, bool keepAlpha);
std::unique_ptr<RowSource> openNetpbmRowSource(std::FILE *file, std::string &error, bool keepAlpha);

} // namespace cli

#endif
