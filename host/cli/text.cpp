// SPDX-License-Identifier: MIT
// Text for output: module names in UTF-16 to UTF-8, and JSON strings.
#include "text.h"

#include <cstdio>

namespace cli {

// Reads up to capacity units or to the first zero, whichever comes first, so an array filled to
// its end needs no terminator. Each unit is converted by itself: U+00E9 is below 0x800 and gives
// the bytes C3 A9.
std::string utf16ToUtf8(const IlbmChar16 *text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i]; ++i) {
        uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD; // a lone surrogate half; the names are never outside the basic plane
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            // The escape is six characters and a terminator, so it fits the eight bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out.push_back(char(c));
            ++i;
        } else {
            // Pass valid UTF-8 through; a byte that starts no valid sequence becomes U+FFFD.
            size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            // The length is tested before the loop below, so a sequence cut off by the end of the
            // text is not read past it.
            bool valid = len && i + len <= n;
            for (size_t k = 1; valid && k < len; ++k)
                valid = (s[i + k] & 0xC0) == 0x80;
            if (valid && len == 3) {
                // The last byte's six bits are left out because the bounds are multiples of 64: E0
                // 80 gives 0, an overlong form, and ED A0 gives 0xD800, a surrogate; both are
                // refused.
                unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6);
                valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            }
            if (valid && len == 4) {
                // Two bytes settle the range here too: F4 90 gives 0x110000, above the last code
                // point.
                unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
                valid = cp >= 0x10000 && cp <= 0x10FFFF;
            }
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                // Only one byte is skipped, so the next one may start a sequence of its own.
                ++i;
            }
        }
    }
    out.push_back('"');
    return out;
}

} // namespace cli
