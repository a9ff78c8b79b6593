// SPDX-License-Identifier: MIT
// Fuzz target: the family module's fltInfo on a memory file. The record must be consistent with itself
// and the request, untouched on failure, the same when asked again, and nothing may be left behind.
#include "harness.h"
#include "ilbm/family.h"

namespace {

using namespace fuzz;

void checkRecord(const FileInfoRecord &r, const Bytes &file, int32_t page) {
    const uint32_t wanted = uint32_t(page) == 0 ? 1 : uint32_t(page);
    FUZZ_CHECK(r.format >= FormatFamilyPbm && r.format <= FormatFamilyIlbmCat);
    if (isId(file, 0, "FORM") && isId(file, 8, "ANIM")) {
        // A page a frame; every frame counted had its 12-byte header read whole.
        FUZZ_CHECK(r.format == FormatFamilyAnim);
        FUZZ_CHECK(r.pageCount >= 1 && r.page == std::min(wanted, r.pageCount));
        FUZZ_CHECK(uint64_t(r.pageCount) * 12 + 12 <= file.size());
    } else if (isId(file, 0, "FORM")) {
        FUZZ_CHECK(r.format != FormatFamilyIlbmCat && r.format != FormatFamilyAnim);
        FUZZ_CHECK(r.page == 1 && r.pageCount == 1);
    } else {
        FUZZ_CHECK(isId(file, 0, "CAT "));
        FUZZ_CHECK(r.format != FormatFamilyIlbm && r.format != FormatFamilyAnim);
        FUZZ_CHECK(r.pageCount >= 1 && r.page == std::min(wanted, r.pageCount));
        // Every page counted had its 12-byte member header read whole.
        FUZZ_CHECK(uint64_t(r.pageCount) * 12 + 12 <= file.size());
    }
    FUZZ_CHECK(r.width >= 1 && r.width <= 64000 && r.height >= 1 && r.height <= 64000);
    const uint32_t b = r.bitsPerPixel;
    FUZZ_CHECK((b >= 1 && b <= 8) || b == 24 || b == 32);
    const uint64_t rowBytes = ((uint64_t(r.width) * b + 31) >> 3) & ~uint64_t(3);
    FUZZ_CHECK(r.imageSize == rowBytes * r.height);
    FUZZ_CHECK(r.rowOrder == 1);
    FUZZ_CHECK(r.compressionName[0] != 0);
    // Indices come with a palette (the file's or the default one), 24 bits as red, green, blue, 32 with
    // alpha.
    if (b <= 8)
        FUZZ_CHECK(r.colourOrder == ColourOrderRgb || r.colourOrder == ColourOrderDefault);
    else
        FUZZ_CHECK(r.colourOrder == (b == 24 ? int32_t(ColourOrderRgb) : int32_t(ColourOrderRgba)));
    if (r.format == FormatFamilyPbm)
        FUZZ_CHECK(b == 8);
    if (r.format == FormatFamilyRgb8 || r.format == FormatFamilyRgbn)
        FUZZ_CHECK(b == 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return infoTarget(data, size, checkRecord);
}
