// SPDX-License-Identifier: MIT
// Helpers for the ilbm tool's tests: running the tool and peer programs, making and reading PPM/PNG files.
#ifndef ILBM_CLI_HELPERS_H
#define ILBM_CLI_HELPERS_H

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode.h"
#include "image.h"
#include "testutil.h"

namespace clitest {

using testutil::Bytes;

inline std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line, capturing standard output and standard error.
inline Run runShell(const std::string &commandLine) {
    testutil::TempDir capture;
    std::string outPath = capture.file("out"), errPath = capture.file("err");
    std::string line = commandLine + " >" + shellQuote(outPath) + " 2>" + shellQuote(errPath) + " </dev/null";
    int raw = std::system(line.c_str());
    Run r;
    r.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = testutil::readFile(outPath);
    r.err = testutil::readFile(errPath);
    return r;
}

inline Run runTool(const std::vector<std::string> &args) {
    std::string line = shellQuote(ILBM_TOOL);
    for (const std::string &a : args)
        line.append(1, ' ').append(shellQuote(a));
    return runShell(line);
}

// Lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// An integer field of a flat JSON object line; -1000000 when absent.
inline long long jsonInt(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return -1000000;
    at += key.size() + 4;
    size_t end = at + (at < line.size() && line[at] == '-');
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    return end > at ? std::stoll(line.substr(at, end - at)) : -1000000;
}
// A string field (without escapes) of a flat JSON object line; "<absent>" when absent.
inline std::string jsonText(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return "<absent>";
    at += key.size() + 5;
    size_t end = line.find('"', at);
    return end == std::string::npos ? "<absent>" : line.substr(at, end - at);
}

// Raw 8-bit P6 data.
inline Bytes ppm(uint32_t w, uint32_t h, const std::vector<uint8_t> &rgb) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + Bytes(rgb.begin(), rgb.end());
}

// Pixels of a picture with at most `colours` distinct colours (a fixed random palette), seeded.
inline std::vector<uint8_t> randomPixels(uint32_t w, uint32_t h, unsigned colours, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::array<uint8_t, 3>> palette(colours);
    for (auto &c : palette)
        c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const auto &c = palette[rng() % colours];
        rgb.insert(rgb.end(), c.begin(), c.end());
    }
    return rgb;
}
inline std::vector<uint8_t> noisePixels(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (auto &b : rgb)
        b = uint8_t(rng());
    return rgb;
}

