// SPDX-License-Identifier: MIT
// HAM and palette quality of a PPM picture: base palette, row encoding and the module's HAM decoder, or a
// plain quantise; prints the PSNR against the picture and the time taken (bench/ham runs it).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ham_encode.h"
#include "ilbm_internal.h"
#include "quantise.h"

namespace {

// Rows run top to bottom without padding, three bytes a pixel, so pixel (x, y) starts at 3 * (y *
// width + x) and rgb holds width * height * 3 bytes once a read succeeds.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Skips blanks and comments, then reads decimal digits. The loop also takes the one byte after the
// last digit. For maxval that is the single blank that ends a PPM header, which leaves the stream
// on the first sample.
bool readNumber(FILE *f, uint32_t &out) {
    int c = std::fgetc(f);
    while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        // A comment runs to its newline, and the read after it fetches the byte that follows. At
        // the end of the file c stays EOF, both loops end and the digit test returns false.
        if (c == '#')
            while (c != '\n' && c != EOF)
                c = std::fgetc(f);
        c = std::fgetc(f);
    }
    if (c < '0' || c > '9')
        return false;
    out = 0;
    while (c >= '0' && c <= '9') {
        out = out * 10 + uint32_t(c - '0');
        c = std::fgetc(f);
    }
    return true;
}

// An 8-bit binary PPM (P6).
bool readPpm(const char *path, Picture &picture) {
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    uint32_t maxval = 0;
    // The && chain reads the fields in file order and stops at the first that fails, so the pixels
    // are sized only from a complete header.
    const bool ok = std::fgetc(f) == 'P' && std::fgetc(f) == '6' && readNumber(f, picture.width) &&
                    readNumber(f, picture.height) && readNumber(f, maxval) && maxval == 255;
    if (ok) {
        picture.rgb.resize(size_t(picture.width) * picture.height * 3);
        const bool full = std::fread(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
        std::fclose(f);
        return full;
    }
    std::fclose(f);
    return false;
}

bool writePpm(const char *path, const Picture &picture) {
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%u %u\n255\n", picture.width, picture.height);
    const bool ok = std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
    // fclose comes first so that the file is closed after a short write too. It also flushes the
    // buffer, so a full disk may show only here.
    return std::fclose(f) == 0 && ok;
}

// Mean squared error over all samples of the three channels together, in decibels against a peak
// of 255. If every sample is off by 1, the mean is 1 and the result about 48.13. Equal pictures
// would divide by zero, so they score a fixed 99. b needs at least as many samples as a.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Codes of a byte each packed planes bits a pixel, most significant bit first, as a row's planes gather.
std::vector<uint8_t> packCodes(const uint8_t *codes, uint32_t width, uint32_t planes) {
    // The bits are rounded up to whole bytes, with eight zero bytes after them: 10 codes of 6 bits
    // are 60 bits, so 8 bytes and then the 8 more.
    std::vector<uint8_t> out((size_t(width) * planes + 7) / 8 + 8, 0);
    // The bit position runs on across codes and bytes. With 6 planes a first code of 100001 sets
    // 0x80 and 0x04, and the top two bits of the second code fill the rest of that byte.
    size_t bit = 0;
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t b = planes; b-- > 0; ++bit)
            if (codes[x] >> b & 1)
                out[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    return out;
}

// IFF lengths are big-endian, so the highest byte goes first.
void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// Appends one IFF chunk: a four-character id, the length, the data. An odd length gets a zero byte
// after it that the length leaves out: 5 bytes of data are stored as length 5 and 6 bytes. id must
// have at least four characters.
void chunk(std::vector<uint8_t> &out, const char *id, const std::vector<uint8_t> &data) {
    out.insert(out.end(), id, id + 4);
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1)
        out.push_back(0);
}

