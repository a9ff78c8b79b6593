// SPDX-License-Identifier: MIT
// Pieces the kernel library's own source files share.
#ifndef ILBM_KERNEL_INTERNAL_H
#define ILBM_KERNEL_INTERNAL_H

#include <cstdint>

#include "ilbm/host.h"

namespace kernel {

// Big-endian 32-bit field, and a four-character IFF identifier as the number such a field holds.
inline uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
constexpr uint32_t chunkId(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The outcome the calling thread's fault plan gives the next call of a kind.
enum class Fault { None, Fail, Short };
Fault nextCall(KernelFaultKind kind);

} // namespace kernel

#endif
