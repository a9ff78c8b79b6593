// SPDX-License-Identifier: MIT
// Colour reduction: palettes chosen for true-colour pictures, and pixels mapped onto them.
#include "quantise.h"

#include "ilbm/host.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>

namespace colours {

namespace {

// Measured with bench/ham: a 7-bit grid moves PSNR by under 0.3 dB either way at twice the time; passes
// beyond 12 gain under 0.05 dB.
constexpr unsigned GridBits = 6;
constexpr uint32_t GridCells = 1u << (3 * GridBits);
// Cells from which a histogram indexes its grid directly (a table of GridCells) rather than by hash.
constexpr size_t DirectCells = 16384;
constexpr unsigned KMeansPasses = 12;
constexpr unsigned CacheBits = 14;
constexpr size_t CacheSlots = size_t(1) << CacheBits;
// Pixels without weights are counted in parts of whole runs of this many.
constexpr uint32_t UnweightedRow = 4096;

uint32_t gridCell(const uint8_t *c) {
    constexpr unsigned drop = 8 - GridBits;
    return uint32_t(c[0] >> drop) << (2 * GridBits) | uint32_t(c[1] >> drop) << GridBits |
           uint32_t(c[2] >> drop);
}

uint32_t packed(const uint8_t *c) {
    return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
}

int distance(const uint8_t *a, const Colour &b) {
    const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
}

uint8_t clampByte(double v) {
    return uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
}

// A cell as a point: its mean colour, weighted by its count.
struct Point {
    double mean[3];
    double weight;
    uint8_t rounded[3];
    uint8_t cell[3]; // its grid coordinates
};

// A picture of more cells than this (noise, busy photographs) gives its points from a grid of half the
// steps, so that cutting and refining cost what they cost a picture of this many.
constexpr size_t MostPoints = 32768;

// The cells of the grid of half the steps, in the order they first appear among the cells.
std::vector<ColourHistogram::Cell> coarseCells(const std::vector<ColourHistogram::Cell> &cells) {
    constexpr unsigned bits = GridBits - 1;
    std::vector<uint32_t> slot(size_t(1) << (3 * bits), 0);
    std::vector<ColourHistogram::Cell> out;
    for (const auto &cell : cells) {
        const uint32_t g = cell.grid, mask = (1u << GridBits) - 1;
        const uint32_t place = (g >> (2 * GridBits + 1) & (mask >> 1)) << (2 * bits) |
                               (g >> (GridBits + 1) & (mask >> 1)) << bits | (g >> 1 & (mask >> 1));
        uint32_t &s = slot[place];
        if (s == 0) {
            out.push_back({0, {0, 0, 0}, place});
            s = uint32_t(out.size());
        }
        ColourHistogram::Cell &c = out[s - 1];
        c.count += cell.count;
        for (int k = 0; k < 3; ++k)
            c.sum[k] += cell.sum[k];
    }
    return out;
}

std::vector<Point> points(const ColourHistogram &histogram) {
    std::vector<Point> out;
    std::vector<ColourHistogram::Cell> coarse;
    if (histogram.cells().size() > MostPoints)
        coarse = coarseCells(histogram.cells());
    const std::vector<ColourHistogram::Cell> &cells = coarse.empty() ? histogram.cells() : coarse;
    out.reserve(cells.size());
    for (const auto &cell : cells) {
        if (cell.count == 0)
            continue;
        Point p{};
        p.weight = double(cell.count);
        for (int k = 0; k < 3; ++k) {
            p.mean[k] = double(cell.sum[k]) / p.weight;
            p.rounded[k] = clampByte(p.mean[k]);
            p.cell[k] = uint8_t(p.rounded[k] >> (8 - GridBits));
        }
        out.push_back(p);
    }
    return out;
}

// Sums of a set of points, for its squared error about its mean.
struct Moments {
    double weight = 0, sum[3] = {0, 0, 0}, square = 0;
    void add(const Point &p) {
        weight += p.weight;
        for (int k = 0; k < 3; ++k) {
            sum[k] += p.weight * p.mean[k];
            square += p.weight * p.mean[k] * p.mean[k];
        }
    }
    void merge(const Moments &m) {
        weight += m.weight;
        for (int k = 0; k < 3; ++k)
            sum[k] += m.sum[k];
        square += m.square;
    }
    double error() const {
        if (weight <= 0)
            return 0;
        return square - (sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / weight;
    }
};

// A run of order, and its best cut: between planes plane - 1 and plane of axis, lowering the squared
// error by gain (axis -1 when the box cannot be cut).
struct Box {
    size_t begin, end;
    int axis, plane;
    double gain;
};

Moments moments(const std::vector<Point> &pts, const std::vector<uint32_t> &order, size_t begin, size_t end) {
    Moments m;
    for (size_t i = begin; i < end; ++i)
        m.add(pts[order[i]]);
    return m;
}

// The box's best cut: where the two halves' squared errors sum least, between two grid planes of one of
// the three axes (the points binned by their cell's coordinate).
Box measureBox(const std::vector<Point> &pts, const std::vector<uint32_t> &order, size_t begin, size_t end) {
    constexpr int bins = 1 << GridBits;
    Box box{begin, end, -1, 0, 0};
    double bestError = std::numeric_limits<double>::infinity(), whole = 0;
    for (int axis = 0; axis < 3; ++axis) {
        Moments bin[bins];
        for (size_t i = begin; i < end; ++i)
            bin[pts[order[i]].cell[axis]].add(pts[order[i]]);
        Moments below[bins];
        Moments left;
        for (int c = 0; c < bins; ++c) {
            left.merge(bin[c]);
            below[c] = left;
        }
        whole = left.error();
        Moments right;
        for (int c = bins - 1; c > 0; --c) {
            right.merge(bin[c]);
            if (right.weight <= 0 || below[c - 1].weight <= 0)
                continue;
            const double e = below[c - 1].error() + right.error();
            if (e < bestError) {
                bestError = e;
                box.axis = axis;
                box.plane = c;
            }
        }
    }
    if (box.axis >= 0)
        box.gain = whole - bestError;
    return box;
}

// Boxes cut where the cut lowers the squared error most, until there are colours (or none can be cut);
// the palette is their means.
Palette varianceCut(const std::vector<Point> &pts, unsigned colours) {
    std::vector<uint32_t> order(pts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<Box> boxes{measureBox(pts, order, 0, pts.size())};
    while (boxes.size() < colours) {
        size_t pick = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].axis >= 0 && (pick == boxes.size() || boxes[i].gain > boxes[pick].gain))
                pick = i;
        if (pick == boxes.size())
            break;
        const Box box = boxes[pick];
        const auto middle =
            std::stable_partition(order.begin() + ptrdiff_t(box.begin), order.begin() + ptrdiff_t(box.end),
                                  [&](uint32_t i) { return pts[i].cell[box.axis] < box.plane; });
        const size_t cut = size_t(middle - order.begin());
        boxes[pick] = measureBox(pts, order, box.begin, cut);
        boxes.push_back(measureBox(pts, order, cut, box.end));
    }
    Palette palette;
    for (const Box &box : boxes) {
        const Moments m = moments(pts, order, box.begin, box.end);
        palette.push_back(
            {clampByte(m.sum[0] / m.weight), clampByte(m.sum[1] / m.weight), clampByte(m.sum[2] / m.weight)});
    }
    return palette;
}

// Lloyd passes over the points: each point to its nearest entry, each entry to the mean of its points.
// A point keeps its entry without a search while a bound shows no other can be nearer: an upper bound on
// its distance to its entry and a lower bound on its distance to every other, moved by how far the
// entries moved (the triangle inequality). Ties are searched, so the entries are those of searching
// every point on every pass.
// bounded false: the plain twin, every point searched on every pass.
void refine(const std::vector<Point> &pts, Palette &palette, unsigned passes, bool bounded = true) {
    // Far above the rounding of a few square roots and sums near 442, far below any distance apart.
    constexpr double Margin = 1e-6;
    const size_t n = pts.size();
    std::vector<uint8_t> entry(n);
    std::vector<double> upper(n), lower(n), moved(palette.size(), 0);
    auto length = [](int squared) {
        return squared == std::numeric_limits<int>::max() ? std::numeric_limits<double>::infinity()
                                                          : std::sqrt(double(squared));
    };
    for (unsigned pass = 0; pass < passes; ++pass) {
        NearestColour nearest(palette);
        const double mostMoved = *std::max_element(moved.begin(), moved.end());
        std::vector<Moments> groups(palette.size());
        for (size_t i = 0; i < n; ++i) {
            const Point &p = pts[i];
            bool search = pass == 0 || !bounded;
            if (!search) {
                upper[i] += moved[entry[i]];
                lower[i] -= mostMoved;
                if (!(upper[i] + Margin < lower[i])) {
                    upper[i] = length(distance(p.rounded, palette[entry[i]]));
                    search = !(upper[i] + Margin < lower[i]);
                }
            }
            if (search) {
                int d = 0, other = 0;
                entry[i] = nearest.nearestTwo(p.rounded, d, other);
                upper[i] = length(d);
                lower[i] = length(other);
            }
            groups[entry[i]].add(p);
        }
        bool changed = false;
        for (size_t i = 0; i < palette.size(); ++i) {
            moved[i] = 0;
            if (groups[i].weight <= 0)
                continue;
            const Colour c{clampByte(groups[i].sum[0] / groups[i].weight),
                           clampByte(groups[i].sum[1] / groups[i].weight),
                           clampByte(groups[i].sum[2] / groups[i].weight)};
            changed |= c != palette[i];
            moved[i] = length(distance(c.data(), palette[i]));
            palette[i] = c;
        }
        if (!changed)
            break;
    }
}

double paletteError(const std::vector<Point> &pts, const Palette &palette) {
    NearestColour nearest(palette);
    double total = 0;
    for (const Point &p : pts) {
        const Colour &c = palette[nearest(p.rounded)];
        for (int k = 0; k < 3; ++k)
            total += p.weight * (p.mean[k] - c[k]) * (p.mean[k] - c[k]);
    }
    return total;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Histogram

ColourHistogram::ColourHistogram() : slot_(1024, 0) {}

namespace {
size_t slotOf(uint32_t grid, size_t slots) {
    return size_t((grid * 0x9E3779B1u) >> (32 - std::countr_zero(slots)));
}
} // namespace

void ColourHistogram::grow() {
    if (cells_.size() >= DirectCells) {
        slot_.assign(GridCells, 0);
        for (size_t i = 0; i < cells_.size(); ++i)
            slot_[cells_[i].grid] = uint32_t(i + 1);
        direct_ = true;
        return;
    }
    std::vector<uint32_t> bigger(2 * slot_.size(), 0);
    const size_t mask = bigger.size() - 1;
    for (size_t i = 0; i < cells_.size(); ++i) {
        size_t at = slotOf(cells_[i].grid, bigger.size());
        while (bigger[at])
            at = (at + 1) & mask;
        bigger[at] = uint32_t(i + 1);
    }
    slot_.swap(bigger);
}

ColourHistogram::Cell &ColourHistogram::cellAt(uint32_t grid) {
    if (!direct_) {
        const size_t mask = slot_.size() - 1;
        for (size_t at = slotOf(grid, slot_.size());; at = (at + 1) & mask) {
            const uint32_t s = slot_[at];
            if (s == 0)
                break;
            if (cells_[s - 1].grid == grid)
                return cells_[s - 1];
        }
        if (2 * (cells_.size() + 1) > slot_.size())
            grow();
    }
    if (direct_) {
        uint32_t &s = slot_[grid];
        if (s == 0) {
            cells_.push_back({0, {0, 0, 0}, grid});
            s = uint32_t(cells_.size());
        }
        return cells_[s - 1];
    }
    size_t at = slotOf(grid, slot_.size());
    while (slot_[at])
        at = (at + 1) & (slot_.size() - 1);
    cells_.push_back({0, {0, 0, 0}, grid});
    slot_[at] = uint32_t(cells_.size());
    return cells_.back();
}

void ColourHistogram::addDistinct(const uint8_t *c) {
    addDistinct(packed(c));
}

void ColourHistogram::addDistinct(uint32_t key) {
    if (std::find(distinct_.begin(), distinct_.end(), key) != distinct_.end())
        return;
    if (distinct_.size() == 256) {
        overflow_ = true;
        distinct_.clear();
        distinct_.shrink_to_fit();
        return;
    }
    distinct_.push_back(key);
}

void ColourHistogram::add(const uint8_t *rgb, size_t pixels, const uint32_t *weights) {
    uint32_t last = 0xFFFFFFFFu, lastGrid = 0xFFFFFFFFu;
    size_t lastIndex = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t *c = rgb + 3 * i;
        const uint64_t w = weights ? weights[i] : 1;
        if (!overflow_ && packed(c) != last) {
            addDistinct(c);
            last = packed(c);
        }
        if (w == 0)
            continue;
        // Neighbouring pixels mostly share a cell.
        const uint32_t grid = gridCell(c);
        if (grid != lastGrid) {
            lastIndex = size_t(&cellAt(grid) - cells_.data());
            lastGrid = grid;
        }
        Cell &cell = cells_[lastIndex];
        cell.count += w;
        for (int k = 0; k < 3; ++k)
            cell.sum[k] += w * c[k];
    }
}

void ColourHistogram::merge(const ColourHistogram &later) {
    if (!overflow_) {
        if (later.overflow_) {
            overflow_ = true;
            distinct_.clear();
            distinct_.shrink_to_fit();
        } else {
            for (uint32_t key : later.distinct_)
                if (!overflow_)
                    addDistinct(key);
        }
    }
    // Cells stay in the order they first appear: this part's, then those the later part adds.
    for (const Cell &cell : later.cells_) {
        Cell &mine = cellAt(cell.grid);
        mine.count += cell.count;
        for (int k = 0; k < 3; ++k)
            mine.sum[k] += cell.sum[k];
    }
}

Palette ColourHistogram::distinct() const {
    Palette out;
    if (overflow_)
        return out;
    std::vector<uint32_t> keys = distinct_;
    std::sort(keys.begin(), keys.end());
    for (uint32_t k : keys)
        out.push_back({uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
    return out;
}

namespace {

// Weight of a HAM picture's pixel: the squared error left after the best single modify from the left
// neighbour, plus one so that flat pictures still count. A row starts with a base colour, so its first
// pixel weighs its whole squared distance from black.
void weighForHam(const uint8_t *rgb, size_t pixels, size_t width, uint32_t *weights) {
    const uint8_t black[3] = {0, 0, 0};
    // A row at a time, so that no pixel asks which column it is in.
    for (size_t first = 0; first < pixels; first += width)
        for (size_t i = first; i < std::min(pixels, first + width); ++i) {
            const uint8_t *c = rgb + 3 * i;
            const uint8_t *left = i == first ? black : c - 3;
            int total = 0, most = 0;
            for (int k = 0; k < 3; ++k) {
                const int d = c[k] - left[k];
                total += d * d;
                most = std::max(most, d * d);
            }
            weights[i] = uint32_t(i == first ? total : total - most) + 1;
        }
}

struct HistogramParts {
    const uint8_t *rgb;
    size_t pixels, width, rowsEach;
    bool hamWeights;
    std::vector<ColourHistogram> *parts;
    std::atomic<bool> outOfMemory{false};
};

// One kernel task: the histogram of part index's rows. Nothing may be thrown across the kernel.
void countPart(void *context, uint32_t index) {
    HistogramParts &h = *static_cast<HistogramParts *>(context);
    const size_t first = size_t(index) * h.rowsEach * h.width;
    const size_t n = std::min(h.pixels - first, h.rowsEach * h.width);
    ColourHistogram &part = (*h.parts)[index];
    try {
        if (!h.hamWeights) {
            part.add(h.rgb + 3 * first, n);
            return;
        }
        // A row of weights at a time, so that a picture's worth is never held.
        std::vector<uint32_t> weights(h.width);
        for (size_t at = first; at < first + n; at += h.width) {
            const size_t row = std::min(h.width, first + n - at);
            weighForHam(h.rgb + 3 * at, row, h.width, weights.data());
            part.add(h.rgb + 3 * at, row, weights.data());
        }
    } catch (const std::bad_alloc &) {
        h.outOfMemory = true;
    }
}

} // namespace

ColourHistogram histogramOfRows(const uint8_t *rgb, size_t pixels, uint32_t width, bool hamWeights,
                                unsigned parts) {
    const size_t row = width == 0 ? 1 : width;
    const size_t rows = std::max<size_t>((pixels + row - 1) / row, 1);
    // One part a worker, each of enough pixels (a fraction of a millisecond) that starting it pays.
    constexpr size_t PartPixels = 32768;
    const size_t wanted = std::clamp<size_t>(
        parts ? parts : std::min<size_t>(kernelTaskWorkers(), pixels / PartPixels), 1, rows);
    const size_t rowsEach = (rows + wanted - 1) / wanted;
    const size_t count = (rows + rowsEach - 1) / rowsEach;
    std::vector<ColourHistogram> counted(count);
    HistogramParts h{rgb, pixels, row, rowsEach, hamWeights, &counted};
    if (count == 1)
        countPart(&h, 0);
    else
        kernelRunTasks(uint32_t(count), countPart, &h);
    if (h.outOfMemory)
        throw std::bad_alloc();
    for (size_t i = 1; i < count; ++i)
        counted[0].merge(counted[i]);
    return std::move(counted[0]);
}

// ---------------------------------------------------------------------------------------------
// Palettes

namespace {

Palette paletteOf(const ColourHistogram &histogram, unsigned colours, bool bounded) {
    colours = std::clamp(colours, 1u, 256u);
    Palette exact = histogram.distinct();
    if (!exact.empty() && exact.size() <= colours)
        return exact;
    const std::vector<Point> pts = points(histogram);
    if (pts.empty())
        return exact.empty() ? Palette{{0, 0, 0}} : Palette{exact.front()};
    Palette palette = varianceCut(pts, colours);
    refine(pts, palette, KMeansPasses, bounded);
    return palette;
}

} // namespace

Palette choosePalette(const ColourHistogram &histogram, unsigned colours) {
    return paletteOf(histogram, colours, true);
}

Palette choosePalettePlain(const ColourHistogram &histogram, unsigned colours) {
    return paletteOf(histogram, colours, false);
}

Palette choosePalette(const uint8_t *rgb, size_t pixels, unsigned colours) {
    return choosePalette(histogramOfRows(rgb, pixels, UnweightedRow, false), colours);
}

// ---------------------------------------------------------------------------------------------
// Nearest colour

NearestColour::NearestColour(const Palette &palette) : cacheKey_(CacheSlots, 0), cacheIndex_(CacheSlots, 0) {
    for (size_t i = 0; i < palette.size() && i < 256; ++i) {
        const Colour &c = palette[i];
        sorted_.push_back({c[0] + c[1] + c[2], c[0], c[1], c[2], uint8_t(i)});
    }
    std::sort(sorted_.begin(), sorted_.end(), [](const Entry &a, const Entry &b) {
        return a.sum != b.sum ? a.sum < b.sum : a.index < b.index;
    });
}

// The entries in order of their sum's distance from c's, alternately above and below: an entry whose sum
// differs by s lies at least s * s / 3 away, so a side stops at the first whose s * s passes 3 * bound().
template <typename Consider, typename Bound>
void NearestColour::outward(const uint8_t *c, Consider consider, Bound bound) const {
    const int sum = c[0] + c[1] + c[2];
    const size_t n = sorted_.size();
    size_t up = size_t(std::lower_bound(sorted_.begin(), sorted_.end(), sum,
                                        [](const Entry &e, int s) { return e.sum < s; }) -
                       sorted_.begin());
    size_t down = up; // entries below down are yet to be tried, from down - 1 downward
    constexpr int none = std::numeric_limits<int>::max();
    bool upOpen = up<n, downOpen = down> 0;
    while (upOpen || downOpen) {
        if (upOpen) {
            const int s = sorted_[up].sum - sum;
            if (bound() != none && s * s > 3 * bound())
                upOpen = false;
            else {
                consider(sorted_[up]);
                upOpen = ++up < n;
            }
        }
        if (downOpen) {
            const int s = sum - sorted_[down - 1].sum;
            if (bound() != none && s * s > 3 * bound())
                downOpen = false;
            else {
                consider(sorted_[down - 1]);
                downOpen = --down > 0;
            }
        }
    }
}

uint8_t NearestColour::search(const uint8_t *c) const {
    int best = std::numeric_limits<int>::max();
    uint8_t bestIndex = 0;
    // Once 3 * best < s * s, no entry on that side can win or tie.
    outward(
        c,
        [&](const Entry &e) {
            const int d = e.distance(c);
            if (d < best || (d == best && e.index < bestIndex)) {
                best = d;
                bestIndex = e.index;
            }
        },
        [&] { return best; });
    return bestIndex;
}

uint8_t NearestColour::nearestTwo(const uint8_t *c, int &distance, int &otherDistance) const {
    int best = std::numeric_limits<int>::max(), next = best;
    uint8_t bestIndex = 0;
    // Bounded by the second distance: no entry beyond it is either of the two.
    outward(
        c,
        [&](const Entry &e) {
            const int d = e.distance(c);
            if (d < best || (d == best && e.index < bestIndex)) {
                next = std::min(next, best);
                best = d;
                bestIndex = e.index;
            } else {
                next = std::min(next, d);
            }
        },
        [&] { return next; });
    distance = best;
    otherDistance = next;
    return bestIndex;
}

uint8_t NearestColour::operator()(const uint8_t *c) {
    const uint32_t key = packed(c);
    const size_t slot = (key * 0x9E3779B1u) >> (32 - CacheBits);
    if (cacheKey_[slot] == key + 1)
        return cacheIndex_[slot];
    const uint8_t index = search(c);
    cacheKey_[slot] = key + 1;
    cacheIndex_[slot] = index;
    return index;
}

uint8_t NearestColour::plain(const uint8_t *c) const {
    int best = std::numeric_limits<int>::max();
    uint8_t bestIndex = 0;
    for (const Entry &e : sorted_) {
        const int dr = c[0] - e.r, dg = c[1] - e.g, db = c[2] - e.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < best || (d == best && e.index < bestIndex)) {
            best = d;
            bestIndex = e.index;
        }
    }
    return bestIndex;
}

void mapToPalette(const uint8_t *rgb, size_t pixels, const Palette &palette, uint8_t *indices) {
    NearestColour nearest(palette);
    for (size_t i = 0; i < pixels; ++i)
        indices[i] = nearest(rgb + 3 * i);
}

void mapToPalettePlain(const uint8_t *rgb, size_t pixels, const Palette &palette, uint8_t *indices) {
    for (size_t i = 0; i < pixels; ++i) {
        int best = std::numeric_limits<int>::max();
        indices[i] = 0;
        for (size_t k = 0; k < palette.size() && k < 256; ++k)
            if (const int d = distance(rgb + 3 * i, palette[k]); d < best) {
                best = d;
                indices[i] = uint8_t(k);
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Dithering

Ditherer::Ditherer(const Palette &palette, uint32_t width, bool serpentine)
    : palette_(palette), nearest_(palette), width_(width), serpentine_(serpentine),
      current_((size_t(width) + 2) * 3, 0), next_((size_t(width) + 2) * 3, 0) {}

void Ditherer::row(const uint8_t *rgb, uint8_t *indices) {
    const bool backward = serpentine_ && (rowNumber_ & 1);
    const ptrdiff_t step = backward ? -1 : 1;
    std::fill(next_.begin(), next_.end(), 0);
    for (uint32_t n = 0; n < width_; ++n) {
        const size_t x = backward ? width_ - 1 - n : n;
        const size_t at = 3 * (x + 1); // the error buffers have one pixel of margin each side
        uint8_t want[3];
        for (int k = 0; k < 3; ++k) {
            const int32_t e = current_[at + size_t(k)];
            // Rounded to nearest, halves away from zero, the same for either sign.
            const int32_t shift = e >= 0 ? (e + 8) / 16 : -((-e + 8) / 16);
            want[k] = uint8_t(std::clamp<int32_t>(rgb[3 * x + size_t(k)] + shift, 0, 255));
        }
        const uint8_t index = nearest_(want);
        indices[x] = index;
        const Colour &got = palette_[index];
        for (int k = 0; k < 3; ++k) {
            const int32_t e = int32_t(want[k]) - got[size_t(k)];
            current_[size_t(ptrdiff_t(at) + 3 * step) + size_t(k)] += 7 * e;
            next_[size_t(ptrdiff_t(at) - 3 * step) + size_t(k)] += 3 * e;
            next_[at + size_t(k)] += 5 * e;
            next_[size_t(ptrdiff_t(at) + 3 * step) + size_t(k)] += e;
        }
    }
    std::swap(current_, next_);
    ++rowNumber_;
}

void ditherToPalette(const uint8_t *rgb, uint32_t width, uint32_t height, const Palette &palette,
                     bool serpentine, uint8_t *indices) {
    Ditherer ditherer(palette, width, serpentine);
    for (uint32_t y = 0; y < height; ++y)
        ditherer.row(rgb + 3 * size_t(y) * width, indices + size_t(y) * width);
}

// ---------------------------------------------------------------------------------------------
// Extra half-brite

Palette halfBriteColours(const Palette &base) {
    Palette out = base;
    out.resize(32, Colour{0, 0, 0});
    for (size_t i = 0; i < 32; ++i)
        out.push_back({uint8_t(out[i][0] >> 1), uint8_t(out[i][1] >> 1), uint8_t(out[i][2] >> 1)});
    return out;
}

namespace {

// Lloyd passes over 64 entries tied in pairs: a base entry moves to the weighted mean of its own points
// and of twice the points its half took (those count a quarter, as the half moves half as far).
void refineHalfBrite(const std::vector<Point> &pts, Palette &base, unsigned passes) {
    for (unsigned pass = 0; pass < passes; ++pass) {
        const Palette full = halfBriteColours(base);
        NearestColour nearest(full);
        std::vector<double> weight(32, 0), sum(32 * 3, 0);
        for (const Point &p : pts) {
            const uint8_t i = nearest(p.rounded);
            const size_t b = i & 31;
            if (i < 32) {
                weight[b] += p.weight;
                for (int k = 0; k < 3; ++k)
                    sum[3 * b + size_t(k)] += p.weight * p.mean[k];
            } else {
                weight[b] += p.weight / 4;
                for (int k = 0; k < 3; ++k)
                    sum[3 * b + size_t(k)] += p.weight / 4 * (2 * p.mean[k] + 0.5);
            }
        }
        bool changed = false;
        for (size_t b = 0; b < 32; ++b) {
            if (weight[b] <= 0)
                continue;
            const Colour c{clampByte(sum[3 * b] / weight[b]), clampByte(sum[3 * b + 1] / weight[b]),
                           clampByte(sum[3 * b + 2] / weight[b])};
            changed |= c != base[b];
            base[b] = c;
        }
        if (!changed)
            break;
    }
}

} // namespace

Palette chooseEhbPalette(const ColourHistogram &histogram) {
    Palette exact = histogram.distinct();
    if (!exact.empty() && exact.size() <= 32) {
        exact.resize(32, Colour{0, 0, 0});
        return exact;
    }
    const std::vector<Point> pts = points(histogram);
    if (pts.empty())
        return Palette(32, Colour{0, 0, 0});
    // Two starts: the 32 best colours, and the 32 best for the picture with every colour that a half can
    // show (all components below 128) doubled; the better after refinement wins.
    Palette direct = varianceCut(pts, 32);
    std::vector<Point> folded = pts;
    for (Point &p : folded)
        if (p.mean[0] < 127.5 && p.mean[1] < 127.5 && p.mean[2] < 127.5)
            for (int k = 0; k < 3; ++k) {
                p.mean[k] = 2 * p.mean[k] + 0.5;
                p.rounded[k] = clampByte(p.mean[k]);
                p.cell[k] = uint8_t(p.rounded[k] >> (8 - GridBits));
            }
    Palette fold = varianceCut(folded, 32);
    direct.resize(32, Colour{0, 0, 0});
    fold.resize(32, Colour{0, 0, 0});
    refineHalfBrite(pts, direct, KMeansPasses);
    refineHalfBrite(pts, fold, KMeansPasses);
    return paletteError(pts, halfBriteColours(fold)) < paletteError(pts, halfBriteColours(direct)) ? fold
                                                                                                   : direct;
}

Palette chooseEhbPalette(const uint8_t *rgb, size_t pixels) {
    return chooseEhbPalette(histogramOfRows(rgb, pixels, UnweightedRow, false));
}

// ---------------------------------------------------------------------------------------------
// HAM base palette

Palette chooseHamPalette(const uint8_t *rgb, size_t pixels, unsigned planes, uint32_t width) {
    const unsigned colours = planes == 8 ? 64 : 16;
    const int valueBits = planes == 8 ? 6 : 4;
    const int lowBits = 8 - valueBits;
    // Each pixel weighted by what the best single modify from its left neighbour leaves wrong.
    const ColourHistogram histogram = histogramOfRows(rgb, pixels, width, true);
    // A picture of few enough colours is shown exactly by its base colours, as they are.
    Palette palette = histogram.distinct();
    if (!palette.empty() && palette.size() <= colours) {
        palette.resize(colours, Colour{0, 0, 0});
        return palette;
    }
    palette = choosePalette(histogram, colours);
    // Each component snapped to the nearest value whose low bits are 0 or repeat its high bits: a
    // 12-bit palette (HAM6) shows such a value as it is, and a reader that replicates a modify's bits
    // agrees with ours while the modify keeps the high bits.
    for (Colour &c : palette)
        for (uint8_t &v : c) {
            int best = 0;
            for (int high = 0; high < (1 << valueBits); ++high)
                for (int candidate : {high << lowBits, (high << lowBits) | (high >> (valueBits - lowBits))})
                    if (std::abs(candidate - v) < std::abs(best - v))
                        best = candidate;
            v = uint8_t(best);
        }
    palette.resize(colours, Colour{0, 0, 0});
    return palette;
}

} // namespace colours
