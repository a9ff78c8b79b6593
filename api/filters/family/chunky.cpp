// SPDX-License-Identifier: MIT
// Family module: chunky rows (FORM PBM): a byte a pixel, stored rows of even length.
#include <cstring>

#include "family_internal.h"

namespace family {

void chunkyRow(const Page &page, const Palette &, const uint8_t *stored, uint8_t *hostRow) {
    std::memcpy(hostRow, stored, page.width);
}

} // namespace family
