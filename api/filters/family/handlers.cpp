// SPDX-License-Identifier: MIT
// The ILBM module's message handlers come with the codecs this module links, and refer to the default
// handler of its entry points, which are not linked here. Nothing here sends them a message; weak, so a
// codec library that brings its own default handler takes its place.
#include "family_internal.h"

namespace ilbm {

__attribute__((weak)) int32_t DefaultHandler(int32_t, int32_t, void *) {
    return StatusUnsupported;
}

} // namespace ilbm
