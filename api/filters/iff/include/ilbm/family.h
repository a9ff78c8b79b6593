// SPDX-License-Identifier: MIT
/* Format codes, row layouts and markers of the family module, which reads the other IFF picture types. */
#ifndef ILBM_FAMILY_H
#define ILBM_FAMILY_H

#include "ilbm/filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes the family module's fltInfo reports, one a kind of page. */
enum {
    FormatFamilyPbm = 401,    /* FORM PBM: chunky 8-bit pixels */
    FormatFamilyAcbm = 402,   /* FORM ACBM: contiguous bit planes (ABIT) */
    FormatFamilyRgb8 = 403,   /* FORM RGB8: 24-bit true colour, run-length */
    FormatFamilyRgbn = 404,   /* FORM RGBN: 12-bit true colour, run-length */
    FormatFamilyDeep = 405,   /* FORM DEEP */
    FormatFamilyAnim = 406,   /* FORM ANIM: one page a frame */
    FormatFamilyIlbm = 407,   /* FORM ILBM, read with the features the ILBM module leaves out */
    FormatFamilyIlbmCat = 408 /* an ILBM page of a CAT file (pages of the other kinds report their own) */
};

/* Colour order of 32-bit rows: red, green, blue, alpha a pixel (alpha 255 opaque, 0 transparent). */
enum { ColourOrderRgba = 3 };

/* The transparent colour index of an indexed picture (masking 2): byte 3 of its entry in the bitmap's
   palette (otherwise blue, green, red, 0) holds FAMILY_TRANSPARENT_MARK; every other entry keeps 0 there.
   At most one entry is marked; none when the index lies beyond the palette. */
#define FAMILY_TRANSPARENT_MARK 0xFFu

/* Row flag of a load: the row lies (wholly or from some pixel on) past the end of a body read as one
   stream across rows (ByteRun1 runs that pass row ends, RGB8, RGBN and DEEP pixels) and was not in the
   file; what is missing is delivered zero-filled, and every later row is flagged too (a host may warn). */
enum { RowFlagMissing = 0x10 };

/* Saving through the family module. fltSave takes FormatFamilyIlbm (one FORM ILBM), FormatFamilyIlbmCat (a
   page of a CAT, placed by the page flags and number as the ILBM module places its pages) or
   FormatFamilyPbm (one FORM PBM, chunky), and request.options points at the page member of a
   FamilySaveOptions: the module reads the whole record.

   request.bitsPerPixel is the planes written: 1-8 for FamilyKindPalette (8 for PBM), 6 for FamilyKindEhb
   and FamilyKindHam6, 8 for FamilyKindHam8, 24 for FamilyKindRgb, 32 for FamilyKindRgba. The rows the row
   callback fills (bitmap.bitsPerPixel 8, 24 or 32; rows padded to whole 32-bit words):
   - FamilyKindPalette, FamilyKindEhb: one palette index a byte (EHB: 0-63, 32-63 the halves of 0-31); with
     masking 1, the row's width opacity bytes follow its indices (0 transparent, anything else opaque);
   - FamilyKindHam6, FamilyKindHam8, FamilyKindRgb: red, green, blue a pixel; the module chooses the HAM codes;
   - FamilyKindRgba: red, green, blue, alpha a pixel.
   The palette the begin callback hands over holds the CMAP: 2^planes entries for FamilyKindPalette, 32 for
   FamilyKindEhb, 16 for FamilyKindHam6 and 64 for FamilyKindHam8 (the HAM base colours); none is written for
   FamilyKindRgb and FamilyKindRgba. */
enum {
    FamilyKindPalette = 0,
    FamilyKindEhb = 1,
    FamilyKindHam6 = 2,
    FamilyKindHam8 = 3,
    FamilyKindRgb = 4,
    FamilyKindRgba = 5
};

/* A chunk written as given: id (big-endian number, 'ANNO' is 0x414E4E4F), size bytes of data. */
typedef struct FamilyChunk {
    uint32_t id;
    uint32_t size;
    const uint8_t *data;
} FamilyChunk;

typedef struct FamilySaveOptions {
    SaveOptions page;     /* page flags and number of a CAT page, as the ILBM module's save takes them */
    uint32_t kind;        /* FamilyKind* */
    uint32_t compression; /* 0: raw rows; 1: ByteRun1 */
    uint32_t masking;     /* BMHD masking: 0; 1 a mask plane (FamilyKindPalette of 1-8 planes, FORM ILBM);
                             2 the transparent colour transparentColour */
    uint32_t transparentColour;
    uint32_t displayMode; /* CAMG written after CMAP: the HAM (0x800) and extra half-brite (0x80) bits are
                             set as kind asks and cleared otherwise; no CAMG when the result is 0 */
    const FamilyChunk *chunks; /* written in order after CAMG and before BODY; BMHD, CMAP, CAMG and BODY
                                  among them are not written */
    uint32_t chunkCount;
} FamilySaveOptions;

#ifdef __cplusplus
}
#endif

#endif
