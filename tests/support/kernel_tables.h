// SPDX-License-Identifier: MIT
// The tables of pixel loops this processor runs, for tests that check each of them.
#ifndef ILBM_TEST_KERNEL_TABLES_H
#define ILBM_TEST_KERNEL_TABLES_H

#include <vector>

#include "ilbm_internal.h"

namespace testkernels {

inline std::vector<const ilbm::PixelKernels *> runnable() {
    std::vector<const ilbm::PixelKernels *> tables;
    for (const ilbm::PixelKernels *k : ilbm::AllKernels)
        if (ilbm::kernelsSupported(k))
            tables.push_back(k);
    return tables;
}

} // namespace testkernels

#endif
