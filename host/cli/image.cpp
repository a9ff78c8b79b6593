// SPDX-License-Identifier: MIT
// Images whole: the memory limit and size checks, the file kinds, and reading by content.
#include "image.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "byte_size.h"
#include "image_io.h"
#include "rows.h"

namespace cli {
namespace {

// Keeps the process-wide memory limit and the size checks, tells file kinds apart by first bytes
// or by extension, and converts decoded pixels. readImage gets a row source from openRowSource and
// lets readRows copy it, row by row, into an Image handed over only once the last row has arrived.
// samplePick works out which samples of a pixel are used, and pickSamples applies that to a row,
// through a table from scaleTable when one is given. The limit is the only shared state;
// checkImageSize reads it at each call, so it has to be set before reading starts.
std::atomic<uint64_t> memoryLimitBytes{bytesize::kDefaultLimit};

// The byte count of width x height x channels, or false when it exceeds kMaxImageBytes.
bool imageBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t &bytes) {
    // bytes serves as input and output of the second product, which works because mul takes its
    // factors by value. On false it may hold a wrapped or oversized product and must not be used:
    // 65536 x 65536 x 1 fits 64 bits but is over the 2^31 allowed.
    return mul(width, height, bytes) && mul(bytes, channels, bytes) && bytes <= kMaxImageBytes;
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

} // namespace

ContentKind classify(const uint8_t *data, size_t size) {
    // The group type after the size is not looked at, so an IFF file of any type counts as Iff
    // here. Each test checks size first, because data may hold fewer than 8 bytes, or none.
    if (size >= 4 && (std::memcmp(data, "FORM", 4) == 0 || std::memcmp(data, "CAT ", 4) == 0 ||
                      std::memcmp(data, "LIST", 4) == 0))
        return ContentKind::Iff;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0)
        return ContentKind::Png;
    // A netpbm magic number is followed by white space (or a comment); a file of the bare magic is
    // taken as a cut-short netpbm file so that reading it says so.
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' &&
        (size == 2 || pnmSpace(data[2]) || data[2] == '#'))
        return data[1] == '7' ? ContentKind::Pam : ContentKind::Pnm;
    return ContentKind::Unknown;
}

namespace {

std::string lowerExtension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    // A dot counts only after the first character of the last path component. In "a.b/pic" the dot
    // is at 1 and start is 4, so there is no extension; ".png" alone has none either.
    if (dot == std::string::npos || dot <= start)
        return std::string();
    std::string ext = path.substr(dot + 1);
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext;
}

} // namespace

std::string tooLarge(uint64_t width, uint64_t height) {
    return "image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

// round(v * 255 / maxval) for every v up to maxval.
std::vector<uint8_t> scaleTable(uint32_t maxval) {
    // maxval is the divisor below and must be at least 1. Adding maxval before dividing by twice
    // maxval rounds to nearest: for maxval 31 and v 3, (1530 + 31) / 62 gives 25, where the exact
    // value is 24.68.
    std::vector<uint8_t> table(size_t(maxval) + 1);
    for (uint64_t v = 0; v <= maxval; ++v)
        table[v] = uint8_t((2 * v * 255 + maxval) / (2 * uint64_t(maxval)));
    return table;
}

SamplePick samplePick(unsigned samples, bool keepAlpha, Image::Kind &kind) {
    SamplePick p;
    p.samples = samples;
    const bool alpha = samples == 2 || samples == 4;
    // Grey with alpha becomes four channels picked as 0, 0, 0, 1: the grey sample three times,
    // then alpha. Four samples keep the default order.
    if (alpha && keepAlpha) {
        kind = Image::Kind::Rgba;
        p.channels = 4;
        if (samples == 2)
            p.pick[1] = p.pick[2] = 0, p.pick[3] = 1;
        return p;
    }
    // Dropped alpha needs no change to pick: channels stops short of it, and pickSamples still
    // steps over it because samples counts it.
    kind = samples >= 3 ? Image::Kind::Rgb : Image::Kind::Grey;
    p.channels = samples >= 3 ? 3 : 1;
    return p;
}

void pickSamples(const uint8_t *in, uint32_t width, const SamplePick &pick, bool wide, const uint8_t *scale,
                 uint8_t *out) {
    // The step covers all samples of a file pixel, used or not: RGB with alpha in wide samples
    // moves on 8 bytes though only three channels may be written.
    const size_t step = size_t(pick.samples) << (wide ? 1 : 0);
    for (uint32_t x = 0; x < width; ++x, in += step)
        for (unsigned c = 0; c < pick.channels; ++c) {
            const uint8_t *s = in + (size_t(pick.pick[c]) << (wide ? 1 : 0));
            // Without a table only the low byte of v is kept, so wide samples need one.
            const uint32_t v = wide ? uint32_t(s[0]) << 8 | s[1] : s[0];
            *out++ = scale ? scale[v] : uint8_t(v);
        }
}

// The checks every writer makes: a non-empty image whose buffer matches its size.
bool checkImage(const Image &image, std::string &error) {
    if (image.width == 0 || image.height == 0) {
        error = noPixelsText(image.width, image.height);
        return false;
    }
    uint64_t bytes = 0;
    // This has to succeed before bytes can be compared with the buffer size below.
    if (!imageBytes(image.width, image.height, image.channels(), bytes)) {
        error = tooLarge(image.width, image.height);
        return false;
    }
    if (image.pixels.size() != bytes) {
        error = "image buffer holds " + std::to_string(image.pixels.size()) + " bytes, not the " +
                std::to_string(bytes) + " its size needs";
        return false;
    }
    // An index is one byte, so no more than 256 entries can be addressed.
    if (image.kind == Image::Kind::Indexed && (image.palette.empty() || image.palette.size() > 256)) {
        error = "palette of " + std::to_string(image.palette.size()) + " entries (1 to 256 allowed)";
        return false;
    }
    return true;
}

void setMemoryLimit(uint64_t bytes) {
    // Relaxed order is enough for a lone number, but it publishes no other data to reading
    // threads.
    memoryLimitBytes.store(bytes, std::memory_order_relaxed);
}

uint64_t memoryLimit() {
    return memoryLimitBytes.load(std::memory_order_relaxed);
}

bool checkImageSides(uint64_t width, uint64_t height, std::string &error) {
    if (width <= kMaxIlbmSide && height <= kMaxIlbmSide)
        return true;
    error = tooLarge(width, height) + ": an ILBM picture holds at most " + std::to_string(kMaxIlbmSide) +
            " x " + std::to_string(kMaxIlbmSide) + " pixels";
    return false;
}

bool checkImageSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel, std::string &error) {
    // Checking the sides first keeps the product below from wrapping: 65535 x 65535 is still under
    // 2^32, which leaves 32 bits for bytesPerPixel. A need equal to the limit passes.
    if (!checkImageSides(width, height, error))
        return false;
    const uint64_t need = width * height * bytesPerPixel, limit = memoryLimit();
    if (need <= limit)
        return true;
    error = tooLarge(width, height) + ": its pixels need " + bytesize::overLimitText(need, limit) +
            " (--max-memory)";
    return false;
}

