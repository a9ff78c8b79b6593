// SPDX-License-Identifier: MIT
/* A complete small host of the ILBM filter modules, in C: it opens a file as the ilbm tool does (the
   router picks the module a page needs, a forgiving view reads a file whose outer size is off),
   describes it, decodes page 1 to a PPM, saves a picture, and adds it as a page of a multi-page file.
   Usage: ilbm_example MODULE INPUT OUT.ppm OUT.iff BOOK.iff
   MODULE is the ILBM module's path, with the family module beside it; "-" finds both beside the kernel
   library. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ilbm/family.h>
#include <ilbm/filter.h>
#include <ilbm/host.h>
#include <ilbm/kernel.h>

#define FOURCC(a, b, c, d)                                                                                   \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

static int fail(const char *what, int32_t status) {
    fprintf(stderr, "%s: %s (%d): %s\n", what, ilbmStatusName(status), (int)status,
            ilbmStatusMessage(status));
    return 1;
}

/* The two modules: the ILBM module, and the family module, loaded when a page first needs it. */
typedef struct Modules {
    IlbmModule ilbm;
    IlbmModule family;
    int familyTried;
    int32_t familyStatus;
    char familyPath[4096];
} Modules;

static const IlbmModule *familyModule(Modules *m) {
    if (!m->familyTried) {
        m->familyTried = 1;
        m->familyStatus = ilbmModuleOpen(m->familyPath, &m->family);
        if (m->familyStatus != StatusOk)
            fail(m->familyPath, m->familyStatus);
    }
    return m->familyStatus == StatusOk ? &m->family : NULL;
}

/* A file opened for reading: the kernel name and page number a module is handed for the page, and the
   views registered for it. */
typedef struct Input {
    const char *path;
    const char *view;   /* the whole chunks of a file whose outer size is off */
    const char *window; /* one page of a CAT, from its FORM header on */
    const char *name;
    uint32_t page;
    const IlbmModule *module;
    IlbmPageRoute route;
} Input;

static void closeInput(Input *s) {
    if (s->window)
        kernelUnregister(s->window);
    if (s->view)
        kernelUnregister(s->view);
    s->window = s->view = NULL;
}

static int32_t describe(const IlbmModule *module, const char *name, uint32_t page, FileInfoRecord *info) {
    LoadOptions options;
    InfoRequest request;
    int32_t st, handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle == -1)
        return StatusOpenReadFailed;
    options.page = page;
    request.file = handle;
    request.info = info;
    request.options = &options;
    st = module->info(&request);
    kernelClose(handle);
    return st;
}

/* The page through a window of its FORM when it lies in a CAT (offsets are the file's, also in a
   forgiving view, which starts where the file does), else by its page number. */
static int32_t describeRouted(Input *s, const char *name, const IlbmModule *module, FileInfoRecord *info) {
    const int inCat = s->route.container == FOURCC('C', 'A', 'T', ' ');
    int32_t st;
    s->module = module;
    s->name = name;
    s->page = s->route.page;
    if (inCat) {
        s->window = kernelRegisterViewAt(s->path, s->route.offset, s->route.length);
        if (!s->window)
            return StatusNoMemory;
        s->name = s->window;
        s->page = 1;
    }
    st = describe(module, s->name, s->page, info);
    if (st == StatusOk) {
        info->format = inCat ? FormatIlbmCat : FormatIlbm;
        info->page = s->route.page;
        info->pageCount = s->route.pageCount;
    }
    return st;
}

/* Page 1 of the kernel file name, through the module its route names. */
static int32_t describeNamed(Modules *m, Input *s, const char *name, FileInfoRecord *info) {
    int32_t st;
    if (s->window)
        kernelUnregister(s->window);
    s->window = NULL;
    s->module = &m->ilbm;
    s->name = name;
    s->page = 1;
    if (ilbmRoutePage(name, 1, &s->route) != StatusOk) {
        memset(&s->route, 0, sizeof s->route);
        return describe(&m->ilbm, name, 1, info); /* not IFF: the module says what it is */
    }
    if (s->route.module == IlbmRouteFamily) {
        const IlbmModule *family = familyModule(m);
        return family ? describeRouted(s, name, family, info) : StatusUnsupported;
    }
    st = describe(&m->ilbm, name, 1, info);
    /* The ILBM module counts only the ILBM pages of a CAT that also holds pages of other kinds. */
    if (st == StatusOk && s->route.container == FOURCC('C', 'A', 'T', ' ') &&
        info->pageCount != s->route.pageCount)
        st = describeRouted(s, name, &m->ilbm, info);
    return st;
}

