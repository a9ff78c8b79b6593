// SPDX-License-Identifier: MIT
// Declarations shared by the family module's files: the page as parsed, palettes, bodies, row makers.
#ifndef ILBM_FAMILY_INTERNAL_H
#define ILBM_FAMILY_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "ilbm/family.h"
#include "ilbm_internal.h"

namespace family {

using ilbm::BitmapHeader;
using ilbm::chunkId;
using ilbm::Status;

constexpr uint32_t IdPbm = chunkId("PBM ");
constexpr uint32_t IdAcbm = chunkId("ACBM");
constexpr uint32_t IdRgb8 = chunkId("RGB8");
constexpr uint32_t IdRgbn = chunkId("RGBN");
constexpr uint32_t IdAbit = chunkId("ABIT");
constexpr uint32_t IdDeep = chunkId("DEEP");
constexpr uint32_t IdPchg = chunkId("PCHG");
constexpr uint32_t IdSham = chunkId("SHAM");
constexpr uint32_t IdCtbl = chunkId("CTBL");

constexpr uint32_t CamgExtraHalfBrite = 0x80;
constexpr uint32_t CamgInterlace = 0x4;

// The widest and tallest picture the module reads, and so the largest it writes.
constexpr uint16_t MaxDimension = 64000;

// How the rows reach the host.
enum class Layout : uint8_t {
    Indexed, // bitsPerPixel-bit palette indices, packed
    Rgb,     // red, green, blue
    Rgba     // red, green, blue, alpha
};

// How the pixels lie in the file.
enum class Source : uint8_t {
    Planar,    // ILBM: a row of every plane after another (and the mask plane row), raw or ByteRun1
    Planes,    // ACBM: every plane whole, one after another, raw
    Chunky,    // PBM: a byte a pixel, rows of even length, raw or ByteRun1
    RunPixels, // RGB8, RGBN: pixels with repeat counts, one stream
    Deep       // DEEP: pixels of DPEL elements, raw or in runs of pixels
};

// The elements of a DEEP pixel, 8 bits each, and where red, green, blue and alpha lie among them (-1:
// none).
constexpr uint32_t MaxDeepElements = 16;
struct DeepPixel {
    uint32_t elements = 0;
    int8_t component[4] = {-1, -1, -1, -1}; // red, green, blue, alpha
    bool haveDeltas = false;                // TVDC: the table of the 16 nibble deltas
    int16_t deltas[16] = {};
};

// One page as found in the file, and the picture it gives.
struct Page {
    uint32_t type = 0; // the FORM type
    BitmapHeader header{};
    uint32_t camg = 0;
    int64_t cmapOffset = 0; // 0: no CMAP
    uint32_t cmapSize = 0;
    int64_t bodyOffset = 0; // BODY or ABIT data; 0: none
    uint32_t bodySize = 0;  // as far as it lies in the file
    uint32_t lineKind = 0;  // PCHG, SHAM or CTBL when the page changes its palette line by line; else 0
    int64_t lineOffset = 0;
    uint32_t lineSize = 0;
    uint32_t page = 1, pageCount = 1;
    int32_t format = 0;
    DeepPixel deep;                     // DEEP: its pixel layout (the header is made from DGBL and DLOC)
    bool anim = false;                  // a frame of a FORM ANIM, whose first frame this page's chunks are
    int64_t animStart = 0, animEnd = 0; // the ANIM's members

