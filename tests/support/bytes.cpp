// SPDX-License-Identifier: MIT
// Big-endian values and IFF chunks built in memory.
#include "support/bytes.h"

#include <sstream>

namespace ilbmtest {

// Builds IFF pictures in memory from small pieces up: be16 and be32 make the fields, chunk puts an
// id and a size in front of data, and group makes a chunk whose data begins with a type. Callers
// join whole chunks by concatenation and pass them to form, as simplePicture does.
Bytes be32(uint32_t v) {
    Bytes s(4, '\0');
    putBe32(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
Bytes be16(uint16_t v) {
    Bytes s(2, '\0');
    s[0] = char(v >> 8);
    s[1] = char(v);
    return s;
}

Bytes hex(const char *text) {
    Bytes out;
    std::istringstream in(text);
    unsigned v;
    // Reading ends at the first token that is not hexadecimal, and a token above FF keeps its low
    // byte: "1FF" gives FF.
    while (in >> std::hex >> v)
        out.push_back(char(v));
    return out;
}

Bytes chunk(const Bytes &id, const Bytes &data, int64_t size) {
    // A size of 0 or more goes into the header unchanged, whatever the data length; the pad byte
    // below follows the real length.
    Bytes s = id + be32(size < 0 ? uint32_t(data.size()) : uint32_t(size)) + data;
    if (data.size() % 2)
        s.push_back('\0');
    return s;
}
Bytes group(const Bytes &id, const Bytes &type, const Bytes &contents) {
    return chunk(id, type + contents);
}
Bytes form(const Bytes &contents, const Bytes &type) {
    return group("FORM", type, contents);
}
Bytes cat(const Bytes &members, const Bytes &type) {
    return group("CAT ", type, members);
}

Bytes bmhdData(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression) {
    Bytes s = be16(w) + be16(h) + be16(0) + be16(0);
    s.push_back(char(planes));
    s.push_back(char(masking));
    s.push_back(char(compression));
    s.push_back('\0');
    s += be16(0);
    s.push_back(1);
    s.push_back(1);
    s += be16(w) + be16(h);
    return s;
}
Bytes bmhd(uint16_t w, uint16_t h, uint8_t planes, uint8_t masking, uint8_t compression) {
    return chunk("BMHD", bmhdData(w, h, planes, masking, compression));
}
Bytes cmapRamp(unsigned n) {
    Bytes s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(char(i));
        s.push_back(char(2 * i));
        s.push_back(char(3 * i));
    }
    return chunk("CMAP", s);
}
Bytes camg(uint32_t mode) {
    return chunk("CAMG", be32(mode));
}

Bytes simplePicture(uint16_t w, uint16_t h, uint8_t planes, bool withCmap) {
    // Plane rows are whole 16-bit words: width 16 takes 2 bytes, width 17 takes 4.
    uint32_t prb = ((w + 15u) >> 3) & ~1u;
    Bytes body(size_t(prb) * planes * h, '\0');
    return form(bmhd(w, h, planes) + (withCmap && planes <= 8 ? cmapRamp(1u << planes) : Bytes()) +
                chunk("BODY", body));
}

} // namespace ilbmtest
