// SPDX-License-Identifier: MIT
// Test helpers for the tool's image I/O: an independent PNG encoder, netpbm builders and sample oracles.
#ifndef ILBM_IMAGE_FIXTURES_H
#define ILBM_IMAGE_FIXTURES_H

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "testutil.h"

namespace imagefix {

using testutil::Bytes;

// round(v * 255 / maxval), computed in floating point as an oracle for the integer scaling.
inline uint8_t scaled(uint32_t v, uint32_t maxval) {
    return uint8_t(std::lround(v * 255.0 / maxval));
}

inline uint32_t crc32(const Bytes &data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return ~crc;
}

inline Bytes pngChunk(const Bytes &type, const Bytes &data) {
    return testutil::be32(uint32_t(data.size())) + type + data + testutil::be32(crc32(type + data));
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline Bytes zlibStored(const Bytes &data) {
    Bytes out("\x78\x01", 2);
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(65535, data.size() - pos);
        bool last = pos + n == data.size();
        out.push_back(char(last ? 1 : 0));
        out.push_back(char(n & 0xff));
        out.push_back(char(n >> 8));
        out.push_back(char(~n & 0xff));
        out.push_back(char((~n >> 8) & 0xff));
        out.append(data, pos, n);
        pos += n;
    } while (pos < data.size());
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return out + testutil::be32(b << 16 | a);
}

inline int pngChannels(int colourType) {
    switch (colourType) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// A PNG described sample by sample: samples holds width x height x channels values, rows top first.
struct PngPicture {
    uint32_t width = 1;
    uint32_t height = 1;
    int colourType = 0; // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint16_t> samples;
    std::vector<std::array<uint8_t, 3>> palette;
    Bytes trns; // tRNS chunk data, written when not empty
};

// The filtered (filter type 0) rows of one pass over the sub-image starting at (x0, y0) with steps.
inline void appendPass(const PngPicture &p, uint32_t x0, uint32_t y0, uint32_t dx, uint32_t dy, Bytes &raw) {
    int channels = pngChannels(p.colourType);
    for (uint32_t y = y0; y < p.height; y += dy) {
        if (x0 >= p.width)
            return;
        raw.push_back('\0');
        unsigned acc = 0, bits = 0;
        for (uint32_t x = x0; x < p.width; x += dx)
            for (int c = 0; c < channels; ++c) {
                uint16_t v = p.samples[(size_t(y) * p.width + x) * channels + c];
                if (p.bitDepth == 16) {
                    raw.push_back(char(v >> 8));
                    raw.push_back(char(v));
                } else if (p.bitDepth == 8) {
                    raw.push_back(char(v));
                } else {
                    acc = acc << p.bitDepth | v;
                    bits += p.bitDepth;
                    if (bits == 8) {
                        raw.push_back(char(acc));
                        acc = bits = 0;
                    }
                }
            }
        if (bits)
            raw.push_back(char(acc << (8 - bits)));
    }
}

inline Bytes pngIhdr(uint32_t w, uint32_t h, int depth, int colourType, bool interlaced) {
    Bytes ihdr = testutil::be32(w) + testutil::be32(h);
    ihdr.push_back(char(depth));
    ihdr.push_back(char(colourType));
    ihdr += Bytes(2, '\0');
    ihdr.push_back(char(interlaced ? 1 : 0));
    return pngChunk("IHDR", ihdr);
}

inline const Bytes kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline Bytes encodePng(const PngPicture &p) {
    Bytes raw;
    if (p.interlaced) {
        // Adam7: start column, start row, column step, row step of each pass.
        static const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto &pass : passes)
            appendPass(p, pass[0], pass[1], pass[2], pass[3], raw);
    } else {
        appendPass(p, 0, 0, 1, 1, raw);
    }
    Bytes out = kPngSignature + pngIhdr(p.width, p.height, p.bitDepth, p.colourType, p.interlaced);
    if (!p.palette.empty()) {
        Bytes plte;
        for (const auto &c : p.palette)
            plte += Bytes{char(c[0]), char(c[1]), char(c[2])};
        out += pngChunk("PLTE", plte);
    }
    if (!p.trns.empty())
        out += pngChunk("tRNS", p.trns);
    return out + pngChunk("IDAT", zlibStored(raw)) + pngChunk("IEND", "");
}

// Random samples of the picture's depth (palette indices below the palette size).
inline void fillRandom(PngPicture &p, uint32_t seed) {
    std::mt19937 rng(seed);
    if (p.colourType == 3) {
        size_t entries = 1 + rng() % (1u << p.bitDepth);
        p.palette.resize(entries);
        for (auto &c : p.palette)
            c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    }
    uint32_t limit = p.colourType == 3 ? uint32_t(p.palette.size()) : 1u << p.bitDepth;
    p.samples.resize(size_t(p.width) * p.height * pngChannels(p.colourType));
    for (auto &s : p.samples)
        s = uint16_t(rng() % limit);
}

// What the reader must give for a PNG: indices kept, samples scaled to 8 bits, alpha dropped.
inline cli::Image expectedFromPng(const PngPicture &p) {
    cli::Image e;
    e.width = p.width;
    e.height = p.height;
    int channels = pngChannels(p.colourType);
    bool colour = p.colourType == 2 || p.colourType == 6;
    e.kind = p.colourType == 3 ? cli::Image::Kind::Indexed
             : colour          ? cli::Image::Kind::Rgb
                               : cli::Image::Kind::Grey;
    e.palette = p.palette;
    // A grey PNG of 1 bit is black and white, as a PBM is.
    e.bilevel = p.colourType == 0 && p.bitDepth == 1;
    uint32_t maxval = (1u << p.bitDepth) - 1;
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i)
        for (int c = 0; c < (colour ? 3 : 1); ++c) {
            uint16_t v = p.samples[i * channels + c];
            e.pixels.push_back(p.colourType == 3 ? uint8_t(v) : scaled(v, maxval));
        }
    return e;
}

