// GdkPixbuf loader for IFF ILBM pictures: page 1 decoded by the ILBM filter module from a kernel memory file.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gmodule.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../cli/byte_size.h"
#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "outer_size.h"

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);
}

namespace {

constexpr char moduleFileName[] = "libilbmfilter.so";

// Any object of this library: dladdr on it names the loader's own file.
const int loaderAnchor = 0;

// The filter module, loaded once per process and kept for its lifetime, as GdkPixbuf keeps its loaders.
struct FilterModule {
    IlbmModule module{};
    int32_t status = StatusOpenReadFailed;
    gchar *path = nullptr;
};

bool readable(const gchar *path) {
    return path && *path && access(path, R_OK) == 0;
}

// Where the module is: ILBM_MODULE when set; else beside the loader's folder tree (the loader lies in
// <libdir>/gdk-pixbuf-2.0/<version>/loaders, the module in <libdir>, in the build tree as after an install);
// else, for a loader installed into the system's loader folder, the install's library folder.
gchar *findModule() {
    const gchar *env = g_getenv("ILBM_MODULE");
    if (env && *env)
        return g_strdup(env);
    gchar *relative = nullptr;
    Dl_info where;
    if (dladdr(&loaderAnchor, &where) && where.dli_fname) {
        gchar *dir = g_path_get_dirname(where.dli_fname);
        relative = g_build_filename(dir, "..", "..", "..", moduleFileName, nullptr);
        g_free(dir);
        if (readable(relative))
            return relative;
    }
#ifdef ILBM_PIXBUF_INSTALLED_MODULE
    if (readable(ILBM_PIXBUF_INSTALLED_MODULE)) {
        g_free(relative);
        return g_strdup(ILBM_PIXBUF_INSTALLED_MODULE);
    }
#endif
    return relative ? relative : g_strdup(moduleFileName);
}

const FilterModule &filterModule() {
    static const FilterModule loaded = [] {
        FilterModule m;
        m.path = findModule();
        m.status = ilbmModuleOpen(m.path, &m.module);
        return m;
    }();
    return loaded;
}

gchar *statusText(int32_t status) {
    return g_strdup_printf("%s (%d): %s", ilbmStatusName(status), int(status), ilbmStatusMessage(status));
}

bool startsAsIlbm(const uint8_t *data, size_t size) {
    return size >= 12 && ((ilbmpixbuf::hasId(data, "FORM") && ilbmpixbuf::hasId(data + 8, "ILBM")) ||
                          ilbmpixbuf::hasId(data, "CAT "));
}

// The error code that fits a status: memory; data of another type, or a kind of picture this loader cannot
// show; or a broken ILBM file.
GdkPixbufError errorCodeFor(int32_t status, const uint8_t *data, size_t size) {
    if (status == StatusNoMemory || status == StatusNoBufferMemory)
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    if (!startsAsIlbm(data, size) || status == StatusUnsupported || status == StatusBadBitDepth)
        return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
}

// A word on the cause of a refusal when the bytes show it: a FORM of another type, or data cut short.
gchar *badFormatHint(const uint8_t *data, size_t size) {
    if (size < 12)
        return nullptr;
    const bool form = ilbmpixbuf::hasId(data, "FORM");
    if (form && !ilbmpixbuf::hasId(data + 8, "ILBM")) {
        char type[5];
        for (int i = 0; i < 4; ++i)
            type[i] = data[8 + i] >= 0x20 && data[8 + i] < 0x7F ? char(data[8 + i]) : '?';
        type[4] = '\0';
        return g_strdup_printf("it is a FORM of type '%s'", type);
    }
    const uint64_t declared = uint64_t(ilbmpixbuf::readBe32(data + 4)) + 8;
    if ((form || ilbmpixbuf::hasId(data, "CAT ")) && declared > size) {
        const uint64_t missing = declared - size;
        return g_strdup_printf("the file is cut short: its outer size asks for %llu %s more than there are",
                               static_cast<unsigned long long>(missing), missing == 1 ? "byte" : "bytes");
    }
    return nullptr;
}

// The error for a failed module call. withHint: the data given is what the module read (not a corrected
// copy).
void setStatusError(GError **error, int32_t status, const uint8_t *data, size_t size, bool withHint,
                    const gchar *extra) {
    gchar *text = statusText(status);
    gchar *hint = withHint && status == StatusBadFormat ? badFormatHint(data, size) : nullptr;
    if (hint && extra)
        g_set_error(error, GDK_PIXBUF_ERROR, errorCodeFor(status, data, size), "%s; %s; %s", text, hint,
                    extra);
    else if (hint || extra)
        g_set_error(error, GDK_PIXBUF_ERROR, errorCodeFor(status, data, size), "%s; %s", text,
                    hint ? hint : extra);
    else
        g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCodeFor(status, data, size), text);
    g_free(hint);
    g_free(text);
}