// An uncompressed HAM ILBM of the codes (a byte each, width a row), for decoding by other readers.
bool writeHamIlbm(const char *path, const std::vector<uint8_t> &codes, uint32_t width, uint32_t height,
                  uint32_t planes, const std::vector<uint8_t> &base) {
    // The 20 bytes of a BMHD, big-endian. The sizes are 16-bit fields, so they hold at most 65535.
    // The zero two bytes after the plane count says that the body is not compressed, which must
    // agree with the raw rows built below.
    std::vector<uint8_t> bmhd = {uint8_t(width >> 8),
                                 uint8_t(width),
                                 uint8_t(height >> 8),
                                 uint8_t(height),
                                 0,
                                 0,
                                 0,
                                 0,
                                 uint8_t(planes),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 10,
                                 11,
                                 uint8_t(width >> 8),
                                 uint8_t(width),
                                 uint8_t(height >> 8),
                                 uint8_t(height)};
    // A plane row is padded to 16 bits: 17 pixels take 4 bytes.
    const size_t rowBytes = (size_t(width) + 15) / 16 * 2;
    // Rows are interleaved: all planes of row y, lowest code bit first, come before row y + 1.
    // With 6 planes, plane 2 of row 1 is plane row 8 of the body.
    std::vector<uint8_t> body(rowBytes * planes * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t x = 0; x < width; ++x)
                if (codes[size_t(y) * width + x] >> p & 1)
                    body[(size_t(y) * planes + p) * rowBytes + x / 8] |= uint8_t(0x80 >> (x & 7));
    std::vector<uint8_t> form = {'I', 'L', 'B', 'M'};
    chunk(form, "BMHD", bmhd);
    chunk(form, "CMAP", base);
    // 0x0800 is the Amiga view mode bit for HAM; without it a reader would take the codes for
    // palette indices.
    chunk(form, "CAMG", {0, 0, 0x08, 0});
    chunk(form, "BODY", body);
    // The FORM length covers the ILBM type and every chunk inside, so the contents are complete
    // before they are wrapped.
    std::vector<uint8_t> file;
    chunk(file, "FORM", form);
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The result is the exit status for bad arguments and unreadable input; a failed write of an
// output exits with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: ilbm_ham_quality --ham6|--ham8 [--greedy|--states N] IN.ppm [OUT.ppm [OUT.iff]]\n"
                 "       ilbm_ham_quality --quantise N IN.ppm [OUT.ppm]\n"
                 "       ilbm_ham_quality --ehb IN.ppm [OUT.ppm]\n"
                 "       ilbm_ham_quality --psnr A.ppm B.ppm\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    Picture in;
    if (mode == "--psnr") {
        Picture other;
        if (argc != 4 || !readPpm(argv[2], in) || !readPpm(argv[3], other) || in.width != other.width ||
            in.height != other.height)
            return usage();
        std::printf("%.2f\n", psnr(in.rgb, other.rgb));
        return 0;
    }
    int arg = 2;
    // Non-zero takes the plain palette path below; the HAM modes leave it 0.
    unsigned colours = 0;
    if (mode == "--quantise")
        colours = unsigned(std::atoi(argv[arg++]));
    else if (mode == "--ehb")
        colours = 64;
    else if (mode != "--ham6" && mode != "--ham8")
        return usage();
    // The flag adds 1 to arg when present. It is looked for before --states, and if both are given
    // the greedy encoder is the one that runs.
    const bool greedy = arg < argc && std::strcmp(argv[arg], "--greedy") == 0;
    arg += greedy;
    // --states N: the beam of N states in place of the encoder's own (for measuring the choice).
    uint32_t states = 0;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--states") == 0) {
        states = uint32_t(std::atoi(argv[arg + 1]));
        arg += 2;
    }
    if (arg >= argc || !readPpm(argv[arg], in))
        return usage();
    const char *outPath = arg + 1 < argc ? argv[arg + 1] : nullptr;
    const char *iffPath = arg + 2 < argc ? argv[arg + 2] : nullptr;
    std::vector<uint8_t> allCodes, baseBytes;
    const size_t pixels = size_t(in.width) * in.height;
    // The copy gives out its size; both paths below then overwrite its pixels, and the PSNR
    // compares it with the untouched in.
    Picture out = in;

    // The clock starts after the picture is read and stops before the PSNR and the output files,
    // so it covers palette choice, encoding or mapping, and decoding.
    const auto start = std::chrono::steady_clock::now();
    if (colours) {
        const colours::Palette palette =
            mode == "--ehb" ? colours::halfBriteColours(colours::chooseEhbPalette(in.rgb.data(), pixels))
                            : colours::choosePalette(in.rgb.data(), pixels, colours);
        // An index is one byte, so it can address at most 256 colours.
        std::vector<uint8_t> indices(pixels);
        colours::mapToPalette(in.rgb.data(), pixels, palette, indices.data());
        for (size_t i = 0; i < pixels; ++i)
            std::memcpy(&out.rgb[3 * i], palette[indices[i]].data(), 3);
    } else {
        const uint32_t planes = mode == "--ham8" ? 8 : 6;
        const colours::Palette base = colours::chooseHamPalette(in.rgb.data(), pixels, planes, in.width);
        std::vector<uint8_t> palette; // the decoder's blue, green, red, 0
        for (const colours::Colour &c : base) {
            // The same base colours in two layouts, in the same order: the encoders and CMAP take
            // three bytes each, the decoder four with red and blue exchanged. A different order
            // would make the codes name other colours.
            baseBytes.insert(baseBytes.end(), c.begin(), c.end());
            palette.insert(palette.end(), {c[2], c[1], c[0], 0});
        }
        std::vector<uint8_t> codes(in.width);
        std::vector<uint8_t *> rowPixels(in.width);
        const ilbm::PixelKernels *kernels = ilbm::selectKernels(); // once: the query is slow
        for (uint32_t y = 0; y < in.height; ++y) {
            const uint8_t *row = in.rgb.data() + 3 * size_t(y) * in.width;
            if (greedy)
                family::hamEncodeRowGreedy(row, in.width, baseBytes.data(), planes, codes.data());
            else if (states)
                family::hamEncodeRowBeam(row, in.width, baseBytes.data(), planes, codes.data(), states);
            else
                family::hamEncodeRow(row, in.width, baseBytes.data(), planes, codes.data(), kernels);
            const std::vector<uint8_t> packed = packCodes(codes.data(), in.width, planes);
            if (iffPath)
                allCodes.insert(allCodes.end(), codes.begin(), codes.end());
            // One pointer a pixel, aimed at row y of out, so the decoder's result lands where the
            // PSNR and the PPM read it.
            for (uint32_t x = 0; x < in.width; ++x)
                rowPixels[x] = out.rgb.data() + 3 * (size_t(y) * in.width + x);
            ilbm::hamRowPlain(packed.data(), in.width, planes, palette.data(), uint32_t(base.size()),
                              rowPixels.data(), nullptr);
        }
    }
    const double time = seconds(start);
    std::printf("%.2f %.3f\n", psnr(in.rgb, out.rgb), time);
    if (outPath && !writePpm(outPath, out))
        return 1;
    // Codes exist only in the HAM modes and are gathered only when this path is given; a third
    // path after --quantise or --ehb is ignored.
    if (iffPath && !colours &&
        !writeHamIlbm(iffPath, allCodes, in.width, in.height, mode == "--ham8" ? 8 : 6, baseBytes))
        return 1;
    return 0;
}
