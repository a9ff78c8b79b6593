// SPDX-License-Identifier: MIT
// ILBM_THREADS=1 runs every pipeline on its caller's thread, for debugging and tests.
#include "threads.h"

#include <cstdlib>
#include <cstring>

namespace cli {

bool threadsAllowed() {
    static const bool allowed = [] {
        const char *value = std::getenv("ILBM_THREADS");
        return !(value && std::strcmp(value, "1") == 0);
    }();
    return allowed;
}

} // namespace cli
