// SPDX-License-Identifier: MIT
// Fuzz target: fltInfo on a memory file. The record must be consistent with itself and the request,
// untouched on failure, the same when asked again, and nothing may be left behind.
#include "harness.h"

namespace {

using namespace fuzz;

constexpr const char16_t *CompressionNames[] = {
    u"Run Length", u"Run Length + HAM6 ", u"Run Length + HAM8 ", u"No Compression", u"HAM6 ", u"HAM8 "};

int compressionIndex(const IlbmChar16 *name) {
    for (int i = 0; i < 6; ++i) {
        const char16_t *want = CompressionNames[i];
        size_t k = 0;
        while (want[k] && name[k] == want[k])
            ++k;
        if (!want[k] && name[k] == 0)
            return i;
    }
    return -1;
}

void checkRecord(const FileInfoRecord &r, const Bytes &file, int32_t page) {
    const uint32_t wanted = uint32_t(page) == 0 ? 1 : uint32_t(page);
    if (isId(file, 0, "FORM")) {
        FUZZ_CHECK(r.format == FormatIlbm);
        FUZZ_CHECK(r.page == 1 && r.pageCount == 1);
    } else {
        FUZZ_CHECK(isId(file, 0, "CAT "));
        FUZZ_CHECK(r.format == FormatIlbmCat);
        FUZZ_CHECK(r.pageCount >= 1);
        // A page beyond the count describes the last page.
        FUZZ_CHECK(r.page == std::min(wanted, r.pageCount));
        // Every page counted had its 12-byte member header read whole; members are at least 8 bytes apart.
        FUZZ_CHECK(uint64_t(r.pageCount) * 8 + 16 <= file.size());
    }
    FUZZ_CHECK(r.width <= 64000 && r.height <= 64000);
    // A picture of no planes is refused.
    FUZZ_CHECK(r.bitsPerPixel >= 1 && r.bitsPerPixel <= 255 && r.bitsPerPixel != 16);
    const uint64_t rowBytes = ((uint64_t(r.width) * r.bitsPerPixel + 31) >> 3) & ~uint64_t(3);
    const uint64_t size = rowBytes * r.height;
    FUZZ_CHECK(r.imageSize == size || r.imageSize == uint32_t(size));
    FUZZ_CHECK(r.rowOrder == 1);
    const int name = compressionIndex(r.compressionName);
    FUZZ_CHECK(name >= 0);
    FUZZ_CHECK(r.colourOrder >= ColourOrderRgb && r.colourOrder <= ColourOrderDefault);
    // True colour comes only from 24 planes; the default palette only for pictures of at most 8 planes,
    // delivered as themselves or, for HAM, as 24-bit pixels.
    if (r.colourOrder == ColourOrderBgr)
        FUZZ_CHECK(r.bitsPerPixel == 24 && name != 1 && name != 2 && name != 4 && name != 5);
    if (r.colourOrder == ColourOrderDefault)
        FUZZ_CHECK(r.bitsPerPixel <= 8 || r.bitsPerPixel == 24);
    if (name == 1 || name == 2 || name == 4 || name == 5)
        FUZZ_CHECK(r.bitsPerPixel == 24 && r.colourOrder != ColourOrderBgr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return infoTarget(data, size, checkRecord);
}
