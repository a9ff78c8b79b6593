// What the whole-image readers and writers of each format share.
#ifndef ILBM_CLI_IMAGE_IO_H
#define ILBM_CLI_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace cli {

// No image a writer is given may exceed this many bytes.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 31;

inline bool mul(uint64_t a, uint64_t b, uint64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// White space and digits as netpbm headers have them.
inline bool pnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
inline bool pnmDigit(int c) {
    return c >= '0' && c <= '9';
}

std::string tooLarge(uint64_t width, uint64_t height);
// round(v * 255 / maxval) for every v up to maxval.
std::vector<uint8_t> scaleTable(uint32_t maxval);
// The checks every writer makes: a non-empty image whose buffer matches its size.
bool checkImage(const Image &image, std::string &error);

bool readWholeFile(const std::string &path, std::vector<uint8_t> &data, std::string &error);

// The readers by format, over the whole file's bytes.
bool readPng(const std::vector<uint8_t> &data, Image &image, std::string &error);
bool readPnm(const std::vector<uint8_t> &data, Image &image, std::string &error);
bool readPam(const std::vector<uint8_t> &data, Image &image, std::string &error);

} // namespace cli

#endif
