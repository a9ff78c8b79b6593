// SPDX-License-Identifier: MIT
// Family module tests: pictures built in memory, loads through memory files, and every decode (ours, the
// peers', a reference PNG) as red, green, blue, alpha pixels to compare.
#ifndef ILBM_FAMILY_FIXTURES_H
#define ILBM_FAMILY_FIXTURES_H

#include <png.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "ilbm/family.h"
#include "ilbm_internal.h"
#include "support/host.h"
#include "testutil.h"

namespace familytest {

using namespace testutil;
using ilbmtest::Loaded;

// Pixels as red, green, blue, alpha, row after row.
struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
    const uint8_t *at(uint32_t x, uint32_t y) const { return px.data() + 4 * (size_t(y) * width + x); }
};

// The index of pixel x in a packed row of bits-bit pixels.
inline uint32_t packedIndex(const std::vector<uint8_t> &row, uint32_t bits, uint32_t x) {
    uint32_t v = 0;
    for (uint32_t t = 0; t < bits; ++t) {
        const uint64_t bit = uint64_t(x) * bits + t;
        v = (v << 1) | ((row[size_t(bit >> 3)] >> (7 - (bit & 7))) & 1);
    }
    return v;
}

// A load as pixels; a palette entry marked transparent has alpha 0 when markAlpha.
inline Rgba toRgba(const Loaded &l, bool markAlpha = true) {
    Rgba out;
    out.width = uint32_t(l.bitmap.width);
    out.height = uint32_t(l.rows.size());
    const uint32_t bits = uint32_t(l.bitmap.bitsPerPixel);
    for (const auto &row : l.rows)
        for (uint32_t x = 0; x < out.width; ++x) {
            uint8_t p[4] = {0, 0, 0, 255};
            if (bits <= 8) {
                const uint32_t i = packedIndex(row, bits, x);
                if (i < l.bitmap.paletteCount) {
                    const uint8_t *e = l.bitmap.palette[i];
                    p[0] = e[2], p[1] = e[1], p[2] = e[0];
                    if (markAlpha && e[3] == FAMILY_TRANSPARENT_MARK)
                        p[3] = 0;
                }
            } else {
                std::memcpy(p, row.data() + size_t(bits / 8) * x, bits / 8);
            }
            out.px.insert(out.px.end(), p, p + 4);
        }
    return out;
}

inline Loaded loadBytes(const Bytes &file, uint32_t page = 1) {
    ilbmtest::MemoryFile memory(file.data(), file.size());
    return ilbmtest::load(memory.name(), page);
}

inline int32_t infoBytes(const Bytes &file, FileInfoRecord &record, uint32_t page = 1) {
    ilbmtest::MemoryFile memory(file.data(), file.size());
    return ilbmtest::info(memory.name(), record, page);
}

// ilbmtoppm's decode (alpha 255), scaled to 8 bits (it writes RGBN as maxval 15); false when it fails.
inline bool ilbmtoppmRgba(const std::string &path, const std::string &scratch, Rgba &out) {
    const std::string command = "ilbmtoppm -quiet '" + path + "' > '" + scratch + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    const Bytes ppm = readFile(scratch);
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    if (!in || magic != "P6" || maxval < 1 || maxval > 255)
        return false;
    const size_t at = size_t(in.tellg()) + 1;
    if (ppm.size() < at + size_t(width) * size_t(height) * 3)
        return false;
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    out.px.clear();
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        for (size_t c = 0; c < 3; ++c)
            out.px.push_back(uint8_t(uint8_t(ppm[at + 3 * i + c]) * 255 / maxval));
        out.px.push_back(255);
    }
    return true;
}

// ffmpeg's decode of the first frame as RGBA of the given size; false when it fails or differs in size.
inline bool ffmpegRgba(const std::string &path, const std::string &scratch, uint32_t width, uint32_t height,
                       Rgba &out) {
    const std::string command = "ffmpeg -v error -y -i '" + path +
                                "' -frames:v 1 -f rawvideo -pix_fmt rgba '" + scratch + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    const Bytes raw = readFile(scratch);
    if (raw.size() != size_t(width) * height * 4)
        return false;
    out.width = width;
    out.height = height;
    out.px.assign(raw.begin(), raw.end());
    return true;
}

