// SPDX-License-Identifier: MIT
// libpng's error and warning callbacks, and the settings and bookkeeping shared by the PNG readers of the
// tool.
#ifndef ILBM_CLI_PNG_CALLBACKS_H
#define ILBM_CLI_PNG_CALLBACKS_H

#include <png.h>

#include <cstdint>
#include <cstdio>

#include "byte_order.h"
#include "image.h"

namespace cli {

// An error keeps libpng's text in the state's `message` (a char array) and jumps back to the caller's
// setjmp; the state is the error pointer given to libpng.
template <class State> [[noreturn]] void pngKeepError(png_structp png, png_const_charp message) {
    auto *state = static_cast<State *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

// Warnings are dropped.
inline void pngDropWarning(png_structp, png_const_charp) {}

// What every PNG reader sets before png_read_info. Sides beyond what an ILBM picture holds are refused in
// the header, so no row is ever allocated from a bogus one; libpng keeps at most 1 MiB for a chunk; and
// the ancillary chunks, which the readers have no use for, are skipped unread (a compressed text or
// profile chunk is inflated when libpng handles it).
inline void pngReadSettings(png_structp png) {
    png_set_user_limits(png, png_uint_32(kMaxIlbmSide), png_uint_32(kMaxIlbmSide));
    png_set_chunk_malloc_max(png, png_alloc_size_t(1) << 20);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// The bytes a pixel that reading a PNG holds: the decoded pixel (3 bytes for colour, else 1; 4 with its
// alpha kept) and, for an interlaced image, its row as libpng delivers it (a byte a sample up to 8 bits,
// two for 16), kept for the whole image. Only for a colour type and bit depth libpng accepted.
inline uint64_t pngBytesPerPixel(int colourType, int bitDepth, bool interlaced, bool keepAlpha = false) {
    const bool colour = colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA;
    const uint64_t samples = colourType == PNG_COLOR_TYPE_RGB          ? 3
                             : colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                             : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
    const uint64_t pixel = keepAlpha && samples % 2 == 0 ? 4 : colour ? 3 : 1;
    return pixel + (interlaced ? samples * (bitDepth == 16 ? 2 : 1) : 0);
}

// Where a PNG reader is in its file, kept by its read callback. Once libpng has decoded the last row it
// inflates whatever the IDAT stream still holds, however much (4 MB of it can inflate to 4 GiB), and only
// then goes on; so the read callback stops libpng at its first read after the last row (stopBefore), and
// the reader walks the chunks left to the IEND itself (pngReachesIend) without inflating them.
struct PngProgress {
    uint64_t position = 0; // bytes handed to libpng
    uint64_t chunkEnd = 0; // the end (after its CRC) of the chunk whose header libpng read last
    // Set once rows are read; 0 before.
    uint32_t height = 0;
    bool interlaced = false;
    bool rowsDone = false;

    // Before libpng is handed bytes: true (and rowsDone) when it has every row. libpng counts rows in
    // each pass of an interlaced image, and its pass number passes the last (6) once every pass is done.
    bool stopBefore(png_const_structrp png) {
        if (height != 0)
            rowsDone =
                interlaced ? png_get_current_pass_number(png) > 6 : png_get_current_row_number(png) >= height;
        return rowsDone;
    }
    // After libpng is handed length bytes at bytes.
    void handed(png_const_structrp png, const uint8_t *bytes, size_t length) {
        if ((png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR && length == 8)
            chunkEnd = position + 8 + uint64_t(be32(bytes)) + 4;
        position += length;
    }
};

// Whether the chunks from offset `from` of a file of `size` bytes run whole to an IEND chunk; readHeader(at,
// eight) reads the 8 bytes of a chunk's length and type at `at` (false when it cannot).
template <typename ReadHeader> bool pngReachesIend(uint64_t from, uint64_t size, ReadHeader readHeader) {
    for (uint64_t at = from; at + 12 <= size;) {
        uint8_t header[8];
        if (!readHeader(at, header))
            return false;
        const uint64_t next = at + 12 + uint64_t(be32(header));
        if (next > size)
            return false;
        if (header[4] == 'I' && header[5] == 'E' && header[6] == 'N' && header[7] == 'D')
            return true;
        at = next;
    }
    return false;
}

} // namespace cli

#endif
