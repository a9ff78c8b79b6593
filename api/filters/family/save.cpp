// SPDX-License-Identifier: MIT
// Family module: the save: the request checked, the FORM framing (BMHD, CMAP, CAMG, given chunks, BODY),
// the rows, and the CAT page placed by the ILBM module's page tools.
#include <algorithm>
#include <cstring>

#include "save.h"

namespace family {

namespace {

using ilbm::MaxFileOffset;
using ilbm::writeBe16;
using ilbm::writeBe32;

// The chunk's bytes in a file: header, data and the pad byte of an odd size.
uint64_t chunkFileBytes(uint64_t size) {
    return 8 + size + (size & 1);
}

// Planes a kind writes (0: any of 1 to 8), the host row depth it takes and the CMAP colours it writes.
struct KindRule {
    uint32_t planes;
    int32_t hostBits;
    uint32_t cmapCount; // 0: 2^planes
};
constexpr KindRule KindRules[] = {
    {0, 8, 0},   // FamilyKindPalette
    {6, 8, 32},  // FamilyKindEhb
    {6, 24, 16}, // FamilyKindHam6
    {8, 24, 64}, // FamilyKindHam8
    {24, 24, 0}, // FamilyKindRgb: no CMAP
    {32, 32, 0}, // FamilyKindRgba: no CMAP
};

bool indexedKind(uint32_t kind) {
    return kind == FamilyKindPalette || kind == FamilyKindEhb;
}

// The largest number of bytes the page can take: headers, CMAP, CAMG, the given chunks and a body whose
// every segment is the ByteRun1 worst case (raw rows are smaller).
uint64_t largestPageSize(const SavePlan &plan) {
    const uint64_t cmap = plan.cmapCount ? chunkFileBytes(3ull * plan.cmapCount) : 0;
    const uint64_t segments = plan.storedRowBytes / plan.segment;
    uint64_t row = segments * ilbm::byteRun1Bound(plan.segment);
    if (row < plan.storedRowBytes)
        row = plan.storedRowBytes;
    return 12 + 28 + cmap + 12 + plan.chunkBytes + 8 + row * plan.height + 1;
}

// The FORM header, BMHD, CMAP and CAMG, in one buffer of at most 12 + 28 + 776 + 12 bytes.
constexpr uint32_t MaxHeadBytes = 12 + 28 + 8 + 3 * 256 + 12;
uint32_t headBytes(const SavePlan &plan, const HostPalette *palette, uint8_t *out) {
    writeBe32(out, ilbm::IdForm);
    writeBe32(out + 4, 0); // patched once the body is written
    writeBe32(out + 8, plan.chunky ? IdPbm : ilbm::IdIlbm);
    uint8_t *p = out + 12;
    writeBe32(p, ilbm::IdBmhd);
    writeBe32(p + 4, 20);
    uint8_t *bmhd = p + 8;
    std::memset(bmhd, 0, 20);
    writeBe16(bmhd + 0, uint16_t(plan.width));
    writeBe16(bmhd + 2, uint16_t(plan.height));
    // x and y origin and the pad byte stay 0; the aspect is 1:1; the page is the picture.
    bmhd[8] = uint8_t(plan.planes);
    bmhd[9] = uint8_t(plan.masking);
    bmhd[10] = uint8_t(plan.compression);
    writeBe16(bmhd + 12, uint16_t(plan.transparentColour));
    bmhd[14] = 1;
    bmhd[15] = 1;
    writeBe16(bmhd + 16, uint16_t(plan.width));
    writeBe16(bmhd + 18, uint16_t(plan.height));
    p += 28;
    if (plan.cmapCount) {
        // CMAP triples are red, green, blue; the host's entries blue, green, red.
        const uint32_t size = 3 * plan.cmapCount;
        writeBe32(p, ilbm::IdCmap);
        writeBe32(p + 4, size);
        p += 8;
        for (uint32_t i = 0; i < plan.cmapCount; ++i, p += 3) {
            p[0] = palette->entries[i][2];
            p[1] = palette->entries[i][1];
            p[2] = palette->entries[i][0];
        }
        if (size & 1)
            *p++ = 0;
    }
    if (plan.camg) {
        writeBe32(p, ilbm::IdCamg);
        writeBe32(p + 4, 4);
        writeBe32(p + 8, plan.camg);
        p += 12;
    }
    return uint32_t(p - out);
}

Status writeChunks(int32_t file, const SavePlan &plan) {
    const uint8_t zero = 0;
    for (uint32_t i = 0; i < plan.chunkCount; ++i) {
        const FamilyChunk &chunk = plan.chunks[i];
        if (savesItself(chunk.id))
            continue;
        uint8_t header[8];
        writeBe32(header, chunk.id);
        writeBe32(header + 4, chunk.size);
        ILBM_TRY(ilbm::writeExact(file, header, 8));
        // A write of 0 bytes would cut the file here.
        if (chunk.size)
            ILBM_TRY(ilbm::writeExact(file, chunk.data, int32_t(chunk.size)));
        if (chunk.size & 1)
            ILBM_TRY(ilbm::writeExact(file, &zero, 1));
    }
    return StatusOk;
}

// What one save holds while it writes.
struct SaveContext {
    const SaveRequest *request = nullptr;
    const SavePlan *plan = nullptr;
    BitmapDesc *source = nullptr;
    uint32_t flags = 0;
    uint8_t *pixelRow = nullptr;
    HostPalette *palette = nullptr;
    SaveRows *rows = nullptr;
    const ilbm::PixelKernels *kernels = nullptr;
};

// The host row of page row r into c.pixelRow: the file always gets the top row first.
Status takeRow(const SaveContext &c, uint32_t r) {
    const SaveRequest &request = *c.request;
    const BitmapDesc *bitmap = request.bitmap;
    const int32_t sourceHeight = c.source ? c.source->height : bitmap->height;
    const int32_t index = bitmap->rowOrder == 1 ? int32_t(r) : sourceHeight - 1 - int32_t(r);
    return request.rowCallback(request.bitmap, c.source, c.pixelRow, index, 1, c.flags,
                               request.callbackValueA, request.callbackValueB, c.palette);
}

// c.rows->stored for page row r. HAM rows are taken a batch at a time, in order, on this thread; their
// codes are made side by side, each row from its own pixels alone.
Status storedRow(const SaveContext &c, uint32_t r) {
    const SavePlan &plan = *c.plan;
    SaveRows &rows = *c.rows;
    if (!hamKind(plan)) {
        ILBM_TRY(takeRow(c, r));
        return makeStoredRow(plan, *c.kernels, c.pixelRow, rows);
    }
    const uint32_t index = r % rows.hamBatchRows;
    if (index == 0) {
        const uint32_t count = std::min(rows.hamBatchRows, plan.height - r);
        const size_t rowBytes = 3 * size_t(plan.width);
        for (uint32_t i = 0; i < count; ++i) {
            ILBM_TRY(takeRow(c, r + i));
            std::memcpy(rows.hamRows + rowBytes * i, c.pixelRow, rowBytes);
        }
        encodeHamBatch(plan, *c.kernels, rows, count);
    }
    storeHamRow(plan, *c.kernels, rows, index);
    return StatusOk;
}

// Writes the page at the end of the open file. Odd chunks get a pad byte their size does not count;
// the FORM size counts every byte behind its field.
Status writePage(int32_t file, const SaveContext &c) {
    const SavePlan &plan = *c.plan;
    const int64_t formStart = ilbm::fileLength(file);
    if (formStart < 0)
        return StatusSeekFailed;
    uint8_t head[MaxHeadBytes];
    const uint32_t headLength = headBytes(plan, c.palette, head);
    ILBM_TRY(ilbm::writeExact(file, head, int32_t(headLength)));
    ILBM_TRY(writeChunks(file, plan));
    const int64_t bodyStart = formStart + headLength + int64_t(plan.chunkBytes) + 8;
    uint8_t bodyHeader[8];
    writeBe32(bodyHeader, ilbm::IdBody);
    writeBe32(bodyHeader + 4, 0); // patched below
    ILBM_TRY(ilbm::writeExact(file, bodyHeader, 8));

    for (uint32_t r = 0; r < plan.height; ++r) {
        ILBM_TRY(storedRow(c, r));
        if (plan.compression == 0) {
            ILBM_TRY(ilbm::writeExact(file, c.rows->stored, int32_t(plan.storedRowBytes)));
        } else {
            ILBM_TRY(
                ilbm::encodeByteRun1Row(file, c.rows->stored, plan.storedRowBytes, plan.segment, c.kernels));
            // The next row, and the sizes, must still fit the signed 32-bit offsets.
            const int64_t at = ilbm::tellFile(file);
            if (at < 0)
                return StatusSeekFailed;
            if (at > MaxFileOffset)
                return StatusOutOfRange;
        }
    }
    const int64_t end = ilbm::tellFile(file);
    if (end < 0)
        return StatusSeekFailed;
    const int64_t bodyData = end - bodyStart;
    const int64_t pad = bodyData & 1;
    if (bodyData < 0 || end + pad > MaxFileOffset)
        return StatusOutOfRange;
    const uint8_t zero = 0;
    if (pad)
        ILBM_TRY(ilbm::writeExact(file, &zero, 1));
    uint8_t size[4];
    ILBM_TRY(ilbm::seekTo(file, bodyStart - 4));
    writeBe32(size, uint32_t(bodyData));
    ILBM_TRY(ilbm::writeExact(file, size, 4));
    ILBM_TRY(ilbm::seekTo(file, formStart + 4));
    writeBe32(size, uint32_t(end + pad - formStart - 8));
    return ilbm::writeExact(file, size, 4);
}

// The palette the begin callback handed over must hold the CMAP the kind writes.
Status checkPalette(const SavePlan &plan, const HostPalette *palette) {
    if (plan.cmapCount == 0)
        return StatusOk;
    if (!palette)
        return StatusBadFormat;
    return palette->count == plan.cmapCount ? StatusOk : StatusUnsupported;
}

// Opens the target, writes the page and closes it: a file of its own, or a page of a CAT placed as the
// ILBM module places its pages, the file put back as it was on failure.
Status writeTarget(const SaveContext &c) {
    const SaveRequest &request = *c.request;
    if (c.plan->format == FormatFamilyIlbmCat) {
        ilbm::CatTarget target;
        Status st = ilbm::openCatTarget(request, largestPageSize(*c.plan), target);
        if (target.file == -1)
            return st;
        if (st.ok())
            st = writePage(target.file, c);
        return ilbm::finishCatSave(target, request, st);
    }
    const int32_t file = kernelOpen(request.fileName, KernelModeCreate, KernelPermWrite);
    if (file == -1)
        return StatusOpenWriteFailed;
    return ilbm::closeFile(file, writePage(file, c));
}

} // namespace

bool savesItself(uint32_t id) {
    return id == ilbm::IdBmhd || id == ilbm::IdCmap || id == ilbm::IdCamg || id == ilbm::IdBody;
}

Status planSave(const SaveRequest &request, SavePlan &plan) {
    plan = SavePlan{};
    plan.format = request.format;
    if (plan.format != FormatFamilyIlbm && plan.format != FormatFamilyIlbmCat &&
        plan.format != FormatFamilyPbm)
        return StatusUnsupported;
    if (!request.fileName)
        return StatusNoFileName;
    const BitmapDesc *bitmap = request.bitmap;
    if (!bitmap)
        return StatusBadBitDepth;
    if (!request.beginCallback || !request.rowCallback)
        return StatusBadFormat;
    const FamilySaveOptions defaults{};
    // options points at the page record that opens a FamilySaveOptions.
    const FamilySaveOptions &options =
        request.options ? *reinterpret_cast<const FamilySaveOptions *>(request.options) : defaults;
    if (options.kind >= sizeof KindRules / sizeof KindRules[0] || options.compression > 1 ||
        options.masking > 2)
        return StatusUnsupported;
    const KindRule &rule = KindRules[options.kind];
    const int32_t bits = request.bitsPerPixel;
    if (rule.planes ? bits != int32_t(rule.planes) : (bits < 1 || bits > 8))
        return StatusUnsupported;
    if (bitmap->bitsPerPixel != rule.hostBits)
        return StatusBadBitDepth;
    plan.kind = options.kind;
    plan.planes = uint32_t(bits);
    plan.chunky = plan.format == FormatFamilyPbm;
    // PBM holds a byte a pixel of a palette; a mask plane only goes with the planes of a palette.
    if (plan.chunky && (plan.kind != FamilyKindPalette || plan.planes != 8 || options.masking == 1))
        return StatusUnsupported;
    if ((options.masking == 1 && plan.kind != FamilyKindPalette) ||
        (options.masking == 2 && !indexedKind(plan.kind)))
        return StatusUnsupported;
    if (bitmap->width < 1 || bitmap->width > MaxDimension || bitmap->height < 1 ||
        bitmap->height > MaxDimension)
        return StatusOutOfRange;
    plan.width = uint32_t(bitmap->width);
    plan.height = uint32_t(bitmap->height);
    plan.compression = options.compression;
    plan.masking = options.masking;
    const uint32_t colours = plan.kind == FamilyKindEhb ? 64 : 1u << (plan.planes < 8 ? plan.planes : 8);
    if (plan.masking == 2) {
        if (options.transparentColour >= colours)
            return StatusOutOfRange;
        plan.transparentColour = options.transparentColour;
    }
    plan.camg = (options.displayMode & ~(ilbm::CamgHam | CamgExtraHalfBrite)) |
                (hamKind(plan) ? ilbm::CamgHam : 0) | (plan.kind == FamilyKindEhb ? CamgExtraHalfBrite : 0);
    plan.cmapCount = plan.planes > 8 ? 0 : rule.cmapCount ? rule.cmapCount : 1u << plan.planes;
    plan.planeRowBytes = ilbm::planeRowBytesFor(plan.width);
    if (plan.chunky) {
        plan.storedRowBytes = plan.width + (plan.width & 1);
        plan.segment = plan.storedRowBytes;
    } else {
        plan.storedRowBytes = (plan.planes + (plan.masking == 1 ? 1 : 0)) * plan.planeRowBytes;
        plan.segment = plan.planeRowBytes;
    }
    if (options.chunkCount && !options.chunks)
        return StatusBadFormat;
    plan.chunks = options.chunks;
    plan.chunkCount = options.chunkCount;
    for (uint32_t i = 0; i < plan.chunkCount; ++i) {
        const FamilyChunk &chunk = plan.chunks[i];
        if (chunk.size && !chunk.data)
            return StatusBadFormat;
        if (!savesItself(chunk.id))
            plan.chunkBytes += chunkFileBytes(chunk.size);
    }
    // Every offset of the page must fit the signed 32-bit offsets: the raw page exactly, a packed one
    // as far as its rows are written.
    const uint64_t rawBody = uint64_t(plan.storedRowBytes) * plan.height;
    if (plan.chunkBytes > uint64_t(MaxFileOffset) ||
        (plan.compression == 0 && MaxHeadBytes + plan.chunkBytes + 8 + rawBody + 1 > uint64_t(MaxFileOffset)))
        return StatusOutOfRange;
    return StatusOk;
}

Status saveFamily(SaveRequest &request) {
    SavePlan plan;
    ILBM_TRY(planSave(request, plan));
    SaveRows rows;
    ILBM_TRY(prepareSaveRows(plan, rows));
    SaveContext c;
    c.request = &request;
    c.plan = &plan;
    c.rows = &rows;
    c.kernels = ilbm::selectKernels();
    c.flags = request.flags;
    Status st = request.beginCallback(request.bitmap, &c.source, int32_t(plan.planes), &c.flags, &c.pixelRow,
                                      1, request.callbackValueA, request.callbackValueB, &c.palette);
    if (st.ok() && !c.pixelRow)
        st = StatusNoMemory;
    if (st.ok())
        st = checkPalette(plan, c.palette);
    if (st.ok()) {
        if (c.palette)
            takeHamBase(plan, *c.palette, rows);
        st = writeTarget(c);
    }
    // The end callback only releases what the begin callback took; the save's status stands.
    if (request.endCallback)
        (void)request.endCallback(request.bitmap, &c.source, &c.flags, &c.pixelRow, &c.palette);
    releaseSaveRows(rows);
    return st;
}

} // namespace family
