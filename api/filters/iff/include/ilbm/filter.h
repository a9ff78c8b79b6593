// SPDX-License-Identifier: MIT
/* Records, status codes, format codes and messages shared by the ILBM filter module and its hosts. */
#ifndef ILBM_FILTER_H
#define ILBM_FILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t IlbmChar16;
#else
typedef uint_least16_t IlbmChar16;
#endif

/* Status codes: 1 is success, every failure is negative. */
enum {
    StatusOk = 1,
    StatusNoMemory = -1,
    StatusNoBufferMemory = -3,
    StatusSeekFailed = -4,
    StatusWriteFailed = -5,
    StatusReadFailed = -7,
    StatusNoFileName = -8,
    StatusBadFormat = -9,
    StatusOpenReadFailed = -10,
    StatusOutOfRange = -11,
    StatusOpenWriteFailed = -14,
    StatusEndOfFile = -15,
    StatusUnsupported = -16,
    StatusBadBitDepth = -27,
    StatusCorruptRun = -37,
    StatusNoPages = -144,
    StatusBadPageNumber = -310,
    StatusOnlyPage = -311
};

/* Format codes. Reading reports only FormatIlbm or FormatIlbmCat. */
enum {
    FormatIlbm = 111,      /* one FORM ILBM, ByteRun1 rows */
    FormatIlbmCat = 112,   /* CAT of FORM ILBM pages, ByteRun1 rows */
    FormatIlbmRaw = 303,   /* one FORM ILBM, uncompressed rows */
    FormatIlbmCatRaw = 304 /* CAT of FORM ILBM pages, uncompressed rows */
};

/* Handler messages; 12 and 14 are not used. */
typedef enum HandlerMessage {
    MsgReadStateSize = 1,
    MsgWriteStateSize = 2,
    MsgReadHeader = 3,
    MsgInitWrite = 4,
    MsgWriteHeader = 5,
    MsgReadRow = 6,
    MsgWriteRow = 7,
    MsgReadPalette = 8,
    MsgWritePalette = 9,
    MsgQuery = 10,
    MsgEnd = 11,
    MsgBegin = 13,
    MsgAllocBuffers = 15,
    MsgFreeBuffers = 16,
    MsgBeginBody = 17,
    MsgEndBody = 18
} HandlerMessage;

/* Colour orders of delivered rows. */
enum {
    ColourOrderRgb = 0,    /* 24-bit red, green, blue (HAM); palette indices otherwise */
    ColourOrderBgr = 1,    /* 24-bit blue, green, red (24-plane pictures) */
    ColourOrderDefault = 2 /* at most 8 planes, colours from the kernel's default palette */
};

#define ILBM_COMPRESSION_NAME_CHARS 20

/* The picture as the entry points and the handlers share it for one call. */
typedef struct FilterImage {
    int32_t order;
    uint16_t width;
    uint16_t height;
    int32_t format;
    uint32_t imageSize;
    uint32_t flags;
    uint32_t page;
    uint32_t pageCount;
    uint32_t planeRowBytes;
    void *formatState;
    uint32_t bodyOffset;
    uint32_t formatStateSize;
    uint32_t bitsPerPixel;
    IlbmChar16 compressionName[ILBM_COMPRESSION_NAME_CHARS];
    uint32_t rowOrder;
    uint32_t bodyRowBytes;
    uint32_t rowBytes;
} FilterImage;

/* Argument of most messages: the descriptor and one message-specific pointer. */
typedef struct HandlerArgs {
    FilterImage *image;
    void *data;
} HandlerArgs;

/* The two row buffers an entry point lends to the handlers. */
typedef struct RowBuffers {
    uint8_t *pixelRow;  /* rowBytes bytes, host layout */
    uint8_t *storedRow; /* bodyRowBytes bytes, planar layout */
} RowBuffers;

#define ILBM_BITMAP_PALETTE_ENTRIES 256

/* The host's bitmap. The module reads width, height, depth and row order when saving and
   writes row order, colour order and the palette (through the kernel) when loading. */
typedef struct BitmapDesc {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t rowOrder;    /* 1: first row is the top row */
    int32_t colourOrder; /* values as FilterImage.order */
    uint32_t paletteCount;
    uint8_t palette[ILBM_BITMAP_PALETTE_ENTRIES][4]; /* blue, green, red, 0 */
    void *hostContext;                               /* the host's own, never touched by the module */
} BitmapDesc;

