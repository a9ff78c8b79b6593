/* A complete small host of the ILBM filter module, in C: it loads the module through the kernel
   library, describes a file, decodes page 1 to a PPM, saves a picture, and adds it as a page of a
   multi-page file.  Usage: ilbm_example MODULE INPUT.iff OUT.ppm OUT.iff BOOK.iff */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ilbm/filter.h>
#include <ilbm/host.h>
#include <ilbm/kernel.h>

static int fail(const char *what, int32_t status) {
    fprintf(stderr, "%s: %s (%d): %s\n", what, ilbmStatusName(status), (int)status,
            ilbmStatusMessage(status));
    return 1;
}

/* Decoding: the row callback turns each delivered row into RGB and writes it to the PPM. */
typedef struct Decoder {
    FILE *out;
    uint32_t width;
    uint32_t bits;
} Decoder;

static int32_t onRow(int32_t userData, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                     uint32_t lines, int32_t value) {
    Decoder *d = (Decoder *)bitmap->hostContext;
    uint32_t x;
    (void)userData, (void)flags, (void)index, (void)lines, (void)value;
    for (x = 0; x < d->width; ++x) {
        uint8_t rgb[3];
        if (d->bits == 24) {
            const uint8_t *p = row + 3 * x;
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
    IlbmModule module;
    FileInfoRecord info;
    LoadOptions options = {1};
    InfoRequest infoRequest;
    LoadRequest load;
    BitmapDesc bitmap;
    Decoder decoder;
    int32_t st, handle;
    char compression[ILBM_COMPRESSION_NAME_CHARS + 1];
    int i;

    if (argc != 6) {
        fprintf(stderr, "usage: %s MODULE INPUT.iff OUT.ppm OUT.iff BOOK.iff\n", argv[0]);
        return 2;
    }
    st = ilbmModuleOpen(argv[1], &module);
    if (st != StatusOk)
        return fail(argv[1], st);

    /* The information entry works on a handle the host opened. */
    handle = kernelOpen(argv[2], KernelModeRead, KernelPermRead);
    if (handle == -1)
        return fail(argv[2], StatusOpenReadFailed);
    memset(&info, 0, sizeof info);
    infoRequest.file = handle;
    infoRequest.info = &info;
    infoRequest.options = &options;
    st = module.info(&infoRequest);
    kernelClose(handle);
    if (st != StatusOk)
        return fail(argv[2], st);
    for (i = 0; i < ILBM_COMPRESSION_NAME_CHARS && info.compressionName[i]; ++i)
        compression[i] = (char)info.compressionName[i];
    compression[i] = '\0';
    printf("%s: %ux%u, %u bits, \"%s\", page %u of %u\n", argv[2], info.width, info.height, info.bitsPerPixel,
           compression, info.page, info.pageCount);
    if (info.bitsPerPixel > 8 && info.bitsPerPixel != 24)
        return fail(argv[2], StatusUnsupported);

    /* The load entry delivers page 1 row by row. */
    decoder.out = fopen(argv[3], "wb");
    if (!decoder.out)
        return fail(argv[3], StatusOpenWriteFailed);
    decoder.width = info.width;
    decoder.bits = info.bitsPerPixel;
    fprintf(decoder.out, "P6\n%u %u\n255\n", info.width, info.height);
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = (int32_t)info.width;
    bitmap.height = (int32_t)info.height;
    bitmap.bitsPerPixel = (int32_t)info.bitsPerPixel;
    bitmap.hostContext = &decoder;
    memset(&load, 0, sizeof load);
    load.fileName = argv[2];
    load.bitmap = &bitmap;
    load.rowCallback = onRow;
    load.options = &options;
    st = module.load(&load);
    fclose(decoder.out);
    if (st != StatusOk)
        return fail(argv[2], st);
    printf("decoded page 1 to %s\n", argv[3]);

    /* The save entry: a picture of its own, then the same picture as the first page of a book. */
    st = save(&module, argv[4], FormatIlbm, 0, 0);
    if (st != StatusOk)
        return fail(argv[4], st);
    printf("saved %s\n", argv[4]);
    st = save(&module, argv[5], FormatIlbmCat, PageFlagInsert, 1);
    if (st != StatusOk)
        return fail(argv[5], st);
    handle = kernelOpen(argv[5], KernelModeRead, KernelPermRead);
    infoRequest.file = handle;
    st = handle == -1 ? StatusOpenReadFailed : module.info(&infoRequest);
    if (handle != -1)
        kernelClose(handle);
    if (st != StatusOk)
        return fail(argv[5], st);
    printf("added a page to %s: %u pages\n", argv[5], info.pageCount);
    ilbmModuleClose(&module);
    return 0;
}
