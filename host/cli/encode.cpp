// Encoding a tool image as an ILBM picture or page through the module's save entry.
#include "encode.h"
#include "pixel_convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "pixels.h"

namespace cli {

int paletteDepthFor(size_t n) {
    int d = 1;
    while (d < 8 && (size_t(1) << d) < n)
        ++d;
    return d;
}

namespace {

// "a 4-bit palette", "an 8-bit palette".
std::string aPalette(int depth) {
    return (depth == 8 ? "an " : "a ") + std::to_string(depth) + "-bit palette";
}

std::string colourCount(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Distinct colours of an RGB image in order of first appearance, up to a limit (at most 256), with each
// pixel's index. For a large image a look-up is two loads, no hashing: red and green pick a block of 256
// entries, blue the entry, which holds the index + 1 (0: not seen); blocks are made for the red-green
// pairs that turn up, at most one a colour, and block 0 stays empty for every pair not seen. Those tables
// take a quarter of a megabyte to clear, more than a small image takes to index: a small image goes
// through open addressing over 4096 slots instead, each holding its colour as a key.
class ColourTable {
  public:
    ColourTable(size_t limit, uint64_t pixels) : limit_(std::min<size_t>(limit, 256)) {
        if (pixels >= kDirectPixels) {
            block_.assign(65536, 0);
            entries_.assign((limit_ + 1) * 256, 0);
        } else {
            keys_.assign(kSlots, 0);
            slotIndex_.assign(kSlots, 0);
        }
    }

    // False as soon as a colour beyond the limit turns up; indices[i] for every pixel before that.
    bool index(const uint8_t *rgb, size_t pixels, uint8_t *indices) {
        if (block_.empty()) {
            for (size_t i = 0; i < pixels; ++i, rgb += 3) {
                int found = findOrAdd(rgb);
                if (found < 0)
                    return false;
                indices[i] = uint8_t(found);
            }
            return true;
        }
        // The tables never move (add writes into them), so their addresses are loaded once.
        const uint16_t *block = block_.data(), *entries = entries_.data();
        for (size_t i = 0; i < pixels; ++i, rgb += 3) {
            unsigned v = directEntry(block, entries, rgb);
            if (v == 0 && (v = add(rgb)) == 0)
                return false;
            indices[i] = uint8_t(v - 1);
        }
        return true;
    }
    bool index(const uint8_t *rgb, size_t pixels, std::vector<uint8_t> &indices) {
        indices.resize(pixels);
        return index(rgb, pixels, indices.data());
    }
    // Indices of colours already in the table, adding none; false at a colour not in it.
    bool lookUp(const uint8_t *rgb, size_t pixels, uint8_t *indices) const {
        if (block_.empty()) {
            for (size_t i = 0; i < pixels; ++i, rgb += 3) {
                size_t slot;
                int found = findSlot(rgb, slot);
                if (found < 0)
                    return false;
                indices[i] = uint8_t(found);
            }
            return true;
        }
        const uint16_t *block = block_.data(), *entries = entries_.data();
        for (size_t i = 0; i < pixels; ++i, rgb += 3) {
            unsigned v = directEntry(block, entries, rgb);
            if (v == 0)
                return false;
            indices[i] = uint8_t(v - 1);
        }
        return true;
    }
    // Adds the colours (three bytes each) not yet in the table, in order; false when they outgrow it.
    bool insert(const uint8_t *rgb, size_t count) {
        uint8_t scratch;
        for (size_t i = 0; i < count; ++i, rgb += 3)
            if (!index(rgb, 1, &scratch))
                return false;
        return true;
    }
    const std::vector<std::array<uint8_t, 3>> &colours() const { return colours_; }

  private:
    static constexpr uint64_t kDirectPixels = uint64_t(1) << 18;
    static constexpr size_t kSlots = 4096;

    // The large tables' entry for a colour: its index + 1, or 0 when it has not been seen.
    static unsigned directEntry(const uint16_t *block, const uint16_t *entries, const uint8_t *rgb) {
        return entries[size_t(block[size_t(rgb[0]) << 8 | rgb[1]]) << 8 | rgb[2]];
    }
    // The new colour's index + 1, or 0 when the table is full.
    unsigned add(const uint8_t *rgb) {
        if (colours_.size() >= limit_)
            return 0;
        uint16_t &block = block_[size_t(rgb[0]) << 8 | rgb[1]];
        if (block == 0)
            block = ++blocks_;
        colours_.push_back({rgb[0], rgb[1], rgb[2]});
        entries_[size_t(block) << 8 | rgb[2]] = uint16_t(colours_.size());
        return unsigned(colours_.size());
    }
    static uint32_t keyOf(const uint8_t *rgb) {
        return (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
    }
    // The colour's index in the small table, or -1 with slot the empty slot where it would go.
    int findSlot(const uint8_t *rgb, size_t &slot) const {
        const uint32_t key = keyOf(rgb);
        // Keys are stored with bit 24 set, so 0 marks an empty slot.
        const uint32_t stored = key | 0x1000000u;
        slot = (key * 2654435761u) >> 20;
        for (;;) {
            uint32_t k = keys_[slot];
            if (k == stored)
                return slotIndex_[slot];
            if (k == 0)
                return -1;
            slot = (slot + 1) & (kSlots - 1);
        }
    }
    // The colour's index in the small table, added when new; -1 when the table is full.
    int findOrAdd(const uint8_t *rgb) {
        size_t slot;
        int found = findSlot(rgb, slot);
        if (found >= 0)
            return found;
        if (colours_.size() >= limit_)
            return -1;
        keys_[slot] = keyOf(rgb) | 0x1000000u;
        slotIndex_[slot] = uint8_t(colours_.size());
        colours_.push_back({rgb[0], rgb[1], rgb[2]});
        return slotIndex_[slot];
    }

    size_t limit_;
    std::vector<uint16_t> block_;   // by red << 8 | green: the block, 0 for none
    std::vector<uint16_t> entries_; // by block << 8 | blue: index + 1, 0 for none
    uint16_t blocks_ = 0;
    std::vector<uint32_t> keys_; // the small table
    std::vector<uint8_t> slotIndex_;
    std::vector<std::array<uint8_t, 3>> colours_;
};

size_t countColours(const uint8_t *rgb, size_t pixels) {
    std::vector<uint64_t> seen(size_t(1) << 18, 0); // one bit for each of the 2^24 colours
    size_t count = 0;
    for (size_t i = 0; i < pixels; ++i, rgb += 3) {
        uint32_t key = (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
        uint64_t bit = uint64_t(1) << (key & 63);
        if (!(seen[key >> 6] & bit)) {
            seen[key >> 6] |= bit;
            ++count;
        }
    }
    return count;
}

void padPalette(EncodePlan &plan) {
    plan.palette.resize(size_t(1) << plan.depth, {0, 0, 0});
}

// RGB samples of any image kind (alpha dropped).
std::vector<uint8_t> toRgbSamples(const Image &image) {
    size_t n = size_t(image.width) * image.height;
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *o = &rgb[3 * i];
        switch (image.kind) {
        case Image::Kind::Indexed: {
            uint8_t v = image.pixels[i];
            std::array<uint8_t, 3> c = v < image.palette.size() ? image.palette[v] : std::array<uint8_t, 3>{};
            std::memcpy(o, c.data(), 3);
            break;
        }
        case Image::Kind::Grey:
            o[0] = o[1] = o[2] = image.pixels[i];
            break;
        case Image::Kind::Rgb:
            std::memcpy(o, &image.pixels[3 * i], 3);
            break;
        case Image::Kind::Rgba:
            std::memcpy(o, &image.pixels[4 * i], 3);
            break;
        }
    }
    return rgb;
}

bool planIndexed(const Image &image, int requested, EncodePlan &plan, std::string &error) {
    const size_t n = size_t(image.width) * image.height;
    unsigned maxIndex = 0;
    for (size_t i = 0; i < n; ++i)
        maxIndex = std::max<unsigned>(maxIndex, image.pixels[i]);
    size_t paletteSize = std::max<size_t>(image.palette.size(), 1);
    int holdsUsed = paletteDepthFor(size_t(maxIndex) + 1);
    plan.depth = requested ? requested : std::max(paletteDepthFor(paletteSize), holdsUsed);
    if (plan.depth < holdsUsed) {
        error = "palette index " + std::to_string(maxIndex) + " is used, which " + aPalette(plan.depth) +
                " cannot hold; use --depth " + std::to_string(holdsUsed) + " or more";
        return false;
    }
    plan.pixels = image.pixels.data();
    plan.palette.assign(image.palette.begin(),
                        image.palette.begin() + std::min(image.palette.size(), size_t(1) << plan.depth));
    padPalette(plan);
    return true;
}

bool planGrey(const Image &image, int requested, EncodePlan &plan, std::string &error) {
    const size_t n = size_t(image.width) * image.height;
    const uint8_t *levels = image.pixels.data();
    if (image.bilevel) {
        // PBM meaning: white is 0, black is 1.
        plan.depth = requested ? requested : 1;
        plan.owned.resize(n);
        for (size_t i = 0; i < n; ++i)
            plan.owned[i] = levels[i] < 128 ? 1 : 0;
        plan.pixels = plan.owned.data();
        plan.palette = {{255, 255, 255}, {0, 0, 0}};
        padPalette(plan);
        return true;
    }
    plan.depth = requested ? requested : 8;
    if (plan.depth == 8) {
        plan.pixels = levels; // index = grey level
        plan.palette.resize(256);
        for (unsigned i = 0; i < 256; ++i)
            plan.palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
        return true;
    }
    // Fewer bits: the distinct levels, darkest first, become the palette.
    bool used[256] = {};
    for (size_t i = 0; i < n; ++i)
        used[levels[i]] = true;
    uint8_t indexOf[256] = {};
    plan.palette.clear();
    for (unsigned v = 0; v < 256; ++v)
        if (used[v]) {
            indexOf[v] = uint8_t(plan.palette.size());
            plan.palette.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
        }
    if (plan.palette.size() > (size_t(1) << plan.depth)) {
        error = colourCount(plan.palette.size(), "grey level") + " do not fit " + aPalette(plan.depth) +
                "; use --depth " + std::to_string(paletteDepthFor(plan.palette.size()));
        return false;
    }
    plan.owned.resize(n);
    for (size_t i = 0; i < n; ++i)
        plan.owned[i] = indexOf[levels[i]];
    plan.pixels = plan.owned.data();
    padPalette(plan);
    return true;
}

bool planColour(const Image &image, int requested, EncodePlan &plan, std::string &error) {
    const size_t n = size_t(image.width) * image.height;
    std::vector<uint8_t> rgbCopy;
    const uint8_t *rgb = image.pixels.data();
    if (image.kind != Image::Kind::Rgb) {
        rgbCopy = toRgbSamples(image);
        rgb = rgbCopy.data();
    }
    size_t limit = requested ? (size_t(1) << requested) : 256;
    ColourTable table(limit, n);
    std::vector<uint8_t> indices;
    if (!table.index(rgb, n, indices)) {
        if (!requested) {
            plan.depth = 24;
            plan.owned = std::move(rgbCopy);
            plan.pixels = plan.owned.empty() ? rgb : plan.owned.data();
            return true;
        }
        size_t total = countColours(rgb, n);
        error = colourCount(total, "colour") + " do not fit " + aPalette(requested) + "; use --depth " +
                (total > 256 ? std::string("24") : std::to_string(paletteDepthFor(total)));
        return false;
    }
    plan.depth = requested ? requested : paletteDepthFor(table.colours().size());
    plan.owned = std::move(indices);
    plan.pixels = plan.owned.data();
    plan.palette = table.colours();
    padPalette(plan);
    return true;
}

} // namespace

bool planEncoding(const Image &image, int requestedDepth, EncodePlan &plan, std::string &error) {
    plan = EncodePlan{};
    plan.width = image.width;
    plan.height = image.height;
    if (requestedDepth == 24) {
        plan.depth = 24;
        if (image.kind == Image::Kind::Rgb) {
            plan.pixels = image.pixels.data();
        } else {
            plan.owned = toRgbSamples(image);
            plan.pixels = plan.owned.data();
        }
        return true;
    }
    switch (image.kind) {
    case Image::Kind::Indexed:
        return planIndexed(image, requestedDepth, plan, error);
    case Image::Kind::Grey:
        return planGrey(image, requestedDepth, plan, error);
    case Image::Kind::Rgb:
    case Image::Kind::Rgba:
        return planColour(image, requestedDepth, plan, error);
    }
    return false;
}

namespace {

struct SaveContext {
    const EncodePlan *plan;
    std::vector<uint8_t> row;
    HostPalette palette{};
    bool shuffle = false; // swapRedBlue may use SSSE3
};

SaveContext *contextOf(intptr_t value) {
    return reinterpret_cast<SaveContext *>(value);
}

int32_t beginSave(BitmapDesc *bitmap, BitmapDesc **source, int32_t bitsPerPixel, uint32_t *,
                  uint8_t **pixelRow, int32_t, intptr_t valueA, intptr_t, HostPalette **palette) {
    SaveContext *ctx = contextOf(valueA);
    if (bitsPerPixel != ctx->plan->depth)
        return StatusBadBitDepth;
    try {
        ctx->row.assign(std::max<size_t>(packedRowBytes(ctx->plan->width, unsigned(bitsPerPixel)), 4), 0);
    } catch (const std::bad_alloc &) {
        return StatusNoMemory;
    }
    ctx->shuffle = bitsPerPixel == 24 && cpuHasByteShuffle();
    const auto &colours = ctx->plan->palette;
    ctx->palette.count = uint32_t(std::min<size_t>(colours.size(), ILBM_BITMAP_PALETTE_ENTRIES));
    for (size_t i = 0; i < ctx->palette.count; ++i) {
        ctx->palette.entries[i][0] = colours[i][2];
        ctx->palette.entries[i][1] = colours[i][1];
        ctx->palette.entries[i][2] = colours[i][0];
        ctx->palette.entries[i][3] = 0;
    }
    *source = bitmap;
    *pixelRow = ctx->row.data();
    *palette = &ctx->palette;
    return StatusOk;
}

int32_t saveRow(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                intptr_t valueA, intptr_t, HostPalette *) {
    SaveContext *ctx = contextOf(valueA);
    const EncodePlan &plan = *ctx->plan;
    if (rowIndex < 0 || uint32_t(rowIndex) >= plan.height || pixelRow != ctx->row.data())
        return StatusOutOfRange;
    const size_t w = plan.width;
    if (plan.depth == 24) {
        // Blue, green, red a pixel.
        swapRedBlue(plan.pixels + size_t(rowIndex) * w * 3, plan.width, pixelRow, ctx->shuffle);
        std::memset(pixelRow + w * 3, 0, ctx->row.size() - w * 3);
    } else {
        packRow(plan.pixels + size_t(rowIndex) * w, plan.width, unsigned(plan.depth), pixelRow,
                ctx->row.size());
    }
    return StatusOk;
}

int32_t endSave(BitmapDesc *, BitmapDesc **source, uint32_t *, uint8_t **pixelRow, HostPalette **palette) {
    // Hand-back: the row buffer and palette live in the context and go with it.
    *source = nullptr;
    *pixelRow = nullptr;
    *palette = nullptr;
    return StatusOk;
}

} // namespace

namespace {

// One save through the module: a bitmap of the picture's size and depth, rows fetched top first through
// the given callbacks, with context reaching them as the bitmap's host context and callback value A.
int32_t runSave(const char *fileName, uint32_t width, uint32_t height, int32_t depth, int32_t format,
                uint32_t requestFlags, SaveOptions *options, void *context, SaveBeginCallback begin,
                SaveRowCallback row) {
    const IlbmModule *module = filterModule();
    if (!module)
        return StatusUnsupported;
    BitmapDesc bitmap{};
    bitmap.width = int32_t(width);
    bitmap.height = int32_t(height);
    bitmap.bitsPerPixel = depth;
    bitmap.rowOrder = 1;
    bitmap.hostContext = context;
    SaveOptions noOptions{0, 0};
    SaveRequest request{};
    request.fileName = fileName;
    request.bitmap = &bitmap;
    request.bitsPerPixel = depth;
    request.format = format;
    request.flags = requestFlags;
    request.callbackValueA = reinterpret_cast<intptr_t>(context);
    request.callbackValueB = 0;
    request.options = options ? options : &noOptions;
    request.beginCallback = begin;
    request.endCallback = endSave;
    request.rowCallback = row;
    return module->save(&request);
}

} // namespace

int32_t saveIlbm(const EncodePlan &plan, const char *fileName, int32_t format, uint32_t requestFlags,
                 SaveOptions *options) {
    SaveContext ctx{&plan, {}, {}, false};
    return runSave(fileName, plan.width, plan.height, plan.depth, format, requestFlags, options, &ctx,
                   beginSave, saveRow);
}

// ---- Streamed encoding ----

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

struct StreamedEncoding::State {
    std::unique_ptr<RowSource> source;
    int depth = 0;
    std::vector<std::array<uint8_t, 3>> palette;
    RowMap map = RowMap::Table;
    uint8_t table[256] = {};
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
};

StreamedEncoding::StreamedEncoding() : state_(new State) {}
StreamedEncoding::~StreamedEncoding() {
    delete state_;
}
bool StreamedEncoding::sourceFailed() const {
    return state_->failed;
}
int StreamedEncoding::depth() const {
    return state_->depth;
}

namespace {

// One pass over every row; false when a row cannot be read.
template <typename Body> bool eachRow(RowSource &source, Body body) {
    std::string error;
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

} // namespace

StreamedEncoding::Plan StreamedEncoding::plan(const std::string &input, int requested, std::string &error) {
    State &s = *state_;
    s = State{};
    s.source = openRowSource(input);
    if (!s.source)
        return Plan::NotStreamed;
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
        s.depth = requested ? requested : 8;
        if (s.depth == 8) {
            for (unsigned v = 0; v < 256; ++v) {
                s.table[v] = uint8_t(v);
                s.palette.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
            }
            break;
        } else {
            // The pass ends early once every level the file can hold has turned up.
            bool used[256] = {};
            const unsigned possible = source.levels();
            unsigned seen = 0;
            if (!eachRow(source, [&](const uint8_t *p) {
                    for (uint32_t x = 0; x < w; ++x)
                        if (!used[p[x]]) {
                            used[p[x]] = true;
                            ++seen;
                        }
                    return seen < possible;
                }))
                return Plan::NotStreamed;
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
        if (!eachRow(source, [&](const uint8_t *p) {
                unsigned m = maxIndex;
                for (uint32_t x = 0; x < w; ++x)
                    m = std::max<unsigned>(m, p[x]);
                maxIndex = m;
                return maxIndex < top;
            }))
            return Plan::NotStreamed;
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
                return Plan::NotStreamed;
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
            source.rewind(error); // the readers stop before rc goes
            if (readFailed)
                return Plan::NotStreamed;
            error.clear();
        } else if (!eachRow(source, [&](const uint8_t *p) {
                       return fits = s.colours->index(p, w, s.scratch.data());
                   })) {
            return Plan::NotStreamed;
        }
        if (!fits) {
            if (requested)
                return Plan::NotStreamed; // the whole-image path counts every colour for its message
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

using State = StreamedEncoding::State;

State *streamStateOf(intptr_t value) {
    return reinterpret_cast<State *>(value);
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
    if (s.map == RowMap::Colours) {
        if (!s.colours->lookUp(p, w, v))
            return false;
    } else {
        for (uint32_t x = 0; x < w; ++x)
            v[x] = s.table[p[x]];
    }
    if (s.depth == 8)
        std::memset(out + w, 0, rowBytes - w);
    else
        packRowFast(v, w, unsigned(s.depth), out, rowBytes);
    return true;
}

bool packTransform(void *context, const uint8_t *row, uint8_t *out, uint8_t *scratch) {
    return packSourceRow(*static_cast<const State *>(context), row, nullptr, out, scratch);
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
    if (!rewound) {
        s.failed = true;
        return StatusReadFailed;
    }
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
    if (uint32_t(rowIndex) != s.nextRow || !source.next(error)) {
        s.failed = true;
        return StatusReadFailed;
    }
    ++s.nextRow;
    if (s.transformed) {
        std::memcpy(pixelRow, source.pixels(), s.rowBytes);
        return StatusOk;
    }
    if (!packSourceRow(s, s.map == RowMap::PbmBits ? nullptr : source.pixels(), source.pbmBits(), pixelRow,
                       s.scratch.data())) {
        s.failed = true;
        return StatusReadFailed;
    }
    return StatusOk;
}

} // namespace

int32_t StreamedEncoding::save(const char *fileName, int32_t format, uint32_t requestFlags,
                               SaveOptions *options) {
    State &s = *state_;
    const Image &h = s.source->header();
    int32_t status = runSave(fileName, h.width, h.height, s.depth, format, requestFlags, options, state_,
                             beginStreamed, streamedRow);
    if (status == StatusOk && s.nextRow != h.height)
        s.failed = true;
    return status;
}

} // namespace cli
