// SPDX-License-Identifier: MIT
// Big-endian values and IFF chunks built in memory, and big-endian fields read and patched in place.
#ifndef ILBM_SUPPORT_BYTES_H
#define ILBM_SUPPORT_BYTES_H

#include <cstdint>
#include <string>

namespace ilbmtest {

using Bytes = std::string;

Bytes be32(uint32_t v);
Bytes be16(uint16_t v);
// Bytes written as hexadecimal: hex("FD 41 00") gives those three bytes.
Bytes hex(const char *text);

// A chunk: id, size, data and a pad byte when the size is odd (size = data length unless given).
Bytes chunk(const Bytes &id, const Bytes &data, int64_t size = -1);
// A group chunk (FORM, CAT , LIST) of the given type holding the given contents.
Bytes group(const Bytes &id, const Bytes &type, const Bytes &contents);
Bytes form(const Bytes &contents, const Bytes &type = "ILBM");
Bytes cat(const Bytes &members, const Bytes &type = "ILBM");

// BMHD data (20 bytes) and the chunk holding it.
Bytes bmhdData(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking = 0, uint8_t compression = 0);
Bytes bmhd(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking = 0, uint8_t compression = 0);
// A CMAP of n entries where entry i is (i, 2i, 3i) modulo 256.
Bytes cmapRamp(unsigned n);
Bytes camg(uint32_t mode);
// A plain uncompressed picture whose body is all zero.
Bytes simplePicture(uint16_t w, uint16_t h, uint8_t planes, bool withCmap = true);

inline uint32_t readBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void putBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace ilbmtest

#endif