// The callbacks of an incremental load; all null for a one-shot load.
struct Notify {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer userData = nullptr;
};

// The most bytes a pixbuf may take: ILBM_PIXBUF_MAX_MEMORY (a size as the tool's --max-memory takes it),
// read at each load; 2 GiB without it or when it is not a size.
uint64_t pixbufMemoryLimit() {
    const gchar *text = g_getenv("ILBM_PIXBUF_MAX_MEMORY");
    const auto bytes = text ? bytesize::parse(text) : std::nullopt;
    return bytes ? *bytes : bytesize::kDefaultLimit;
}

// The pixbuf being filled by the row callback, made when the first row arrives.
struct Target {
    GdkPixbuf *pixbuf;
    guchar *pixels;
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    const Notify *notify;
    uint32_t rowsSeen = 0;
    bool outOfOrder = false;
    int rowstride = 0;
    // Why the first row stopped the load, when it did.
    GError *refusal = nullptr;
};

// At the first row: the pixbuf the picture needs is weighed (within the limit, and within what GdkPixbuf's
// int offsets reach), and only then is its size told to the host and the pixbuf made, black until rows
// arrive, and announced. A file whose first row cannot be had so costs nothing. False with the refusal set.
bool startPixbuf(Target &target) {
    const int width = int(target.width), height = int(target.height);
    const gboolean alpha = target.bits == 32;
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

// One delivered row into RGB (or RGBA for 32 planes). Rows of up to 8 bits hold packed palette indices,
// leftmost pixel in the high bits; indices beyond the palette the bitmap received are black.
void convertRow(const BitmapDesc &bitmap, const uint8_t *row, uint32_t width, uint32_t bits, guchar *out) {
    if (bits == 24) {
        const bool bgr = bitmap.colourOrder == ColourOrderBgr;
        for (uint32_t x = 0; x < width; ++x, row += 3, out += 3) {
            out[0] = bgr ? row[2] : row[0];
            out[1] = row[1];
            out[2] = bgr ? row[0] : row[2];
        }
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
    for (uint32_t x = 0; x < width; ++x, out += 3) {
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
    }
}

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t rowIndex, uint32_t,
                   int32_t) {
    auto *target = static_cast<Target *>(bitmap->hostContext);
    if (rowIndex != target->rowsSeen || rowIndex >= target->height) {
        target->outOfOrder = true;
        return StatusOk;
    }
    if (!target->pixbuf && !startPixbuf(*target))
        return StatusNoMemory; // any status stops the load; the refusal says why
    ++target->rowsSeen;
    convertRow(*bitmap, row, target->width, target->bits,
               target->pixels + size_t(rowIndex) * size_t(target->rowstride));
    if (target->notify->updated)
        target->notify->updated(target->pixbuf, 0, int(rowIndex), int(target->width), 1,
                                target->notify->userData);
    return StatusOk;
}

int32_t describe(const IlbmModule &module, const char *name, FileInfoRecord &info) {
    int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    LoadOptions options{1};
    InfoRequest request{handle, &info, &options};
    info = FileInfoRecord{};
    int32_t status = module.info(&request);
    kernelClose(handle);
    return status;
}

// A second memory file for data whose outer size is off: the whole chunks that are there, the outer size
// rewritten to match them. Null when the data cannot be helped.
const char *registerForgiving(const uint8_t *data, size_t size) {
    const size_t cut = ilbmpixbuf::forgivingLength(data, size);
    if (!cut)
        return nullptr;
    auto *copy = static_cast<uint8_t *>(g_try_malloc(cut));
    if (!copy)
        return nullptr;
    std::memcpy(copy, data, cut);
    const uint32_t outer = uint32_t(cut - 8);
    copy[4] = uint8_t(outer >> 24);
    copy[5] = uint8_t(outer >> 16);
    copy[6] = uint8_t(outer >> 8);
    copy[7] = uint8_t(outer);
    const char *name = kernelRegisterMemory(copy, cut);
    g_free(copy);
    return name;
}

GdkPixbuf *decodeRegistered(const IlbmModule &module, const char *name, const FileInfoRecord &info,
                            const uint8_t *data, size_t size, bool corrected, const Notify &notify,
                            GError **error) {
    const uint32_t bits = info.bitsPerPixel;
    if (bits > 8 && bits != 24 && bits != 32) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                    "a picture of %u planes without a palette cannot be shown (only 24 and 32 planes carry "
                    "colours this loader knows)",
                    bits);
        return nullptr;
    }
    if (info.width == 0 || info.height == 0 || info.width > G_MAXINT || info.height > G_MAXINT) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the picture is %ux%u pixels",
                    info.width, info.height);
        return nullptr;
    }
    const int width = int(info.width), height = int(info.height);
    Target target{nullptr, nullptr, info.width, info.height, bits, &notify};
    BitmapDesc bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = int32_t(bits);
    bitmap.rowOrder = 1;
    bitmap.hostContext = &target;
    LoadOptions options{info.page};
    LoadRequest request{name, &bitmap, receiveRow, 0, 0, &options};
    const int32_t status = module.load(&request);
    if (target.refusal) {
        g_propagate_error(error, target.refusal);
    } else if (status != StatusOk) {
        gchar *where = target.rowsSeen ? g_strdup_printf("decoding stopped after row %u of %u",
                                                         target.rowsSeen, info.height)
                                       : nullptr;
        setStatusError(error, status, data, size, !corrected, where);
        g_free(where);
    } else if (target.outOfOrder || target.rowsSeen != info.height) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "the filter module delivered %u of %u rows, or rows out of order", target.rowsSeen,
                    info.height);
    } else {
        return target.pixbuf;
    }
    if (target.pixbuf)
        g_object_unref(target.pixbuf);
    return nullptr;
}

