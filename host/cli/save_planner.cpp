// SPDX-License-Identifier: MIT
// The save planner: the rows of a source planned in one pass and saved in the next.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "encode.h"
#include "encode_parts.h"
#include "pixel_convert.h"
#include "pixels.h"

namespace cli {

namespace {

// Packs one value a byte into rows of `bits` bits; 1 bit eight values at a time.
void packRowFast(const uint8_t *values, uint32_t width, unsigned bits, uint8_t *row, size_t rowBytes) {
    if (bits != 1) {
        packRow(values, width, bits, row, rowBytes);
        return;
    }
    std::memset(row, 0, rowBytes);
    const size_t whole = width / 8;
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t *v = values + 8 * i;
        row[i] = uint8_t((v[0] & 1) << 7 | (v[1] & 1) << 6 | (v[2] & 1) << 5 | (v[3] & 1) << 4 |
                         (v[4] & 1) << 3 | (v[5] & 1) << 2 | (v[6] & 1) << 1 | (v[7] & 1));
    }
    for (size_t x = whole * 8; x < width; ++x)
        row[x >> 3] |= uint8_t((values[x] & 1) << (7 - (x & 7)));
}

enum class RowMap {
    Table,   // Grey levels or palette indices through `table`
    Colours, // RGB through the colour table
    Rgb,     // 24 bits
    PbmBits  // a PBM's bits as they are (1 black = index 1)
};

} // namespace

struct SavePlanner::State {
    std::unique_ptr<RowSource> source;
    int depth = 0;
    std::vector<std::array<uint8_t, 3>> palette;
    RowMap map = RowMap::Table;
    uint8_t table[256] = {};
    bool identity = false; // table[v] is v: rows are copied
    std::unique_ptr<ColourTable> colours;
    // Saving.
    std::vector<uint8_t> row;     // the packed row handed to the module (with a byte of slack)
    size_t rowBytes = 0;          // the module's row size
    std::vector<uint8_t> scratch; // one index a pixel, for the thread that packs rows
    RgbTable bgr{};               // Indexed and Grey rows at 24 bits: blue, green, red an entry
    bool shuffle = false;         // swapRedBlue may use SSSE3
    bool transformed = false;     // the source packs rows on its reading thread
    HostPalette hostPalette{};
    uint32_t nextRow = 0;
    bool failed = false;
    std::string failure; // what failed
    // A row packed on a reading thread had a colour the first pass did not see.
    std::atomic<bool> changed{false};
};

SavePlanner::SavePlanner() : state_(new State) {}
SavePlanner::~SavePlanner() {
    delete state_;
}
bool SavePlanner::sourceFailed() const {
    return state_->failed;
}
const std::string &SavePlanner::sourceError() const {
    return state_->failure;
}
int SavePlanner::depth() const {
    return state_->depth;
}

