// SPDX-License-Identifier: MIT
// PNG a row at a time: written through the threaded sink, read through libpng one row a call.
#include <png.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_sink.h"
#include "image_io.h"
#include "pixel_convert.h"
#include "png_callbacks.h"
#include "png_meta.h"
#include "report.h"
#include "rows.h"

namespace cli {

namespace {

// libpng reports errors by longjmp: every call into it runs in a small guarded function whose frame
// holds no object with a destructor, and the writer's state lives in the writer.
struct PngState {
    FileSink sink;
    char message[256] = {};
};

// The sink's state is not looked at here: checkSink() asks for it after the header and after each
// row.
void pngStreamData(png_structp png, png_bytep data, size_t length) {
    static_cast<PngState *>(png_get_io_ptr(png))->sink.put(data, length);
}

// Does nothing, but has to be there: given no flush function, libpng falls back on its own, which
// takes the io pointer for a stdio FILE.
void pngStreamFlush(png_structp) {}

// Plain values and borrowed pointers, so a longjmp may pass over it. begin() fills the first seven
// fields by position, so their order matters; palette and text point to storage the writer owns.
struct PngHeader {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    const png_color *palette;
    int paletteCount;
    int transparentIndex; // -1: no tRNS
    // pHYs pixels a unit, X and Y; 0: no pHYs.
    uint32_t physX = 0, physY = 0;
    png_text *text = nullptr;
    int textCount = 0;
};

// An error in any libpng call below lands back at the setjmp and returns false. The jump target
// dies with this frame, which is why each guarded function sets its own before it calls libpng.
bool pngStart(png_structp png, png_infop info, const PngHeader &h) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    // libpng's default limits on the sides are lower than what the format allows.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, h.width, h.height, h.bitDepth, h.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (h.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, h.palette, h.paletteCount);
    if (h.colourType == PNG_COLOR_TYPE_PALETTE && h.transparentIndex >= 0) {
        // tRNS holds the alphas of the entries up to the last one that is not opaque.
        png_byte alpha[256];
        std::memset(alpha, 255, sizeof alpha);
        // Index 2 gives the alphas 255, 255, 0 and a count of 3; entries past the count are opaque
        // by the format.
        alpha[h.transparentIndex] = 0;
        png_set_tRNS(png, info, alpha, h.transparentIndex + 1, nullptr);
    }
    // With the unit unknown the two numbers state a ratio and no physical size.
    if (h.physX && h.physY)
        png_set_pHYs(png, info, h.physX, h.physY, PNG_RESOLUTION_UNKNOWN);
    if (h.textCount)
        png_set_text(png, info, h.text, h.textCount);
    // Writes the chunks set above, so each png_set call that fills info has to come before it.
    png_write_info(png, info);
    // Rows come with one index a byte; libpng packs them to 1, 2 or 4 bits itself. This is why
    // writeRow() unpacks rows that arrive packed.
    if (h.bitDepth < 8)
        png_set_packing(png);
    return true;
}

bool pngRow(png_structp png, const uint8_t *row) {
    // The target set in pngStart() is gone with its frame, so it is set anew for each row.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool pngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

// The calls go begin(), writeRow() once a row, then finish(); begin() may start another image, as
// it first drops the libpng structs of the one before. libpng holds the address of state_, so the
// writer must stay in place while an image is open.
class PngRowWriter final : public RowWriter {
  public:
    ~PngRowWriter() override { destroy(); }

    bool begin(const std::string &path, const RowFormat &format, std::string &error) override {
        destroy();
        format_ = format;
        rows_ = 0;
        if (format.width == 0 || format.height == 0) {
            error = noPixelsText(format.width, format.height);
            return false;
        }
        // Starts as 8-bit grey without palette entries or transparency; the switch changes what
        // the other kinds need.
        PngHeader h{format.width, format.height, 8, PNG_COLOR_TYPE_GRAY, entries_, 0, -1};
        switch (format.kind) {
        case Image::Kind::Indexed:
            h.colourType = PNG_COLOR_TYPE_PALETTE;
            // indexBits of 0 leaves the choice open and gives 8.
            h.bitDepth = format.indexBits == 0 ? 8 : format.indexBits;
            if (h.bitDepth != 1 && h.bitDepth != 2 && h.bitDepth != 4 && h.bitDepth != 8) {
                error =
                    "PNG palette bit depth " + std::to_string(format.indexBits) + " (1, 2, 4 or 8 allowed)";
                return false;
            }
            // A depth of 4 bits takes at most 16 entries, so 17 are refused. At 8 bits the limit
            // is 256, which is also what entries_ holds.
            if (format.palette.empty() || format.palette.size() > (size_t(1) << h.bitDepth)) {
                error = "palette of " + std::to_string(format.palette.size()) + " entries does not fit " +
                        std::to_string(h.bitDepth) + " bits";
                return false;
            }
            for (size_t i = 0; i < format.palette.size(); ++i)
                entries_[i] = {format.palette[i][0], format.palette[i][1], format.palette[i][2]};
            h.paletteCount = int(format.palette.size());
            // An index outside the palette is dropped and no tRNS is written; this also keeps the
            // index inside the 256 alphas of pngStart().
            if (format.transparentIndex >= 0 && size_t(format.transparentIndex) < format.palette.size())
                h.transparentIndex = format.transparentIndex;
            break;
        case Image::Kind::Grey:
            break;
        case Image::Kind::Rgb:
            h.colourType = PNG_COLOR_TYPE_RGB;
            break;
        case Image::Kind::Rgba:
            h.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        }
        physOfAspect(format.meta, h.physX, h.physY);
        // Held in a member because h.text points into it while pngStart() runs.
        text_ = std::make_unique<PngTextChunks>(format.meta.text);
        h.text = text_->data();
        h.textCount = text_->size();
        // Opened after the checks of the format, so a refused format does not get as far as the
        // file.
        if (!state_.sink.open(path, error))
            return false;
        shuffle_ = format.bgr && cpuHasByteShuffle();
        // state_ is handed over twice, here for the error callback and below for the write
        // callback.
        png_ =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngState>, pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        // Also true when png_ itself could not be made. A png_ without its info stays in the
        // member, and destroy() frees it at the next begin() or in the destructor.
        if (!info_) {
            error = "out of memory for the PNG writer";
            return false;
        }
        png_set_write_fn(png_, &state_, pngStreamData, pngStreamFlush);
        // Two failures are told apart: an error of libpng's comes through fail(), one of the file
        // through checkSink().
        if (!pngStart(png_, info_, h))
            return fail(error);
        return checkSink(error);
    }

    bool writeRow(const uint8_t *row, std::string &error) override {
        // png_ is null before begin() and after finish(); the row count keeps libpng from being
        // given a row too many.
        if (!png_ || rows_ >= format_.height) {
            error = "more rows than the image's " + std::to_string(format_.height);
            return false;
        }
        // Bytes of a row at 8 bits a sample: a width of 10 gives 30 for RGB, 40 for RGBA and 10
        // for indexes or grey.
        size_t n = size_t(format_.width) * (format_.kind == Image::Kind::Rgb    ? 3
                                            : format_.kind == Image::Kind::Rgba ? 4
                                                                                : 1);
        // Packed rows are spread to one index a byte, for the palette check below and for libpng's
        // packing. A width of 10 takes (10 * 1 + 7) / 8 = 2 bytes at 1 bit and (10 * 4 + 7) / 8 =
        // 5 at 4 bits.
        if (format_.kind == Image::Kind::Indexed && (format_.packedBits == 1 || format_.packedBits == 4)) {
            unpacked_.resize(n);
            unpackRowFast(row, (n * format_.packedBits + 7) / 8, format_.packedBits, format_.width,
                          unpacked_.data());
            row = unpacked_.data();
        }
        // Runs on the unpacked bytes, so that no pixel written refers to an entry the palette
        // lacks.
        if (format_.kind == Image::Kind::Indexed)
            for (size_t x = 0; x < n; ++x)
                if (row[x] >= format_.palette.size()) {
                    error = "pixel index " + std::to_string(row[x]) + " beyond the palette of " +
                            std::to_string(format_.palette.size()) + " entries";
                    return false;
                }
        // The caller's row is const, so the swap goes into a buffer that is kept from row to row.
        if (format_.bgr) {
            swapped_.resize(n);
            swapRedBlue(row, format_.width, swapped_.data(), shuffle_);
            row = swapped_.data();
        }
        if (!pngRow(png_, row))
            return fail(error);
        // Counted only once libpng has taken the row, as finish() compares this with the height.
        ++rows_;
        return checkSink(error);
    }

    bool finish(std::string &error) override {
        // Compared before pngEnd(), so an image that is short of rows is refused before its end is
        // written.
        if (rows_ != format_.height) {
            error =
                "image of " + std::to_string(format_.height) + " rows ended after " + std::to_string(rows_);
            return false;
        }
        if (!png_ || !pngEnd(png_, info_))
            return fail(error);
        // pngEnd() has handed over the last bytes, so the libpng structs can go before the sink is
        // finished.
        destroy();
        return state_.sink.finish(error);
    }

  private:
    bool fail(std::string &error) {
        error = std::string("cannot encode PNG: ") + state_.message;
        return false;
    }
    bool checkSink(std::string &error) {
        if (state_.sink.ok())
            return true;
        error = systemText("cannot write file", state_.sink.failure());
        return false;
    }
    // Sets both pointers to null, so it can be called again at any time: by begin(), finish() and
    // the destructor. info_ may be null alone, when its creation failed.
    void destroy() {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    RowFormat format_;
    uint32_t rows_ = 0;
    PngState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    png_color entries_[256] = {};
    std::vector<uint8_t> swapped_, unpacked_;
    bool shuffle_ = false;
    std::unique_ptr<PngTextChunks> text_; // read by libpng until the header is written
};

// Deflate cannot expand one input byte to more than 1032 output bytes (a 258-byte match in 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

struct PngReadState {
    std::FILE *file = nullptr;
    // Serves two checks: the least size in pngStartRows() and the walk to the IEND.
    uint64_t fileBytes = 0;
    PngProgress progress;
    char message[256] = {};
    // The message is this reader's own (truncation, size), not one of libpng's.
    bool ownMessage = false;
};

// When stopBefore() says so, this leaves by libpng's jump without an error text. The guarded
// function then returns false as for an error, and its caller looks at progress.rowsDone to tell
// the two apart.
void pngSourceRead(png_structp png, png_bytep out, size_t length) {
    auto *state = static_cast<PngReadState *>(png_get_io_ptr(png));
    if (state->progress.stopBefore(png))
        png_longjmp(png, 1);
    if (std::fread(out, 1, length, state->file) != length) {
        // Set before png_error(), which does not return.
        state->ownMessage = true;
        png_error(png, "truncated PNG data");
    }
    state->progress.handed(png, out, length);
}

// palette points into libpng's own storage, so open() copies the entries before png_ and info_ are
// destroyed.
struct PngInfo {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0, channels = 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    int transparentIndex = -1; // a palette PNG whose tRNS makes one entry wholly transparent, the rest opaque
};

// The chunks up to the first IDAT.
bool pngReadHeader(png_structp png, png_infop info, PngInfo &out) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    pngReadSettings(png);
    png_read_info(png, info);
    png_get_IHDR(png, info, &out.width, &out.height, &out.bitDepth, &out.colourType, &out.interlace, nullptr,
                 nullptr);
    // Taken before any transform is set: 1 for grey or palette, 2 for grey and alpha, 3 for RGB, 4
    // for RGB and alpha.
    out.channels = png_get_channels(png, info);
    return true;
}

// Ready to read rows, once the header's size is accepted: libpng makes its row buffers here. A file too
// short to hold the samples even at deflate's best ratio is cut short: saying so before the buffers are
// made keeps a tiny hostile file from claiming gigabytes.
bool pngStartRows(png_structp png, png_infop info, PngInfo &h, PngReadState &state) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    uint64_t leastPacked = 0;
    // An image of 100000 by 100000 in 8-bit RGB needs 30,000,000,000 bytes; a file of 1,000,000
    // bytes can inflate to about 1,032,000,000, so it is refused. A false from mul() is refused
    // too, and the extra 1024 bytes leave some slack for very small files.
    if (!mul(uint64_t(h.width) * h.height, uint64_t(h.bitDepth) * uint64_t(h.channels), leastPacked) ||
        leastPacked / 8 > kMaxDeflateRatio * state.fileBytes + 1024) {
        state.ownMessage = true;
        png_error(png, "truncated PNG data");
    }
    // Samples of 1, 2 or 4 bits come out one a byte, which is what next() expects of them.
    if (h.bitDepth < 8)
        png_set_packing(png);
    // Makes png_read_row() merge the passes of an interlaced image into full rows. It has to come
    // before png_read_update_info(), which settles the row layout that open() later asks for with
    // png_get_rowbytes().
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (h.colourType == PNG_COLOR_TYPE_PALETTE &&
        (png_get_PLTE(png, info, &h.palette, &h.paletteCount) != PNG_INFO_PLTE || h.paletteCount < 1))
        png_error(png, "palette PNG without a palette");
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (h.colourType == PNG_COLOR_TYPE_PALETTE &&
        png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) == PNG_INFO_tRNS && alpha) {
        // Alphas of 255, 0, 255 give index 1. With 0, 0 the second entry counts among the others,
        // as does the 128 in 0, 128, and no index is set.
        int transparent = -1, others = 0;
        // Entries past alphaCount have no alpha of their own and are opaque, so they need no look.
        for (int i = 0; i < alphaCount && i < h.paletteCount; ++i) {
            if (alpha[i] == 0 && transparent < 0)
                transparent = i;
            else if (alpha[i] != 255)
                ++others;
        }
        if (others == 0)
            h.transparentIndex = transparent;
    }
    return true;
}

