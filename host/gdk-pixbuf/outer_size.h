// Where to cut IFF data whose outer size does not match its length, for the forgiving read.
#ifndef ILBM_PIXBUF_OUTER_SIZE_H
#define ILBM_PIXBUF_OUTER_SIZE_H

#include <cstddef>
#include <cstdint>

namespace ilbmpixbuf {

inline uint32_t readBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline bool hasId(const uint8_t *p, const char (&id)[5]) {
    return p[0] == uint8_t(id[0]) && p[1] == uint8_t(id[1]) && p[2] == uint8_t(id[2]) &&
           p[3] == uint8_t(id[3]);
}

// IFF identifiers are four printable ASCII characters; anything else after a chunk is junk, not a chunk.
inline bool plausibleId(const uint8_t *p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// For a FORM ILBM or a CAT whose outer size is not its length - 8: the length of the prefix that ends where
// the last chunk (of a FORM) or member (of a CAT) lying wholly inside the data ends, walking from offset 12.
// 0 when the data cannot be helped: not such a group, its size already right, no whole chunk at all, or cut
// short inside a chunk that starts within the declared outer size.
inline size_t forgivingLength(const uint8_t *data, size_t size) {
    if (size < 12)
        return 0;
    const bool form = hasId(data, "FORM") && hasId(data + 8, "ILBM");
    if (!form && !hasId(data, "CAT "))
        return 0;
    const uint64_t stored = readBe32(data + 4);
    if (stored + 8 == uint64_t(size))
        return 0;
    const uint64_t declaredEnd = stored + 8;
    uint64_t p = 12;
    bool overrun = false;
    while (p < size) {
        if (p + 8 > size) {
            overrun = true;
            break;
        }
        if (!plausibleId(data + p))
            break;
        const uint32_t chunkSize = readBe32(data + p + 4);
        const uint64_t end = p + 8 + uint64_t(chunkSize);
        if (end > size) {
            overrun = true;
            break;
        }
        p = end + (chunkSize & 1);
        if (p > size)
            p = size; // an odd last chunk whose pad byte is missing
    }
    if ((overrun && p < declaredEnd) || p <= 12)
        return 0;
    return size_t(p);
}

} // namespace ilbmpixbuf

#endif