namespace {

// One pass over every row; false when a row cannot be read.
template <typename Body> bool eachRow(RowSource &source, std::string &error, Body body) {
    if (!source.rewind(error))
        return false;
    for (uint32_t y = 0; y < source.header().height; ++y) {
        if (!source.next(error))
            return false;
        if (!body(source.pixels()))
            return true;
    }
    return true;
}

// The first pass over an RGB source's rows, run by its reading threads (two at once, on different blocks):
// each row becomes the list of its distinct colours in order of first appearance (a 2-byte count, then
// three bytes a colour), which the saving thread merges in row order, the row's colours that are new
// going to the end of the palette as they would pixel by pixel. A row of more colours than the limit is
// refused. The colours seen in the row are found through a two-level table like ColourTable's, in the
// thread's scratch: blocks by red << 8 | green (two bytes each), then a byte for each blue, set while
// the row is read and cleared after it.
constexpr size_t kRowBlocksBytes = size_t(65536) * 2;
constexpr uint64_t kThreadedPassBytes = uint64_t(1) << 20;

size_t rowColoursScratch(size_t limit) {
    return kRowBlocksBytes + (limit + 1) * 256;
}

struct RowColours {
    uint32_t width;
    size_t limit;
    std::atomic<bool> tooMany{false};
};

bool rowColours(void *context, const uint8_t *row, uint8_t *out, uint8_t *scratch) {
    RowColours &rc = *static_cast<RowColours *>(context);
    uint8_t *const seen = scratch + kRowBlocksBytes;
    uint8_t *list = out + 2;
    size_t count = 0;
    uint16_t blocks = 0;
    bool fits = true;
    for (uint32_t x = 0; x < rc.width; ++x, row += 3) {
        uint8_t *at = scratch + 2 * (size_t(row[0]) << 8 | row[1]);
        uint16_t block;
        std::memcpy(&block, at, 2);
        if (seen[size_t(block) << 8 | row[2]])
            continue;
        if (count == rc.limit) {
            fits = false;
            break;
        }
        if (block == 0) {
            block = ++blocks;
            std::memcpy(at, &block, 2);
        }
        seen[size_t(block) << 8 | row[2]] = 1;
        std::memcpy(list + 3 * count++, row, 3);
    }
    // Back to zero for the next row: the entries, then the blocks.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *c = list + 3 * i;
        uint8_t *at = scratch + 2 * (size_t(c[0]) << 8 | c[1]);
        uint16_t block;
        std::memcpy(&block, at, 2);
        seen[size_t(block) << 8 | c[2]] = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *c = list + 3 * i;
        std::memset(scratch + 2 * (size_t(c[0]) << 8 | c[1]), 0, 2);
    }
    if (!fits) {
        rc.tooMany = true;
        return false;
    }
    const uint16_t n = uint16_t(count);
    std::memcpy(out, &n, 2);
    return true;
}

// Distinct colours of an RGB source, however many; 0 (with the source's message) when a row cannot be read.
size_t countColours(RowSource &source, std::string &error) {
    std::vector<uint64_t> seen(size_t(1) << 18, 0); // one bit for each of the 2^24 colours
    size_t count = 0;
    const uint32_t w = source.header().width;
    if (!eachRow(source, error, [&](const uint8_t *rgb) {
            for (uint32_t x = 0; x < w; ++x, rgb += 3) {
                const uint32_t key = (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
                const uint64_t bit = uint64_t(1) << (key & 63);
                count += (seen[key >> 6] & bit) == 0;
                seen[key >> 6] |= bit;
            }
            return true;
        }))
        return 0;
    return count;
}

} // namespace

SavePlanner::Plan SavePlanner::plan(const std::string &input, int requested, std::string &error) {
    std::unique_ptr<RowSource> source = openRowSource(input, error);
    return source ? plan(std::move(source), requested, error) : Plan::Refused;
}