/* Bytes of a file through a kernel handle, for the forgiving walk. */
static int readAt(void *context, uint64_t offset, uint8_t *buffer, size_t n) {
    const int32_t handle = *(const int32_t *)context;
    int32_t high = (int32_t)(offset >> 32);
    if (kernelSeek(handle, (uint32_t)offset, &high, KernelSeekSet) == 0xFFFFFFFFu && high == -1)
        return 0;
    return n <= 0x7FFFFFFF && kernelRead(handle, buffer, (int32_t)n) == (int32_t)n;
}

/* The file as the ilbm tool reads it: when the module refuses it and its outer size is off, the whole
   chunks that are there are read through a view whose outer size fits them. */
static int32_t openInput(Modules *m, Input *s, const char *path, FileInfoRecord *info) {
    int32_t st, handle, high = 0;
    uint32_t low;
    uint64_t length, whole = 0;
    memset(s, 0, sizeof *s);
    s->path = path;
    st = describeNamed(m, s, path, info);
    if (st != StatusBadFormat)
        return st;
    handle = kernelOpen(path, KernelModeRead, KernelPermRead);
    if (handle == -1)
        return st;
    low = kernelSeek(handle, 0, &high, KernelSeekEnd);
    if (!(low == 0xFFFFFFFFu && high == -1)) {
        length = (uint64_t)(uint32_t)high << 32 | low;
        whole = kernelForgivingLength(length, readAt, &handle);
    }
    kernelClose(handle);
    if (!whole || !(s->view = kernelRegisterView(path, whole)))
        return st;
    fprintf(stderr,
            "%s: warning: the outer size does not match the file; reading its first %llu bytes, "
            "the chunks that are there\n",
            path, (unsigned long long)whole);
    return describeNamed(m, s, s->view, info);
}

/* Decoding: the row callback turns each delivered row into RGB and writes it to the PPM. */
typedef struct Decoder {
    FILE *out;
    uint32_t width;
    uint32_t bits;
    int missing;
} Decoder;

static int32_t onRow(int32_t userData, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                     uint32_t lines, int32_t value) {
    Decoder *d = (Decoder *)bitmap->hostContext;
    uint32_t x;
    (void)userData, (void)index, (void)lines, (void)value;
    if (flags & RowFlagMissing)
        d->missing = 1;
    for (x = 0; x < d->width; ++x) {
        uint8_t rgb[3];
        if (d->bits == 32 && bitmap->colourOrder != ColourOrderRgba) {
            /* 32 planes: bytes alpha, blue, green, red (planes 31-24 first); PPM drops the alpha */
            const uint8_t *p = row + 4 * x;
            rgb[0] = p[3];
            rgb[1] = p[2];
            rgb[2] = p[1];
        } else if (d->bits == 24 || d->bits == 32) {
            /* red, green, blue (or blue, green, red), and alpha last in the family module's 32-bit rows */
            const uint8_t *p = row + d->bits / 8 * x;
            int bgr = bitmap->colourOrder == ColourOrderBgr;
            rgb[0] = bgr ? p[2] : p[0];
            rgb[1] = p[1];
            rgb[2] = bgr ? p[0] : p[2];
        } else {
            /* bits a pixel, most significant first, running across bytes */
            uint32_t v = 0, b;
            for (b = 0; b < d->bits; ++b) {
                uint32_t bit = x * d->bits + b;
                v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
            }
            if (v < bitmap->paletteCount) {
                rgb[0] = bitmap->palette[v][2];
                rgb[1] = bitmap->palette[v][1];
                rgb[2] = bitmap->palette[v][0];
            } else {
                rgb[0] = rgb[1] = rgb[2] = 0;
            }
        }
        fwrite(rgb, 1, 3, d->out);
    }
    return StatusOk;
}

