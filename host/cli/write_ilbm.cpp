// SPDX-License-Identifier: MIT
// Writing a picture as an ILBM or PBM: what it becomes, what it keeps, and which module writes it.
#include "write_ilbm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "colour_choice.h"
#include "decode.h"
#include "encode_parts.h"
#include "ilbm/family.h"
#include "ilbm_source.h"
#include "module.h"
#include "output_file.h"
#include "page_meta.h"
#include "pixels.h"
#include "report.h"

namespace cli {

namespace {

// The widest and tallest picture the readers take (the ILBM module's and the family module's).
constexpr uint32_t kMaxReadSide = 64000;

// The display mode of a page's CAMG among its chunks; 0 when it has none.
uint32_t displayModeOf(const std::vector<StoredChunk> &chunks) {
    // The first CAMG with at least four bytes wins; a shorter one is passed over rather than read
    // past its end. The value is big-endian, as numbers in IFF files are.
    for (const StoredChunk &c : chunks)
        if (c.id == fourCc("CAMG") && c.data.size() >= 4)
            return be32(c.data.data());
    return 0;
}

// The array reference of five takes only a literal of four characters and its terminator, so an id
// of the wrong length does not compile.
StoredChunk textChunk(const char (&name)[5], const std::string &text) {
    // Latin-1 when every character fits it; otherwise the UTF-8 bytes as they are.
    std::string bytes;
    if (!utf8ToLatin1(text, bytes))
        bytes = text;
    return StoredChunk{fourCc(name), std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// planChunks uses this to see whether the source's own chunks already carry its text.
bool isTextChunk(uint32_t chunk) {
    return chunk == fourCc("NAME") || chunk == fourCc("AUTH") || chunk == fourCc("(c) ") ||
           chunk == fourCc("ANNO") || chunk == fourCc("TEXT");
}

} // namespace

// Filters a source page's chunks for a picture written with the given number of planes. CAMG is
// not passed on as a chunk: its value goes out through displayMode, which may be null, and the
// writer sets the mode from there. Order and duplicates of the rest are kept.
std::vector<StoredChunk> keptChunks(const std::vector<StoredChunk> &chunks, bool paletteKept, int planes,
                                    uint32_t *displayMode) {
    std::vector<StoredChunk> kept;
    if (displayMode)
        *displayMode = displayModeOf(chunks);
    for (const StoredChunk &c : chunks) {
        if (c.id == fourCc("CAMG"))
            continue;
        // These chunks describe colour cycling by palette index, so they mean something only while
        // the indices and the palette are the source's own.
        const bool range = c.id == fourCc("CRNG") || c.id == fourCc("CCRT") || c.id == fourCc("DRNG");
        if (range && !paletteKept)
            continue;
        // DEST says how the planes go onto a screen of its depth.
        if (c.id == fourCc("DEST") && (c.data.empty() || c.data[0] != planes))
            continue;
        kept.push_back(c);
    }
    return kept;
}

std::vector<StoredChunk> textChunks(const PictureText &text) {
    std::vector<StoredChunk> out;
    if (!text.name.empty())
        out.push_back(textChunk("NAME", text.name));
    if (!text.author.empty())
        out.push_back(textChunk("AUTH", text.author));
    if (!text.copyright.empty())
        out.push_back(textChunk("(c) ", text.copyright));
    for (const std::string &a : text.annotations)
        out.push_back(textChunk("ANNO", a));
    return out;
}

// Sets the pixel shape in a file already written, by overwriting two bytes of the page's BMHD in
// place; no size changes, so the rest of the file stays as it is. False when the chunks cannot be
// listed, no BMHD of full size is among the first 64, or the write fails.
bool patchPixelAspect(const std::string &path, uint32_t page, uint8_t x, uint8_t y) {
    IlbmChunkInfo chunks[64];
    size_t count = 0;
    if (ilbmPageChunks(path.c_str(), page, chunks, 64, &count) != StatusOk)
        return false;
    // The smaller of the two keeps the loop inside the array even if count is larger than what it
    // holds.
    for (size_t i = 0; i < std::min<size_t>(count, 64); ++i) {
        if (chunks[i].id != fourCc("BMHD") || chunks[i].size < 20)
            continue;
        // Opened without O_TRUNC, since the picture is already in the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const uint8_t aspect[2] = {x, y};
        // In a BMHD the width, height, x and y take 8 bytes, planes, masking, compression and
        // padding 4, and the transparent colour 2, so xAspect is byte 14 and yAspect byte 15.
        const bool ok = ::pwrite(fd, aspect, 2, off_t(chunks[i].offset + 14)) == 2;
        // The descriptor is closed whether or not the write went well, and an error reported only
        // by close counts as a failure too.
        return ::close(fd) == 0 && ok;
    }
    return false;
}

// Gives an opener that PictureWriter::plan calls to get the rows. For the other formats the
// picture is decoded here into holder, and the opener refers to it, so holder must outlive the
// opener. For PNG, PNM and PAM the file is opened only when the opener runs; holder and pagesLost
// are then left untouched.
bool pictureSource(const std::string &path, uint32_t page, Image &holder, SourceOpener &open,
                   bool *pagesLost) {
    const ContentKind kind = fileExists(path) ? sniffContent(path) : ContentKind::Unknown;
    if (kind == ContentKind::Png || kind == ContentKind::Pnm || kind == ContentKind::Pam) {
        // The path is captured by value, so this opener does not depend on the caller's string.
        open = [path](bool keepAlpha, std::string &error) { return openRowSource(path, error, keepAlpha); };
        return true;
    }
    if (!readAnyImage(path, page, holder, pagesLost))
        return false;
    open = [&holder](bool keepAlpha, std::string &) { return imageRowSource(holder, keepAlpha); };
    return true;
}

std::vector<OptionDef> withWriteOptions(std::vector<OptionDef> options) {
    // The first element names its type so that the type of the whole list can be deduced; the
    // others then need only braces. The form option read by writeOptions is not among these, so a
    // command that takes it must have it in its own list.
    for (const OptionDef &write : {OptionDef{"depth", 0, true},
                                   {"raw", 0, false},
                                   {"ham6", 0, false},
                                   {"ham8", 0, false},
                                   {"ehb", 0, false},
                                   {"quantise", 0, false},
                                   {"dither", 0, false},
                                   {"strip", 0, false}})
        options.push_back(write);
    return options;
}

// Fills options from the command line and refuses combinations that contradict each other. An
// empty result means go on; a value is the code the command should end with, and options may then
// be only partly filled.
std::optional<int> writeOptions(const ParsedArgs &parsed, const char *command, WriteOptions &options) {
    if (auto code = depthOption(parsed, command, options.depth))
        return code;
    options.raw = parsed.has("raw");
    // Without --form, options.pbm stays as the caller set it, and the checks further down go by
    // that value.
    if (const std::string *form = parsed.value("form")) {
        if (*form != "ilbm" && *form != "pbm")
            return usageError(command, "--form takes ilbm or pbm, not '" + *form + "'");
        options.pbm = *form == "pbm";
    }
    // Each flag counts as one, so the sum is above 1 exactly when two or more are given, and
    // nonzero when a mode is asked for at all.
    const int modes = int(parsed.has("ham6")) + int(parsed.has("ham8")) + int(parsed.has("ehb"));
    if (modes > 1)
        return usageError(command, "--ham6, --ham8 and --ehb cannot be used together");
    options.mode = parsed.has("ham6")   ? WriteOptions::Mode::Ham6
                   : parsed.has("ham8") ? WriteOptions::Mode::Ham8
                   : parsed.has("ehb")  ? WriteOptions::Mode::Ehb
                                        : WriteOptions::Mode::Auto;
    if (modes && parsed.has("depth"))
        return usageError(command,
                          "--depth cannot be used with --ham6, --ham8 or --ehb, which set the planes");
    if (modes && options.pbm)
        return usageError(command, "a PBM picture is chunky: --ham6, --ham8 and --ehb write ILBM pictures");
    if (options.pbm && options.depth == 24)
        return usageError(command, "a PBM picture holds 8 bits a pixel; --depth 24 needs --form ilbm");
    options.dither = parsed.has("dither");
    // Dithering needs a reduced palette to work against, so --dither alone turns quantising on.
    options.quantise = parsed.has("quantise") || options.dither;
    options.strip = parsed.has("strip");
    return std::nullopt;
}

// The outcome of plan(), kept for save(). When family is false the planner holds the picture and
// the fields for the family module are not used to write it; when it is true those fields hold
// everything and the planner is idle.
struct PictureWriter::State {
    std::shared_ptr<Image> kept; // an image the planner reads (declared first: it outlives the planner)
    SavePlanner planner;         // the ILBM module's writes
    bool family = false;         // written through the family module
    bool raw = false;
    // Both stay 0 when the source has square pixels, and save() then leaves the aspect in the file
    // alone.
    uint8_t xAspect = 0, yAspect = 0;
    // The family module's write, every row in memory.
    uint32_t width = 0, height = 0;
    int planes = 0;
    uint32_t kind = FamilyKindPalette;
    // masking is 0 for none, 1 for a mask plane taken from opacity, and 2 for the colour index in
    // transparent.
    uint32_t masking = 0, transparent = 0, displayMode = 0;
    bool pbm = false;
    // Red, green, blue; empty when the picture has more than 8 planes.
    std::vector<std::array<uint8_t, 3>> palette;
    std::vector<uint8_t> pixels;  // indices, RGB or RGBA as kind says
    std::vector<uint8_t> opacity; // masking 1: 0 transparent, 1 opaque, a byte a pixel
    std::vector<StoredChunk> chunks;
    // These point into the data of chunks, so chunks must not be changed once this list is built.
    std::vector<FamilyChunk> familyChunks;
    std::vector<uint8_t> row;
    HostPalette hostPalette{};
    // One more than the last row the module asked for; save() compares it with height to notice a
    // write that stopped early.
    uint32_t nextRow = 0;
    bool failed = false;
    std::string failure;
};

// The state is owned through a plain pointer: plan() replaces it and the destructor frees it.
PictureWriter::PictureWriter() : state_(new State) {}
PictureWriter::~PictureWriter() {
    delete state_;
}
// This and the getters below answer from whichever half of the state plan() chose, so their values
// mean something only after a plan that succeeded.
bool PictureWriter::sourceFailed() const {
    return state_->family ? state_->failed : state_->planner.sourceFailed();
}
const std::string &PictureWriter::sourceError() const {
    return state_->family ? state_->failure : state_->planner.sourceError();
}
int PictureWriter::planes() const {
    return state_->family ? state_->planes : state_->planner.depth();
}
uint32_t PictureWriter::width() const {
    return state_->family ? state_->width : state_->planner.header().width;
}
uint32_t PictureWriter::height() const {
    return state_->family ? state_->height : state_->planner.header().height;
}

namespace {

using State = PictureWriter::State;

size_t bytesPerPixel(uint32_t kind) {
    // The comparison relies on the order of the FamilyKind values: HAM and RGB, whose pixels are
    // stored as three bytes, must come from FamilyKindHam6 on, and the kinds stored as indices
    // below it.
    return kind == FamilyKindRgba ? 4 : kind >= FamilyKindHam6 ? 3 : 1;
}

// Callback that starts a family module save. valueA carries the State that save() passed to
// runSave; the row buffer and palette handed back belong to that State and so stay valid for the
// whole write.
int32_t beginFamily(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow, int32_t,
                    intptr_t valueA, intptr_t, HostPalette **palette) {
    State &s = *reinterpret_cast<State *>(valueA);
    const size_t rowBytes = packedRowBytes(s.width, unsigned(8 * bytesPerPixel(s.kind)));
    try {
        // One buffer takes a row's pixels and, with a mask plane, a byte a pixel of opacity after
        // them. Running out of memory is turned into a status, so that the exception does not pass
        // through the module that made the call.
        s.row.assign(rowBytes + (s.masking == 1 ? packedRowBytes(s.width, 8) : 0) + 4, 0);
    } catch (const std::bad_alloc &) {
        return StatusNoMemory;
    }
    s.hostPalette = HostPalette{};
    // Capped at the size of the entries array, which the loop below fills.
    s.hostPalette.count = uint32_t(std::min<size_t>(s.palette.size(), ILBM_BITMAP_PALETTE_ENTRIES));
    for (size_t i = 0; i < s.hostPalette.count; ++i) {
        // The host palette is blue, green, red, the reverse of ours: pure red 255, 0, 0 is stored
        // as 0, 0, 255.
        s.hostPalette.entries[i][0] = s.palette[i][2];
        s.hostPalette.entries[i][1] = s.palette[i][1];
        s.hostPalette.entries[i][2] = s.palette[i][0];
    }
    // Starting again from 0 keeps the count of an earlier save from hiding missing rows in this
    // one.
    s.nextRow = 0;
    *source = bitmap;
    *pixelRow = s.row.data();
    *palette = &s.hostPalette;
    return StatusOk;
}

// Callback that fills one row from memory. Rows may be asked for in any order, as each is found by
// its index, but the buffer must be the one beginFamily handed out.
int32_t familyRow(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                  intptr_t valueA, intptr_t, HostPalette *) {
    State &s = *reinterpret_cast<State *>(valueA);
    if (rowIndex < 0 || uint32_t(rowIndex) >= s.height || pixelRow != s.row.data())
        return StatusOutOfRange;
    // Widened before multiplying: a picture of 64000 by 64000 in three bytes a pixel is past what
    // 32 bits can count.
    const size_t y = size_t(rowIndex), w = s.width;
    const size_t bytes = w * bytesPerPixel(s.kind);
    std::memcpy(pixelRow, s.pixels.data() + y * bytes, bytes);
    if (s.masking == 1)
        std::memcpy(pixelRow + w, s.opacity.data() + y * w, w);
    s.nextRow = uint32_t(rowIndex) + 1;
    return StatusOk;
}

// The page a save into a CAT put its picture at (for the pixel shape); beyond the count means the last.
uint32_t pageWritten(bool cat, uint32_t requestFlags, const SaveOptions *options) {
    constexpr uint32_t last = UINT32_MAX;
    if (!cat)
        return 1;
    // Without page options, or when the page is to be kept at the end, the picture is the last
    // page.
    if ((requestFlags & SaveFlagKeepAtEnd) || !options)
        return last;
    // Insert and replace name the page themselves; numbers below 1 count as the first.
    if (options->pageFlags & (PageFlagInsert | PageFlagReplace))
        return options->pageNumber < 1 ? 1 : uint32_t(options->pageNumber);
    return options->pageNumber == 1 ? 1 : last;
}

// The colours of an image, red, green, blue a pixel.
std::vector<uint8_t> rgbPixels(const Image &image) {
    Image rgb = toRgb(image, false);
    // The move is needed because a member of a local is otherwise copied on return.
    return std::move(rgb.pixels);
}

// Extra half-brite for pictures whose colours fit it: at most 32 bases, every other colour the half of one
// (each component shifted right once). False when they do not fit.
bool fitHalfBrite(const uint8_t *rgb, size_t count, std::vector<std::array<uint8_t, 3>> &palette,
                  std::vector<uint8_t> &indices) {
    ColourTable table(65, count);
    std::vector<uint8_t> seen(count);
    // More distinct colours than the table takes means more than half-brite can show. On every
    // false return palette and indices are left as they were.
    if (!table.index(rgb, count, seen.data()))
        return false;
    const std::vector<std::array<uint8_t, 3>> &colours = table.colours();
    auto half = [](const std::array<uint8_t, 3> &c) {
        return std::array<uint8_t, 3>{uint8_t(c[0] >> 1), uint8_t(c[1] >> 1), uint8_t(c[2] >> 1)};
    };
    // Bases: the colours that are no other colour's half, then any colour still not covered.
    std::vector<int> entry(colours.size(), -1); // the palette entry (0-63) each colour becomes
    std::vector<std::array<uint8_t, 3>> bases;
    // A colour is not compared with itself, or black, which is its own half, would never count as
    // a base. With 200,100,50 and 100,50,25 the first becomes base 0 and the second is set aside
    // as a half.
    for (size_t i = 0; i < colours.size(); ++i) {
        bool isHalf = false;
        for (const auto &other : colours)
            isHalf |= &other != &colours[i] && half(other) == colours[i];
        if (!isHalf) {
            entry[i] = int(bases.size());
            bases.push_back(colours[i]);
        }
    }
    for (size_t i = 0; i < colours.size(); ++i) {
        if (entry[i] >= 0)
            continue;
        // A half must belong to a base, not to another half. With greys 200, 100 and 50, 200 is
        // base 0 and 100 is entry 32; 50 is the half of 100, which is no base, so it becomes base
        // 1.
        for (size_t b = 0; b < bases.size() && entry[i] < 0; ++b)
            if (half(bases[b]) == colours[i])
                entry[i] = int(32 + b);
        if (entry[i] < 0) {
            entry[i] = int(bases.size());
            bases.push_back(colours[i]);
        }
    }
    // This must come before the indices are written: entries past 63 arise only when there are
    // more than 32 bases.
    if (bases.size() > 32)
        return false;
    palette = bases;
    // Padded with black, so the halves always start at entry 32.
    palette.resize(32, {0, 0, 0});
    indices.resize(count);
    for (size_t p = 0; p < count; ++p)
        indices[p] = uint8_t(entry[seen[p]]);
    return true;
}

// Whether a 64-colour palette is extra half-brite: entries 32-63 the halves of 0-31.
bool isHalfBrite(const std::vector<std::array<uint8_t, 3>> &palette) {
    // The size is tested first, as the loop reads entries up to 63 without checking.
    if (palette.size() != 64)
        return false;
    for (size_t i = 0; i < 32; ++i)
        for (size_t c = 0; c < 3; ++c)
            if (palette[32 + i][c] != palette[i][c] >> 1)
                return false;
    return true;
}

// Indices of rgb (width pixels a row) into palette: the nearest entry, or dithered.
void mapPixels(const uint8_t *rgb, size_t count, uint32_t width, const Palette &palette, bool dither,
               std::vector<uint8_t> &indices) {
    indices.resize(count);
    mapToPalette(rgb, count, width, palette, dither, indices.data());
}

} // namespace

namespace {

// A picture's colours apart from its transparency.
struct AlphaSplit {
    Image colour;                   // without alpha; colours under transparent pixels made their neighbours'
    std::vector<uint8_t> alpha;     // each pixel's; empty when every pixel is opaque
    std::vector<uint8_t> storedRgb; // an RGBA picture's colours as they are, under transparent pixels too
    bool partial = false;           // alpha other than 0 and 255
    int keptTransparent = -1;       // an indexed picture's transparent index, kept index for index
};

// Separates what can be seen from how transparent it is, so that planColours works on an opaque
// picture and planTransparency decides on the alpha afterwards. The image is taken by value so
// that an indexed or RGB picture is moved, not copied.
AlphaSplit splitAlpha(Image whole) {
    AlphaSplit split;
    const size_t count = size_t(whole.width) * whole.height;
    std::vector<uint8_t> &alpha = split.alpha;
    Image &colour = split.colour;
    if (whole.kind == Image::Kind::Rgba) {
        alpha.resize(count);
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t a = whole.pixels[4 * i + 3];
            alpha[i] = a;
            any |= a != 255;
            split.partial |= a != 0 && a != 255;
        }
        // An empty alpha is how the later steps recognise an opaque picture, so a channel that is
        // 255 throughout is thrown away.
        if (!any)
            alpha.clear();
        colour = toRgb(whole, false);
        colour.meta = whole.meta;
        if (alpha.empty())
            return split;
        // Copied before the loop below changes the colours; planTransparency needs the real ones
        // if the picture ends up as RGBA.
        split.storedRgb = colour.pixels;
        // Colours under transparent pixels are not seen: they take the colour before them, so that they
        // use no palette entry of their own.
        size_t firstOpaque = 0;
        // The limit of 128 is the one planTransparency rounds by, so the colours replaced here
        // belong to the pixels a palette picture would make transparent.
        while (firstOpaque < count && alpha[firstOpaque] < 128)
            ++firstOpaque;
        // Pixels before the first opaque one have none before them, so they take its colour. With
        // no opaque pixel at all, everything becomes black.
        const uint8_t *fill = firstOpaque < count ? &colour.pixels[3 * firstOpaque] : nullptr;
        std::array<uint8_t, 3> last =
            fill ? std::array<uint8_t, 3>{fill[0], fill[1], fill[2]} : std::array<uint8_t, 3>{0, 0, 0};
        for (size_t i = 0; i < count; ++i) {
            uint8_t *p = &colour.pixels[3 * i];
            if (alpha[i] >= 128)
                last = {p[0], p[1], p[2]};
            else
                std::memcpy(p, last.data(), 3);
        }
        return split;
    }
    colour = std::move(whole);
    if (colour.kind == Image::Kind::Indexed && colour.transparentIndex >= 0) {
        const uint8_t t = uint8_t(colour.transparentIndex);
        alpha.resize(count);
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            alpha[i] = colour.pixels[i] == t ? 0 : 255;
            any |= alpha[i] == 0;
        }
        // A transparent index that no pixel uses leaves the picture opaque and is forgotten.
        if (any)
            split.keptTransparent = t;
        else
            alpha.clear();
    }
    // From here the transparency lives only in split.
    colour.transparentIndex = -1;
    return split;
}

// The colours: HAM, extra half-brite, a palette, or true colour; paletteKept when an indexed picture keeps
// its indices. False with a message when they do not fit what is asked.
bool planColours(State &s, const Image &colour, int requested, uint32_t sourceMode,
                 const WriteOptions &options, bool &paletteKept, std::string &error) {
    // Sets kind, planes, palette and pixels in s. HAM comes first and takes any colours; otherwise
    // a trial plan tells how many planes the colours need, and the branches below choose between
    // half-brite, palette, true colour and quantising.
    const uint32_t w = colour.width, hgt = colour.height;
    const size_t count = size_t(w) * hgt;
    paletteKept = false;
    const bool ham = options.mode == WriteOptions::Mode::Ham6 || options.mode == WriteOptions::Mode::Ham8;
    if (ham) {
        s.kind = options.mode == WriteOptions::Mode::Ham6 ? FamilyKindHam6 : FamilyKindHam8;
        s.planes = options.mode == WriteOptions::Mode::Ham6 ? 6 : 8;
        s.pixels = rgbPixels(colour);
        // HAM pixels stay red, green, blue in memory; only the base palette is chosen here.
        s.palette = chooseHamPalette(s.pixels.data(), count, unsigned(s.planes), w);
    } else {
        const bool wantsEhb = options.mode == WriteOptions::Mode::Ehb;
        // The mode bit alone is not believed: the page must be indexed and its upper 32 colours
        // must really be the halves of the lower.
        const bool sourceEhb = (sourceMode & CamgExtraHalfBrite) && !(sourceMode & CamgHam) &&
                               colour.kind == Image::Kind::Indexed && isHalfBrite(colour.palette);
        // A planner of its own, used for its verdict and its indices; the one in s is left for
        // plan().
        SavePlanner planner;
        std::string refused;
        const int depth = wantsEhb ? 0 : requested;
        const bool planned = planner.plan(imageRowSource(colour), depth, refused) == SavePlanner::Plan::Ready;
        const bool fits =
            planned && (!options.pbm || planner.depth() <= 8) && (!wantsEhb || planner.depth() <= 8);
        if (wantsEhb && !(sourceEhb && fits)) {
            // Extra half-brite from any colours: those that fit it, else quantised to it.
            const std::vector<uint8_t> rgb = rgbPixels(colour);
            s.kind = FamilyKindEhb;
            s.planes = 6;
            // An exact fit is tried before quantising, so a picture that already fits loses no
            // colour even with --quantise.
            if (!fitHalfBrite(rgb.data(), count, s.palette, s.pixels)) {
                if (!options.quantise) {
                    error = "the colours do not fit extra half-brite (32 colours and their halves); use "
                            "--quantise or --dither";
                    return false;
                }
                const Palette colours = chooseEhbPalette(rgb.data(), count);
                mapPixels(rgb.data(), count, w, colours, options.dither, s.pixels);
                // Only the bases are stored, as the halves follow from them; the pixels may still
                // use indices up to 63.
                s.palette.assign(colours.begin(), colours.begin() + 32);
            }
        } else if (fits && planner.depth() <= 8) {
            s.planes = planner.depth();
            s.palette = planner.palette();
            s.pixels.resize(count);
            std::unique_ptr<RowSource> rows = imageRowSource(colour);
            for (uint32_t y = 0; y < hgt; ++y)
                if (!rows->next(error) || !planner.indexRow(rows->pixels(), s.pixels.data() + size_t(y) * w))
                    return false;
            // Only an indexed source can keep its indices. This decides whether the colour cycling
            // chunks and the source's transparent index still apply.
            paletteKept = colour.kind == Image::Kind::Indexed;
            // An extra half-brite page kept index for index stays one.
            if (wantsEhb || (sourceEhb && paletteKept && s.planes == 6)) {
                s.kind = FamilyKindEhb;
                s.palette.resize(32);
            }
        } else if (fits && planner.depth() == 24 && (requested == 24 || !options.quantise)) {
            s.planes = 24;
            s.kind = FamilyKindRgb;
            s.pixels = rgbPixels(colour);
        } else if (options.quantise) {
            const std::vector<uint8_t> rgb = rgbPixels(colour);
            // Without a depth this gives 8 planes and 256 colours; --depth 5 gives a palette of
            // 32.
            s.planes = depth && depth <= 8 ? depth : 8;
            s.palette = choosePalette(rgb.data(), count, 1u << s.planes);
            mapPixels(rgb.data(), count, w, s.palette, options.dither, s.pixels);
        } else {
            // When the trial plan succeeded but the picture is too deep for a PBM, the planner has
            // no message of its own, so one is made here.
            error = options.pbm && planned
                        ? "more than 256 colours do not fit a PBM picture; use --quantise or "
                          "--dither"
                        : refused;
            return false;
        }
        if (options.pbm) {
            s.planes = 8;
            s.kind = FamilyKindPalette;
        }
        // The palette gets its full size: 3 colours in 2 planes become 4 entries. planTransparency
        // also searches the padding for a free entry. Above 8 planes the shift only avoids a huge
        // size, and the palette is cleared next.
        s.palette.resize(s.kind == FamilyKindEhb ? 32 : size_t(1) << (s.planes > 8 ? 0 : s.planes),
                         {0, 0, 0});
        if (s.planes > 8)
            s.palette.clear();
    }

    return true;
}

// Transparency: a mask plane, a transparent colour, or an alpha channel.
void planTransparency(State &s, AlphaSplit &split, bool paletteKept, const WriteOptions &options,
                      const std::string &input) {
    // Runs after planColours, since the choice depends on kind, planes and palette, and it may
    // still turn the picture into RGBA. Clearing alpha drops the transparency, and the steps after
    // it then see an opaque picture.
    const size_t count = size_t(s.width) * s.height;
    std::vector<uint8_t> &alpha = split.alpha;
    const int keptTransparent = split.keptTransparent;
    const bool partial = split.partial;
    const Image &colour = split.colour;
    std::vector<uint8_t> &storedRgb = split.storedRgb;
    if (!alpha.empty() && (s.kind == FamilyKindHam6 || s.kind == FamilyKindHam8)) {
        reportWarning(input, "a HAM picture keeps no transparency; the alpha is dropped");
        alpha.clear();
    }
    const bool palette = s.planes <= 8 && s.kind != FamilyKindRgb;
    if (!alpha.empty() && palette &&
        std::none_of(alpha.begin(), alpha.end(), [](uint8_t a) { return a < 128; })) {
        // Rounded, every pixel is opaque: a palette picture needs no mask.
        reportWarning(input, "partly transparent pixels are made opaque (a palette picture keeps only "
                             "whole transparency)");
        alpha.clear();
    }
    if (!alpha.empty()) {
        // The indices are the source's own, so its transparent index is still right and no pixel
        // has to change.
        if (keptTransparent >= 0 && paletteKept) {
            s.masking = 2;
            s.transparent = uint32_t(keptTransparent);
        } else if (palette && s.planes <= 7 && !options.pbm) {
            // With at most 7 planes of colour, the mask makes no more than an eighth.
            s.masking = 1;
            s.opacity.resize(count);
            for (size_t i = 0; i < count; ++i)
                s.opacity[i] = alpha[i] >= 128;
        } else if (palette) {
            // A transparent colour: an entry no opaque pixel uses.
            bool used[256] = {};
            // Only opaque pixels count, as the transparent ones are moved to the free entry
            // anyway.
            for (size_t i = 0; i < count; ++i)
                if (alpha[i] >= 128)
                    used[s.pixels[i]] = true;
            int free = -1;
            // Searched from the top, so padding is taken before lower entries: a PBM whose opaque
            // pixels use indices 0 to 9 gets 255.
            for (int i = int(s.palette.size()) - 1; i >= 0 && free < 0; --i)
                if (!used[i])
                    free = i;
            if (free >= 0) {
                s.masking = 2;
                s.transparent = uint32_t(free);
                for (size_t i = 0; i < count; ++i)
                    if (alpha[i] < 128)
                        s.pixels[i] = uint8_t(free);
            } else if (options.pbm) {
                reportWarning(input, "every one of the 256 colours is used, so the PBM picture keeps no "
                                     "transparency; the alpha is dropped");
                alpha.clear();
            } else {
                // Every colour is used: the picture becomes true colour with its alpha.
                s.kind = FamilyKindRgba;
                s.planes = 32;
                s.palette.clear();
            }
        } else {
            s.kind = FamilyKindRgba;
            s.planes = 32;
        }
        if (s.kind == FamilyKindRgba) {
            // The stored colours are preferred because those in split.colour were filled in under
            // transparent pixels. An indexed source has none stored, and its colours come from its
            // palette.
            const std::vector<uint8_t> rgb = storedRgb.empty() ? rgbPixels(colour) : std::move(storedRgb);
            s.pixels.resize(count * 4);
            for (size_t i = 0; i < count; ++i) {
                std::memcpy(&s.pixels[4 * i], &rgb[3 * i], 3);
                s.pixels[4 * i + 3] = alpha[i];
            }
        } else if (partial && !alpha.empty()) {
            reportWarning(input,
                          "partly transparent pixels are made wholly transparent below half opacity and "
                          "opaque from it");
        }
    }
}

// The chunks kept, and the display mode.
void planChunks(State &s, const PictureMeta &meta, bool paletteKept, bool strip) {
    // With strip no chunk is added and the display mode stays 0.
    if (!strip) {
        s.chunks = keptChunks(meta.chunks, paletteKept, s.planes, &s.displayMode);
        // One text chunk in the source is enough to leave meta.text out, since adding it could
        // repeat the same text.
        const bool hasText = std::any_of(meta.chunks.begin(), meta.chunks.end(),
                                         [](const StoredChunk &c) { return isTextChunk(c.id); });
        if (!hasText)
            for (StoredChunk &c : textChunks(meta.text))
                s.chunks.push_back(std::move(c));
    }
    // Done last, once chunks has stopped growing, because the entries hold pointers into its data.
    for (const StoredChunk &c : s.chunks)
        s.familyChunks.push_back(FamilyChunk{c.id, uint32_t(c.data.size()), c.data.data()});
}

} // namespace

// Decides how the picture will be written and holds what save() needs. A simple picture goes to
// the planner as a stream of rows; the rest is read whole, split into colour and alpha, planned,
// and then given to either module.
bool PictureWriter::plan(const SourceOpener &open, const WriteOptions &options, const std::string &input,
                         std::string &error) {
    // A fresh state, so nothing from an earlier plan leaks into this one; references returned by
    // sourceError() before this call are no longer valid.
    delete state_;
    state_ = new State;
    State &s = *state_;
    // With strip the alpha is not even asked for.
    std::unique_ptr<RowSource> source = open(!options.strip, error);
    if (!source)
        return false;
    s.raw = options.raw;
    const Image &h = source->header();
    if (h.width > kMaxReadSide || h.height > kMaxReadSide) {
        error = "image too large to write as ILBM (" + std::to_string(h.width) + "x" +
                std::to_string(h.height) + "): ILBM readers take at most " + std::to_string(kMaxReadSide) +
                " x " + std::to_string(kMaxReadSide) + " pixels";
        return false;
    }
    // Copied because h belongs to the source, which is moved or released further down.
    const PictureMeta meta = h.meta;
    if (!meta.squarePixels())
        s.xAspect = meta.xAspect, s.yAspect = meta.yAspect;
    const uint32_t sourceMode = displayModeOf(meta.chunks);
    int requested = options.depth;
    // A HAM picture written again is true colour, unless HAM is asked for.
    if (!requested && (sourceMode & CamgHam) && options.mode == WriteOptions::Mode::Auto && !options.quantise)
        requested = 24;
    const bool keepsChunks = !options.strip && (!meta.chunks.empty() || !meta.text.empty());
    const bool alphaPossible = !options.strip && (h.kind == Image::Kind::Rgba || h.transparentIndex >= 0);
    // Nothing here needs the whole picture, so the source goes straight to the ILBM module's
    // planner and no full image is built in this function.
    if (!options.pbm && options.mode == WriteOptions::Mode::Auto && !options.quantise && !keepsChunks &&
        !alphaPossible)
        return s.planner.plan(std::move(source), requested, error) == SavePlanner::Plan::Ready;

    Image whole;
    if (!readRows(*source, whole, error))
        return false;
    // The rows are now in whole, so the source can go before the planning takes memory of its own.
    source.reset();
    const uint32_t w = whole.width, hgt = whole.height;
    s.width = w;
    s.height = hgt;
    s.pbm = options.pbm;

    AlphaSplit split = splitAlpha(std::move(whole));
    bool paletteKept = false;
    if (!planColours(s, split.colour, requested, sourceMode, options, paletteKept, error))
        return false;
    // The order matters: transparency may raise the planes to 32, and planChunks compares DEST
    // with the final number.
    planTransparency(s, split, paletteKept, options, input);
    planChunks(s, meta, paletteKept, options.strip);

    // What the ILBM module writes as well goes there, as before.
    const bool plain = !s.pbm && (s.kind == FamilyKindPalette || s.kind == FamilyKindRgb) && s.masking == 0 &&
                       s.chunks.empty() && (s.displayMode & ~(CamgHam | CamgExtraHalfBrite)) == 0;
    // The planner is given no mask, chunks or display mode, so a picture with any of these, other
    // than the HAM and half-brite bits, needs the family module.
    if (plain) {
        Image kept;
        kept.width = w;
        kept.height = hgt;
        if (s.kind == FamilyKindRgb) {
            kept.kind = Image::Kind::Rgb;
        } else {
            kept.kind = Image::Kind::Indexed;
            kept.palette = s.palette;
        }
        kept.pixels = std::move(s.pixels);
        s.pixels.clear();
        s.family = false;
        // The planner keeps an indexed image's indices; the image lives as long as the plan.
        s.kept = std::make_shared<Image>(std::move(kept));
        return s.planner.plan(imageRowSource(*s.kept), s.planes, error) == SavePlanner::Plan::Ready;
    }
    s.family = true;
    return true;
}

// Writes what plan() decided, so it must follow a plan that returned true. It can return StatusOk
// although rows were missing; sourceFailed() has to be asked as well.
int32_t PictureWriter::save(const char *fileName, bool cat, uint32_t requestFlags, SaveOptions *pageOptions) {
    State &s = *state_;
    int32_t status;
    if (!s.family) {
        const int32_t format =
            cat ? (s.raw ? FormatIlbmCatRaw : FormatIlbmCat) : (s.raw ? FormatIlbmRaw : FormatIlbm);
        status = s.planner.save(fileName, format, requestFlags, pageOptions);
    } else {
        // A picture planned for the family module cannot fall back on the other one, so without
        // that module it is refused.
        const IlbmModule *module = familyModule();
        if (!module)
            return StatusUnsupported;
        FamilySaveOptions options{};
        // The caller's page options are copied, since runSave is given the copy inside this
        // struct, where the other family settings sit with it.
        if (pageOptions)
            options.page = *pageOptions;
        options.kind = s.kind;
        options.compression = s.raw ? 0 : 1;
        options.masking = s.masking;
        options.transparentColour = s.transparent;
        options.displayMode = s.displayMode;
        options.chunks = s.familyChunks.data();
        options.chunkCount = uint32_t(s.familyChunks.size());
        // A PBM is written in the one PBM format even when cat is set.
        const int32_t format = s.pbm ? FormatFamilyPbm : cat ? FormatFamilyIlbmCat : FormatFamilyIlbm;
        // 8 bits for indices, 24 for RGB and HAM, 32 for RGBA, matching the rows familyRow copies.
        const int32_t rowBits = int32_t(8 * bytesPerPixel(s.kind));
        status = runSave(fileName, s.width, s.height, s.planes, format, requestFlags, &options.page, &s,
                         beginFamily, familyRow, module, rowBits);
        // beginFamily set nextRow to 0, so a module that reports success after row 99 of 200
        // leaves 100 here, and the failure names both numbers.
        if (status == StatusOk && s.nextRow != s.height) {
            s.failed = true;
            s.failure = "the family module asked for " + std::to_string(s.nextRow) + " of " +
                        std::to_string(s.height) + " rows";
        }
    }
    // The shape is patched in after a successful write, whichever module made the file. If that
    // fails the whole save counts as failed, though the picture is already in the file.
    if (status == StatusOk && s.xAspect && s.yAspect &&
        !patchPixelAspect(fileName, pageWritten(cat, requestFlags, pageOptions), s.xAspect, s.yAspect))
        status = StatusWriteFailed;
    return status;
}

} // namespace cli
