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

#ifdef __cplusplus
}
#endif

#endif
