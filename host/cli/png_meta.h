// SPDX-License-Identifier: MIT
// What a PNG keeps of a picture beside its pixels: the pixel shape in pHYs and the text in tEXt, zTXt and
// iTXt chunks, written through libpng and read by a walk over the chunk headers.
#ifndef ILBM_CLI_PNG_META_H
#define ILBM_CLI_PNG_META_H

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace cli {

// The text chunks of a picture's text for png_set_text: Title, Author, Copyright, a Comment an
// annotation. tEXt holds Latin-1 (a NUL ends it); text beyond Latin-1 goes into iTXt, as UTF-8.
class PngTextChunks {
  public:
    explicit PngTextChunks(const PictureText &text);
    PngTextChunks(const PngTextChunks &) = delete;
    PngTextChunks &operator=(const PngTextChunks &) = delete;
    png_text *data() { return chunks_.empty() ? nullptr : chunks_.data(); }
    int size() const { return int(chunks_.size()); }

  private:
    struct Entry {
        std::string key, text;
        bool international;
    };
    void add(const char *key, const std::string &utf8);
    std::vector<Entry> entries_;
    std::vector<png_text> chunks_;
};

// The pHYs pixels a unit (X, Y) for a pixel shape xAspect:yAspect (which is Y:X); 0, 0 for a square or
// unsaid shape, which gets no pHYs.
void physOfAspect(const PictureMeta &meta, uint32_t &x, uint32_t &y);
// The pixel shape xAspect:yAspect of pHYs's X and Y (both not 0): Y:X reduced, brought into 1 to 255
// each as near the ratio as they come.
void aspectOfPhys(uint32_t x, uint32_t y, uint8_t &xAspect, uint8_t &yAspect);

// A text chunk of more bytes (stored or inflated) is left out, and the text chunks of one file are read
// up to kMaxPngTexts bytes together.
constexpr size_t kMaxPngText = size_t(1) << 20;
constexpr size_t kMaxPngTexts = size_t(4) << 20;

// The pixel shape and text of the PNG file fd of size bytes: its chunk headers walked from the signature
// to the IEND (text may follow the rows), reading only pHYs and the text chunks (Title, Author,
// Copyright, Comment and Description), each checked against its CRC as libpng checks an ancillary chunk.
// Reads with pread, so the file's offset and any stdio stream on it stay as they were.
PictureMeta pngMetaOf(int fd, uint64_t size);

} // namespace cli

#endif
