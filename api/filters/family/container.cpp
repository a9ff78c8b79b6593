// SPDX-License-Identifier: MIT
// Family module: the container walk, page selection, the chunks of a page and what picture they give.
#include <cstring>

#include "family_internal.h"

namespace family {

namespace {

using ilbm::readBe32;

bool isPictureForm(uint32_t type) {
    return type == ilbm::IdIlbm || type == IdPbm || type == IdAcbm || type == IdRgb8 || type == IdRgbn ||
           type == IdDeep;
}

Status readAt(int32_t file, int64_t offset, void *buffer, int32_t count) {
    if (ilbm::seekTo(file, offset) != StatusOk)
        return StatusSeekFailed;
    return ilbm::readExact(file, buffer, count);
}

constexpr uint32_t IdAnim = chunkId("ANIM");
constexpr uint32_t IdDgbl = chunkId("DGBL");
constexpr uint32_t IdDpel = chunkId("DPEL");
constexpr uint32_t IdDloc = chunkId("DLOC");
constexpr uint32_t IdDbod = chunkId("DBOD");
constexpr uint32_t IdTvdc = chunkId("TVDC");
constexpr uint8_t DeepTvdc = 5;

// DPEL element types: 1 red, 2 green, 3 blue, 4 alpha, then yellow .. binary key (read past), and alpha
// again as some painters write it.
constexpr uint16_t DeepAlpha = 4, DeepLastKnown = 13, DeepPainterAlpha = 17;

// The elements of a DPEL chunk: 8 bits each, of known types.
Status readElements(int32_t file, int64_t data, uint32_t inside, DeepPixel &out) {
    uint8_t raw[4 + 4 * MaxDeepElements];
    if (inside < 4)
        return StatusBadFormat;
    if (const Status st = readAt(file, data, raw, 4); st != StatusOk)
        return st;
    const uint32_t count = readBe32(raw);
    if (count == 0 || count > MaxDeepElements)
        return StatusUnsupported;
    if (inside < 4 + 4 * count)
        return StatusBadFormat;
    if (const Status st = readAt(file, data + 4, raw + 4, int32_t(4 * count)); st != StatusOk)
        return st;
    out = DeepPixel{};
    out.elements = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t type = ilbm::readBe16(raw + 4 + 4 * i);
        if (ilbm::readBe16(raw + 6 + 4 * i) != 8 || type == 0 ||
            (type > DeepLastKnown && type != DeepPainterAlpha))
            return StatusUnsupported;
        const int slot = type == DeepPainterAlpha ? 3 : type <= DeepAlpha ? type - 1 : -1;
        if (slot >= 0)
            out.component[slot] = int8_t(i);
    }
    return StatusOk;
}

// DGBL and DLOC give the header: width and height (DLOC's over DGBL's), compression, 8 planes an element.
void deepHeader(const uint8_t dgbl[8], const uint8_t *dloc, const DeepPixel &pixel, BitmapHeader &out) {
    out = BitmapHeader{};
    std::memcpy(out.bytes, dloc ? dloc : dgbl, 4);
    out.bytes[8] = uint8_t(8 * pixel.elements);
    out.bytes[10] = uint8_t(ilbm::readBe16(dgbl + 4));
}

int32_t formatOf(uint32_t type, bool inCat) {
    switch (type) {
    case IdPbm:
        return FormatFamilyPbm;
    case IdAcbm:
        return FormatFamilyAcbm;
    case IdRgb8:
        return FormatFamilyRgb8;
    case IdRgbn:
        return FormatFamilyRgbn;
    case IdDeep:
        return FormatFamilyDeep;
    default:
        return inCat ? FormatFamilyIlbmCat : FormatFamilyIlbm;
    }
}

// The plane layouts of ILBM and ACBM pages.
Status describePlanes(Page &p) {
    const uint32_t planes = p.planes;
    const uint8_t masking = p.header.masking();
    if (planes == 0)
        return StatusBadFormat;
    if (!(planes <= 8 || planes == 24 || planes == 32))
        return StatusUnsupported;
    if (p.ham && (planes < 5 || planes > 8))
        return StatusBadFormat;
    p.codePlanes = p.ham && (planes == 5 || planes == 7) ? planes + 1 : planes;
    // ACBM keeps no mask plane: its masking says nothing about the planes.
    p.maskPlane = masking == 1 && p.source == Source::Planar;
    const bool indexed = !p.ham && planes <= 8;
    p.transparent = masking == 2 && indexed;
    // Per-line palettes give every row colours of its own.
    if (p.lineKind && indexed)
        p.transparent = false;
    if (p.maskPlane || planes == 32)
        p.layout = Layout::Rgba;
    else if (indexed && !p.lineKind)
        p.layout = Layout::Indexed;
    else
        p.layout = Layout::Rgb;
    p.bitsPerPixel = p.layout == Layout::Rgba ? 32 : p.layout == Layout::Rgb ? 24 : planes;
    p.storedRowBytes = (planes + (p.maskPlane ? 1 : 0)) * p.planeRowBytes;
    return StatusOk;
}

// What the chunks found give: source, layout, sizes.
Status describe(Page &p) {
    const BitmapHeader &h = p.header;
    if (h.width() > MaxDimension || h.height() > MaxDimension)
        return StatusOutOfRange;
    if (h.width() == 0 || h.height() == 0)
        return StatusBadFormat;
    p.width = h.width();
    p.height = h.height();
    p.planes = h.planes();
    p.planeRowBytes = ilbm::planeRowBytesFor(p.width);
    p.ham = (p.camg & ilbm::CamgHam) != 0;
    const uint8_t compression = h.compression();
    Status st = StatusOk;
    switch (p.type) {
    case IdPbm:
        p.source = Source::Chunky;
        if (p.planes == 0 || p.planes > 8 || compression > 1 || h.masking() == 1)
            return StatusUnsupported;
        p.ham = false;
        p.layout = Layout::Indexed;
        p.bitsPerPixel = 8;
        p.codePlanes = p.planes;
        p.transparent = h.masking() == 2;
        p.storedRowBytes = p.width + (p.width & 1);
        break;
    case IdRgb8:
    case IdRgbn:
        p.source = Source::RunPixels;
        if (compression != 4)
            return StatusUnsupported;
        p.ham = false;
        p.layout = Layout::Rgb;
        p.bitsPerPixel = 24;
        break;
    case IdDeep:
        p.source = Source::Deep;
        // None, runs of pixels, or TVDC (with its table of deltas).
        if (!(compression <= 1 || (compression == DeepTvdc && p.deep.haveDeltas)))
            return StatusUnsupported;
        p.ham = false;
        p.layout = p.deep.component[3] >= 0 ? Layout::Rgba : Layout::Rgb;
        p.bitsPerPixel = p.layout == Layout::Rgba ? 32 : 24;
        break;
    case IdAcbm:
        p.source = Source::Planes;
        if (compression != 0)
            return StatusUnsupported;
        st = describePlanes(p);
        break;
    default:
        p.source = Source::Planar;
        if (compression > 2)
            return StatusUnsupported;
        st = describePlanes(p);
        break;
    }
    if (st != StatusOk)
        return st;
    // Per-line palettes change the colours of bit planes only.
    const bool planar = p.source == Source::Planar || p.source == Source::Planes;
    if (!planar)
        p.lineKind = 0;
    p.halfBrite = (p.camg & CamgExtraHalfBrite) && !p.ham && p.planes == 6 && planar;
    if (p.layout == Layout::Rgba)
        p.order = ColourOrderRgba;
    else if (p.layout == Layout::Indexed && p.cmapOffset == 0)
        p.order = ColourOrderDefault;
    else
        p.order = ColourOrderRgb;
    p.rowBytes = uint32_t(ilbm::hostRowBytes(p.width, p.bitsPerPixel));
    return StatusOk;
}

// The chunks of one FORM whose data (after its type) runs from start to end, up to the body.
Status parseForm(int32_t file, uint32_t type, int64_t start, int64_t end, Page &out) {
    out.type = type;
    bool haveHeader = false;
    const uint32_t bodyId = type == IdAcbm ? IdAbit : type == IdDeep ? IdDbod : ilbm::IdBody;
    uint8_t dgbl[8] = {}, dloc[8] = {};
    bool haveDloc = false;
    for (int64_t at = start; at + 8 <= end;) {
        uint8_t raw[8];
        if (const Status st = readAt(file, at, raw, 8); st != StatusOk)
            return st;
        const uint32_t id = readBe32(raw);
        const uint32_t size = readBe32(raw + 4);
        const int64_t data = at + 8;
        // The part of the chunk that lies inside the FORM and the file.
        const uint32_t inside = uint32_t(int64_t(size) < end - data ? int64_t(size) : end - data);
        if (id == ilbm::IdBmhd) {
            if (inside < sizeof out.header.bytes)
                return StatusBadFormat;
            if (const Status st = readAt(file, data, out.header.bytes, sizeof out.header.bytes);
                st != StatusOk)
                return st;
            haveHeader = true;
        } else if (type == IdDeep && (id == IdDgbl || id == IdDloc) && inside >= 8) {
            if (const Status st = readAt(file, data, id == IdDgbl ? dgbl : dloc, 8); st != StatusOk)
                return st;
            haveHeader |= id == IdDgbl;
            haveDloc |= id == IdDloc;
        } else if (type == IdDeep && id == IdDpel) {
            const DeepPixel kept = out.deep;
            if (const Status st = readElements(file, data, inside, out.deep); st != StatusOk)
                return st;
            std::memcpy(out.deep.deltas, kept.deltas, sizeof kept.deltas);
            out.deep.haveDeltas = kept.haveDeltas;
        } else if (type == IdDeep && id == IdTvdc && inside >= 32) {
            uint8_t table[32];
            if (const Status st = readAt(file, data, table, 32); st != StatusOk)
                return st;
            for (uint32_t i = 0; i < 16; ++i)
                out.deep.deltas[i] = int16_t(ilbm::readBe16(table + 2 * i));
            out.deep.haveDeltas = true;
        } else if (id == ilbm::IdCmap) {
            out.cmapOffset = data;
            out.cmapSize = inside;
        } else if (id == ilbm::IdCamg && inside >= 4) {
            uint8_t mode[4];
            if (const Status st = readAt(file, data, mode, 4); st != StatusOk)
                return st;
            out.camg = readBe32(mode);
        } else if ((id == IdPchg || id == IdSham || id == IdCtbl) && out.lineKind != IdPchg) {
            // PCHG, when there is one, is the per-line palette read.
            out.lineKind = id;
            out.lineOffset = data;
            out.lineSize = inside;
        } else if (id == bodyId) {
            out.bodyOffset = data;
            out.bodySize = inside;
            break;
        }
        at = data + int64_t(size) + (size & 1);
    }
    if (type == IdDeep) {
        if (out.deep.elements == 0)
            return StatusBadFormat;
        deepHeader(dgbl, haveDloc ? dloc : nullptr, out.deep, out.header);
    }
    if (!haveHeader || out.bodyOffset == 0)
        return StatusBadFormat;
    return describe(out);
}

// FORM ANIM: a page a frame, every FORM ILBM member a frame; the first one's chunks describe them all.
Status readAnimation(int32_t file, uint32_t page, int64_t end, Page &out) {
    const uint32_t want = page == 0 ? 1 : page;
    uint32_t frames = 0;
    int64_t firstStart = 0, firstEnd = 0;
    for (int64_t at = 12; at + 12 <= end;) {
        uint8_t member[12];
        if (const Status st = readAt(file, at, member, 12); st != StatusOk)
            return st;
        const uint32_t size = readBe32(member + 4);
        if (readBe32(member) == ilbm::IdForm && readBe32(member + 8) == ilbm::IdIlbm && size >= 4) {
            if (++frames == 1) {
                firstStart = at + 12;
                firstEnd = at + 8 + int64_t(size) < end ? at + 8 + int64_t(size) : end;
            }
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    if (frames == 0)
        return StatusNoPages;
    if (const Status st = parseForm(file, ilbm::IdIlbm, firstStart, firstEnd, out); st != StatusOk)
        return st;
    if (out.source != Source::Planar || out.header.compression() > 1 || out.planes > 8)
        return StatusUnsupported;
    out.format = FormatFamilyAnim;
    out.anim = true;
    out.animStart = 12;
    out.animEnd = end;
    out.pageCount = frames;
    out.page = want < frames ? want : frames;
    // Both frame buffers: a frame holds no more than its file can fill (ByteRun1 gives at most 64 bytes
    // for 2), so a page that claims more is refused before anything is allocated.
    const uint64_t frameBytes =
        uint64_t(out.planes + (out.maskPlane ? 1 : 0)) * out.planeRowBytes * out.height;
    if (frameBytes > 64 * uint64_t(end) + 4096)
        return StatusOutOfRange;
    return StatusOk;
}

} // namespace

Status readPage(int32_t file, uint32_t page, Page &out) {
    out = Page{};
    const int64_t length = ilbm::fileLength(file);
    if (length < 0)
        return StatusSeekFailed;
    uint8_t raw[12];
    if (length < 12)
        return StatusBadFormat;
    if (const Status st = readAt(file, 0, raw, 12); st != StatusOk)
        return st;
    const uint32_t id = readBe32(raw);
    const uint32_t type = readBe32(raw + 8);
    // Bytes past the outer chunk are not read; a file cut short ends the container where it ends.
    const int64_t outerEnd = 8 + int64_t(readBe32(raw + 4));
    const int64_t end = outerEnd < length ? outerEnd : length;
    if (id == ilbm::IdForm && type == IdAnim)
        return readAnimation(file, page, end, out);
    if (id == ilbm::IdForm) {
        if (!isPictureForm(type))
            return StatusUnsupported;
        out.format = formatOf(type, false);
        return parseForm(file, type, 12, end, out);
    }
    if (id == ilbm::IdList)
        return StatusUnsupported;
    if (id != ilbm::IdCat)
        return StatusBadFormat;

    // CAT: every picture FORM is a page; page 0 is the first, one beyond the count the last.
    const uint32_t want = page == 0 ? 1 : page;
    uint32_t count = 0;
    int64_t chosenStart = 0, chosenEnd = 0;
    uint32_t chosenType = 0;
    for (int64_t at = 12; at + 12 <= end;) {
        uint8_t member[12];
        if (const Status st = readAt(file, at, member, 12); st != StatusOk)
            return st;
        const uint32_t size = readBe32(member + 4);
        const uint32_t memberType = readBe32(member + 8);
        const int64_t memberEnd = at + 8 + int64_t(size) < end ? at + 8 + int64_t(size) : end;
        if (readBe32(member) == ilbm::IdForm && isPictureForm(memberType) && size >= 4) {
            ++count;
            if (count <= want) {
                chosenStart = at + 12;
                chosenEnd = memberEnd;
                chosenType = memberType;
            }
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    if (count == 0)
        return StatusNoPages;
    Status st = parseForm(file, chosenType, chosenStart, chosenEnd, out);
    out.format = formatOf(chosenType, true);
    out.pageCount = count;
    out.page = want < count ? want : count;
    return st;
}

const char16_t *compressionName(const Page &page) {
    switch (page.header.compression()) {
    case 0:
        return u"No Compression";
    case 1:
        return u"Run Length";
    case 2:
        return u"Vertical Run Length";
    default:
        return u"RGB Run Length";
    }
}

} // namespace family
