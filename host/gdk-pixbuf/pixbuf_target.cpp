// SPDX-License-Identifier: MIT
// The pixbuf the filter modules' rows fill: the memory limit, the pixbuf made at the first row, rows to RGB
// or RGBA.
#include "pixbuf_target.h"

#include <cstring>

#include "../cli/byte_size.h"
#include "ilbm/family.h"

namespace ilbmpixbuf {

namespace {

// The most bytes a pixbuf may take: ILBM_PIXBUF_MAX_MEMORY (a size as the tool's --max-memory takes it),
// read at each load; 2 GiB without it or when it is not a size.
uint64_t pixbufMemoryLimit() {
    const gchar *text = g_getenv("ILBM_PIXBUF_MAX_MEMORY");
    const auto bytes = text ? bytesize::parse(text) : std::nullopt;
    return bytes ? *bytes : bytesize::kDefaultLimit;
}

// An indexed picture of the family module with a transparent index: one palette entry carries the mark.
bool hasTransparentIndex(const BitmapDesc &bitmap) {
    const uint32_t entries =
        bitmap.paletteCount < ILBM_BITMAP_PALETTE_ENTRIES ? bitmap.paletteCount : ILBM_BITMAP_PALETTE_ENTRIES;
    for (uint32_t i = 0; i < entries; ++i)
        if (bitmap.palette[i][3] == FAMILY_TRANSPARENT_MARK)
            return true;
    return false;
}

// Alpha for 32-bit rows, and for palette indices of which one is transparent.
bool wantsAlpha(const Target &target, const BitmapDesc &bitmap) {
    return target.bits == 32 || (target.marks && target.bits <= 8 && hasTransparentIndex(bitmap));
}

// At the first row: the pixbuf the picture needs is weighed (within the limit, and within what GdkPixbuf's
// int offsets reach), and only then is its size told to the host and the pixbuf made, black until rows
// arrive, and announced. A file whose first row cannot be had so costs nothing. False with the refusal set.
bool startPixbuf(Target &target) {
    const int width = int(target.width), height = int(target.height);
    const gboolean alpha = target.alpha;
    const int rowstride = gdk_pixbuf_calculate_rowstride(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    const uint64_t bytes = rowstride > 0 ? uint64_t(rowstride) * uint64_t(height) : UINT64_MAX;
    const uint64_t limit = pixbufMemoryLimit();
    if (bytes > limit || bytes > uint64_t(G_MAXINT)) {
        const std::string need = rowstride > 0 ? bytesize::text(bytes) : std::string("more than 2 GiB");
        const std::string why =
            bytes > limit
                ? (rowstride > 0 ? bytesize::overLimitText(bytes, limit)
                                 : need + ", more than the memory limit of " + bytesize::text(limit)) +
                      " (ILBM_PIXBUF_MAX_MEMORY)"
                : need + ", more than a GdkPixbuf holds (2 GiB)";
        g_set_error(&target.refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "the picture is %dx%d pixels: its pixbuf needs %s", width, height, why.c_str());
        return false;
    }
    const Notify &notify = *target.notify;
    if (notify.size) {
        // The host may ask for another size (GdkPixbufLoader scales afterwards) or for none: 0 stops here.
        int askedWidth = width, askedHeight = height;
        notify.size(&askedWidth, &askedHeight, notify.userData);
        if (askedWidth == 0 || askedHeight == 0) {
            g_set_error_literal(&target.refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                                "loading stopped: the host asked for no pixels");
            return false;
        }
    }
    // Zeroed memory: rows that never arrive cost nothing.
    auto *pixels = static_cast<guchar *>(g_try_malloc0(size_t(bytes)));
    if (!pixels) {
        g_set_error(&target.refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "not enough memory for a %dx%d picture", width, height);
        return false;
    }
    target.pixels = pixels;
    target.rowstride = rowstride;
    target.pixbuf = gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, alpha, 8, width, height, rowstride,
        [](guchar *p, gpointer) { g_free(p); }, nullptr);
    if (notify.prepared)
        notify.prepared(target.pixbuf, nullptr, notify.userData);
    return true;
}

// One delivered row into RGB, or RGBA for 32-bit rows and for indices with a transparent one (alpha 0 there,
// 255 elsewhere). Rows of up to 8 bits hold packed palette indices, leftmost pixel in the high bits; indices
// beyond the palette the bitmap received are black.
void convertRow(const BitmapDesc &bitmap, const uint8_t *row, uint32_t width, uint32_t bits, bool alpha,
                guchar *out) {
    if (bits == 24) {
        const bool bgr = bitmap.colourOrder == ColourOrderBgr;
        for (uint32_t x = 0; x < width; ++x, row += 3, out += 3) {
            out[0] = bgr ? row[2] : row[0];
            out[1] = row[1];
            out[2] = bgr ? row[0] : row[2];
        }
        return;
    }
    if (bits == 32 && bitmap.colourOrder == ColourOrderRgba) {
        std::memcpy(out, row, size_t(width) * 4);
        return;
    }
    if (bits == 32) {
        // Bytes a pixel hold planes 31-24, 23-16, 15-8, 7-0: alpha, blue, green, red.
        for (uint32_t x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[3];
            out[1] = row[2];
            out[2] = row[1];
            out[3] = row[0];
        }
        return;
    }
    const uint32_t entries =
        bitmap.paletteCount < ILBM_BITMAP_PALETTE_ENTRIES ? bitmap.paletteCount : ILBM_BITMAP_PALETTE_ENTRIES;
    if (bits == 0) {
        // No planes: every pixel is colour 0, and the row holds no bytes at all.
        for (uint32_t x = 0; x < width; ++x, out += 3) {
            out[0] = entries ? bitmap.palette[0][2] : 0;
            out[1] = entries ? bitmap.palette[0][1] : 0;
            out[2] = entries ? bitmap.palette[0][0] : 0;
        }
        return;
    }
    const unsigned mask = (1u << bits) - 1;
    const unsigned channels = alpha ? 4 : 3;
    for (uint32_t x = 0; x < width; ++x, out += channels) {
        const size_t bit = size_t(x) * bits;
        // A value of at most 8 bits spans at most two bytes; the row is padded to whole 32-bit words.
        const unsigned window =
            (unsigned(row[bit >> 3]) << 8) | ((bit & 7) + bits > 8 ? row[(bit >> 3) + 1] : 0u);
        const unsigned v = (window >> (16 - (bit & 7) - bits)) & mask;
        if (v < entries) {
            out[0] = bitmap.palette[v][2];
            out[1] = bitmap.palette[v][1];
            out[2] = bitmap.palette[v][0];
        } else {
            out[0] = out[1] = out[2] = 0;
        }
        if (alpha)
            out[3] = v < entries && bitmap.palette[v][3] == FAMILY_TRANSPARENT_MARK ? 0 : 255;
    }
}

} // namespace

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t rowIndex,
                   uint32_t, int32_t) {
    auto *target = static_cast<Target *>(bitmap->hostContext);
    if (rowIndex != target->rowsSeen || rowIndex >= target->height) {
        target->outOfOrder = true;
        return StatusOk;
    }
    if (rowIndex == 0) {
        const bool alpha = wantsAlpha(*target, *bitmap);
        // A second read must fit the pixbuf the first one made.
        if (target->pixbuf && alpha != target->alpha)
            return StatusUnsupported;
        target->alpha = alpha;
    }
    if (!target->pixbuf && !startPixbuf(*target))
        return StatusNoMemory; // any status stops the load; the refusal says why
    ++target->rowsSeen;
    if ((flags & RowFlagMissing) && target->firstMissing == UINT32_MAX)
        target->firstMissing = rowIndex;
    convertRow(*bitmap, row, target->width, target->bits, target->alpha,
               target->pixels + size_t(rowIndex) * size_t(target->rowstride));
    if (target->notify->updated)
        target->notify->updated(target->pixbuf, 0, int(rowIndex), int(target->width), 1,
                                target->notify->userData);
    return StatusOk;
}

} // namespace ilbmpixbuf
