// SPDX-License-Identifier: MIT
// The pixbuf the filter modules' rows fill: weighed and made at the first row, each row converted to RGB or
// RGBA as it arrives.
#ifndef ILBM_PIXBUF_TARGET_H
#define ILBM_PIXBUF_TARGET_H

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdint>

#include "ilbm/filter.h"

namespace ilbmpixbuf {

// The callbacks of an incremental load; all null for a one-shot load.
struct Notify {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer userData = nullptr;
};

// The pixbuf being filled by the row callback, made when the first row arrives. A second read of the page
// (by the family module, after the ILBM module failed) fills the same pixbuf again from its first row.
struct Target {
    GdkPixbuf *pixbuf;
    guchar *pixels;
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    const Notify *notify;
    // The family module's palettes may mark a transparent index (FAMILY_TRANSPARENT_MARK).
    bool marks = false;
    bool alpha = false;
    uint32_t rowsSeen = 0;
    bool outOfOrder = false;
    int rowstride = 0;
    // The first row delivered zero-filled because the file ended before it (RowFlagMissing).
    uint32_t firstMissing = UINT32_MAX;
    // Why the first row stopped the load, when it did.
    GError *refusal = nullptr;
};

// The row callback of a load whose bitmap's host context is the target.
int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t rowIndex,
                   uint32_t, int32_t);

} // namespace ilbmpixbuf

#endif