// A PNG file as RGBA; false when it cannot be read.
inline bool pngRgba(const std::string &path, Rgba &out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.px.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// The first differing pixel as text, or empty when the two agree in the bits of bits (alpha compared when
// withAlpha).
inline std::string firstDifference(const Rgba &a, const Rgba &b, bool withAlpha = false,
                                   uint8_t bits = 0xFF) {
    if (a.width != b.width || a.height != b.height)
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " against " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x)
            for (uint32_t c = 0; c < (withAlpha ? 4u : 3u); ++c)
                if ((a.at(x, y)[c] ^ b.at(x, y)[c]) & bits) {
                    std::ostringstream s;
                    s << "pixel " << x << "," << y << " component " << c << ": " << int(a.at(x, y)[c])
                      << " against " << int(b.at(x, y)[c]);
                    return s.str();
                }
    return {};
}

// Plane rows of an ILBM body: row y holds plane 0 .. planes-1, then the mask plane when mask is given.
using PixelFn = std::function<uint32_t(uint32_t x, uint32_t y)>;
inline std::vector<Bytes> planarRows(uint32_t width, uint32_t height, uint32_t planes, const PixelFn &pixel,
                                     const PixelFn &mask = nullptr) {
    const uint32_t prb = ilbm::planeRowBytesFor(width);
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row(size_t(planes + (mask ? 1 : 0)) * prb, '\0');
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = pixel(x, y);
            for (uint32_t p = 0; p < planes; ++p)
                if ((v >> p) & 1)
                    row[size_t(p) * prb + x / 8] =
                        char(uint8_t(row[size_t(p) * prb + x / 8]) | (0x80 >> (x & 7)));
            if (mask && mask(x, y))
                row[size_t(planes) * prb + x / 8] =
                    char(uint8_t(row[size_t(planes) * prb + x / 8]) | (0x80 >> (x & 7)));
        }
        rows.push_back(row);
    }
    return rows;
}

inline Bytes joined(const std::vector<Bytes> &rows) {
    Bytes all;
    for (const Bytes &r : rows)
        all += r;
    return all;
}

// ByteRun1 of the bytes, through the shared encoder.
inline Bytes packed(const Bytes &raw) {
    std::vector<uint8_t> out(ilbm::byteRun1Bound(raw.size()));
    const size_t n =
        ilbm::encodeByteRun1Span(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), out.data());
    return Bytes(reinterpret_cast<const char *>(out.data()), n);
}
// Every row packed on its own, in segments of segment bytes (each plane row, as bit-plane files are
// packed; 0: the row whole).
inline Bytes packedRows(const std::vector<Bytes> &rows, size_t segment = 0) {
    Bytes all;
    for (const Bytes &r : rows)
        for (size_t at = 0; at < r.size(); at += segment ? segment : r.size())
            all += packed(r.substr(at, segment ? segment : r.size()));
    return all;
}

// A BMHD with the transparent colour set.
inline Bytes bmhdWith(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression,
                      uint16_t transparent = 0) {
    Bytes data = ilbmtest::bmhdData(w, h, planes, masking, compression);
    data[12] = char(transparent >> 8);
    data[13] = char(transparent & 0xFF);
    return chunk("BMHD", data);
}

// A CMAP of the given colours (red, green, blue each).
inline Bytes cmapOf(const std::vector<uint32_t> &colours) {
    Bytes s;
    for (uint32_t c : colours) {
        s.push_back(char(c >> 16));
        s.push_back(char(c >> 8));
        s.push_back(char(c));
    }
    return chunk("CMAP", s);
}
// n colours spread over the cube, different from one another.
inline std::vector<uint32_t> coloursOf(uint32_t n) {
    std::vector<uint32_t> c;
    for (uint32_t i = 0; i < n; ++i)
        c.push_back(((i * 37 + 11) & 0xFF) << 16 | ((i * 101 + 3) & 0xFF) << 8 | ((255 - i * 53) & 0xFF));
    return c;
}

// A corpus file (folder/name) as a test name: the name, each character but letters and digits as '_'.
inline std::string corpusTestName(const std::string &file) {
    std::string name = file.substr(file.find('/') + 1);
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

// The file written into dir under name, for the peers.
inline std::string put(const TempDir &dir, const std::string &name, const Bytes &bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
}

} // namespace familytest

#endif
