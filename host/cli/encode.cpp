// SPDX-License-Identifier: MIT
// One save through the module's save entry, and the planner's choice for an image in memory.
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

// Sizes 0 and 1 still give depth 1. For n = 5 the loop passes 2 and 4 and stops at 8, giving 3.
// Above 256 it stops at 8 all the same, so the caller must rule such counts out.
int paletteDepthFor(size_t n) {
    int d = 1;
    while (d < 8 && (size_t(1) << d) < n)
        ++d;
    return d;
}

namespace {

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
                SaveRowCallback row, const IlbmModule *module, int32_t rowBits) {
    if (!module)
        module = filterModule();
    if (!module)
        return StatusUnsupported;
    // The bitmap, the request and the fallback options live in this frame, so the pointers to them
    // hold only until save returns.
    BitmapDesc bitmap{};
    bitmap.width = int32_t(width);
    bitmap.height = int32_t(height);
    // The row layout may differ from the planes asked for: rowBits 8 with depth 4 describes one
    // byte a pixel while the request still says 4.
    bitmap.bitsPerPixel = rowBits ? rowBits : depth;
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

bool planEncoding(const Image &image, int requestedDepth, EncodePlan &plan, std::string &error) {
    plan = EncodePlan{};
    plan.width = image.width;
    plan.height = image.height;
    auto planner = std::make_shared<SavePlanner>();
    if (planner->plan(imageRowSource(image), requestedDepth, error) != SavePlanner::Plan::Ready)
        return false;
    plan.depth = planner->depth();
    plan.palette = planner->palette();
    if (plan.depth == 24) {
        plan.owned = toRgb(image, false).pixels;
    } else {
        // As size_t, w keeps the products below out of 32-bit arithmetic, where 70000 x 70000
        // would wrap.
        const size_t w = image.width;
        plan.owned.resize(w * image.height);
        // The planner took ownership of the first row source, so indexing starts again from the
        // top with its own.
        std::unique_ptr<RowSource> rows = imageRowSource(image);
        for (uint32_t y = 0; y < image.height; ++y)
            if (!rows->next(error) || !planner->indexRow(rows->pixels(), plan.owned.data() + y * w))
                return false;
    }
    plan.pixels = plan.owned.data();
    // Set last: a plan that failed earlier has no planner, and saveIlbm answers it with
    // StatusOutOfRange.
    plan.planner = std::move(planner);
    return true;
}

// The planner supplies the rows, so changes made to plan.pixels or plan.palette do not reach the
// file.
int32_t saveIlbm(const EncodePlan &plan, const char *fileName, int32_t format, uint32_t requestFlags,
                 SaveOptions *options) {
    return plan.planner ? plan.planner->save(fileName, format, requestFlags, options) : StatusOutOfRange;
}

} // namespace cli
