// SPDX-License-Identifier: MIT
// Writing a picture as an ILBM (or PBM) file or page: the kind it becomes (palette, extra half-brite, HAM,
// true colour, with a mask or a transparent colour), the chunks it keeps, and the module that writes it.
#ifndef ILBM_CLI_WRITE_ILBM_H
#define ILBM_CLI_WRITE_ILBM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "encode.h"
#include "metadata.h"
#include "rows.h"

namespace cli {

// What the user asks of the picture written (the options convert, add and join share).
struct WriteOptions {
    int depth = 0;    // --depth: 1 to 8 or 24; 0 lets the picture decide
    bool raw = false; // --raw: uncompressed rows
    bool pbm = false; // --form pbm: a chunky FORM PBM
    enum class Mode { Auto, Ham6, Ham8, Ehb };
    Mode mode = Mode::Auto;
    bool quantise = false; // --quantise: true colour reduced to the palette's size
    bool dither = false;   // --dither: reduced with error diffusion
    bool strip = false;    // --strip: the pixels alone (no alpha, no chunks but a CAMG marking HAM or EHB)
};

// A command's own options and those that shape the ILBM it writes (--depth, --raw, --ham6, --ham8, --ehb,
// --quantise, --dither, --strip).
std::vector<OptionDef> withWriteOptions(std::vector<OptionDef> options);
// Parses the options above from a command's arguments; an exit status when they are wrong (reported).
std::optional<int> writeOptions(const ParsedArgs &parsed, const char *command, WriteOptions &options);

// The rows of the picture to write: a source with its alpha (or transparent index) kept, or dropped.
using SourceOpener = std::function<std::unique_ptr<RowSource>(bool keepAlpha, std::string &error)>;

// The rows of the picture at path to write as ILBM: a PNG, PNM or PAM file read as it is opened, or page
// of an IFF file decoded into holder (which must outlive the opener). False when the file is none of
// those or cannot be decoded (reported); *pagesLost as readAnyImage sets it.
bool pictureSource(const std::string &path, uint32_t page, Image &holder, SourceOpener &open,
                   bool *pagesLost = nullptr);

class PictureWriter {
  public:
    PictureWriter();
    ~PictureWriter();
    PictureWriter(const PictureWriter &) = delete;
    PictureWriter &operator=(const PictureWriter &) = delete;

    // Chooses what the picture becomes, from the source's rows and its header's meta (pixel shape, text,
    // an ILBM page's chunks); input names the source in warnings. False with a message saying what to do
    // when it is refused (colours that do not fit, a read failure).
    bool plan(const SourceOpener &open, const WriteOptions &options, const std::string &input,
              std::string &error);
    // Saves as format (FormatIlbm, FormatIlbmRaw, FormatIlbmCat or FormatIlbmCatRaw: the planner picks
    // the module and the family format), then gives the page written the source's pixel shape.
    int32_t save(const char *fileName, bool cat, uint32_t requestFlags, SaveOptions *pageOptions);
    bool sourceFailed() const;
    const std::string &sourceError() const;
    // The planes and size of the page (for the room an edit needs).
    int planes() const;
    uint32_t width() const;
    uint32_t height() const;

    struct State;

  private:
    State *state_;
};

// The chunks of a page kept through a copy, without those the new picture makes false: colour ranges
// when the palette is not kept index for index, a DEST of another depth. CAMG is given apart (its HAM and
// half-brite bits follow the kind written).
std::vector<StoredChunk> keptChunks(const std::vector<StoredChunk> &chunks, bool paletteKept, int planes,
                                    uint32_t *displayMode);
// NAME, AUTH, "(c) " and ANNO chunks for text (Latin-1 where it can be, else UTF-8 as it is).
std::vector<StoredChunk> textChunks(const PictureText &text);

// Gives page (from 1; beyond the count, the last) of the ILBM or CAT file at path the pixel shape
// x : y in its BMHD. False when the page or its BMHD cannot be found or written.
bool patchPixelAspect(const std::string &path, uint32_t page, uint8_t x, uint8_t y);

} // namespace cli

#endif
