// SPDX-License-Identifier: MIT
// Byte sizes as people write them (2G, 512MiB, 1.5K) and as messages show them; shared by the tool and the
// GdkPixbuf loader.
#ifndef ILBM_CLI_BYTE_SIZE_H
#define ILBM_CLI_BYTE_SIZE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace bytesize {

// The memory limit of a reader when none is given: 2 GiB.
constexpr uint64_t kDefaultLimit = uint64_t(1) << 31;

// Bytes, or a number (with at most 6 decimals) followed by K, M, G or T (powers of 1024, either case),
// optionally followed by "iB" or "B": "4096", "64K", "1.5GiB", "2gb". Nothing for 0, a fraction of a byte,
// more than 64 bits or anything else.
inline std::optional<uint64_t> parse(std::string_view text) {
    size_t i = 0;
    uint64_t whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const uint64_t digit = uint64_t(text[i++] - '0');
        if (whole > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        whole = whole * 10 + digit;
    }
    if (i == 0)
        return std::nullopt;
    uint64_t fraction = 0, scale = 1; // fraction / scale
    if (i < text.size() && text[i] == '.') {
        ++i;
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (scale == 1000000)
                return std::nullopt;
            fraction = fraction * 10 + uint64_t(text[i++] - '0');
            scale *= 10;
        }
        if (i == start)
            return std::nullopt;
    }
    unsigned shift = 0;
    if (i < text.size()) {
        switch (text[i]) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        case 't':
        case 'T':
            shift = 40;
            break;
        default:
            break;
        }
        if (shift)
            ++i;
    }
    std::string_view unit = text.substr(i);
    if (!(unit.empty() || unit == "B" || unit == "b" || (shift && (unit == "iB" || unit == "ib"))))
        return std::nullopt;
    if (whole > (UINT64_MAX >> shift))
        return std::nullopt;
    const uint64_t wholeBytes = whole << shift;
    // The fraction's bytes, whole bytes only: fraction * 2^shift / scale (below 2^20 * 2^40).
    const uint64_t part = fraction << shift;
    if (part % scale != 0)
        return std::nullopt;
    const uint64_t partBytes = part / scale;
    if (partBytes > UINT64_MAX - wholeBytes || wholeBytes + partBytes == 0)
        return std::nullopt;
    return wholeBytes + partBytes;
}

// "512 bytes", "29.6 KiB", "6.0 GiB": one decimal from a KiB on.
inline std::string text(uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = double(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
    return buffer;
}

// How a need that passes a limit is told: "6.0 GiB, more than the memory limit of 2.0 GiB", with the bytes
// as well when the two would read the same.
inline std::string overLimitText(uint64_t need, uint64_t limit) {
    std::string a = text(need), b = text(limit);
    if (a == b && need >= 1024) {
        a += " (" + std::to_string(need) + " bytes)";
        b += " (" + std::to_string(limit) + " bytes)";
    }
    return a + ", more than the memory limit of " + b;
}

} // namespace bytesize

#endif
