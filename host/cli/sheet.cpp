// SPDX-License-Identifier: MIT
// Contact sheets: every page of a file scaled into a cell of a grid and labelled with its page number.
#include "sheet.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "decode.h"
#include "ilbm_source.h"
#include "module.h"
#include "output_file.h"
#include "report.h"

namespace cli {

namespace {

// Digits 0-9, one row a byte, bit 4 the leftmost font pixel.
constexpr uint8_t kDigitGlyphs[10][kGlyphHeight] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
constexpr uint32_t kGlyphAdvance = (kGlyphWidth + 1) * kLabelScale; // one font pixel between digits

// Largest sheet the tool builds, in bytes of RGB pixels.
constexpr uint64_t kMaxSheetBytes = uint64_t(1) << 30;

// Source pixels covering each output pixel along one axis, with integer weights. Output pixel i covers
// [i*n, (i+1)*n) and source pixel j covers [j*m, (j+1)*m) in units of 1/m source pixel (n source pixels,
// m output pixels), so the weights of each output pixel add up to exactly n.
struct Tap {
    uint32_t source;
    uint32_t weight;
};
struct AxisTaps {
    std::vector<uint32_t> first; // index into taps of each output pixel's first tap; one extra at the end
    std::vector<Tap> taps;
};

AxisTaps axisTaps(uint32_t n, uint32_t m) {
    AxisTaps axis;
    axis.first.reserve(size_t(m) + 1);
    for (uint32_t i = 0; i < m; ++i) {
        axis.first.push_back(uint32_t(axis.taps.size()));
        const uint64_t begin = uint64_t(i) * n, end = begin + n;
        for (uint64_t j = begin / m; j * m < end; ++j) {
            const uint64_t lo = std::max(begin, j * m), hi = std::min(end, (j + 1) * m);
            axis.taps.push_back({uint32_t(j), uint32_t(hi - lo)});
        }
    }
    axis.first.push_back(uint32_t(axis.taps.size()));
    return axis;
}

void fill(Image &image, uint32_t x, uint32_t y, uint32_t w, uint32_t h, Rgb colour) {
    for (uint32_t row = y; row < y + h && row < image.height; ++row)
        for (uint32_t col = x; col < x + w && col < image.width; ++col) {
            uint8_t *p = image.pixels.data() + (size_t(row) * image.width + col) * 3;
            p[0] = colour[0];
            p[1] = colour[1];
            p[2] = colour[2];
        }
}

uint32_t digitCount(uint32_t number) {
    uint32_t digits = 1;
    for (; number >= 10; number /= 10)
        ++digits;
    return digits;
}

} // namespace

Size fitInCell(Size picture, Size cell) {
    const uint64_t w = std::max<uint32_t>(picture.width, 1), h = std::max<uint32_t>(picture.height, 1);
    if (w <= cell.width && h <= cell.height)
        return {uint32_t(w), uint32_t(h)};
    // The tighter of the two limits decides; the other side is rounded to nearest.
    if (w * cell.height >= h * cell.width)
        return {cell.width, uint32_t(std::max<uint64_t>(1, (2 * h * cell.width + w) / (2 * w)))};
    return {uint32_t(std::max<uint64_t>(1, (2 * w * cell.height + h) / (2 * h))), cell.height};
}

SheetLayout sheetLayout(uint32_t pages, Size cell, uint32_t columns) {
    SheetLayout layout;
    pages = std::max<uint32_t>(pages, 1);
    if (columns == 0) {
        columns = 1;
        while (uint64_t(columns) * columns < pages)
            ++columns;
    }
    layout.columns = std::min(columns, pages);
    layout.rows = (pages + layout.columns - 1) / layout.columns;
    layout.cell = cell;
    layout.tile = {std::max(cell.width, labelWidth(pages)), cell.height + kLabelHeight};
    layout.sheet = {kSheetGap + layout.columns * (layout.tile.width + kSheetGap),
                    kSheetGap + layout.rows * (layout.tile.height + kSheetGap)};
    return layout;
}

uint32_t labelWidth(uint32_t number) {
    return digitCount(number) * kGlyphAdvance - kLabelScale;
}

void drawLabel(Image &sheet, uint32_t x, uint32_t y, uint32_t number, Rgb colour) {
    const uint32_t digits = digitCount(number);
    for (uint32_t d = 0; d < digits; ++d, number /= 10) {
        const uint8_t *glyph = kDigitGlyphs[number % 10];
        const uint32_t left = x + (digits - 1 - d) * kGlyphAdvance;
        for (uint32_t row = 0; row < kGlyphHeight; ++row)
            for (uint32_t col = 0; col < kGlyphWidth; ++col)
                if ((glyph[row] >> (kGlyphWidth - 1 - col)) & 1)
                    fill(sheet, left + col * kLabelScale, y + row * kLabelScale, kLabelScale, kLabelScale,
                         colour);
    }
}

Image scaleArea(const Image &rgb, Size size) {
    Image out;
    out.kind = Image::Kind::Rgb;
    out.width = size.width;
    out.height = size.height;
    out.pixels.assign(size_t(size.width) * size.height * 3, 0);
    if (!size.width || !size.height || !rgb.width || !rgb.height)
        return out;
    const AxisTaps across = axisTaps(rgb.width, size.width);
    const AxisTaps down = axisTaps(rgb.height, size.height);
    // Across first: at most 65535 x 255 a sum when the source is as wide as ILBM allows, but a PNG may be
    // wider, so 64 bits throughout.
    std::vector<uint64_t> rows(size_t(rgb.height) * size.width * 3, 0);
    for (uint32_t y = 0; y < rgb.height; ++y) {
        const uint8_t *src = rgb.pixels.data() + size_t(y) * rgb.width * 3;
        uint64_t *dst = rows.data() + size_t(y) * size.width * 3;
        for (uint32_t x = 0; x < size.width; ++x)
            for (uint32_t t = across.first[x]; t < across.first[x + 1]; ++t) {
                const Tap &tap = across.taps[t];
                for (int c = 0; c < 3; ++c)
                    dst[3 * x + c] += uint64_t(tap.weight) * src[3 * size_t(tap.source) + c];
            }
    }
    const uint64_t denominator = uint64_t(rgb.width) * rgb.height;
    std::vector<uint64_t> sum(size_t(size.width) * 3);
    for (uint32_t y = 0; y < size.height; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (uint32_t t = down.first[y]; t < down.first[y + 1]; ++t) {
            const Tap &tap = down.taps[t];
            const uint64_t *row = rows.data() + size_t(tap.source) * size.width * 3;
            for (size_t k = 0; k < sum.size(); ++k)
                sum[k] += tap.weight * row[k];
        }
        uint8_t *dst = out.pixels.data() + size_t(y) * size.width * 3;
        for (size_t k = 0; k < sum.size(); ++k)
            dst[k] = uint8_t((sum[k] + denominator / 2) / denominator);
    }
    return out;
}

std::optional<Size> parseCellSize(const std::string &text) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return std::nullopt;
    Size size;
    uint32_t *sides[2] = {&size.width, &size.height};
    const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
    for (int i = 0; i < 2; ++i) {
        if (parts[i].empty() || parts[i].size() > 5)
            return std::nullopt;
        uint32_t v = 0;
        for (char c : parts[i]) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + uint32_t(c - '0');
        }
        if (v == 0 || v > kMaxCellSide)
            return std::nullopt;
        *sides[i] = v;
    }
    return size;
}

