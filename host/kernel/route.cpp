// SPDX-License-Identifier: MIT
// Which filter module reads a page: a walk over the chunks of the page's FORM.
#include <cstring>

#include "kernel_internal.h"

namespace {

using kernel::be32;
using kernel::chunkId;

// CAMG display-mode bits.
constexpr uint32_t CamgHam = 0x800;
constexpr uint32_t CamgExtraHalfBrite = 0x80;

// BMHD masking values.
constexpr uint8_t MaskPlane = 1;
constexpr uint8_t MaskTransparentColour = 2;

// The FORM types of pictures a CAT may hold as pages.
bool isPictureForm(uint32_t type) {
    return type == chunkId("ILBM") || type == chunkId("PBM ") || type == chunkId("ACBM") ||
           type == chunkId("RGB8") || type == chunkId("RGBN") || type == chunkId("DEEP");
}

class Reader {
  public:
    explicit Reader(int32_t handle) : handle_(handle) {}
    // n bytes at offset; false when they are not all there.
    bool at(uint64_t offset, void *buffer, int32_t n) {
        int32_t high = int32_t(offset >> 32);
        if (kernelSeek(handle_, uint32_t(offset), &high, KernelSeekSet) == 0xFFFFFFFFu && high == -1)
            return false;
        return kernelRead(handle_, buffer, n) == n;
    }
    bool length(uint64_t &out) {
        int32_t high = 0;
        const uint32_t low = kernelSeek(handle_, 0, &high, KernelSeekEnd);
        if (low == 0xFFFFFFFFu && high == -1)
            return false;
        out = uint64_t(uint32_t(high)) << 32 | low;
        return true;
    }

