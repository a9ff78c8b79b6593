// SPDX-License-Identifier: MIT
// What a page of an IFF picture says about itself, read from its chunks: header fields, display modes,
// colour ranges, text, resolution and hot spot.
#ifndef ILBM_CLI_PAGE_META_H
#define ILBM_CLI_PAGE_META_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace cli {

// A colour cycle of a CRNG, CCRT or DRNG chunk: the registers low to high, stepped rate times 60 / 16384
// a second (CRNG's unit).
struct ColourRange {
    uint8_t low = 0, high = 0;
    uint16_t rate = 0;
    bool active = false, reverse = false;
};

// What the chunks of a page say about it beside its pixels.
struct PageMeta {
    // BMHD (DGBL for a DEEP picture); the fields below are 0 without one.
    bool header = false;
    uint16_t pageWidth = 0, pageHeight = 0;
    uint8_t planes = 0, masking = 0;
    uint16_t transparentColour = 0;
    // CAMG (the last one, as the modules read it).
    bool camg = false;
    uint32_t displayModes = 0;
    // Entries of the first CMAP; 0 without one.
    uint32_t cmapColours = 0;
    std::vector<ColourRange> ranges;
    bool dpi = false;
    uint16_t dpiX = 0, dpiY = 0;
    bool grab = false;
    int16_t grabX = 0, grabY = 0;
    // The pixel shape, the text (UTF-8) and the chunks a copy keeps.
    PictureMeta picture;
};

// CAMG display-mode bits.
constexpr uint32_t CamgLace = 0x4;
constexpr uint32_t CamgSuperHires = 0x20;
constexpr uint32_t CamgExtraHalfBrite = 0x80;
constexpr uint32_t CamgHam = 0x800;
constexpr uint32_t CamgHires = 0x8000;

// BMHD masking values.
constexpr uint8_t MaskingPlane = 1;
constexpr uint8_t MaskingTransparentColour = 2;
constexpr uint8_t MaskingLasso = 3;

// The metadata of the chunks of one page's FORM, given in file order with their data as stored.
PageMeta pageMetaOf(const std::vector<StoredChunk> &chunks);

// Reads the metadata of a page of the kernel file name (a path, a view or a memory file) as the route
// finds the page: its chunk list, then the data of the chunks it uses. A chunk of more than
// kMaxMetaChunk bytes is left out. Returns the chunk walk's status; meta is empty on failure.
constexpr uint32_t kMaxMetaChunk = 1u << 20;
int32_t readPageMeta(const char *name, uint32_t page, PageMeta &meta);

// Text as an ILBM text chunk stores it (Latin-1, maybe NUL-terminated) in UTF-8, trailing NULs dropped.
std::string latin1ToUtf8(const uint8_t *data, size_t size);
// UTF-8 in Latin-1; false when a character has no Latin-1 form (or the text is not UTF-8).
bool utf8ToLatin1(const std::string &text, std::string &latin1);
// Valid UTF-8: every byte that starts no valid sequence becomes U+FFFD.
std::string validUtf8(const std::string &text);

// The words for the display modes the page's CAMG sets: HAMn (n its planes), EHB, hires or super-hires,
// lace.
std::vector<std::string> displayModeWords(const PageMeta &meta);

} // namespace cli

#endif
