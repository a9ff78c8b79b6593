// SPDX-License-Identifier: MIT
// Colour reduction: a palette chosen for true-colour pixels (plain, extra half-brite, HAM base), and
// pixels mapped to it, nearest or Floyd-Steinberg dithered.
#ifndef ILBM_KERNEL_QUANTISE_H
#define ILBM_KERNEL_QUANTISE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace colours {

using Colour = std::array<uint8_t, 3>;
using Palette = std::vector<Colour>;

// The colours of a picture, fed a row at a time: counts and sums on a 6-bit-per-component grid, and the
// distinct colours themselves while there are at most 256.
class ColourHistogram {
  public:
    ColourHistogram();
    // pixels red, green, blue each; weights, when given, counts each pixel that many times.
    void add(const uint8_t *rgb, size_t pixels, const uint32_t *weights = nullptr);

    struct Cell {
        uint64_t count;
        uint64_t sum[3];
        uint32_t grid; // its place on the grid
    };
    const std::vector<Cell> &cells() const { return cells_; }
    // The distinct colours, sorted, or empty once there are more than 256.
    Palette distinct() const;
    // Adds the counts of a histogram of the pixels that follow these: the same cells, in the same order,
    // as adding those pixels here.
    void merge(const ColourHistogram &later);

  private:
    void addDistinct(const uint8_t *c);
    void addDistinct(uint32_t key);
    // The cell of a grid place, made when new.
    Cell &cellAt(uint32_t grid);
    void grow();
    // Grid place to 1 + its index in cells_ (0: empty): open addressing at most half full while the cells
    // are few, so that it grows with the cells a picture has; indexed by the place itself once they are
    // many (direct_).
    std::vector<uint32_t> slot_;
    bool direct_ = false;
    std::vector<Cell> cells_;
    std::vector<uint32_t> distinct_; // 0xRRGGBB, unsorted
    bool overflow_ = false;
};

// The histogram of pixels in rows of width: parts of whole rows counted side by side on the kernel's
// workers and merged in order, the same as one add of every pixel. hamWeights: each pixel counted as
// chooseHamPalette weights it. parts 0: one a worker; 1: one part, counted on this thread.
ColourHistogram histogramOfRows(const uint8_t *rgb, size_t pixels, uint32_t width, bool hamWeights,
                                unsigned parts = 0);

// At most colours (1 to 256) colours: every distinct colour when there are that few, else variance-cut
// boxes of the grid refined by k-means over the cells (weights the counts). The same input gives the same
// palette.
Palette choosePalette(const ColourHistogram &histogram, unsigned colours);
// The same palette with every colour searched on every k-means pass (choosePalette skips the search of
// colours that bounds show keep their entry), for the tests.
Palette choosePalettePlain(const ColourHistogram &histogram, unsigned colours);
Palette choosePalette(const uint8_t *rgb, size_t pixels, unsigned colours);

// Palettes given to the mapping below hold 1 to 256 entries.

// Nearest palette entry by squared distance, the lowest index on a tie. Entries are searched in order of
// their component sum outward from the pixel's (a colour lies at least |sum difference| / sqrt 3 away),
// behind a direct-mapped cache of recent colours; the result is that of the plain search.
class NearestColour {
  public:
    explicit NearestColour(const Palette &palette);
    uint8_t operator()(const uint8_t *c);
    uint8_t plain(const uint8_t *c) const;
    // The entry of operator(), with its squared distance and that of the nearest other entry (INT_MAX
    // when there is none).
    uint8_t nearestTwo(const uint8_t *c, int &distance, int &otherDistance) const;

  private:
    uint8_t search(const uint8_t *c) const;
    template <typename Consider, typename Bound>
    void outward(const uint8_t *c, Consider consider, Bound bound) const;
    struct Entry {
        int sum;
        int r, g, b;
        uint8_t index;
        int distance(const uint8_t *c) const {
            return (c[0] - r) * (c[0] - r) + (c[1] - g) * (c[1] - g) + (c[2] - b) * (c[2] - b);
        }
    };
    std::vector<Entry> sorted_;
    std::vector<uint32_t> cacheKey_; // 1 + 0xRRGGBB, 0 when empty
    std::vector<uint8_t> cacheIndex_;
};

// indices[i] for pixel i: its nearest entry (mapToPalette) or the plain search's (mapToPalettePlain).
void mapToPalette(const uint8_t *rgb, size_t pixels, const Palette &palette, uint8_t *indices);
void mapToPalettePlain(const uint8_t *rgb, size_t pixels, const Palette &palette, uint8_t *indices);

// Floyd-Steinberg error diffusion a row at a time (7/16 right, 3, 5, 1/16 below), each row left to right
// or, serpentine, every other row right to left.
class Ditherer {
  public:
    Ditherer(const Palette &palette, uint32_t width, bool serpentine);
    void row(const uint8_t *rgb, uint8_t *indices);

  private:
    Palette palette_;
    NearestColour nearest_;
    uint32_t width_;
    bool serpentine_;
    uint32_t rowNumber_ = 0;
    std::vector<int32_t> current_, next_; // errors times 16, (width + 2) * 3, one pixel of margin each side
};
void ditherToPalette(const uint8_t *rgb, uint32_t width, uint32_t height, const Palette &palette,
                     bool serpentine, uint8_t *indices);

// Extra half-brite: entry 32 + i shows base entry i with each component shifted right once.
Palette halfBriteColours(const Palette &base);
// 32 base colours whose 64 colours with their halves fit the picture; map with halfBriteColours(base).
Palette chooseEhbPalette(const ColourHistogram &histogram);
Palette chooseEhbPalette(const uint8_t *rgb, size_t pixels);

// The base palette of a HAM picture (planes 6: 16 colours, 8: 64) of rows of width pixels: colours chosen
// with each pixel weighted by what the best single modify from its left neighbour leaves wrong (a row's
// first pixel, always a base colour, by its whole distance from black), so that the base serves the edges
// and the row starts. A HAM6 base component's low 4 bits are 0 or its high 4 bits, a HAM8 one's low 2
// bits 0 or its high 2 bits. A picture of no more distinct colours than that gets them unchanged.
Palette chooseHamPalette(const uint8_t *rgb, size_t pixels, unsigned planes, uint32_t width);

} // namespace colours

#endif
