// SPDX-License-Identifier: MIT
/* Host side of the imaging kernel: module loading, status texts, virtual files and the testing interface. */
#ifndef ILBM_HOST_H
#define ILBM_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "ilbm/filter.h"
#include "ilbm/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes as names ("StatusBadFormat") and one-line explanations; unknown codes give "StatusUnknown". */
const char *ilbmStatusName(int32_t status);
const char *ilbmStatusMessage(int32_t status);

/* A loaded filter module: the shared library, its module-load export called once, the four entry points. */
typedef struct IlbmModule {
    void *library;
    FltInfoFn info;
    FltLoadFn load;
    FltSaveFn save;
    FltDeletePageFn deletePage;
} IlbmModule;

/* Path of the module: ILBM_MODULE when set; else libilbmfilter.so in the folder of the kernel library
   itself, when it is there; else beside the running program (its ../lib folder). The buffer gets a
   terminated path. */
int32_t ilbmModuleDefaultPath(char *buffer, size_t capacity);
/* Path of the family module, which reads the other IFF picture types: ILBM_FAMILY_MODULE when set, else
   libilbmfamily.so in the folder of the ILBM module's default path. */
int32_t ilbmFamilyModuleDefaultPath(char *buffer, size_t capacity);
/* Loads the module at path (null: the default path). Returns the module-load export's status, or
   StatusOpenReadFailed when the library or one of its exports cannot be found. */
int32_t ilbmModuleOpen(const char *path, IlbmModule *module);
void ilbmModuleClose(IlbmModule *module);

/* The workers kernelRunTasks starts at most: 0 (the default) is one a processor the process may use,
   up to 16; 1 runs every task on the calling thread. For hosts that share the machine, and for tests. */
void kernelSetTaskWorkers(uint32_t workers);
/* The workers kernelRunTasks starts for a run of that many tasks or more, the calling thread counted. */
uint32_t kernelTaskWorkers(void);

/* Colours for true-colour pictures, as the tool chooses them: rgb holds pixels of red, green, blue each, in
   rows of width pixels; palettes are red, green, blue triples. A picture of no more distinct colours than
   asked gets them, sorted. Each returns StatusOk, StatusBadFormat for a null pointer or a count out of
   range, or StatusNoMemory. */
/* At most colours (1 to 256) colours; *count gets how many were chosen. */
int32_t ilbmChoosePalette(const uint8_t *rgb, size_t pixels, uint32_t colours, uint8_t *palette,
                          uint32_t *count);
/* The 64 colours of an extra half-brite picture: 32 base colours, then their halves (each component
   shifted right once) as entries 32 to 63. */
int32_t ilbmChooseEhbPalette(const uint8_t *rgb, size_t pixels, uint8_t *palette);
/* The base colours of a HAM picture of planes 6 (16 colours) or 8 (64 colours). */
int32_t ilbmChooseHamPalette(const uint8_t *rgb, size_t pixels, uint32_t width, uint32_t planes,
                             uint8_t *palette);
/* indices[i] for pixel i: its nearest of count (1 to 256) entries, or, dither non-zero, Floyd-Steinberg
   diffused a row at a time, left to right. */
int32_t ilbmMapToPalette(const uint8_t *rgb, size_t pixels, uint32_t width, const uint8_t *palette,
                         uint32_t count, int32_t dither, uint8_t *indices);

/* Virtual files, opened with kernelOpen by the returned name (matched by address, so no real path can
   collide). Registration is thread-safe; the name stays valid until kernelUnregister. */

/* A read-write memory file holding a copy of size bytes. */
const char *kernelRegisterMemory(const void *data, size_t size);
/* A read-only window of the first length bytes of a real file, whose outer-size field (bytes 4 to 7)
   reads as length - 8, big-endian. Null when the file cannot be opened. */