int writeContactSheet(const std::string &catFile, const std::string &sheetPath, Size cell, uint32_t columns) {
    IlbmSource source(catFile);
    FileInfoRecord info{};
    // One walk over the members; each page is then read through its own window.
    if (!source.describeOrReport(1, info, true))
        return ExitFailure;
    const uint32_t pages = std::max<uint32_t>(source.pagesFound(info), 1);
    const SheetLayout layout = sheetLayout(pages, cell, columns);
    if (uint64_t(layout.sheet.width) * layout.sheet.height * 3 > kMaxSheetBytes) {
        reportError(sheetPath, "a sheet of " + std::to_string(pages) + " pages would be " +
                                   std::to_string(layout.sheet.width) + "x" +
                                   std::to_string(layout.sheet.height) +
                                   " pixels, more than the tool builds; use a smaller --cell");
        return ExitFailure;
    }
    Image sheet;
    sheet.kind = Image::Kind::Rgb;
    sheet.width = layout.sheet.width;
    sheet.height = layout.sheet.height;
    sheet.pixels.resize(size_t(sheet.width) * sheet.height * 3);
    fill(sheet, 0, 0, sheet.width, sheet.height, kSheetBackground);

    for (uint32_t i = 0; i < pages; ++i) {
        Image page;
        FileInfoRecord pageInfo;
        if (!decodeIlbm(source, i + 1, false, page, pageInfo))
            return ExitFailure; // nothing written yet
        const Size shown = fitInCell({page.width, page.height}, cell);
        Image scaled = scaleArea(toRgb(page, false), shown);
        const uint32_t cx = layout.cellX(i), cy = layout.cellY(i);
        fill(sheet, cx, cy, cell.width, cell.height, kCellBackground);
        const uint32_t px = cx + (cell.width - shown.width) / 2, py = cy + (cell.height - shown.height) / 2;
        for (uint32_t y = 0; y < shown.height; ++y)
            std::copy_n(scaled.pixels.data() + size_t(y) * shown.width * 3, size_t(shown.width) * 3,
                        sheet.pixels.data() + (size_t(py + y) * sheet.width + px) * 3);
        const uint32_t lw = labelWidth(i + 1);
        drawLabel(sheet, layout.tileX(i) + (layout.tile.width - lw) / 2, layout.labelY(i) + kLabelPad, i + 1,
                  kLabelColour);
    }

    OutputFile out;
    std::string error;
    if (!out.create(sheetPath, error) || !writePng(out.tempPath(), sheet, error) || !out.commit(error)) {
        reportError(sheetPath, error);
        return ExitFailure;
    }
    return source.pagesLost() ? ExitFailure : ExitOk; // the pages left are on the sheet; others may be lost
}

} // namespace cli
