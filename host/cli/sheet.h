// SPDX-License-Identifier: MIT
// Contact sheets: every page of a file scaled into a cell of a grid and labelled with its page number.
#ifndef ILBM_CLI_SHEET_H
#define ILBM_CLI_SHEET_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "image.h"

namespace cli {

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size &) const = default;
};

// Geometry of a sheet, in sheet pixels.
constexpr uint32_t kSheetGap = 8;   // around the sheet and between tiles
constexpr uint32_t kGlyphWidth = 5; // the label font's glyphs, in font pixels
constexpr uint32_t kGlyphHeight = 7;
constexpr uint32_t kLabelScale = 2; // sheet pixels a font pixel, each way
constexpr uint32_t kLabelPad = 4;   // above and below the label text
constexpr uint32_t kLabelHeight = kLabelPad + kGlyphHeight * kLabelScale + kLabelPad;
constexpr uint32_t kMaxCellSide = 4096; // largest --cell width or height
constexpr Size kDefaultCell{160, 120};

using Rgb = std::array<uint8_t, 3>;
constexpr Rgb kSheetBackground{56, 56, 56};
constexpr Rgb kCellBackground{32, 32, 32};
constexpr Rgb kLabelColour{255, 255, 255};

// The size a picture is shown at in a cell: scaled down to fit, aspect kept, never enlarged, at least 1x1.
Size fitInCell(Size picture, Size cell);

// Where things lie on a sheet. A tile is a cell with the label strip below it; tiles are as wide as the
// cell, or as the widest page number when that is wider.
struct SheetLayout {
    uint32_t columns = 0;
    uint32_t rows = 0;
    Size cell;
    Size tile;
    Size sheet;

    // Top-left corner of the tile, the cell and the label strip of page index i (0 for page 1).
    uint32_t tileX(uint32_t i) const { return kSheetGap + (i % columns) * (tile.width + kSheetGap); }
    uint32_t tileY(uint32_t i) const { return kSheetGap + (i / columns) * (tile.height + kSheetGap); }
    uint32_t cellX(uint32_t i) const { return tileX(i) + (tile.width - cell.width) / 2; }
    uint32_t cellY(uint32_t i) const { return tileY(i); }
    uint32_t labelY(uint32_t i) const { return tileY(i) + cell.height; }
};

// The layout for pages (at least 1) in cells of the given size; columns 0 asks for ceil(sqrt(pages)).
// Columns are never more than the pages.
SheetLayout sheetLayout(uint32_t pages, Size cell, uint32_t columns);

// Width in sheet pixels of a page number drawn as a label.
uint32_t labelWidth(uint32_t number);
// Draws number in the label font with its top-left corner at (x, y) on an Rgb image, clipped to it.
void drawLabel(Image &sheet, uint32_t x, uint32_t y, uint32_t number, Rgb colour);

// Area-average resampling of an Rgb image down to size (no dimension larger than the source's): each
// output pixel is the mean of the source area it covers, weighted by coverage, rounded to nearest.
Image scaleArea(const Image &rgb, Size size);

// "WxH" with each side 1 to kMaxCellSide.
std::optional<Size> parseCellSize(const std::string &text);

// Decodes every page of catFile and writes the sheet as an RGB PNG at sheetPath, under a temporary name
// renamed over it only when every page decoded. Reports failures; returns the exit status.
int writeContactSheet(const std::string &catFile, const std::string &sheetPath, Size cell, uint32_t columns);

} // namespace cli

#endif
