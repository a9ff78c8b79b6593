// SPDX-License-Identifier: MIT
// Decoded images as the tool exchanges them with PNG, PNM and PAM files.
#ifndef ILBM_CLI_IMAGE_H
#define ILBM_CLI_IMAGE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace cli {

struct Image {
    enum class Kind { Indexed, Grey, Rgb, Rgba };
    uint32_t width = 0;
    uint32_t height = 0;
    Kind kind = Kind::Rgb;
    // Indexed: one index a pixel; Grey: one level a pixel; Rgb: 3 bytes; Rgba: 4 bytes. Rows top first.
    std::vector<uint8_t> pixels;
    // Indexed only: the colours (red, green, blue), at most 256 entries.
    std::vector<std::array<uint8_t, 3>> palette;
    // Indexed only: the index shown transparent (an ILBM transparent colour, a PNG's one fully transparent
    // tRNS entry); -1 for none.
    int transparentIndex = -1;
    // Indexed output only: the PNG bit depth wanted (1, 2, 4 or 8); 0 lets the writer choose 8.
    int indexBits = 0;
    // Input only: the image came from a PBM file (or a PAM of tuple type BLACKANDWHITE, maxval 1, or a
    // grey PNG of 1 bit). It is Grey like any other grey image, every pixel 255 (white) or 0 (black); a
    // PBM's bit 1 is black, so its bit is (pixel == 0).
    bool bilevel = false;
    // Input only: a grey PNG of more than 1 bit, written as 1 plane when its pixels take at most 2 levels.
    bool greyPng = false;
    // The pixel shape, text and carried ILBM chunks of the picture read, for the picture written from it.
    PictureMeta meta;

    size_t channels() const { return kind == Kind::Rgb ? 3 : kind == Kind::Rgba ? 4 : 1; }
};

// Output formats chosen by extension.
enum class FileKind { Unknown, Png, Ppm, Pgm, Pbm, Pnm, Pam, Iff };
FileKind kindFromExtension(const std::string &path);

// Content sniffing of an input file's first bytes.
enum class ContentKind { Unknown, Iff, Png, Pnm, Pam };
ContentKind sniffContent(const std::string &path);
// The same for the first bytes of a file (up to 8), size of them.
ContentKind classify(const uint8_t *data, size_t size);

// The widest and tallest picture an ILBM file holds.
constexpr uint64_t kMaxIlbmSide = 65535;

// The most bytes the pixels of one image may take while it is read (--max-memory): its decoded pixels and,
// for an interlaced PNG, libpng's rows of the whole image. Set before any reading starts (the tool sets it
// when it parses its options); 2 GiB unless set.
void setMemoryLimit(uint64_t bytes);
uint64_t memoryLimit();

// Whether the readers take an image of width x height: each side at most kMaxIlbmSide, and (checkImageSize)
// bytesPerPixel bytes for each pixel, what reading it holds, within the memory limit. False with the
// message to give otherwise ("image too large (WxH): ...").
bool checkImageSides(uint64_t width, uint64_t height, std::string &error);
bool checkImageSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel, std::string &error);

// Reading PNG, PNM (P1-P6, any maxval, 16-bit samples scaled to 8 bits) and PAM (GRAYSCALE, RGB, their
// _ALPHA forms, BLACKANDWHITE). Alpha and tRNS are dropped: the result is Indexed, Grey or Rgb. Images
// checkImageSize refuses are refused from their header, before anything is allocated; a PNG is read as far
// as its last row and then only walked, chunk by chunk, to its IEND. The rows of the file's row source
// (openRowSource), copied. On failure returns false with a plain message in error.
bool readImage(const std::string &path, Image &image, std::string &error);

// Writing. PNG: Indexed (with PLTE of exactly palette.size() entries, bit depth indexBits), Grey, Rgb
// or Rgba. PPM: always 8-bit RGB P6 (Indexed and Grey expanded, alpha dropped). PAM: RGB, or RGB_ALPHA
// for Rgba (Indexed and Grey expanded). Writes to path directly; the caller handles temporary names.
bool writePng(const std::string &path, const Image &image, std::string &error);
bool writePpm(const std::string &path, const Image &image, std::string &error);
bool writePam(const std::string &path, const Image &image, std::string &error);

// What every writer says of an image of width or height 0.
std::string noPixelsText(uint32_t width, uint32_t height);

// An image expanded to Rgb (an Rgba image kept so with keepAlpha, else its alpha dropped).
Image toRgb(const Image &image, bool keepAlpha = true);

} // namespace cli

#endif