// A PPM file parsed: false when it is not a plain 8-bit P6.
struct Ppm {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
inline bool parsePpm(const Bytes &data, Ppm &out) {
    // "P6", width, height, 255, each after one run of white space, then one white space character.
    size_t p = 2;
    unsigned long numbers[3] = {};
    if (data.compare(0, 2, "P6") != 0)
        return false;
    for (unsigned long &n : numbers) {
        size_t start = p;
        while (p < data.size() && std::isspace(uint8_t(data[p])))
            ++p;
        size_t digits = p;
        while (p < data.size() && std::isdigit(uint8_t(data[p])))
            n = n * 10 + unsigned(data[p++] - '0');
        if (p == digits || digits == start)
            return false;
    }
    if (numbers[2] != 255 || p >= data.size() || !std::isspace(uint8_t(data[p])))
        return false;
    out.width = uint32_t(numbers[0]);
    out.height = uint32_t(numbers[1]);
    out.rgb.assign(data.begin() + std::ptrdiff_t(p + 1), data.end());
    return out.rgb.size() == size_t(out.width) * out.height * 3;
}

// IHDR bit depth and colour type, and the PLTE entry count (0 without PLTE), of a PNG file.
struct PngLayout {
    int bitDepth = -1;
    int colourType = -1;
    int paletteEntries = 0;
};
inline PngLayout pngLayout(const Bytes &png) {
    PngLayout layout;
    size_t p = 8;
    while (p + 8 <= png.size()) {
        uint32_t len = (uint32_t(uint8_t(png[p])) << 24) | (uint32_t(uint8_t(png[p + 1])) << 16) |
                       (uint32_t(uint8_t(png[p + 2])) << 8) | uint32_t(uint8_t(png[p + 3]));
        std::string type = png.substr(p + 4, 4);
        if (type == "IHDR" && p + 18 <= png.size()) {
            layout.bitDepth = uint8_t(png[p + 16]);
            layout.colourType = uint8_t(png[p + 17]);
        } else if (type == "PLTE") {
            layout.paletteEntries = int(len / 3);
        }
        p += 12 + len;
    }
    return layout;
}

// Any image file the tool writes or reads, through the tool's own reader.
inline cli::Image loadImage(const std::string &path) {
    cli::Image image;
    std::string error;
    EXPECT_TRUE(cli::readImage(path, image, error)) << path << ": " << error;
    return image;
}
// RGB samples of an image (indexed and grey expanded).
inline std::vector<uint8_t> rgbOf(const cli::Image &image) {
    return cli::toRgb(image).pixels;
}

inline std::set<std::string> folderEntries(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Raw BODY data: plane p of each stored row holds bit p of every pixel's value, leftmost pixel in bit 7.
inline Bytes planarBody(uint32_t w, uint32_t h, unsigned planes,
                        const std::function<uint32_t(uint32_t x, uint32_t y)> &value) {
    const size_t planeRow = ((w + 15) / 16) * 2;
    Bytes body(planeRow * planes * h, '\0');
    for (uint32_t y = 0; y < h; ++y)
        for (unsigned p = 0; p < planes; ++p)
            for (uint32_t x = 0; x < w; ++x)
                if ((value(x, y) >> p) & 1)
                    body[(size_t(y) * planes + p) * planeRow + x / 8] |= char(0x80 >> (x % 8));
    return body;
}

// An uncompressed picture with the given pixel values, optionally with a CAMG and a CMAP chunk.
inline Bytes rawPicture(uint32_t w, uint32_t h, unsigned planes,
                        const std::function<uint32_t(uint32_t x, uint32_t y)> &value,
                        const Bytes &extraChunks = {}) {
    return testutil::form(testutil::bmhd(uint16_t(w), uint16_t(h), uint8_t(planes)) + extraChunks +
                          testutil::chunk("BODY", planarBody(w, h, planes, value)));
}

// Tests of the tool: a fresh folder each, and the kernel hygiene checks of the test process.
class CliTest : public testutil::KernelTest {
  protected:
    std::string put(const std::string &name, const Bytes &data) {
        std::string path = dir.file(name);
        testutil::writeFile(path, data);
        return path;
    }
    std::string path(const std::string &name) const { return dir.file(name); }

    // The tool's streamed decode of input to PNG, PPM and PAM gives byte for byte what the whole-image
    // writers give for the picture decoded into memory.
    void expectStreamedAsWhole(const std::string &input) {
        cli::Image image;
        FileInfoRecord info{};
        {
            cli::IlbmSource source(input);
            ASSERT_TRUE(cli::decodeIlbm(source, 1, false, image, info));
        }
        using Writer = bool (*)(const std::string &, const cli::Image &, std::string &);
        const struct {
            const char *ext;
            Writer write;
        } outputs[] = {{"png", cli::writePng}, {"ppm", cli::writePpm}, {"pam", cli::writePam}};
        for (const auto &o : outputs) {
            std::string expected = path(std::string("whole.") + o.ext),
                        streamed = path(std::string("out.") + o.ext);
            std::string error;
            ASSERT_TRUE(o.write(expected, image, error)) << error;
            clitest::Run r = runTool({"convert", input, streamed});
            ASSERT_EQ(r.code, 0) << o.ext << ": " << r.err;
            EXPECT_EQ(r.err, "");
            // Compared as a whole: a failure does not print megabytes.
            EXPECT_TRUE(testutil::readFile(streamed) == testutil::readFile(expected)) << o.ext << " differs";
        }
    }

    testutil::TempDir dir;
};

inline bool havePeers() {
    return testutil::haveCommand("ppmtoilbm") && testutil::haveCommand("ilbmtoppm");
}

} // namespace clitest

#endif