const char *kernelRegisterView(const char *path, uint64_t length);
/* The same for the length bytes of a real file from offset on: the window reads as a file of its own,
   its byte 0 being byte offset of the file, and its bytes 4 to 7 read as length - 8, big-endian (one
   page of a multi-page file, from its FORM header on, is read this way as a single picture). Null when
   the file cannot be opened or ends before offset + length. A view holds the file open from here until
   it is unregistered and its last handle is closed, and reads the file that was there when it was made. */
const char *kernelRegisterViewAt(const char *path, uint64_t offset, uint64_t length);
/* The current contents of a memory file; valid until the next write or kernelUnregister. */
int32_t kernelMemoryContents(const char *name, const void **data, size_t *size);
void kernelUnregister(const char *name);

/* The forgiving read of IFF data whose outer size is not its length - 8 (stray bytes after the last chunk,
   or a wrong outer size): for a FORM ILBM or a CAT, the length of the prefix that ends where the last chunk
   (of a FORM) or member (of a CAT) lying wholly inside the data ends, walking from offset 12. 0 when the
   data cannot be helped: not such a group, its size already right, no whole chunk, or cut short inside a
   chunk that starts within the declared outer size. read gets n bytes at offset and answers 1 when all of
   them are there. */
typedef int (*KernelReadAt)(void *context, uint64_t offset, uint8_t *buffer, size_t n);
uint64_t kernelForgivingLength(uint64_t length, KernelReadAt read, void *context);

/* The outer size an in-place edit of a multi-page file stores before it moves any byte, and replaces by
   the true size once it is done: a CAT that still holds it was left by an edit that did not finish. */
#define KERNEL_OUTER_SIZE_EDITING 0xFFFFFFFFu

/* The read of what such an edit left: for a CAT whose outer size is KERNEL_OUTER_SIZE_EDITING, the
   length of the prefix that ends where the last member lying wholly inside the data ends, walking from
   offset 12 up to the first that does not (a page cut short, or the stray bytes of a page half moved).
   0 when the data is not such a CAT or holds no whole member. read as for kernelForgivingLength. */
uint64_t kernelInterruptedLength(uint64_t length, KernelReadAt read, void *context);

/* The salvage of a CAT cut short inside a member: when the outer size asks for more bytes than there are
   and a member that starts inside them runs past the end, the length of the prefix that ends where the
   last whole member before it ends. 0 otherwise (not such a CAT, or no whole member). read as for
   kernelForgivingLength. */
uint64_t kernelCutShortLength(uint64_t length, KernelReadAt read, void *context);

/* Which filter module reads a page (IlbmPageRoute.module); IlbmRouteNone when no module reads it
   (IlbmFeatureUnknownCompression says why). */
enum { IlbmRouteIlbm = 0, IlbmRouteFamily = 1, IlbmRouteNone = 2 };

/* What a page's chunks show that only the family module reads (IlbmPageRoute.features). */
enum {
    IlbmFeatureOtherForm = 0x1,      /* a FORM other than ILBM (PBM, ACBM, RGB8, RGBN, DEEP), or an ANIM */
    IlbmFeatureExtraHalfBrite = 0x2, /* CAMG extra half-brite on 6 planes, not HAM */
    IlbmFeatureLinePalettes = 0x4,   /* a PCHG, SHAM or CTBL chunk: colours change from line to line */
    IlbmFeatureMaskPlane = 0x8,      /* BMHD masking 1: a mask plane after the picture's planes */
    IlbmFeatureTransparentColour = 0x10, /* BMHD masking 2: a transparent colour index */
    IlbmFeatureVerticalRuns = 0x20,      /* BMHD compression 2: vertical word runs, a VDAT a plane */
    IlbmFeatureHamOddPlanes = 0x40,      /* HAM on 5 or 7 planes */
    /* a BMHD compression no module reads: 3 and above for ILBM, anything but 0 and 1 for PBM */
    IlbmFeatureUnknownCompression = 0x80
};

/* A page as its chunks describe it, and the module that reads it. Four-character codes are big-endian
   numbers ('ILBM' is 0x494C424D). */
