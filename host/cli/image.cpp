// Images whole: the memory limit and size checks, the file kinds, and reading by content.
#include "image.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "byte_size.h"
#include "image_io.h"

namespace cli {
namespace {

std::atomic<uint64_t> memoryLimitBytes{bytesize::kDefaultLimit};

// The byte count of width x height x channels, or false when it exceeds kMaxImageBytes.
bool imageBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t &bytes) {
    return mul(width, height, bytes) && mul(bytes, channels, bytes) && bytes <= kMaxImageBytes;
}

// The two strerror_r variants (XSI returns int, GNU returns the text).
[[maybe_unused]] const char *errorText(int result, const char *buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char *errorText(const char *result, const char *) {
    return result;
}

std::string systemError(const char *what, int code) {
    char buffer[256] = {};
    return std::string(what) + ": " + errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

ContentKind classify(const uint8_t *data, size_t size) {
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

std::string lowerExtension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= start)
        return std::string();
    std::string ext = path.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext;
}

} // namespace

std::string tooLarge(uint64_t width, uint64_t height) {
    return "image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

bool readWholeFile(const std::string &path, std::vector<uint8_t> &data, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = systemError("cannot open file", errno);
        return false;
    }
    data.clear();
    // One read into a buffer of the file's size (when it tells one), then whatever follows.
    size_t filled = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        long size = std::ftell(file);
        if (size > 0 && uint64_t(size) <= kMaxImageBytes * 2 + 65536) {
            std::rewind(file);
            data.resize(size_t(size));
            filled = std::fread(data.data(), 1, data.size(), file);
        } else {
            std::rewind(file);
        }
    }
    data.resize(filled);
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + got);
    bool failed = std::ferror(file) != 0;
    int code = errno;
    std::fclose(file);
    if (failed) {
        error = systemError("cannot read file", code);
        return false;
    }
    return true;
}

// round(v * 255 / maxval) for every v up to maxval.
std::vector<uint8_t> scaleTable(uint32_t maxval) {
    std::vector<uint8_t> table(size_t(maxval) + 1);
    for (uint64_t v = 0; v <= maxval; ++v)
        table[v] = uint8_t((2 * v * 255 + maxval) / (2 * uint64_t(maxval)));
    return table;
}

// The checks every writer makes: a non-empty image whose buffer matches its size.
bool checkImage(const Image &image, std::string &error) {
    if (image.width == 0 || image.height == 0) {
        error = noPixelsText(image.width, image.height);
        return false;
    }
    uint64_t bytes = 0;
    if (!imageBytes(image.width, image.height, image.channels(), bytes)) {
        error = tooLarge(image.width, image.height);
        return false;
    }
    if (image.pixels.size() != bytes) {
        error = "image buffer holds " + std::to_string(image.pixels.size()) + " bytes, not the " +
                std::to_string(bytes) + " its size needs";
        return false;
    }
    if (image.kind == Image::Kind::Indexed && (image.palette.empty() || image.palette.size() > 256)) {
        error = "palette of " + std::to_string(image.palette.size()) + " entries (1 to 256 allowed)";
        return false;
    }
    return true;
}

void setMemoryLimit(uint64_t bytes) {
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

bool readImage(const std::string &path, Image &image, std::string &error) {
    std::vector<uint8_t> data;
    bool ok = false;
    if (!readWholeFile(path, data, error)) {
        image = Image();
        return false;
    }
    switch (classify(data.data(), data.size())) {
    case ContentKind::Png:
        ok = readPng(data, image, error);
        break;
    case ContentKind::Pnm:
        ok = readPnm(data, image, error);
        break;
    case ContentKind::Pam:
        ok = readPam(data, image, error);
        break;
    case ContentKind::Iff:
        error = "an IFF file, not a PNG, PNM or PAM image";
        break;
    case ContentKind::Unknown:
        error = data.empty() ? "empty file, not a PNG, PNM or PAM image" : "not a PNG, PNM or PAM image";
        break;
    }
    if (!ok)
        image = Image();
    return ok;
}

Image toRgb(const Image &image, bool keepAlpha) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    if (image.kind == Image::Kind::Rgb || (image.kind == Image::Kind::Rgba && keepAlpha)) {
        out.kind = image.kind;
        out.pixels = image.pixels;
        return out;
    }
    if (image.kind == Image::Kind::Rgba) {
        const size_t count = size_t(image.width) * image.height;
        out.kind = Image::Kind::Rgb;
        out.pixels.resize(count * 3);
        for (size_t i = 0; i < count; ++i)
            std::memcpy(&out.pixels[3 * i], &image.pixels[4 * i], 3);
        return out;
    }
    out.kind = Image::Kind::Rgb;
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
