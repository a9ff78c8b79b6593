// SPDX-License-Identifier: MIT
// Where to cut IFF data whose outer size does not match its length, for the forgiving read.
#ifndef ILBM_PIXBUF_OUTER_SIZE_H
#define ILBM_PIXBUF_OUTER_SIZE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ilbm/host.h"

namespace ilbmpixbuf {

inline uint32_t readBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline bool hasId(const uint8_t *p, const char (&id)[5]) {
    return p[0] == uint8_t(id[0]) && p[1] == uint8_t(id[1]) && p[2] == uint8_t(id[2]) &&
           p[3] == uint8_t(id[3]);
}

// For a FORM ILBM or a CAT held in memory whose outer size is not its length - 8: the length of the prefix
// the forgiving read keeps (the kernel library's walk); 0 when the data cannot be helped.
inline size_t forgivingLength(const uint8_t *data, size_t size) {
    struct Memory {
        const uint8_t *data;
        size_t size;
    } memory{data, size};
    auto read = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
        const auto *m = static_cast<const Memory *>(context);
        if (offset > m->size || n > m->size - offset)
            return 0;
        std::memcpy(buffer, m->data + offset, n);
        return 1;
    };
    return size_t(kernelForgivingLength(size, read, &memory));
}

} // namespace ilbmpixbuf

#endif