  private:
    int32_t handle_;
};

// The chunks of the FORM of the page at start, which ends at end (the FORM's own size, cut at the file's
// end): what decides its module.
void inspectPage(Reader &read, uint64_t start, uint64_t end, IlbmPageRoute &route) {
    uint8_t head[12];
    if (!read.at(start, head, 12))
        return;
    route.form = be32(head + 8);
    // A FORM that is no picture (8SVX, FTXT) stays with the ILBM module, which names its type.
    if (route.form != chunkId("ILBM") && isPictureForm(route.form))
        route.features |= IlbmFeatureOtherForm;
    bool haveHeader = false;
    for (uint64_t p = start + 12; p + 8 <= end;) {
        uint8_t chunk[8];
        if (!read.at(p, chunk, 8))
            break;
        const uint32_t type = be32(chunk);
        const uint32_t size = be32(chunk + 4);
        if (type == chunkId("BMHD") && !haveHeader && size >= 20 && p + 8 + 20 <= end) {
            uint8_t bmhd[20];
            if (read.at(p + 8, bmhd, 20)) {
                haveHeader = true;
                route.width = uint32_t(bmhd[0]) << 8 | bmhd[1];
                route.height = uint32_t(bmhd[2]) << 8 | bmhd[3];
                route.planes = bmhd[8];
                route.masking = bmhd[9];
                route.compression = bmhd[10];
            }
        } else if (type == chunkId("CAMG") && size >= 4 && p + 12 <= end) {
            uint8_t mode[4];
            if (read.at(p + 8, mode, 4))
                route.displayMode = be32(mode);
        } else if (type == chunkId("PCHG") || type == chunkId("SHAM") || type == chunkId("CTBL")) {
            route.features |= IlbmFeatureLinePalettes;
        }
        p += 8 + uint64_t(size) + (size & 1);
    }
    // PBM bodies are stored plain or in ByteRun1; ILBM ones also in vertical word runs.
    if ((route.form == chunkId("PBM ") && route.compression > 1) ||
        (route.form == chunkId("ILBM") && route.compression > 2))
        route.features |= IlbmFeatureUnknownCompression;
    if (route.form != chunkId("ILBM"))
        return;
    const bool ham = (route.displayMode & CamgHam) != 0;
    if (route.masking == MaskPlane)
        route.features |= IlbmFeatureMaskPlane;
    else if (route.masking == MaskTransparentColour)
        route.features |= IlbmFeatureTransparentColour;
    if (route.compression == 2)
        route.features |= IlbmFeatureVerticalRuns;
    if (ham && (route.planes == 5 || route.planes == 7))
        route.features |= IlbmFeatureHamOddPlanes;
    if (!ham && route.planes == 6 && (route.displayMode & CamgExtraHalfBrite))
        route.features |= IlbmFeatureExtraHalfBrite;
}

// The members of a group from offset 12 to end: how many are FORMs that accept takes, and where the
// wanted one (from 1; the last when there are fewer) starts and ends (cut at cut).
struct Members {
    uint32_t count = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};
template <typename Accept>
Members walkMembers(Reader &read, uint64_t end, uint64_t cut, uint32_t wanted, Accept accept) {
    Members found;
    for (uint64_t p = 12; p + 12 <= end;) {
        uint8_t member[12];
        if (!read.at(p, member, 12))
            break;
        const uint32_t size = be32(member + 4);
        const uint64_t memberEnd = p + 8 + uint64_t(size);
        if (be32(member) == chunkId("FORM") && accept(be32(member + 8))) {
            if (found.count < wanted) {
                found.start = p;
                found.end = memberEnd < cut ? memberEnd : cut;
            }
            ++found.count;
        }
        p = memberEnd + (size & 1);
    }
    return found;
}

// Where the routed page's FORM lies: for an animation its first frame, whose chunks describe the frames.
struct Window {
    uint64_t start = 0, end = 0;
};

int32_t routeOpen(Reader &read, uint32_t page, IlbmPageRoute &route, Window *window = nullptr) {
    uint64_t length = 0;
    uint8_t head[12];
    if (!read.length(length))
        return StatusSeekFailed;
    if (length < 12 || !read.at(0, head, 12))
        return StatusBadFormat;
    const uint32_t outer = be32(head);
    const uint64_t declaredEnd = 8 + uint64_t(be32(head + 4));
    const uint64_t end = declaredEnd < length ? declaredEnd : length;
    const uint32_t type = be32(head + 8);
    const uint32_t wanted = page == 0 ? 1 : page;
    if (outer == chunkId("FORM") && type == chunkId("ANIM")) {
        // The frames are the FORMs inside; the family module reads the whole file for each, and the first
        // frame's header describes them all.
        const Members frames = walkMembers(read, end, end, 1, [](uint32_t) { return true; });
        if (frames.count == 0)
            return StatusNoPages;
        route.pageCount = frames.count;
        route.page = wanted > frames.count ? frames.count : wanted;
        route.offset = 0;
        route.length = length;
        inspectPage(read, frames.start, frames.end, route);
        if (window)
            *window = {frames.start, frames.end};
        route.container = chunkId("ANIM");
        route.form = chunkId("ANIM");
        route.features |= IlbmFeatureOtherForm;
        route.module = (route.features & IlbmFeatureUnknownCompression) ? IlbmRouteNone : IlbmRouteFamily;
        return StatusOk;
    }
    if (outer == chunkId("FORM")) {
        route.pageCount = 1;
        route.page = 1;
        route.offset = 0;
        route.length = length;
        inspectPage(read, 0, end, route);
        if (window)
            *window = {0, end};
    } else if (outer == chunkId("CAT ")) {
        route.container = chunkId("CAT ");
        const Members pages = walkMembers(read, end, length, wanted, isPictureForm);
        const uint32_t count = pages.count;
        const uint64_t lastStart = pages.start, lastEnd = pages.end;
        if (count == 0)
            return StatusNoPages;
        route.pageCount = count;
        route.page = wanted > count ? count : wanted;
        route.offset = lastStart;
        route.length = lastEnd - lastStart;
        inspectPage(read, lastStart, lastEnd, route);
        if (window)
            *window = {lastStart, lastEnd};
    } else {
        return StatusBadFormat;
    }
    route.module = (route.features & IlbmFeatureUnknownCompression) ? IlbmRouteNone
                   : route.features                                 ? IlbmRouteFamily
                                                                    : IlbmRouteIlbm;
    return StatusOk;
}

} // namespace

extern "C" int32_t ilbmRoutePage(const char *name, uint32_t page, IlbmPageRoute *route) {
    if (!name || !route)
        return StatusNoFileName;
    std::memset(route, 0, sizeof *route);
    const int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    Reader read(handle);
    const int32_t status = routeOpen(read, page, *route);
    (void)kernelClose(handle); // a file opened only for reading has nothing a failed close could lose
    return status;
}

extern "C" int32_t ilbmPageChunks(const char *name, uint32_t page, IlbmChunkInfo *chunks, size_t capacity,
                                  size_t *count) {
    if (!name || !count || (capacity && !chunks))
        return StatusNoFileName;
    *count = 0;
    const int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    Reader read(handle);
    IlbmPageRoute route{};
    Window window;
    const int32_t status = routeOpen(read, page, route, &window);
    if (status == StatusOk) {
        size_t n = 0;
        for (uint64_t p = window.start + 12; p + 8 <= window.end;) {
            uint8_t chunk[8];
            if (!read.at(p, chunk, 8))
                break;
            const uint32_t size = be32(chunk + 4);
            if (p + 8 + uint64_t(size) > window.end)
                break;
            if (n < capacity)
                chunks[n] = IlbmChunkInfo{be32(chunk), size, p + 8};
            ++n;
            p += 8 + uint64_t(size) + (size & 1);
        }
        *count = n;
    }
    (void)kernelClose(handle); // opened only for reading
    return status;
}
