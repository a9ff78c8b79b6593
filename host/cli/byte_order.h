// SPDX-License-Identifier: MIT
// Big-endian numbers as IFF and PNG store them.
#ifndef ILBM_CLI_BYTE_ORDER_H
#define ILBM_CLI_BYTE_ORDER_H

#include <cstdint>

namespace cli {

// A big-endian 32-bit number (an IFF size or id, a PNG length or field).
inline uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace cli

#endif