SavePlanner::Plan SavePlanner::plan(std::unique_ptr<RowSource> rows, int requested, std::string &error) {
    delete state_;
    state_ = new State;
    State &s = *state_;
    s.source = std::move(rows);
    RowSource &source = *s.source;
    const Image &h = source.header();
    const uint32_t w = h.width;
    if (requested == 24) {
        s.depth = 24;
        s.map = RowMap::Rgb;
        return Plan::Ready;
    }
    switch (h.kind) {
    case Image::Kind::Grey:
        if (h.bilevel) {
            s.depth = requested ? requested : 1;
            s.palette = {{255, 255, 255}, {0, 0, 0}};
            for (unsigned v = 0; v < 256; ++v)
                s.table[v] = v < 128 ? 1 : 0;
            s.map = s.depth == 1 && source.pbmBits() ? RowMap::PbmBits : RowMap::Table;
            break;
        }
        if (!requested && h.greyPng) {
            // A grey PNG of at most 2 levels is black and white as a PBM is: the lighter level index 0, the
            // darker 1 (a level missing is white or black). The pass ends at a third level.
            int levels[2] = {-1, -1};
            bool few = true;
            if (!eachRow(source, error, [&](const uint8_t *p) {
                    for (uint32_t x = 0; x < w && few; ++x) {
                        if (p[x] == levels[0] || p[x] == levels[1])
                            continue;
                        if (levels[1] >= 0)
                            few = false;
                        else
                            levels[levels[0] < 0 ? 0 : 1] = p[x];
                    }
                    return few;
                }))
                return Plan::Refused;
            if (few) {
                if (levels[0] < 0)
                    levels[0] = 255;
                if (levels[1] < 0)
                    levels[1] = levels[0] < 128 ? 255 : 0;
                const uint8_t light = uint8_t(std::max(levels[0], levels[1]));
                const uint8_t dark = uint8_t(std::min(levels[0], levels[1]));
                s.depth = 1;
                s.palette = {{light, light, light}, {dark, dark, dark}};
                for (unsigned v = 0; v < 256; ++v)
                    s.table[v] = v == light ? 0 : 1;
                break;
            }
        }
        s.depth = requested ? requested : 8;
        if (s.depth == 8) {
            for (unsigned v = 0; v < 256; ++v) {
                s.table[v] = uint8_t(v);
                s.palette.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
            }
            s.identity = true;
            break;
        } else {
            // The pass ends early once every level the file can hold has turned up.
            bool used[256] = {};
            const unsigned possible = source.levels();
            unsigned seen = 0;
            if (!eachRow(source, error, [&](const uint8_t *p) {
                    for (uint32_t x = 0; x < w; ++x)
                        if (!used[p[x]]) {
                            used[p[x]] = true;
                            ++seen;
                        }
                    return seen < possible;
                }))
                return Plan::Refused;
            for (unsigned v = 0; v < 256; ++v)
                if (used[v]) {
                    s.table[v] = uint8_t(s.palette.size());
                    s.palette.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
                }
            if (s.palette.size() > (size_t(1) << s.depth)) {
                error = colourCount(s.palette.size(), "grey level") + " do not fit " + aPalette(s.depth) +
                        "; use --depth " + std::to_string(paletteDepthFor(s.palette.size()));
                return Plan::Refused;
            }
        }
        break;
    case Image::Kind::Indexed: {
        unsigned maxIndex = 0;
        const unsigned top = source.levels() - 1;
        if (!eachRow(source, error, [&](const uint8_t *p) {
                unsigned m = maxIndex;
                for (uint32_t x = 0; x < w; ++x)
                    m = std::max<unsigned>(m, p[x]);
                maxIndex = m;
                return maxIndex < top;
            }))
            return Plan::Refused;
        size_t paletteSize = std::max<size_t>(h.palette.size(), 1);
        int holdsUsed = paletteDepthFor(size_t(maxIndex) + 1);
        s.depth = requested ? requested : std::max(paletteDepthFor(paletteSize), holdsUsed);
        if (s.depth < holdsUsed) {
            error = "palette index " + std::to_string(maxIndex) + " is used, which " + aPalette(s.depth) +
                    " cannot hold; use --depth " + std::to_string(holdsUsed) + " or more";
            return Plan::Refused;
        }
        for (unsigned v = 0; v < 256; ++v)
            s.table[v] = uint8_t(v);
        s.identity = true;
        s.palette.assign(h.palette.begin(),
                         h.palette.begin() + std::min(h.palette.size(), size_t(1) << s.depth));
        break;
    }
    case Image::Kind::Rgb:
    case Image::Kind::Rgba: {
        s.colours =
            std::make_unique<ColourTable>(requested ? (size_t(1) << requested) : 256, uint64_t(w) * h.height);
        s.scratch.resize(w);
        bool fits = true;
        if (source.transformsRows() && uint64_t(w) * 3 * h.height >= kThreadedPassBytes) {
            // Each row's colours are gathered by the threads that read the file, while the row is in their
            // cache; here they are merged in order. (A small file is read here, without their tables.)
            const size_t limit = requested ? (size_t(1) << requested) : 256;
            RowColours rc{w, limit};
            const RowTransform gather{2 + 3 * std::min<size_t>(w, limit), rowColours, &rc,
                                      rowColoursScratch(limit), true};
            if (!source.rewindTransformed(gather, error))
                return Plan::Refused;
            bool readFailed = false;
            for (uint32_t y = 0; y < h.height && fits; ++y) {
                if (!source.next(error)) {
                    readFailed = !rc.tooMany;
                    fits = false;
                    break;
                }
                uint16_t n;
                std::memcpy(&n, source.pixels(), 2);
                fits = s.colours->insert(source.pixels() + 2, n);
            }
            std::string stopped;
            source.rewind(stopped); // the readers stop before rc goes
            if (readFailed)
                return Plan::Refused;
            error.clear();
        } else if (!eachRow(source, error, [&](const uint8_t *p) {
                       return fits = s.colours->index(p, w, s.scratch.data());
                   })) {
            return Plan::Refused;
        }
        if (!fits) {
            if (requested) {
                const size_t total = countColours(source, error);
                if (total == 0)
                    return Plan::Refused;
                error = colourCount(total, "colour") + " do not fit " + aPalette(requested) +
                        "; use --depth " +
                        (total > 256 ? std::string("24") : std::to_string(paletteDepthFor(total))) +
                        ", or --quantise to reduce them";
                return Plan::Refused;
            }
            s.depth = 24;
            s.map = RowMap::Rgb;
            return Plan::Ready;
        }
        s.depth = requested ? requested : paletteDepthFor(s.colours->colours().size());
        s.palette = s.colours->colours();
        s.map = RowMap::Colours;
        break;
    }
    }
    s.palette.resize(size_t(1) << s.depth, {0, 0, 0});
    return Plan::Ready;
}

