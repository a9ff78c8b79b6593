// Encoding a tool image as an ILBM picture or page through the module's save entry.
#include "encode.h"
#include "encode_parts.h"
#include "module.h"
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

int32_t saveIlbm(const EncodePlan &plan, const char *fileName, int32_t format, uint32_t requestFlags,
                 SaveOptions *options) {
    SaveContext ctx{&plan, {}, {}, false};
    return runSave(fileName, plan.width, plan.height, plan.depth, format, requestFlags, options, &ctx,
                   beginSave, saveRow);
}

} // namespace cli
