// SPDX-License-Identifier: MIT
// Where the forgiving reads of stray bytes after the last chunk, of a CAT cut short and of an unfinished edit
// end: one walk.
#include "kernel_internal.h"

namespace {

using kernel::be32;

bool hasId(const uint8_t *p, const char (&id)[5]) {
    return be32(p) == kernel::chunkId(id);
}

// IFF identifiers are four printable ASCII characters; anything else after a chunk is junk, not a chunk.
bool plausibleId(const uint8_t *p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// Where the chunks (of a FORM) or members (of a CAT) that lie wholly inside the data end, walking from
// offset 12 whatever the outer size says; overrun is set when the walk stopped at one that runs past the
// end (rather than at bytes that are no chunk).
uint64_t wholeChunksEnd(uint64_t length, KernelReadAt read, void *context, bool &overrun) {
    uint64_t p = 12;
    overrun = false;
    while (p < length) {
        uint8_t header[8];
        if (p + 8 > length || !read(context, p, header, 8)) {
            overrun = true;
            break;
        }
        if (!plausibleId(header))
            break;
        const uint32_t size = be32(header + 4);
        const uint64_t end = p + 8 + uint64_t(size);
        if (end > length) {
            overrun = true;
            break;
        }
        p = end + (size & 1);
        if (p > length)
            p = length; // an odd last chunk whose pad byte is missing
    }
    return p;
}

} // namespace

extern "C" uint64_t kernelForgivingLength(uint64_t length, KernelReadAt read, void *context) {
    uint8_t head[12];
    if (length < 12 || !read(context, 0, head, 12))
        return 0;
    const bool form = hasId(head, "FORM") && hasId(head + 8, "ILBM");
    if (!form && !hasId(head, "CAT "))
        return 0;
    const uint64_t declaredEnd = 8 + uint64_t(be32(head + 4));
    if (declaredEnd == length)
        return 0;
    bool overrun = false;
    const uint64_t p = wholeChunksEnd(length, read, context, overrun);
    // A chunk that starts inside the declared outer chunk and runs past the end means the file was cut
    // short; reading what is left would give a broken picture.
    if ((overrun && p < declaredEnd) || p <= 12)
        return 0;
    return p;
}

extern "C" uint64_t kernelInterruptedLength(uint64_t length, KernelReadAt read, void *context) {
    uint8_t head[12];
    if (length < 12 || !read(context, 0, head, 12) || !hasId(head, "CAT ") ||
        be32(head + 4) != KERNEL_OUTER_SIZE_EDITING || 8 + uint64_t(KERNEL_OUTER_SIZE_EDITING) == length)
        return 0;
    // Every member lies within that outer size, so one that runs past the end is the page the edit was
    // moving, or the stray bytes of one: the pages before it are whole.
    bool overrun = false;
    const uint64_t p = wholeChunksEnd(length, read, context, overrun);
    return p > 12 ? p : 0;
}

extern "C" uint64_t kernelCutShortLength(uint64_t length, KernelReadAt read, void *context) {
    uint8_t head[12];
    if (length < 12 || !read(context, 0, head, 12) || !hasId(head, "CAT ") ||
        be32(head + 4) == KERNEL_OUTER_SIZE_EDITING)
        return 0;
    const uint64_t declaredEnd = 8 + uint64_t(be32(head + 4));
    if (declaredEnd <= length)
        return 0;
    // The members before the one that runs past the end are whole pages.
    bool overrun = false;
    const uint64_t p = wholeChunksEnd(length, read, context, overrun);
    return overrun && p > 12 ? p : 0;
}
