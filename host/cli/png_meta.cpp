// SPDX-License-Identifier: MIT
// The pixel shape and text of a PNG: pHYs and text chunks written through libpng, and read by a walk
// over the chunk headers that reads only those chunks.
#include "png_meta.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>

#include "page_meta.h"
#include "png_callbacks.h"

namespace cli {

// Works in two passes: add() first collects the strings in entries_, then chunks_ gets one
// png_text for each entry, pointing into those strings. A single pass would leave dangling
// pointers, since entries_ can reallocate and move its strings while it grows. The pointers from
// data() hold only as long as this object lives, and a copy would point into the original's
// strings.
PngTextChunks::PngTextChunks(const PictureText &text) {
    add("Title", text.name);
    add("Author", text.author);
    add("Copyright", text.copyright);
    for (const std::string &note : text.annotations)
        add("Comment", note);
    // The strings are all in place: their buffers stay where they are from here on.
    for (Entry &e : entries_) {
        png_text t{};
        t.compression = e.international ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
        t.key = e.key.data();
        t.text = e.text.data();
        t.text_length = e.international ? 0 : e.text.size();
        t.itxt_length = e.international ? e.text.size() : 0;
        chunks_.push_back(t);
    }
}

void PngTextChunks::add(const char *key, const std::string &utf8) {
    // An empty string gets no chunk, so a picture without text leaves size() at 0 and data() null.
    if (utf8.empty())
        return;
    std::string latin1;
    // A false result means the text does not fit Latin-1; the UTF-8 is then kept and whatever is
    // in latin1 is dropped.
    const bool international = !utf8ToLatin1(utf8, latin1);
    entries_.push_back({key, international ? utf8 : latin1, international});
}

// Pixels a unit run opposite to pixel size, so the two sides swap: a pixel shape of 10:11 gives x
// = 11 and y = 10.
void physOfAspect(const PictureMeta &meta, uint32_t &x, uint32_t &y) {
    x = y = 0;
    if (!meta.squarePixels()) {
        x = meta.yAspect;
        y = meta.xAspect;
    }
}

namespace {

bool preadAll(int fd, uint64_t offset, uint8_t *buffer, size_t n) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, buffer, n, off_t(offset));
        // An interrupted read moved nothing, so it is tried again with the same offset and count.
        if (got < 0 && errno == EINTR)
            continue;
        // End of file (0) fails as an error does: the caller gets all n bytes or false.
        if (got <= 0)
            return false;
        buffer += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

// A zlib stream inflated; false when it is broken or inflates to more than kMaxPngText bytes.
bool inflateText(const uint8_t *data, size_t size, std::string &out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    out.clear();
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = uInt(size);
    uint8_t buffer[16384];
    int result = Z_OK;
    // Z_OK means there is more to do. Input that ends before its stream does makes inflate return
    // Z_BUF_ERROR, which leaves the loop as a failure.
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        // avail_out is what inflate left unused of the buffer, so the difference is what it wrote.
        out.append(reinterpret_cast<char *>(buffer), sizeof buffer - z.avail_out);
        // Tested after each buffer, so out passes the limit by at most 16384 bytes before the loop
        // stops.
        if (out.size() > kMaxPngText)
            break;
    }
    inflateEnd(&z);
    return result == Z_STREAM_END && out.size() <= kMaxPngText;
}