namespace {

using State = SavePlanner::State;

const char kChangedText[] = "the image changed while it was read (a colour not seen in the first pass)";

State *streamStateOf(intptr_t value) {
    return reinterpret_cast<State *>(value);
}

// A palette depth's index for each pixel of a row of the source.
bool indexRowOf(const State &s, const uint8_t *p, uint8_t *v) {
    const uint32_t w = s.source->header().width;
    if (s.map == RowMap::Colours)
        return s.colours->lookUp(p, w, v);
    if (s.map == RowMap::Rgb)
        return false;
    if (s.identity)
        std::memcpy(v, p, w);
    else
        for (uint32_t x = 0; x < w; ++x)
            v[x] = s.table[p[x]];
    return true;
}

// The module's row for a row of the source in the layout of Image::pixels (p; pbm, a PBM's bits): false
// at a colour the first pass did not see (the file changed in between). Runs on the thread that reads
// the file when the source transforms rows (only the source then touches scratch), else on the saving one.
bool packSourceRow(const State &s, const uint8_t *p, const uint8_t *pbm, uint8_t *out, uint8_t *scratch) {
    const Image &h = s.source->header();
    const uint32_t w = h.width;
    const size_t rowBytes = s.rowBytes;
    if (s.map == RowMap::PbmBits) {
        // Bits beyond the last pixel are zero in an ILBM row.
        const size_t used = (size_t(w) + 7) / 8;
        std::memcpy(out, pbm, used);
        std::memset(out + used, 0, rowBytes - used);
        if (w & 7)
            out[used - 1] &= uint8_t(0xFF << (8 - (w & 7)));
        return true;
    }
    if (s.map == RowMap::Rgb) {
        // Blue, green, red a pixel; out has a byte of slack for the table's 4-byte stores.
        if (h.kind == Image::Kind::Indexed || h.kind == Image::Kind::Grey)
            indexedToRgb(p, w, s.bgr, out);
        else
            swapRedBlue(p, w, out, s.shuffle);
        std::memset(out + size_t(w) * 3, 0, rowBytes - size_t(w) * 3);
        return true;
    }
    // One index a byte, straight into the row at 8 bits.
    uint8_t *v = s.depth == 8 ? out : scratch;
    if (!indexRowOf(s, p, v))
        return false;
    if (s.depth == 8)
        std::memset(out + w, 0, rowBytes - w);
    else
        packRowFast(v, w, unsigned(s.depth), out, rowBytes);
    return true;
}

bool packTransform(void *context, const uint8_t *row, uint8_t *out, uint8_t *scratch) {
    State &s = *static_cast<State *>(context);
    if (packSourceRow(s, row, nullptr, out, scratch))
        return true;
    s.changed = true;
    return false;
}

// The save stops at a row the source cannot give.
int32_t sourceFailure(State &s, std::string error) {
    s.failed = true;
    s.failure = s.changed ? kChangedText : std::move(error);
    return StatusReadFailed;
}

int32_t beginStreamed(BitmapDesc *bitmap, BitmapDesc **source, int32_t bitsPerPixel, uint32_t *,
                      uint8_t **pixelRow, int32_t, intptr_t valueA, intptr_t, HostPalette **palette) {
    State &s = *streamStateOf(valueA);
    if (bitsPerPixel != s.depth)
        return StatusBadBitDepth;
    const Image &h = s.source->header();
    const uint32_t w = h.width;
    try {
        s.rowBytes = std::max<size_t>(packedRowBytes(w, unsigned(bitsPerPixel)), 4);
        s.row.assign(s.rowBytes + 1, 0);
        s.scratch.assign(size_t(w), 0);
    } catch (const std::bad_alloc &) {
        return StatusNoMemory;
    }
    s.hostPalette.count = uint32_t(std::min<size_t>(s.palette.size(), ILBM_BITMAP_PALETTE_ENTRIES));
    for (size_t i = 0; i < s.hostPalette.count; ++i) {
        s.hostPalette.entries[i][0] = s.palette[i][2];
        s.hostPalette.entries[i][1] = s.palette[i][1];
        s.hostPalette.entries[i][2] = s.palette[i][0];
        s.hostPalette.entries[i][3] = 0;
    }
    if (s.map == RowMap::Rgb) {
        s.shuffle = cpuHasByteShuffle();
        s.bgr = RgbTable{};
        for (unsigned v = 0; v < 256; ++v) {
            std::array<uint8_t, 3> c = h.kind == Image::Kind::Grey
                                           ? std::array<uint8_t, 3>{uint8_t(v), uint8_t(v), uint8_t(v)}
                                       : v < h.palette.size() ? h.palette[v]
                                                              : std::array<uint8_t, 3>{};
            s.bgr[v] = {c[2], c[1], c[0], 0};
        }
    }
    // Rows packed where the file is read, when the source can: the saving thread then only copies them.
    std::string error;
    s.transformed = s.map != RowMap::PbmBits && s.source->transformsRows();
    const bool rewound =
        s.transformed
            ? s.source->rewindTransformed(RowTransform{s.rowBytes, packTransform, &s, size_t(w), true}, error)
            : s.source->rewind(error);
    if (!rewound)
        return sourceFailure(s, error);
    s.nextRow = 0;
    *source = bitmap;
    *pixelRow = s.row.data();
    *palette = &s.hostPalette;
    return StatusOk;
}

int32_t streamedRow(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                    intptr_t valueA, intptr_t, HostPalette *) {
    State &s = *streamStateOf(valueA);
    RowSource &source = *s.source;
    const Image &h = source.header();
    if (rowIndex < 0 || uint32_t(rowIndex) >= h.height || pixelRow != s.row.data())
        return StatusOutOfRange;
    // The file is read forwards only: rows must come top first, each once.
    std::string error;
    if (uint32_t(rowIndex) != s.nextRow)
        return sourceFailure(s, "rows asked for out of order");
    if (!source.next(error))
        return sourceFailure(s, error);
    ++s.nextRow;
    if (s.transformed) {
        std::memcpy(pixelRow, source.pixels(), s.rowBytes);
        return StatusOk;
    }
    if (!packSourceRow(s, s.map == RowMap::PbmBits ? nullptr : source.pixels(), source.pbmBits(), pixelRow,
                       s.scratch.data()))
        return sourceFailure(s, kChangedText);
    return StatusOk;
}

} // namespace

const Image &SavePlanner::header() const {
    return state_->source->header();
}
const std::vector<std::array<uint8_t, 3>> &SavePlanner::palette() const {
    return state_->palette;
}
bool SavePlanner::indexRow(const uint8_t *row, uint8_t *indices) const {
    return indexRowOf(*state_, row, indices);
}

int32_t SavePlanner::save(const char *fileName, int32_t format, uint32_t requestFlags, SaveOptions *options) {
    State &s = *state_;
    const Image &h = s.source->header();
    int32_t status = runSave(fileName, h.width, h.height, s.depth, format, requestFlags, options, state_,
                             beginStreamed, streamedRow);
    if (status == StatusOk && s.nextRow != h.height)
        sourceFailure(s, "the filter module asked for " + std::to_string(s.nextRow) + " of " +
                             std::to_string(h.height) + " rows");
    return status;
}

} // namespace cli