std::string noPixelsText(uint32_t width, uint32_t height) {
    return "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

FileKind kindFromExtension(const std::string &path) {
    struct Entry {
        const char *extension;
        FileKind kind;
    };
    static constexpr Entry kTable[] = {
        {"png", FileKind::Png}, {"ppm", FileKind::Ppm},  {"pgm", FileKind::Pgm},
        {"pbm", FileKind::Pbm}, {"pnm", FileKind::Pnm},  {"pam", FileKind::Pam},
        {"iff", FileKind::Iff}, {"ilbm", FileKind::Iff}, {"lbm", FileKind::Iff},
    };
    // A path without an extension gives an empty string, which matches no entry and ends as
    // Unknown.
    std::string ext = lowerExtension(path);
    for (const Entry &e : kTable)
        if (ext == e.extension)
            return e.kind;
    return FileKind::Unknown;
}

ContentKind sniffContent(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ContentKind::Unknown;
    uint8_t head[8];
    size_t got = 0;
    // Loops because a read may return less than asked for or be interrupted by a signal. pread
    // fails on a pipe, so a pipe gives Unknown and loses none of its bytes.
    while (got < sizeof head) {
        ssize_t n = ::pread(fd, head + got, sizeof head - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    return classify(head, got);
}

bool readRows(RowSource &source, Image &image, std::string &error) {
    // Rows are gathered in a local image, so a failure part way leaves the caller's image as it
    // was.
    Image read = source.header();
    const size_t stride = size_t(read.width) * read.channels();
    try {
        read.pixels.resize(stride * read.height);
    } catch (const std::bad_alloc &) {
        error = "not enough memory for the picture's " + std::to_string(read.width) + " x " +
                std::to_string(read.height) + " pixels";
        return false;
    }
    for (uint32_t y = 0; y < read.height; ++y) {
        // next has to succeed before pixels() is read; the row must then hold at least stride
        // bytes.
        if (!source.next(error))
            return false;
        std::memcpy(read.pixels.data() + y * stride, source.pixels(), stride);
    }
    image = std::move(read);
    return true;
}

bool readImage(const std::string &path, Image &image, std::string &error) {
    // Cleared first, so that a failed read leaves an empty image and not an earlier picture.
    image = Image();
    std::unique_ptr<RowSource> source = openRowSource(path, error);
    return source && readRows(*source, image, error);
}

Image toRgb(const Image &image, bool keepAlpha) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.meta = image.meta;
    if (image.kind == Image::Kind::Rgb || (image.kind == Image::Kind::Rgba && keepAlpha)) {
        out.kind = image.kind;
        out.pixels = image.pixels;
        return out;
    }
    // Reached only when alpha is to be dropped: the first three bytes of every four are copied.
    if (image.kind == Image::Kind::Rgba) {
        const size_t count = size_t(image.width) * image.height;
        out.kind = Image::Kind::Rgb;
        out.pixels.resize(count * 3);
        for (size_t i = 0; i < count; ++i)
            std::memcpy(&out.pixels[3 * i], &image.pixels[4 * i], 3);
        return out;
    }
    out.kind = Image::Kind::Rgb;
    // Grey and Indexed hold one byte a pixel, so the byte count times 3 is the RGB size.
    out.pixels.resize(image.pixels.size() * 3);
    uint8_t *dst = out.pixels.data();
    if (image.kind == Image::Kind::Grey) {
        for (uint8_t level : image.pixels) {
            *dst++ = level;
            *dst++ = level;
            *dst++ = level;
        }
        return out;
    }
    // Indices beyond the palette show black.
    static constexpr std::array<uint8_t, 3> kBlack = {0, 0, 0};
    for (uint8_t index : image.pixels) {
        const std::array<uint8_t, 3> &c = index < image.palette.size() ? image.palette[index] : kBlack;
        *dst++ = c[0];
        *dst++ = c[1];
        *dst++ = c[2];
    }
    return out;
}

} // namespace cli