// Netpbm samples: plain ones as decimal text, raw ones as bytes (two big-endian above maxval 255).
inline Bytes netpbmSamples(const std::vector<uint32_t> &samples, uint32_t maxval, bool plain,
                           uint32_t perLine) {
    Bytes out;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (plain) {
            out += std::to_string(samples[i]);
            out += (i + 1) % perLine == 0 ? "\n" : " ";
        } else if (maxval < 256) {
            out.push_back(char(samples[i]));
        } else {
            out.push_back(char(samples[i] >> 8));
            out.push_back(char(samples[i]));
        }
    }
    return out;
}

inline std::vector<uint32_t> randomSamples(size_t count, uint32_t maxval, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> s(count);
    for (auto &v : s)
        v = rng() % (maxval + 1);
    // Both ends of the range always appear.
    if (count >= 2) {
        s[0] = maxval;
        s[1] = 0;
    }
    return s;
}

inline bool readBytes(const testutil::TempDir &dir, const Bytes &content, cli::Image &image,
                      std::string &error, const std::string &name = "input") {
    std::string path = dir.file(name);
    testutil::writeFile(path, content);
    return cli::readImage(path, image, error);
}

inline const char *kindName(cli::Image::Kind k) {
    switch (k) {
    case cli::Image::Kind::Indexed:
        return "Indexed";
    case cli::Image::Kind::Grey:
        return "Grey";
    case cli::Image::Kind::Rgb:
        return "Rgb";
    case cli::Image::Kind::Rgba:
        return "Rgba";
    }
    return "?";
}

// Compares everything a reader fills in; the first differing pixel byte is named.
inline ::testing::AssertionResult sameImage(const cli::Image &expected, const cli::Image &actual) {
    if (expected.width != actual.width || expected.height != actual.height)
        return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height
                                             << ", expected " << expected.width << "x" << expected.height;
    if (expected.kind != actual.kind)
        return ::testing::AssertionFailure()
               << "kind " << kindName(actual.kind) << ", expected " << kindName(expected.kind);
    if (expected.palette != actual.palette)
        return ::testing::AssertionFailure()
               << "palette of " << actual.palette.size() << " entries differs (expected "
               << expected.palette.size() << ")";
    if (expected.bilevel != actual.bilevel)
        return ::testing::AssertionFailure() << "bilevel " << actual.bilevel;
    if (expected.pixels.size() != actual.pixels.size())
        return ::testing::AssertionFailure()
               << actual.pixels.size() << " pixel bytes, expected " << expected.pixels.size();
    for (size_t i = 0; i < expected.pixels.size(); ++i)
        if (expected.pixels[i] != actual.pixels[i])
            return ::testing::AssertionFailure() << "pixel byte " << i << " is " << int(actual.pixels[i])
                                                 << ", expected " << int(expected.pixels[i]);
    return ::testing::AssertionSuccess();
}

} // namespace imagefix

#endif
