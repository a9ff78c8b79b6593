// SPDX-License-Identifier: MIT
// A page's metadata from its chunks: the chunk list the kernel's route gives, then the data of the chunks
// that describe the picture.
#include "page_meta.h"

#include <algorithm>

#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "ilbm_source.h"

namespace cli {

namespace {

// Turns the big-endian chunk data of one page into a PageMeta. readPageMeta loads the chunks that
// metaChunk accepts and hands them in file order to pageMetaOf, which decodes the fields and
// gathers the chunks a copy keeps. Text becomes UTF-8 on the way; utf8ToLatin1, validUtf8 and
// displayModeWords work apart from that path. A new chunk type needs a branch in pageMetaOf and a
// place in metaChunk, or readPageMeta skips its data.
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// The chunks a copy of a page carries over, beside its header, palette and body.
bool keptChunk(uint32_t id) {
    for (uint32_t kept : {fourCc("CAMG"), fourCc("CRNG"), fourCc("CCRT"), fourCc("DRNG"), fourCc("NAME"),
                          fourCc("AUTH"), fourCc("(c) "), fourCc("ANNO"), fourCc("TEXT"), fourCc("DPI "),
                          fourCc("GRAB"), fourCc("DEST"), fourCc("SPRT")})
        if (id == kept)
            return true;
    return false;
}

// The header and palette chunks are read for their fields but are not kept for a copy, so they are
// named here and not in keptChunk.
bool metaChunk(uint32_t id) {
    return keptChunk(id) || id == fourCc("BMHD") || id == fourCc("DGBL") || id == fourCc("CMAP");
}

// CCRT stores the time between steps; CRNG's rate steps rate * 60 / 16384 times a second.
uint16_t crngRate(uint32_t seconds, uint32_t micros) {
    // Widened before the multiplication: 5000 seconds in microseconds would already overflow 32
    // bits.
    const uint64_t interval = uint64_t(seconds) * 1000000 + micros;
    if (interval == 0)
        return 0;
    // Adding 30 * interval, half the divisor, rounds to the nearest rate. One second a step gives
    // 16414000000 / 60000000 = 273.
    const uint64_t rate = (uint64_t(16384) * 1000000 + 30 * interval) / (60 * interval);
    // Very short intervals pass 16 bits: 1 microsecond would give 273066667, which is held at
    // 65535 instead of wrapping.
    return uint16_t(std::min<uint64_t>(rate, 0xFFFF));
}

// The first text that is not empty wins. A chunk of nothing but NULs leaves the field free for a
// later one.
void setFirst(std::string &field, const std::vector<uint8_t> &data) {
    if (field.empty())
        field = latin1ToUtf8(data.data(), data.size());
}

} // namespace

std::string latin1ToUtf8(const uint8_t *data, size_t size) {
    // Strips the padding at the end alone; a NUL inside the text is kept.
    while (size > 0 && data[size - 1] == 0)
        --size;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Latin-1 values equal their code points, so two bytes are enough: 0xE9 becomes 0xC3
            // 0xA9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// On failure latin1 holds the part converted so far, so callers must go by the result.
bool utf8ToLatin1(const std::string &text, std::string &latin1) {
    latin1.clear();
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        if (s[i] < 0x80) {
            latin1.push_back(char(s[i]));
        } else if ((s[i] == 0xC2 || s[i] == 0xC3) && i + 1 < text.size() && (s[i + 1] & 0xC0) == 0x80) {
            // The lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF. 0xC3 0xA9 gives 3 << 6 | 0x29 =
            // 0xE9.
            latin1.push_back(char(((s[i] & 0x03) << 6) | (s[i + 1] & 0x3F)));
            // Steps over the continuation byte; the loop's own step passes the lead byte.
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string validUtf8(const std::string &text) {
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // 0xC0 and 0xC1 could start only overlong forms and 0xF5 upwards only values past
        // U+10FFFF, so they get length 0, as a stray continuation byte does.
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        // The length test comes first, so a sequence cut off by the end of the text is not read
        // past it.
        bool valid = len && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k)
            valid = (s[i + k] & 0xC0) == 0x80;
        // Overlong forms, surrogates and code points beyond U+10FFFF.
        if (valid && len == 3) {
            // The last byte's six bits are left out: the limits fall on multiples of 64, so they
            // cannot change the answer.
            const unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6);
            valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (valid && len == 4) {
            // The low twelve bits are left out for the same reason: the limits fall on multiples
            // of 4096.
            const unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
            valid = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by len, so that a valid character inside a broken sequence
            // is still found. The surrogate ED A0 80 thus becomes three U+FFFD.
            ++i;
        }
    }
    return out;
}

// Repeats are settled by chunk type: the first header and CMAP count, the last CAMG, DPI or GRAB
// wins, and colour ranges and notes add up. A chunk too short for its fields is passed over, so a
// later one can still supply them.
PageMeta pageMetaOf(const std::vector<StoredChunk> &chunks) {
    PageMeta m;
    bool cmap = false;
    for (const StoredChunk &c : chunks) {
        const uint8_t *d = c.data.data();
        const size_t n = c.data.size();
        const uint32_t id = c.id;
        if (id == fourCc("BMHD") && !m.header && n >= 20) {
            // w, h, x, y, planes, masking, compression, pad, transparent colour, aspect x:y, page w, h.
            m.header = true;
            m.planes = d[8];
            m.masking = d[9];
            m.transparentColour = be16(d + 12);
            m.picture.xAspect = d[14];
            m.picture.yAspect = d[15];
            m.pageWidth = be16(d + 16);
            m.pageHeight = be16(d + 18);
        } else if (id == fourCc("DGBL") && !m.header && n >= 8) {
            // Display width and height, compression, aspect x:y.
            m.header = true;
            m.pageWidth = be16(d);
            m.pageHeight = be16(d + 2);
            m.picture.xAspect = d[6];
            m.picture.yAspect = d[7];
        } else if (id == fourCc("CAMG") && n >= 4) {
            m.camg = true;
            m.displayModes = be32(d);
        } else if (id == fourCc("CMAP") && !cmap) {
            cmap = true;
            // Three bytes a colour; an odd byte or two at the end is dropped, so 770 bytes give
            // 256.
            m.cmapColours = uint32_t(n / 3);
        } else if (id == fourCc("CRNG") && n >= 8) {
            // pad, rate, flags (bit 0 active, bit 1 reverse), low, high.
            const uint16_t flags = be16(d + 4);
            m.ranges.push_back({d[6], d[7], be16(d + 2), (flags & 1) != 0, (flags & 2) != 0});
        } else if (id == fourCc("CCRT") && n >= 14) {
            // Direction (0 none, 1 forward, -1 reverse), start, end, seconds and microseconds a step.
            const int16_t direction = int16_t(be16(d));
            // The direction's sign becomes the reverse flag, and 0 gives a range that is not
            // active.
            m.ranges.push_back(
                {d[2], d[3], crngRate(be32(d + 4), be32(d + 8)), direction != 0, direction < 0});
        } else if (id == fourCc("DRNG") && n >= 8) {
            // min, max, rate, flags, then the true-colour and register cells.
            const uint16_t flags = be16(d + 4);
            m.ranges.push_back({d[0], d[1], be16(d + 2), (flags & 1) != 0, (flags & 2) != 0});
        } else if (id == fourCc("NAME")) {
            setFirst(m.picture.text.name, c.data);
        } else if (id == fourCc("AUTH")) {
            setFirst(m.picture.text.author, c.data);
        } else if (id == fourCc("(c) ")) {
            setFirst(m.picture.text.copyright, c.data);
        } else if (id == fourCc("ANNO") || id == fourCc("TEXT")) {
            std::string note = latin1ToUtf8(d, n);
            if (!note.empty())
                m.picture.text.annotations.push_back(std::move(note));
        } else if (id == fourCc("DPI ") && n >= 4) {
            m.dpi = true;
            m.dpiX = be16(d);
            m.dpiY = be16(d + 2);
        } else if (id == fourCc("GRAB") && n >= 4) {
            m.grab = true;
            // The hot spot is signed and may lie outside the picture: 0xFFFF is -1.
            m.grabX = int16_t(be16(d));
            m.grabY = int16_t(be16(d + 2));
        }
        // Kept whether or not it was decoded above, so a second NAME or a short GRAB still goes
        // into a copy, in file order.
        if (keptChunk(id))
            m.picture.chunks.push_back(c);
    }
    return m;
}

// meta is cleared at the start and filled only after all reads succeed, so a failure never leaves
// half of it behind.
int32_t readPageMeta(const char *name, uint32_t page, PageMeta &meta) {
    meta = PageMeta{};
    // Room for the chunks of most pages, so that one walk lists them.
    std::vector<IlbmChunkInfo> list(32);
    size_t count = 0;
    int32_t status = ilbmPageChunks(name, page, list.data(), list.size(), &count);
    // A count above the room given means the list was cut short; it is grown to that count and the
    // walk repeated.
    if (status == StatusOk && count > list.size()) {
        list.resize(count);
        status = ilbmPageChunks(name, page, list.data(), list.size(), &count);
    }
    if (status != StatusOk)
        return status;
    // Drops unused entries, and keeps to the entries there are should the second count be larger
    // still.
    list.resize(std::min(count, list.size()));
    const int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    std::vector<StoredChunk> chunks;
    for (const IlbmChunkInfo &info : list) {
        // The size is checked before the buffer is made, which also keeps the int32_t casts below
        // in range.
        if (!metaChunk(info.id) || info.size > kMaxMetaChunk)
            continue;
        StoredChunk c{info.id, std::vector<uint8_t>(info.size)};
        // The 64-bit offset goes in two halves: 0x100000010 is low 0x10 and high 1.
        int32_t high = int32_t(info.offset >> 32);
        const bool placed =
            kernelSeek(handle, uint32_t(info.offset), &high, KernelSeekSet) != 0xFFFFFFFFu || high != -1;
        // A short read counts as a failure, so no chunk is decoded with zeros in place of its
        // missing end.
        if (!placed || kernelRead(handle, c.data.data(), int32_t(info.size)) != int32_t(info.size)) {
            status = placed ? StatusReadFailed : StatusSeekFailed;
            // Leaves the loop rather than the function, so that the handle is still closed.
            break;
        }
        chunks.push_back(std::move(c));
    }
    (void)kernelClose(handle); // opened only for reading
    if (status == StatusOk)
        meta = pageMetaOf(chunks);
    return status;
}

std::vector<std::string> displayModeWords(const PageMeta &meta) {
    std::vector<std::string> words;
    if (!meta.camg)
        return words;
    const uint32_t modes = meta.displayModes;
    // With 6 planes the word is HAM6; without a plane count it is plain HAM.
    if (modes & CamgHam)
        words.push_back(meta.planes ? "HAM" + std::to_string(meta.planes) : "HAM");
    if (modes & CamgExtraHalfBrite)
        words.push_back("EHB");
    // A super-hires mode sets the hires bit too.
    if (modes & CamgSuperHires)
        words.push_back("super-hires");
    else if (modes & CamgHires)
        words.push_back("hires");
    if (modes & CamgLace)
        words.push_back("lace");
    return words;
}

} // namespace cli