typedef struct IlbmPageRoute {
    int32_t module;     /* IlbmRouteIlbm, IlbmRouteFamily or IlbmRouteNone */
    uint32_t features;  /* IlbmFeature bits; none: the ILBM module reads the page */
    uint32_t container; /* 'CAT ' or 'ANIM' when the page is a member of one; 0 for a single FORM */
    uint32_t form;      /* the page's FORM type; 'ANIM' for the frames of an animation */
    uint32_t page;      /* the page routed, from 1 (0 and 1 ask for page 1; beyond the count, the last) */
    uint32_t pageCount; /* the pages of a CAT, the frames of an ANIM, 1 for a single FORM */
    uint64_t offset;    /* where the page's FORM starts in the file (0 for a single FORM or an ANIM) */
    uint64_t length;    /* its bytes from there (the whole file for a single FORM or an ANIM) */
    uint32_t width;     /* from BMHD (the first frame's for an ANIM); 0 when there is none */
    uint32_t height;
    uint32_t planes;
    uint32_t masking;
    uint32_t compression;
    uint32_t displayMode; /* CAMG; 0 when there is none */
} IlbmPageRoute;

/* Walks the chunks of a page of the kernel file name (a path, a memory file or a view) and fills route.
   StatusOk; StatusBadFormat when the data is not a FORM or CAT; StatusNoPages for a CAT or ANIM without a
   picture; the open or seek failure otherwise. The page's FORM is not checked beyond its chunk headers:
   the module that reads it does that. A page that no module reads is routed to IlbmRouteNone: a host
   refuses it before calling either module. */
int32_t ilbmRoutePage(const char *name, uint32_t page, IlbmPageRoute *route);

/* One chunk of a page: its id (a big-endian number, as IlbmPageRoute's), its size as stored, and where its
   data starts in the file. */
typedef struct IlbmChunkInfo {
    uint32_t id;
    uint32_t size;
    uint64_t offset;
} IlbmChunkInfo;

/* The chunks of a page's FORM (of an ANIM, its first frame's), in file order, as ilbmRoutePage finds the
   page: up to capacity of them go to chunks (which may be null when capacity is 0), and *count gets how many
   there are. Only chunks whose data lies wholly within the page and the file are listed; the walk ends at
   the first that does not. StatusOk, or ilbmRoutePage's failure. */
int32_t ilbmPageChunks(const char *name, uint32_t page, IlbmChunkInfo *chunks, size_t capacity,
                       size_t *count);

/* Testing interface. */
size_t kernelLiveBlocks(void);  /* blocks allocated and not freed */
size_t kernelOpenHandles(void); /* handles opened and not closed */
/* Writes one line a live block (size, source file, line) into buffer; returns the length needed. */
size_t kernelLedgerReport(char *buffer, size_t capacity);

typedef enum KernelFaultKind {
    KernelFaultAlloc = 0,
    KernelFaultRead = 1,
    KernelFaultWrite = 2,
    KernelFaultSeek = 3,
    KernelFaultOpen = 4,
    KernelFaultClose = 5, /* the close fails: appended bytes it still holds are dropped, the handle goes */
    KernelFaultKinds = 6
} KernelFaultKind;

typedef enum KernelFaultMode {
    KernelFaultFail = 0,  /* the call fails: null, -1 */
    KernelFaultShort = 1, /* a read or write transfers half the bytes asked (at least one fewer) */
    KernelFaultHalt = 2   /* the call fails and so does every later open, read, write and seek, as if the
                             program had been killed there (until the next reset) */
} KernelFaultMode;

/* Faults apply to calls made by the calling thread: the nth call (from 1) of that kind after this call
   fails or comes back short. nth 0 disarms the kind. */
void kernelFaultInject(KernelFaultKind kind, uint32_t nth, KernelFaultMode mode);
void kernelFaultReset(void);
/* Calls of that kind the calling thread made since the last reset. */
uint32_t kernelFaultCalls(KernelFaultKind kind);

#ifdef __cplusplus
}
#endif

#endif
