// SPDX-License-Identifier: MIT
// The in-memory test host from the support library, its load checking that every row call is one line.
#ifndef ILBM_HOSTHELP_H
#define ILBM_HOSTHELP_H

#include <cstring>
#include <random>
#include <vector>

#include "ilbm_internal.h"
#include "support/host.h"
#include "support/picture.h"
#include "testutil.h"

namespace hosthelp {

using ilbmtest::info;
using ilbmtest::Loaded;
using ilbmtest::narrow;
using ilbmtest::Picture;
using ilbmtest::randomPicture;
using ilbmtest::save;
using ilbmtest::SaveArgs;
using ilbmtest::SaveRun;

inline int32_t loadCb(int32_t page, BitmapDesc *bitmap, const uint8_t *row, uint32_t flags, uint32_t index,
                      uint32_t lines, int32_t last) {
    EXPECT_EQ(lines, 1u);
    return ilbmtest::loadRow(page, bitmap, row, flags, index, lines, last);
}

inline Loaded load(const std::string &path, uint32_t page = 1, int32_t stopAt = -1, int32_t stopStatus = 0) {
    Loaded out = ilbmtest::load(path.c_str(), page, stopAt, stopStatus);
    for (uint32_t lines : out.lines)
        EXPECT_EQ(lines, 1u);
    return out;
}

} // namespace hosthelp

#endif