// One row; false on an error, or when libpng was stopped after the last row (the row is in row then).
bool pngReadOneRow(png_structp png, uint8_t *row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, row, nullptr);
    return true;
}

// Every pass of an interlaced image into rows; false as pngReadOneRow.
bool pngReadPasses(png_structp png, uint8_t *rows, size_t rowBytes, uint32_t height) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    // Interlacing in PNG has seven passes, and each asks for every row. libpng adds a pass's
    // pixels to what the row already holds, so all rows have to stay in memory between passes.
    for (int pass = 0; pass < 7; ++pass)
        for (uint32_t y = 0; y < height; ++y)
            png_read_row(png, rows + y * rowBytes, nullptr);
    return true;
}

// Any PNG: rows as libpng decodes them, one at a time, or (interlaced) all of them when opened.
class PngRowSource final : public RowSource {
  public:
    // Takes over the file, which the destructor closes. The 256 KiB buffer serves the many small
    // reads libpng makes.
    PngRowSource(std::FILE *file, bool keepAlpha) : keepAlpha_(keepAlpha) {
        state_.file = file;
        std::setvbuf(file, nullptr, _IOFBF, size_t(1) << 18);
    }
    ~PngRowSource() override {
        close();
        std::fclose(state_.file);
    }

    // Used for the first opening and again by rewind(), so it drops the old libpng structs and
    // resets progress and failure first. The sizes are checked before pngStartRows(), where the
    // row buffers are made.
    bool open(std::string &error) {
        close();
        state_.progress = PngProgress{};
        state_.ownMessage = false;
        failed_ = false;
        std::rewind(state_.file);
        struct stat st;
        if (fstat(fileno(state_.file), &st) != 0) {
            error = systemText("cannot read file", errno);
            return false;
        }
        state_.fileBytes = uint64_t(st.st_size);
        if (!metaRead_) {
            meta_ = pngMetaOf(fileno(state_.file), state_.fileBytes);
            metaRead_ = true;
        }
        // Sides libpng's limits refuse are refused here first, in this reader's words.
        uint8_t ihdr[24];
        // The first 24 bytes are the signature (8), the chunk's length (4), its type at 12, the
        // width at 16 and the height at 20. A file that does not start this way is left for libpng
        // to judge.
        if (std::fread(ihdr, 1, 24, state_.file) == 24 && std::memcmp(ihdr + 12, "IHDR", 4) == 0) {
            const uint32_t width = be32(ihdr + 16), height = be32(ihdr + 20);
            // Sides beyond 31 bits are no valid PNG and are left to libpng's own error.
            if (width <= PNG_UINT_31_MAX && height <= PNG_UINT_31_MAX &&
                !checkImageSides(width, height, error))
                return false;
        }
        // libpng reads the file from its signature on, so the 24 bytes looked at above are given
        // back.
        std::rewind(state_.file);
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngKeepError<PngReadState>,
                                      pngDropWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            error = "out of memory for the PNG reader";
            return false;
        }
        png_set_read_fn(png_, &state_, pngSourceRead);
        PngInfo h;
        if (!pngReadHeader(png_, info_, h))
            return fail(error);
        if (!checkImageSize(
                h.width, h.height,
                pngBytesPerPixel(h.colourType, h.bitDepth, h.interlace != PNG_INTERLACE_NONE, keepAlpha_),
                error))
            return false;
        if (!pngStartRows(png_, info_, h, state_))
            return fail(error);
        header_ = Image{};
        header_.width = h.width;
        header_.height = h.height;
        header_.meta = meta_;
        // Copied because the entries belong to libpng. The count stays 0 for a PNG that is not a
        // palette one, even if it carries a suggested palette.
        for (int i = 0; i < h.paletteCount; ++i)
            header_.palette.push_back({h.palette[i].red, h.palette[i].green, h.palette[i].blue});
        if (h.colourType == PNG_COLOR_TYPE_PALETTE) {
            header_.kind = Image::Kind::Indexed;
            if (keepAlpha_)
                header_.transparentIndex = h.transparentIndex;
        } else {
            pick_ = samplePick(unsigned(h.channels), keepAlpha_, header_.kind);
            wide_ = h.bitDepth == 16;
            // Samples of other than 8 bits go through a table made for their largest value: 15 at
            // 4 bits, 65535 at 16. Palette indexes do not come this way and stay as they are.
            if (h.bitDepth != 8)
                scale_ = scaleTable((1u << h.bitDepth) - 1);
            // One bit of grey is black and white, as in a PBM.
            header_.bilevel = h.colourType == PNG_COLOR_TYPE_GRAY && h.bitDepth == 1;
            header_.greyPng = header_.kind == Image::Kind::Grey && !header_.bilevel;
        }
        // With 8-bit samples or indexes and no channel to drop, next() can copy the row as it is.
        direct_ = scale_.empty() && pick_.samples == pick_.channels;
        bitDepth_ = h.bitDepth;
        // Right only after pngStartRows(), as the transforms set there change the size of a row.
        rowBytes_ = png_get_rowbytes(png_, info_);
        row_.resize(size_t(h.width) * pick_.channels);
        rowsRead_ = 0;
        state_.progress.height = h.height;
        state_.progress.interlaced = h.interlace != PNG_INTERLACE_NONE;
        raw_.resize(rowBytes_ * (state_.progress.interlaced ? h.height : 1));
        // An interlaced image is decoded whole here. A false from pngReadPasses() is no failure
        // when progress says the rows are done, and the rest of the file is then checked by
        // reachesIend().
        if (state_.progress.interlaced &&
            ((!pngReadPasses(png_, raw_.data(), rowBytes_, h.height) && !state_.progress.rowsDone) ||
             !reachesIend()))
            return fail(error);
        return true;
    }

    // Costs nothing when no row was read yet or all rows are in memory. Otherwise, or after a
    // failure, the file is opened and decoded from its start, since libpng cannot go back.
    bool rewind(std::string &error) override {
        if (!failed_ && (rowsRead_ == 0 || state_.progress.interlaced)) {
            rowsRead_ = 0;
            return true;
        }
        if (!open(error)) {
            error = "cannot read the PNG again";
            return false;
        }
        return true;
    }

    bool next(std::string &error) override {
        if (failed_)
            return fail(error); // libpng is not to be called after an error
        const bool interlaced = state_.progress.interlaced;
        // The raw buffer holds all rows of an interlaced image and otherwise just the current one.
        uint8_t *raw = raw_.data() + (interlaced ? rowsRead_ * rowBytes_ : 0);
        if (!interlaced) {
            if (rowsRead_ >= header_.height) {
                error = "no row after the image's " + std::to_string(header_.height);
                return false;
            }
            // A false with rowsDone set is the stop after the last row, whose pixels are already
            // in raw.
            if (!pngReadOneRow(png_, raw) && !state_.progress.rowsDone)
                return fail(error);
            // Checked before the last row is handed out, so a file cut short after its pixels
            // still fails, on that row.
            if (rowsRead_ + 1 == header_.height && !reachesIend())
                return fail(error);
        }
        ++rowsRead_;
        if (direct_)
            std::memcpy(row_.data(), raw, row_.size());
        else
            pickSamples(raw, header_.width, pick_, wide_, scale_.empty() ? nullptr : scale_.data(),
                        row_.data());
        return true;
    }

    const uint8_t *pixels() override { return row_.data(); }
    // Values a sample can take: 2 at 1 bit, 256 at 8, 65536 at 16.
    unsigned levels() const override { return 1u << bitDepth_; }

  private:
    // Marks the source failed: next() then repeats this error without touching libpng, and
    // rewind() opens the file anew.
    bool fail(std::string &error) {
        failed_ = true;
        error = state_.ownMessage ? std::string(state_.message) : std::string("bad PNG: ") + state_.message;
        return false;
    }

    // Whether the chunks after the last row's run whole to the IEND, read without libpng.
    bool reachesIend() {
        // The seeks move the stream that libpng reads from, so this must wait until the last row
        // is decoded, as both callers do.
        if (pngReachesIend(state_.progress.chunkEnd, state_.fileBytes, [this](uint64_t at, uint8_t *header) {
                return std::fseek(state_.file, long(at), SEEK_SET) == 0 &&
                       std::fread(header, 1, 8, state_.file) == 8;
            }))
            return true;
        state_.ownMessage = true;
        std::snprintf(state_.message, sizeof state_.message, "truncated PNG data");
        return false;
    }

    // Leaves the file open, since open() reads it again; the destructor closes it after this.
    void close() {
        if (png_)
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    PngReadState state_;
    const bool keepAlpha_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    SamplePick pick_;
    bool wide_ = false;
    bool direct_ = true;
    std::vector<uint8_t> scale_; // samples of other than 8 bits
    uint32_t rowsRead_ = 0;
    bool failed_ = false;
    size_t rowBytes_ = 0;
    int bitDepth_ = 8;
    std::vector<uint8_t> raw_; // a row as libpng gives it, or (interlaced) every row
    std::vector<uint8_t> row_;
    PictureMeta meta_; // read once, at the first open
    bool metaRead_ = false;
};

} // namespace

std::unique_ptr<RowWriter> makePngRowWriter() {
    return std::make_unique<PngRowWriter>();
}

// The source owns the file from its construction on, so when open() fails the file is closed along
// with the source and the caller gets null.
std::unique_ptr<RowSource> openPngRowSource(std::FILE *file, std::string &error, bool keepAlpha) {
    auto source = std::make_unique<PngRowSource>(file, keepAlpha);
    return source->open(error) ? std::move(source) : nullptr;
}

} // namespace cli
