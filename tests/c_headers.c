// SPDX-License-Identifier: MIT
/* Compiled as C: the public headers must stay plain C. */
#include "ilbm/family.h"
#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"

// Uses types, constants and a function from the public headers in C, and returns 1 when the values
// read back as expected, 0 otherwise.
int ilbmCHeadersCheck(void);

int ilbmCHeadersCheck(void) {
    FilterImage image = {0};
    LoadOptions options = {0};
    FileInfoRecord info = {0};
    InfoRequest request = {0};
    request.info = &info;
    request.options = &options;
    image.width = 1;
    image.compressionName[0] = 'R';
    // The terms multiplied or masked by zero leave the sum at ColourOrderRgba, which the return
    // line expects to be 3.
    image.order = ColourOrderRgba + FormatFamilyPbm * 0 + (int)(RowFlagMissing & 0) +
                  (int)(FAMILY_TRANSPARENT_MARK & 0);
    return (int)(sizeof image > 0 && request.info == &info && ilbmStatusName(StatusOk)[0] == 'S' &&
                 image.compressionName[0] == 'R' && image.order == 3);
}