static int32_t decode(const Input *s, const FileInfoRecord *info, const char *outPath, Decoder *decoder) {
    LoadOptions options;
    LoadRequest load;
    BitmapDesc bitmap;
    int32_t st;
    decoder->out = fopen(outPath, "wb");
    if (!decoder->out)
        return StatusOpenWriteFailed;
    decoder->width = info->width;
    decoder->bits = info->bitsPerPixel;
    decoder->missing = 0;
    fprintf(decoder->out, "P6\n%u %u\n255\n", info->width, info->height);
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = (int32_t)info->width;
    bitmap.height = (int32_t)info->height;
    bitmap.bitsPerPixel = (int32_t)info->bitsPerPixel;
    bitmap.rowOrder = 1;
    bitmap.hostContext = decoder;
    options.page = s->page;
    memset(&load, 0, sizeof load);
    load.fileName = s->name;
    load.bitmap = &bitmap;
    load.rowCallback = onRow;
    load.options = &options;
    st = s->module->load(&load);
    if (fclose(decoder->out) != 0 && st == StatusOk)
        st = StatusWriteFailed;
    return st;
}

/* Saving: a 64 x 32 picture of 4 bits a pixel, drawn row by row on request. */
typedef struct Source {
    BitmapDesc bitmap;
    HostPalette palette;
    uint8_t row[32];
} Source;

static int32_t onBegin(BitmapDesc *bitmap, BitmapDesc **source, int32_t bits, uint32_t *flags,
                       uint8_t **pixelRow, int32_t lines, intptr_t a, intptr_t b, HostPalette **palette) {
    Source *s = (Source *)a;
    (void)bits, (void)flags, (void)lines, (void)b;
    *source = bitmap;
    *pixelRow = s->row;
    *palette = &s->palette;
    return StatusOk;
}

static int32_t onSaveRow(BitmapDesc *bitmap, BitmapDesc *source, uint8_t *pixelRow, int32_t index,
                         int32_t lines, uint32_t flags, intptr_t a, intptr_t b, HostPalette *palette) {
    int x;
    (void)bitmap, (void)source, (void)lines, (void)flags, (void)a, (void)b, (void)palette;
    for (x = 0; x < 64; x += 2) {
        uint8_t left = (uint8_t)((x / 4 + index / 4) & 15), right = (uint8_t)((x / 4 + index / 2) & 15);
        pixelRow[x / 2] = (uint8_t)(left << 4 | right);
    }
    return StatusOk;
}

static int32_t onEnd(BitmapDesc *bitmap, BitmapDesc **source, uint32_t *flags, uint8_t **pixelRow,
                     HostPalette **palette) {
    (void)bitmap, (void)source, (void)flags, (void)pixelRow, (void)palette;
    return StatusOk;
}

static int32_t save(const IlbmModule *module, const char *path, int32_t format, uint32_t pageFlags,
                    int32_t page) {
    static Source s;
    SaveOptions options;
    SaveRequest request;
    int i;
    memset(&s, 0, sizeof s);
    s.bitmap.width = 64;
    s.bitmap.height = 32;
    s.bitmap.bitsPerPixel = 4;
    s.bitmap.rowOrder = 1;
    for (i = 0; i < 16; ++i) {
        s.palette.entries[i][0] = (uint8_t)(255 - i * 16); /* blue */
        s.palette.entries[i][1] = (uint8_t)(i * 8);        /* green */
        s.palette.entries[i][2] = (uint8_t)(i * 16);       /* red */
    }
    options.pageFlags = pageFlags;
    options.pageNumber = page;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = &s.bitmap;
    request.bitsPerPixel = 4;
    request.format = format;
    request.callbackValueA = (intptr_t)&s;
    request.options = &options;
    request.beginCallback = onBegin;
    request.endCallback = onEnd;
    request.rowCallback = onSaveRow;
    return module->save(&request);
}

