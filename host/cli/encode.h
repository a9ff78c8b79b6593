// Encoding a tool image as an ILBM picture or page through the module's save entry.
#ifndef ILBM_CLI_ENCODE_H
#define ILBM_CLI_ENCODE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "image.h"
#include "rows.h"

namespace cli {

// What a save writes: the depth, the rows' source and, for palette depths, the palette.
struct EncodePlan {
    int depth = 0; // 1 to 8, or 24
    uint32_t width = 0;
    uint32_t height = 0;
    // Depth up to 8: one palette index a pixel; depth 24: red, green, blue a pixel. Either the image's own
    // pixels (the image must then outlive the plan) or `owned`.
    const uint8_t *pixels = nullptr;
    std::vector<uint8_t> owned;
    // 2^depth entries (red, green, blue) for palette depths, padded with black.
    std::vector<std::array<uint8_t, 3>> palette;
};

// The smallest depth from 1 whose 2^depth entries hold n colours (n up to 256).
int paletteDepthFor(size_t n);

// Chooses depth and palette. requestedDepth 0 lets the image decide: an indexed image the depth that holds
// its palette, grey 8 bits with the grey palette (a bilevel image 1 bit, white 0 and black 1), colour the
// smallest palette that holds its colours in order of first appearance, or 24 bits above 256 colours.
// Returns false with a message saying what to do when the image does not fit the depth asked for.
bool planEncoding(const Image &image, int requestedDepth, EncodePlan &plan, std::string &error);

// Saves the plan through the module under fileName; returns the module's status.
int32_t saveIlbm(const EncodePlan &plan, const char *fileName, int32_t format, uint32_t requestFlags,
                 SaveOptions *options);

// Encoding straight from a PNG or raw PNM file, a few rows in memory: the rows are read as the module's
// save asks for them, after one pass over the file first when the palette depends on the colours used. A
// raw PNM file's rows are read ahead and packed for the module by reader threads. Writes exactly what
// planEncoding and saveIlbm write for the whole image.
class StreamedEncoding {
  public:
    StreamedEncoding();
    ~StreamedEncoding();
    StreamedEncoding(const StreamedEncoding &) = delete;
    StreamedEncoding &operator=(const StreamedEncoding &) = delete;

    enum class Plan {
        Ready,      // save may be called
        Refused,    // the image does not fit the depth asked for; error says what to do
        NotStreamed // not a file read row by row: read the whole image instead
    };
    Plan plan(const std::string &input, int requestedDepth, std::string &error);
    // Saves through the module; returns the module's status.
    int32_t save(const char *fileName, int32_t format, uint32_t requestFlags, SaveOptions *options);
    // The input failed while being saved (a read error, a broken row): the output is not to be kept, and
    // the whole-image reader is to say what is wrong.
    bool sourceFailed() const;
    int depth() const;

    struct State;

  private:
    State *state_;
};

} // namespace cli

#endif
