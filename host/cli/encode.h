// SPDX-License-Identifier: MIT
// Encoding a tool image as an ILBM picture or page through the module's save entry.
#ifndef ILBM_CLI_ENCODE_H
#define ILBM_CLI_ENCODE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "image.h"
#include "rows.h"

namespace cli {

// The one save planner, over the rows of any source (a PNG or PNM file read a row at a time, or an image
// in memory): one pass over the rows first when the palette depends on the colours used, then the rows
// read again as the module's save asks for them. Rows of a raw PNM file are read ahead and packed for the
// module by reader threads.
class SavePlanner {
  public:
    SavePlanner();
    ~SavePlanner();
    SavePlanner(const SavePlanner &) = delete;
    SavePlanner &operator=(const SavePlanner &) = delete;

    enum class Plan {
        Ready,  // save may be called
        Refused // the image does not fit the depth asked for (error says what to do), or cannot be read
    };
    // Chooses depth and palette. requestedDepth 0 lets the image decide: an indexed image the depth that
    // holds its palette, grey 8 bits with the grey palette (a bilevel image 1 bit, white 0 and black 1),
    // colour the smallest palette that holds its colours in order of first appearance, or 24 bits above
    // 256 colours. Refused with a message saying what to do when the image does not fit the depth asked.
    Plan plan(std::unique_ptr<RowSource> source, int requestedDepth, std::string &error);
    // The same for the row source of a file.
    Plan plan(const std::string &input, int requestedDepth, std::string &error);
    // Saves through the module; returns the module's status.
    int32_t save(const char *fileName, int32_t format, uint32_t requestFlags, SaveOptions *options);
    // The input failed while being saved (a read error, a broken row): the output is not to be kept, and
    // sourceError says what is wrong.
    bool sourceFailed() const;
    const std::string &sourceError() const;
    int depth() const;
    const Image &header() const;
    // 2^depth entries (red, green, blue) for palette depths, padded with black; none at 24 bits.
    const std::vector<std::array<uint8_t, 3>> &palette() const;
    // A palette depth's index for each pixel of a source row; false at a colour the plan does not hold.
    bool indexRow(const uint8_t *row, uint8_t *indices) const;

    struct State;

  private:
    State *state_;
};

// The smallest depth from 1 whose 2^depth entries hold n colours (n up to 256).
int paletteDepthFor(size_t n);

// The planner's choice for an image in memory, with every pixel's value.
struct EncodePlan {
    int depth = 0; // 1 to 8, or 24
    uint32_t width = 0;
    uint32_t height = 0;
    // Depth up to 8: one palette index a pixel; depth 24: red, green, blue a pixel.
    const uint8_t *pixels = nullptr;
    std::vector<uint8_t> owned;
    // 2^depth entries (red, green, blue) for palette depths, padded with black.
    std::vector<std::array<uint8_t, 3>> palette;
    // The planner over the image's rows (the image must outlive the plan).
    std::shared_ptr<SavePlanner> planner;
};

// The planner over the rows of image; false with the planner's message when it refuses.
bool planEncoding(const Image &image, int requestedDepth, EncodePlan &plan, std::string &error);

// Saves the plan through the module under fileName; returns the module's status.
int32_t saveIlbm(const EncodePlan &plan, const char *fileName, int32_t format, uint32_t requestFlags,
                 SaveOptions *options);

} // namespace cli

#endif