/* A palette the host lends to a save: entries start 8 bytes into the record. */
typedef struct HostPalette {
    uint32_t count;
    uint32_t reserved;
    uint8_t entries[ILBM_BITMAP_PALETTE_ENTRIES][4]; /* blue, green, red, unused */
} HostPalette;

typedef struct LoadOptions {
    uint32_t page; /* from 1; 0 means page 1 */
} LoadOptions;

typedef struct FileInfoRecord {
    int32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint64_t imageSize;
    IlbmChar16 compressionName[ILBM_COMPRESSION_NAME_CHARS];
    uint32_t rowOrder;
    int32_t colourOrder;
    uint32_t page;
    uint32_t pageCount;
} FileInfoRecord;

typedef struct InfoRequest {
    int32_t file; /* an open kernel handle, owned by the host */
    FileInfoRecord *info;
    LoadOptions *options;
} InfoRequest;

/* Row flags of a load. RowFlagA and RowFlagB are set on every row the module delivers, as the host
   interface has them; they tell a host nothing about the row. RowFlagFirst and RowFlagLast mark the first
   and the last row of the picture (both on a picture of one row). */
enum { RowFlagA = 0x1, RowFlagB = 0x2, RowFlagFirst = 0x4, RowFlagLast = 0x8 };

typedef int32_t (*RowCallback)(int32_t userData, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags,
                               uint32_t rowIndex, uint32_t lineCount, int32_t callbackValue);

typedef struct LoadRequest {
    const char *fileName;
    BitmapDesc *bitmap;
    RowCallback rowCallback;
    int32_t callbackValue;
    int32_t userData;
    LoadOptions *options;
} LoadRequest;

/* Page flags of a multi-page save, and the request flag that keeps the new page at the end. */
enum { PageFlagReplace = 0x400, PageFlagInsert = 0x800 };
enum { SaveFlagKeepAtEnd = 0x4, SaveFlagDeep = 0x1000 };

typedef struct SaveOptions {
    uint32_t pageFlags;
    int32_t pageNumber;
} SaveOptions;

typedef int32_t (*SaveBeginCallback)(BitmapDesc *bitmap, BitmapDesc **source, int32_t bitsPerPixel,
                                     uint32_t *flags, uint8_t **pixelRow, int32_t lineCount, intptr_t valueA,
                                     intptr_t valueB, HostPalette **palette);
typedef int32_t (*SaveRowCallback)(BitmapDesc *bitmap, BitmapDesc *source, uint8_t *pixelRow,
                                   int32_t rowIndex, int32_t lineCount, uint32_t flags, intptr_t valueA,
                                   intptr_t valueB, HostPalette *palette);
typedef int32_t (*SaveEndCallback)(BitmapDesc *bitmap, BitmapDesc **source, uint32_t *flags,
                                   uint8_t **pixelRow, HostPalette **palette);

typedef struct SaveRequest {
    const char *fileName;
    BitmapDesc *bitmap;
    int32_t bitsPerPixel;
    int32_t format;
    uint32_t flags;
    intptr_t callbackValueA;
    intptr_t callbackValueB;
    SaveOptions *options;
    SaveBeginCallback beginCallback;
    SaveEndCallback endCallback;
    SaveRowCallback rowCallback;
} SaveRequest;

typedef struct DeletePageRequest {
    const char *fileName;
    int32_t page;
} DeletePageRequest;

/* The module's exports. The module-load export is named _VOTH_Load@0 in the shared library. */
typedef int32_t (*FltInfoFn)(InfoRequest *request);
typedef int32_t (*FltLoadFn)(LoadRequest *request);
typedef int32_t (*FltSaveFn)(SaveRequest *request);
typedef int32_t (*FltDeletePageFn)(DeletePageRequest *request);
typedef int32_t (*ModuleLoadFn)(void);

int32_t fltInfo(InfoRequest *request);
int32_t fltLoad(LoadRequest *request);
int32_t fltSave(SaveRequest *request);
int32_t fltDeletePage(DeletePageRequest *request);

#ifdef __cplusplus
}
#endif

#endif