// Decodes page 1 of an ILBM file held in memory; the caller owns the returned pixbuf.
GdkPixbuf *decodeBytes(const uint8_t *data, size_t size, const Notify &notify, GError **error) {
    const FilterModule &filter = filterModule();
    if (filter.status != StatusOk) {
        gchar *text = statusText(filter.status);
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "the ILBM filter module could not be loaded from %s: %s", filter.path, text);
        g_free(text);
        return nullptr;
    }
    static const uint8_t none = 0;
    if (!data)
        data = &none;
    const char *name = kernelRegisterMemory(data, size);
    if (!name) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to hold the file");
        return nullptr;
    }
    FileInfoRecord info;
    int32_t status = describe(filter.module, name, info);
    const char *forgiving = nullptr;
    if (status == StatusBadFormat) {
        // The same rule the ilbm tool applies: read the whole chunks that are there under a corrected size.
        forgiving = registerForgiving(data, size);
        if (forgiving)
            status = describe(filter.module, forgiving, info);
    }
    GdkPixbuf *pixbuf = nullptr;
    if (status != StatusOk)
        setStatusError(error, status, data, size, !forgiving, nullptr);
    else
        pixbuf = decodeRegistered(filter.module, forgiving ? forgiving : name, info, data, size,
                                  forgiving != nullptr, notify, error);
    if (forgiving)
        kernelUnregister(forgiving);
    kernelUnregister(name);
    return pixbuf;
}

GdkPixbuf *loadFile(FILE *file, GError **error) {
    GByteArray *bytes = g_byte_array_new();
    guint8 buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        g_byte_array_append(bytes, buffer, guint(n));
    GdkPixbuf *pixbuf = nullptr;
    if (ferror(file))
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "the file could not be read: %s",
                    g_strerror(errno));
    else
        pixbuf = decodeBytes(bytes->data, bytes->len, Notify{}, error);
    g_byte_array_unref(bytes);
    return pixbuf;
}

struct IncrementalLoad {
    Notify notify;
    GByteArray *bytes;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer userData, GError **) {
    auto *load = g_new0(IncrementalLoad, 1);
    load->notify = Notify{size, prepared, updated, userData};
    load->bytes = g_byte_array_new();
    return load;
}

gboolean loadIncrement(gpointer context, const guchar *buffer, guint size, GError **error) {
    auto *load = static_cast<IncrementalLoad *>(context);
    if (size > G_MAXUINT - load->bytes->len) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "the file is larger than 4 GiB");
        return FALSE;
    }
    g_byte_array_append(load->bytes, buffer, size);
    return TRUE;
}

// The picture is decoded once all bytes are there: an IFF file's outer size and chunk walk need its end.
gboolean stopLoad(gpointer context, GError **error) {
    auto *load = static_cast<IncrementalLoad *>(context);
    GdkPixbuf *pixbuf = decodeBytes(load->bytes->data, load->bytes->len, load->notify, error);
    g_byte_array_unref(load->bytes);
    g_free(load);
    if (!pixbuf)
        return FALSE;
    g_object_unref(pixbuf); // the prepared callback took its own reference
    return TRUE;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    // A FORM of type ILBM; a CAT may hold ILBM pages under any type, so it weighs a little less.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char *>("FORM    ILBM"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("CAT "), nullptr, 80},
        {nullptr, nullptr, 0}};
    static gchar *mimeTypes[] = {const_cast<gchar *>("image/x-ilbm"), const_cast<gchar *>("image/x-iff"),
                                 nullptr};
    static gchar *extensions[] = {const_cast<gchar *>("iff"), const_cast<gchar *>("ilbm"),
                                  const_cast<gchar *>("lbm"), const_cast<gchar *>("ham"), nullptr};
    info->name = const_cast<gchar *>("ilbm");
    info->signature = signature;
    info->description = const_cast<gchar *>("IFF ILBM picture");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("other");
}

} // extern "C"
