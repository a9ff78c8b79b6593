// SPDX-License-Identifier: MIT
// What a picture says of itself beyond its pixels: the shape of one pixel, its text, and the ILBM chunks a
// copy of an ILBM page keeps.
#ifndef ILBM_CLI_METADATA_H
#define ILBM_CLI_METADATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The text an ILBM page carries in NAME, AUTH, "(c) " and ANNO chunks, and a PNG in tEXt chunks (Title,
// Author, Copyright, Comment).
struct PictureText {
    std::string name, author, copyright;
    std::vector<std::string> annotations;
    bool empty() const { return name.empty() && author.empty() && copyright.empty() && annotations.empty(); }
};

// A chunk as stored: its id (a big-endian number) and data (without the pad byte).
struct StoredChunk {
    uint32_t id = 0;
    std::vector<uint8_t> data;
};

struct PictureMeta {
    // The shape of one pixel, width : height; 0 : 0 when the picture does not say (taken as square).
    uint8_t xAspect = 0, yAspect = 0;
    PictureText text;
    // An ILBM page's chunks that a copy carries over (display modes, colour ranges, text, DPI, hot spot,
    // destination, sprite), as stored and in file order; empty for other sources.
    std::vector<StoredChunk> chunks;

    bool squarePixels() const { return xAspect == 0 || yAspect == 0 || xAspect == yAspect; }
};

} // namespace cli

#endif