int main(int argc, char **argv) {
    Modules modules;
    Input input;
    FileInfoRecord info;
    LoadOptions options = {1};
    InfoRequest infoRequest;
    Decoder decoder;
    int32_t st, handle;
    char compression[ILBM_COMPRESSION_NAME_CHARS + 1], ilbmPath[4096];
    const char *slash;
    int i;

    if (argc != 6) {
        fprintf(stderr, "usage: %s MODULE|- INPUT OUT.ppm OUT.iff BOOK.iff\n", argv[0]);
        return 2;
    }
    memset(&modules, 0, sizeof modules);
    if (strcmp(argv[1], "-") == 0) {
        /* ILBM_MODULE and ILBM_FAMILY_MODULE, else beside the kernel library. */
        if ((st = ilbmModuleDefaultPath(ilbmPath, sizeof ilbmPath)) != StatusOk ||
            (st = ilbmFamilyModuleDefaultPath(modules.familyPath, sizeof modules.familyPath)) != StatusOk)
            return fail("the default module path", st);
        printf("module %s\n", ilbmPath);
    } else {
        slash = strrchr(argv[1], '/');
        i = slash ? (int)(slash - argv[1] + 1) : 0;
        snprintf(ilbmPath, sizeof ilbmPath, "%s", argv[1]);
        snprintf(modules.familyPath, sizeof modules.familyPath, "%.*slibilbmfamily.so", i, argv[1]);
    }
    st = ilbmModuleOpen(ilbmPath, &modules.ilbm);
    if (st != StatusOk)
        return fail(ilbmPath, st);

    /* The information entry works on a handle the host opened. */
    memset(&info, 0, sizeof info);
    st = openInput(&modules, &input, argv[2], &info);
    if (st != StatusOk)
        return fail(argv[2], st);
    for (i = 0; i < ILBM_COMPRESSION_NAME_CHARS && info.compressionName[i]; ++i)
        compression[i] = (char)info.compressionName[i];
    compression[i] = '\0';
    printf("%s: %ux%u, %u bits, \"%s\", page %u of %u\n", argv[2], info.width, info.height, info.bitsPerPixel,
           compression, info.page, info.pageCount);
    if (input.module == &modules.family)
        printf("read by the family module: FORM %c%c%c%c\n", (char)(input.route.form >> 24),
               (char)(input.route.form >> 16), (char)(input.route.form >> 8), (char)input.route.form);
    if (info.bitsPerPixel > 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32)
        return fail(argv[2], StatusUnsupported);
    if (info.width == 0 || info.height == 0) {
        fprintf(stderr, "%s: a picture of %ux%u pixels has no PPM\n", argv[2], info.width, info.height);
        return 1;
    }

    /* The load entry delivers page 1 row by row. The ILBM module reads ByteRun1 row by row; a body whose
       runs cross row ends goes to the family module, which reads them as one stream. */
    st = decode(&input, &info, argv[3], &decoder);
    if (st != StatusOk && input.module == &modules.ilbm && input.route.compression == 1 &&
        familyModule(&modules) && describe(&modules.family, input.name, input.page, &info) == StatusOk) {
        printf("the ILBM module stopped (%s); read by the family module\n", ilbmStatusName(st));
        input.module = &modules.family;
        st = decode(&input, &info, argv[3], &decoder);
    }
    if (st != StatusOk)
        return fail(argv[2], st);
    if (decoder.missing)
        fprintf(stderr, "%s: warning: the picture data ends early; the rows missing are black\n", argv[2]);
    printf("decoded page 1 to %s\n", argv[3]);
    closeInput(&input);

    /* The save entry: a picture of its own, then the same picture as the first page of a book. */
    st = save(&modules.ilbm, argv[4], FormatIlbm, 0, 0);
    if (st != StatusOk)
        return fail(argv[4], st);
    printf("saved %s\n", argv[4]);
    st = save(&modules.ilbm, argv[5], FormatIlbmCat, PageFlagInsert, 1);
    if (st != StatusOk)
        return fail(argv[5], st);
    handle = kernelOpen(argv[5], KernelModeRead, KernelPermRead);
    infoRequest.file = handle;
    infoRequest.info = &info;
    infoRequest.options = &options;
    st = handle == -1 ? StatusOpenReadFailed : modules.ilbm.info(&infoRequest);
    if (handle != -1)
        kernelClose(handle);
    if (st != StatusOk)
        return fail(argv[5], st);
    printf("added a page to %s: %u pages\n", argv[5], info.pageCount);
    if (modules.familyTried && modules.familyStatus == StatusOk)
        ilbmModuleClose(&modules.family);
    ilbmModuleClose(&modules.ilbm);
    return 0;
}