// The text of a tEXt, zTXt or iTXt chunk into text, by its keyword: Title, Author, Copyright, Comment or
// Description. Returns the bytes of text it kept.
size_t pngText(const std::string &type, const std::vector<uint8_t> &data, PictureText &text) {
    const uint8_t *d = data.data();
    const size_t n = data.size();
    // Gives n when there is no NUL from there on, so callers compare the result with n; from
    // itself must not be beyond n.
    const auto nul = [&](size_t from) { return size_t(std::find(d + from, d + n, 0) - d); };
    const size_t keyEnd = nul(0);
    // Refuses an empty keyword and a chunk without the NUL that ends it, an empty chunk among
    // them.
    if (keyEnd == 0 || keyEnd >= n)
        return 0;
    const std::string key(reinterpret_cast<const char *>(d), keyEnd);
    // Known keywords only, checked before anything is inflated.
    std::string *field = key == "Title"       ? &text.name
                         : key == "Author"    ? &text.author
                         : key == "Copyright" ? &text.copyright
                                              : nullptr;
    if ((field && !field->empty()) || (!field && key != "Comment" && key != "Description"))
        return 0;
    std::string value;
    if (type == "tEXt") {
        value = latin1ToUtf8(d + keyEnd + 1, n - keyEnd - 1);
    } else if (type == "zTXt") {
        std::string latin1;
        if (keyEnd + 2 > n || d[keyEnd + 1] != 0 || !inflateText(d + keyEnd + 2, n - keyEnd - 2, latin1))
            return 0;
        value = latin1ToUtf8(reinterpret_cast<const uint8_t *>(latin1.data()), latin1.size());
    } else {
        // iTXt: compression flag and method, language tag, translated keyword, UTF-8 text.
        if (keyEnd + 3 > n)
            return 0;
        // For the keyword Title keyEnd is 5: the flag is at 6, the method at 7 and the language
        // tag starts at 8. With tag and translated keyword both empty their NULs are at 8 and 9,
        // and the text starts at 10.
        const bool compressed = d[keyEnd + 1] != 0;
        const size_t langEnd = nul(keyEnd + 3);
        const size_t translatedEnd = langEnd < n ? nul(langEnd + 1) : n;
        if (translatedEnd >= n || (compressed && d[keyEnd + 2] != 0))
            return 0;
        const uint8_t *t = d + translatedEnd + 1;
        const size_t length = n - translatedEnd - 1;
        if (compressed && !inflateText(t, length, value))
            return 0;
        if (!compressed)
            value.assign(reinterpret_cast<const char *>(t), length);
        value = validUtf8(value);
    }
    // Taken before the moves below, after which the size of value is not to be relied on.
    const size_t kept = value.size();
    if (field)
        *field = std::move(value);
    else if (!value.empty())
        text.annotations.push_back(std::move(value));
    return kept;
}

} // namespace

void aspectOfPhys(uint32_t x, uint32_t y, uint8_t &xAspect, uint8_t &yAspect) {
    // x and y must not both be 0, or the divisions below divide by 0.
    const uint32_t g = std::gcd(x, y);
    const uint32_t w = y / g, h = x / g;
    if (w <= 255 && h <= 255) {
        xAspect = uint8_t(w);
        yAspect = uint8_t(h);
        return;
    }
    // The reduced ratio does not fit, so each height q is tried with its nearest width p. For x =
    // 1000 and y = 1001 every q rounds to p = q with the same error, and the first, 1:1, stays.
    const double ratio = double(w) / double(h);
    double bestError = 0;
    uint32_t bestW = 1, bestH = 1;
    for (uint32_t q = 1; q <= 255; ++q) {
        const uint32_t p = uint32_t(std::clamp(std::llround(ratio * q), 1LL, 255LL));
        // The logarithm weighs too wide and too narrow by the same factor alike.
        const double error = std::abs(std::log(double(p) / q / ratio));
        if (q == 1 || error < bestError) {
            bestError = error;
            bestW = p;
            bestH = q;
        }
    }
    const uint32_t r = std::gcd(bestW, bestH);
    xAspect = uint8_t(bestW / r);
    yAspect = uint8_t(bestH / r);
}

PictureMeta pngMetaOf(int fd, uint64_t size) {
    PictureMeta meta;
    bool aspect = false;
    size_t textBytes = 0;
    std::vector<uint8_t> data;
    // Starts after the 8-byte signature; 12 is a chunk's length, type and CRC. Any break below
    // keeps what was found so far.
    for (uint64_t at = 8; at + 12 <= size;) {
        uint8_t head[8];
        if (!preadAll(fd, at, head, 8))
            break;
        const uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX || at + 12 + length > size)
            break;
        const std::string type(reinterpret_cast<const char *>(head + 4), 4);
        if (type == "IEND")
            break;
        // aspect is set only by a pHYs with a good CRC and two sides that are not 0, so a bad one
        // does not bar a later one.
        const bool phys = type == "pHYs" && length == 9 && !aspect;
        const bool text = (type == "tEXt" || type == "zTXt" || type == "iTXt") && length <= kMaxPngText &&
                          textBytes + length <= kMaxPngTexts;
        if (phys || text) {
            data.resize(length);
            uint8_t crc[4];
            if (!preadAll(fd, at + 8, data.data(), length) || !preadAll(fd, at + 8 + length, crc, 4))
                break;
            // A chunk's CRC covers its type and data but not its length.
            uLong sum = crc32(0, head + 4, 4);
            sum = crc32(sum, data.data(), uInt(length));
            if (uint32_t(sum) == be32(crc)) {
                if (phys) {
                    const uint32_t x = be32(data.data()), y = be32(data.data() + 4);
                    if (x && y) {
                        aspect = true;
                        aspectOfPhys(x, y, meta.xAspect, meta.yAspect);
                    }
                } else {
                    // What inflates counts too: a small zTXt may hold a megabyte.
                    textBytes += std::max(size_t(length), pngText(type, data, meta.text));
                }
            }
        }
        at += 12 + uint64_t(length);
    }
    return meta;
}

} // namespace cli
