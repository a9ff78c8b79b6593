// SPDX-License-Identifier: MIT
// GdkPixbuf loader for IFF pictures: page 1 decoded from a kernel memory file by the module its route names.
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

#include "ilbm/family.h"
#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "outer_size.h"
#include "pixbuf_target.h"

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);
}

namespace {

using ilbmpixbuf::Notify;
using ilbmpixbuf::Target;

constexpr char moduleFileName[] = "libilbmfilter.so";
constexpr char familyFileName[] = "libilbmfamily.so";

// Any object of this library: dladdr on it names the loader's own file.
const int loaderAnchor = 0;

// A filter module, loaded once per process and kept for its lifetime, as GdkPixbuf keeps its loaders.
struct FilterModule {
    IlbmModule module{};
    int32_t status = StatusOpenReadFailed;
    gchar *path = nullptr;
};

// The ILBM module, and the family module that reads the other picture kinds.
struct FilterModules {
    FilterModule ilbm;
    FilterModule family;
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

// The family module: ILBM_FAMILY_MODULE when set, else beside the ILBM module found.
gchar *findFamilyModule(const gchar *ilbmPath) {
    const gchar *env = g_getenv("ILBM_FAMILY_MODULE");
    if (env && *env)
        return g_strdup(env);
    // A bare name is searched for on the library path, and so is its neighbour.
    if (!std::strchr(ilbmPath, '/'))
        return g_strdup(familyFileName);
    gchar *dir = g_path_get_dirname(ilbmPath);
    gchar *path = g_build_filename(dir, familyFileName, nullptr);
    g_free(dir);
    return path;
}

const FilterModules &filterModules() {
    static const FilterModules loaded = [] {
        FilterModules m;
        m.ilbm.path = findModule();
        m.ilbm.status = ilbmModuleOpen(m.ilbm.path, &m.ilbm.module);
        m.family.path = findFamilyModule(m.ilbm.path);
        m.family.status = ilbmModuleOpen(m.family.path, &m.family.module);
        return m;
    }();
    return loaded;
}

gchar *statusText(int32_t status) {
    return g_strdup_printf("%s (%d): %s", ilbmStatusName(status), int(status), ilbmStatusMessage(status));
}

// The FORM types of the pictures the modules read (an ANIM's frames are ILBM pages).
bool pictureForm(const uint8_t *type) {
    static constexpr char kinds[][5] = {"ILBM", "PBM ", "ACBM", "RGB8", "RGBN", "DEEP", "ANIM"};
    for (const auto &kind : kinds)
        if (ilbmpixbuf::hasId(type, kind))
            return true;
    return false;
}

bool startsAsPicture(const uint8_t *data, size_t size) {
    return size >= 12 &&
           ((ilbmpixbuf::hasId(data, "FORM") && pictureForm(data + 8)) || ilbmpixbuf::hasId(data, "CAT "));
}

// The error code that fits a status: memory; data of another type, or a kind of picture this loader cannot
// show; or a broken picture file.
GdkPixbufError errorCodeFor(int32_t status, const uint8_t *data, size_t size) {
    if (status == StatusNoMemory || status == StatusNoBufferMemory)
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    if (!startsAsPicture(data, size) || status == StatusUnsupported || status == StatusBadBitDepth)
        return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
}

// A word on the cause of a refusal when the bytes show it: a FORM of another type, or data cut short.
gchar *badFormatHint(const uint8_t *data, size_t size) {
    if (size < 12)
        return nullptr;
    const bool form = ilbmpixbuf::hasId(data, "FORM");
    if (form && !pictureForm(data + 8)) {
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

// A memory file of the length bytes of data from offset on, its outer size rewritten to length - 8: the
// corrected copy of the forgiving read, or one page of a CAT read as a file of its own. Null without memory.
const char *registerWindow(const uint8_t *data, size_t offset, size_t length) {
    auto *copy = static_cast<uint8_t *>(g_try_malloc(length));
    if (!copy)
        return nullptr;
    std::memcpy(copy, data + offset, length);
    const uint32_t outer = uint32_t(length - 8);
    copy[4] = uint8_t(outer >> 24);
    copy[5] = uint8_t(outer >> 16);
    copy[6] = uint8_t(outer >> 8);
    copy[7] = uint8_t(outer);
    const char *name = kernelRegisterMemory(copy, length);
    g_free(copy);
    return name;
}

// A second memory file for data whose outer size is off: the whole chunks that are there, the outer size
// rewritten to match them. Null when the data cannot be helped.
const char *registerForgiving(const uint8_t *data, size_t size) {
    const size_t cut = ilbmpixbuf::forgivingLength(data, size);
    return cut ? registerWindow(data, 0, cut) : nullptr;
}

constexpr uint32_t catContainer = 0x43415420; // 'CAT '

// Where the family module reads a routed page: a page of a CAT through a window of its FORM, as page 1; a
// single FORM or an ANIM (its first frame) from the file itself.
class FamilyPage {
  public:
    FamilyPage(const char *name, const IlbmPageRoute &route) {
        if (route.container != catContainer) {
            name_ = name;
            return;
        }
        const void *data = nullptr;
        size_t size = 0;
        if (route.length >= 8 && kernelMemoryContents(name, &data, &size) == StatusOk &&
            route.offset <= size && route.length <= size - route.offset)
            name_ = window_ = registerWindow(static_cast<const uint8_t *>(data), size_t(route.offset),
                                             size_t(route.length));
    }
    ~FamilyPage() {
        if (window_)
            kernelUnregister(window_);
    }
    FamilyPage(const FamilyPage &) = delete;
    FamilyPage &operator=(const FamilyPage &) = delete;
    // Null when the window could not be made.
    const char *name() const { return name_; }

  private:
    const char *name_ = nullptr;
    const char *window_ = nullptr;
};

bool moduleReady(const FilterModule &filter, const char *which, GError **error) {
    if (filter.status == StatusOk)
        return true;
    gchar *text = statusText(filter.status);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "the %s filter module could not be loaded from %s: %s", which, filter.path, text);
    g_free(text);
    return false;
}

// Rows of up to 8 bits of palette indices, or of 24 or 32 bits of colours.
bool showableBits(uint32_t bits) {
    return bits <= 8 || bits == 24 || bits == 32;
}

// Reads the page into the target; the module's status.
int32_t readInto(const IlbmModule &module, const char *name, const FileInfoRecord &info, Target &target) {
    BitmapDesc bitmap{};
    bitmap.width = int32_t(info.width);
    bitmap.height = int32_t(info.height);
    bitmap.bitsPerPixel = int32_t(info.bitsPerPixel);
    bitmap.rowOrder = 1;
    bitmap.hostContext = &target;
    LoadOptions options{info.page};
    LoadRequest request{name, &bitmap, ilbmpixbuf::receiveRow, 0, 0, &options};
    return module.load(&request);
}

// The family module's second read of a ByteRun1 page the ILBM module failed on (runs that cross row ends,
// a stream that ends early), into the same pixbuf. StatusOk when it read every row; the refusal of the
// second read when it made one; else firstStatus, the first read's error standing.
int32_t readAgain(const char *name, const IlbmPageRoute &route, const FileInfoRecord &first,
                  int32_t firstStatus, Target &target) {
    const FilterModule &family = filterModules().family;
    if (family.status != StatusOk || route.compression != 1)
        return firstStatus;
    FamilyPage page(name, route);
    FileInfoRecord info;
    if (!page.name() || describe(family.module, page.name(), info) != StatusOk || info.width != first.width ||
        info.height != first.height || !showableBits(info.bitsPerPixel))
        return firstStatus;
    Target second = target;
    second.bits = info.bitsPerPixel;
    second.marks = true;
    second.rowsSeen = 0;
    second.outOfOrder = false;
    const int32_t status = readInto(family.module, page.name(), info, second);
    if ((status == StatusOk && !second.outOfOrder && second.rowsSeen == info.height) || second.refusal) {
        target = second;
        return status;
    }
    // The pixbuf the second read made, if the first made none, goes with the first read's error.
    target.pixbuf = second.pixbuf;
    return firstStatus;
}

// Reads the page through the module (the family module when family) into a new pixbuf. again: the route of
// a page the ILBM module reads, which the family module reads again when that fails.
GdkPixbuf *decodeRegistered(bool family, const char *name, const FileInfoRecord &info, const uint8_t *data,
                            size_t size, bool corrected, const Notify &notify, const IlbmPageRoute *again,
                            GError **error) {
    const uint32_t bits = info.bitsPerPixel;
    if (!showableBits(bits)) {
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
    const FilterModules &modules = filterModules();
    Target target{nullptr, nullptr, info.width, info.height, bits, &notify};
    target.marks = family;
    int32_t status = readInto(family ? modules.family.module : modules.ilbm.module, name, info, target);
    if (status != StatusOk && !target.refusal && again &&
        (status == StatusBadFormat || status == StatusCorruptRun))
        status = readAgain(name, *again, info, status, target);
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
        if (target.firstMissing != UINT32_MAX) {
            // The rows past the end of a body read as one stream, zero-filled: first-last, from 0.
            gchar *rows = g_strdup_printf("%u-%u", target.firstMissing, info.height - 1);
            gdk_pixbuf_set_option(target.pixbuf, "ilbm::missing-rows", rows);
            g_free(rows);
        }
        return target.pixbuf;
    }
    if (target.pixbuf)
        g_object_unref(target.pixbuf);
    return nullptr;
}

// A page the route gives to the family module.
GdkPixbuf *decodeFamily(const char *name, const IlbmPageRoute &route, const uint8_t *data, size_t size,
                        bool corrected, const Notify &notify, GError **error) {
    const FilterModule &family = filterModules().family;
    if (!moduleReady(family, "family", error))
        return nullptr;
    FamilyPage page(name, route);
    if (!page.name()) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to hold the page");
        return nullptr;
    }
    FileInfoRecord info;
    const int32_t status = describe(family.module, page.name(), info);
    if (status != StatusOk) {
        setStatusError(error, status, data, size, !corrected, nullptr);
        return nullptr;
    }
    return decodeRegistered(true, page.name(), info, data, size, corrected, notify, nullptr, error);
}

// Decodes page 1 of an IFF picture file held in memory; the caller owns the returned pixbuf.
GdkPixbuf *decodeBytes(const uint8_t *data, size_t size, const Notify &notify, GError **error) {
    const FilterModules &modules = filterModules();
    if (!moduleReady(modules.ilbm, "ILBM", error))
        return nullptr;
    static const uint8_t none = 0;
    if (!data)
        data = &none;
    const char *name = kernelRegisterMemory(data, size);
    if (!name) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to hold the file");
        return nullptr;
    }
    IlbmPageRoute route;
    const int32_t routeStatus = ilbmRoutePage(name, 1, &route);
    bool routed = routeStatus == StatusOk;
    GdkPixbuf *pixbuf = nullptr;
    const char *forgiving = nullptr;
    if (routed && route.module == IlbmRouteNone) {
        // A compression no reader knows: refused before either module is asked, as the tool does.
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "compression %u is not supported",
                    route.compression);
    } else if (routed && route.module == IlbmRouteFamily) {
        pixbuf = decodeFamily(name, route, data, size, false, notify, error);
    } else if (routeStatus == StatusNoPages && size >= 12 && ilbmpixbuf::hasId(data + 8, "ANIM")) {
        // An ANIM without a frame: the ILBM module would call it no ILBM file at all.
        setStatusError(error, routeStatus, data, size, false, nullptr);
    } else {
        FileInfoRecord info;
        int32_t status = describe(modules.ilbm.module, name, info);
        if (status == StatusBadFormat) {
            // The same rule the ilbm tool applies: read the whole chunks that are there under a corrected
            // size, routed again, as the corrected copy may show chunks the outer size hid.
            forgiving = registerForgiving(data, size);
            if (forgiving) {
                status = describe(modules.ilbm.module, forgiving, info);
                routed = ilbmRoutePage(forgiving, 1, &route) == StatusOk;
            }
        }
        if (forgiving && routed && route.module == IlbmRouteFamily)
            pixbuf = decodeFamily(forgiving, route, data, size, true, notify, error);
        else if (status != StatusOk)
            setStatusError(error, status, data, size, !forgiving, nullptr);
        else
            pixbuf = decodeRegistered(false, forgiving ? forgiving : name, info, data, size,
                                      forgiving != nullptr, notify, routed ? &route : nullptr, error);
    }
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
    // A FORM of a picture type, or an ANIM (its first frame is shown); a CAT may hold pages under any type,
    // so it weighs a little less. The extension .pbm is netpbm's: a FORM PBM is known by its bytes only.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char *>("FORM    ILBM"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    PBM "), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    ACBM"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    RGB8"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    RGBN"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    DEEP"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("FORM    ANIM"), const_cast<char *>("    xxxx    "), 100},
        {const_cast<char *>("CAT "), nullptr, 80},
        {nullptr, nullptr, 0}};
    // GdkPixbuf picks a loader by the content type: the shared MIME database knows FORMs of types other
    // than ILBM and PBM as application/x-iff, and an ANIM by its name as video/x-anim.
    static gchar *mimeTypes[] = {const_cast<gchar *>("image/x-ilbm"), const_cast<gchar *>("image/x-iff"),
                                 const_cast<gchar *>("application/x-iff"),
                                 const_cast<gchar *>("video/x-anim"), nullptr};
    static gchar *extensions[] = {const_cast<gchar *>("iff"),
                                  const_cast<gchar *>("ilbm"),
                                  const_cast<gchar *>("lbm"),
                                  const_cast<gchar *>("ham"),
                                  const_cast<gchar *>("bbm"),
                                  const_cast<gchar *>("acbm"),
                                  const_cast<gchar *>("rgb8"),
                                  const_cast<gchar *>("rgbn"),
                                  const_cast<gchar *>("deep"),
                                  const_cast<gchar *>("anim"),
                                  nullptr};
    info->name = const_cast<gchar *>("ilbm");
    info->signature = signature;
    info->description = const_cast<gchar *>("IFF picture (ILBM, PBM, ACBM, RGB8, RGBN, DEEP, ANIM)");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("MIT");
}

} // extern "C"