    Source source = Source::Planar;
    Layout layout = Layout::Indexed;
    uint32_t planes = 0;     // stored planes
    uint32_t codePlanes = 0; // planes gathered into codes: the stored ones, HAM5 and HAM7 one more
    bool ham = false;
    bool halfBrite = false;
    bool maskPlane = false;   // masking 1: a mask plane row after the planes of every row
    bool transparent = false; // masking 2: the transparent index is marked in the palette
    uint32_t width = 0, height = 0, bitsPerPixel = 0;
    int32_t order = ColourOrderRgb;
    uint32_t planeRowBytes = 0;
    uint32_t storedRowBytes = 0; // bytes of one stored row (Planar, Chunky); pixel bytes (RunPixels)
    uint32_t rowBytes = 0;       // host row
};

// Walks the container to the page (0 or beyond the count: the first or last) and describes it.
Status readPage(int32_t file, uint32_t page, Page &out);
// The compression's display name.
const char16_t *compressionName(const Page &page);

// A palette in the kernel's layout: blue, green, red, 0 (the transparent entry's byte 3 marked).
struct Palette {
    uint32_t count = 0;
    uint8_t entries[256][4] = {};
};
// Reads the CMAP (or makes the default one) as the page shows it: extra half-brite halves, the mark.
Status readPalette(int32_t file, const Page &page, Palette &out);

// Extra half-brite: colours 32-63 made the halves of 0-31.
void addHalfBrite(Palette &palette);

// The per-line palette of a page, read whole; data and size are the line tables or PCHG's line mask and
// changes (unpacked when packed).
struct LinePalettes {
    uint32_t kind = 0;
    uint8_t *chunk = nullptr;
    uint8_t *unpacked = nullptr;
    const uint8_t *header = nullptr;
    size_t headerSize = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    uint32_t flags = 0; // PCHG's flags; for SHAM 1 when interlaced
    int32_t startLine = 0;
    uint32_t lineCount = 0;    // PCHG lines, or SHAM and CTBL tables
    size_t maskAt = 0, at = 0; // the next line's changes
    uint32_t next = 0;         // the next PCHG line
};
// Reads and checks the page's per-line palette: changes past their data are StatusBadFormat.
Status readLinePalettes(int32_t file, const Page &page, LinePalettes &out);
void releaseLinePalettes(LinePalettes &lines);
// The palette of row y (rows asked in order from 0).
void paletteForLine(LinePalettes &lines, uint32_t y, Palette &palette);

// The body data in memory, bounded by the file's real size; freed with ILBM_FREE.
Status readBody(int32_t file, const Page &page, uint8_t **body, uint32_t *size);

// ByteRun1 rows out of one body, as the rows were packed one by one or as one stream across rows.
struct RunRows {
    const uint8_t *in = nullptr;
    size_t n = 0;
    size_t q = 0;
    const ilbm::PixelKernels *kernels = nullptr;
    uint8_t carry[128] = {}; // the part of a run that passes a row end, for the next row
    uint32_t carryLength = 0, carryAt = 0;
    bool crossed = false; // a run passed a row end: the body is one stream
    bool ended = false;   // the stream ended before the rows did
};
// The next length bytes; *missing when the row lies (partly) past the end of a one-stream body, whose
// rest is zero. A body cut short whose runs keep to their rows is StatusCorruptRun.
Status nextRunRow(RunRows &rows, uint8_t *out, uint32_t length, bool *missing);

// Compression 2: every plane's vertical word runs, and where each of its columns stands.
struct VerticalPlane {
    const uint8_t *commands = nullptr;
    uint32_t commandCount = 0;
    const uint8_t *data = nullptr;
    uint32_t dataSize = 0;
};
struct VerticalRun {
    uint32_t cmd = 0;  // the next command byte
    uint32_t data = 0; // the next data byte
    uint32_t left = 0; // words left of the current operation
    bool literal = false;
    uint16_t value = 0; // the repeated word
};
struct VerticalPlanes {
    VerticalPlane *planes = nullptr;
    VerticalRun *runs = nullptr; // columns a plane, plane after plane
    uint32_t planeCount = 0, columns = 0;
};
// Finds the VDAT of every plane (and the mask plane) in the body and where its columns start; a VDAT
// missing or shorter than its plane is StatusCorruptRun.
Status prepareVertical(const Page &page, const uint8_t *body, uint32_t size, VerticalPlanes &out);
void releaseVertical(VerticalPlanes &planes);
// The next stored row: plane rows one after another, planeRowBytes each.
void nextVerticalRow(VerticalPlanes &planes, uint32_t planeRowBytes, uint8_t *stored);

// Stored rows to host rows. Work areas are sized by prepareRows and freed by releaseRows.
struct RowWork {
    uint8_t *stored = nullptr;     // one stored row
    uint8_t *zero = nullptr;       // a plane row of zeros, for the planes a code has and the file not
    uint8_t **planeRows = nullptr; // the planes' rows, then zero rows; the mask plane's at maskSlot
    uint32_t maskSlot = 0;
    uint8_t *codes = nullptr;   // gathered codes: a byte a pixel, or HAM codes
    uint8_t **pixels = nullptr; // HAM pixel pointers into rgb
    uint8_t *rgb = nullptr;     // a row of red, green, blue
    const ilbm::PixelKernels *kernels = nullptr;
};
Status prepareRows(const Page &page, RowWork &work);
void releaseRows(RowWork &work);
// Makes the host row from the plane rows in work.planeRows.
void planarRow(const Page &page, const Palette &palette, RowWork &work, uint8_t *hostRow);
// Makes the host row from a stored chunky row.
void chunkyRow(const Page &page, const Palette &palette, const uint8_t *stored, uint8_t *hostRow);

// RGB8 and RGBN pixels with repeat counts, read across rows.
struct RunPixels {
    const uint8_t *in = nullptr;
    size_t n = 0;
    size_t q = 0;
    uint8_t colour[3] = {};
    uint32_t left = 0; // repeats of colour still to give
    bool ended = false;
};
// The next row of width pixels as red, green, blue; *missing when the data ended before or inside it.
void nextRunPixelRow(RunPixels &pixels, uint32_t type, uint32_t width, uint8_t *rgb, bool *missing);
// DEEP pixels of one row, raw or in runs, read across rows, or TVDC rows; missing as for
// nextRunPixelRow.
struct DeepRows {
    const uint8_t *in = nullptr;
    size_t n = 0;
    size_t q = 0;         // the next byte (TVDC: the next nibble)
    uint32_t repeat = 0;  // copies of the pixel at q still to give
    uint32_t literal = 0; // pixels from q on still to copy
    bool ended = false;
};
void nextDeepRow(const Page &page, DeepRows &rows, uint8_t *hostRow, bool *missing);

// Frame page.page of an animation: first holds the first frame's planes (and mask plane) whole, one
// after another, frameBytes in all; second is a second buffer as large. *result is the one that holds
// the frame. A frame is a delta (operations 5, 7, 8 and J) or a whole BODY (operation 0). Damaged
// deltas and bodies are StatusBadFormat, other operations StatusUnsupported.
// ANHD: operation, mask, w, h, x, y, two times, interleave, pad, bits, 16 bytes to come.
constexpr uint32_t AnhdBytes = 24;
constexpr uint32_t AnimOperationJ = 74; // 'J'
// Applies a DLTA of size bytes as the ANHD's operation says to frame (its planes whole, one after
// another); StatusUnsupported for an operation that is not a delta this module knows.
Status applyDelta(const Page &page, const uint8_t *anhd, const uint8_t *delta, uint32_t size, uint8_t *frame);
Status animationFrame(int32_t file, const Page &page, uint8_t *first, uint8_t *second, uint64_t frameBytes,
                      uint8_t **result);

// red, green, blue to the host layout.
void rgbRow(const Page &page, const uint8_t *rgb, uint8_t *hostRow);

} // namespace family

#endif
