// SPDX-License-Identifier: MIT
// IFF pictures held in memory read into QImages: routed, read through the forgiving view, retried with the
// family module, rows converted as they arrive.
#include "qt_read.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../cli/byte_size.h"
#include "ilbm/family.h"

namespace ilbmqt {

namespace {

constexpr uint32_t catContainer = 0x43415420; // 'CAT '

bool hasId(const char *p, const char (&id)[5]) {
    return std::memcmp(p, id, 4) == 0;
}

QString statusText(int32_t status) {
    return QString::asprintf("%s (%d): %s", ilbmStatusName(status), int(status), ilbmStatusMessage(status));
}

// A memory file registered for as long as it lives.
class MemoryFile {
  public:
    MemoryFile() = default;
    MemoryFile(const void *data, size_t size) : name_(kernelRegisterMemory(data, size)) {}
    ~MemoryFile() {
        if (name_)
            kernelUnregister(name_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    // Null without memory.
    const char *name() const { return name_; }

  private:
    const char *name_ = nullptr;
};

// A copy of length bytes of data from offset on, its outer size rewritten to length - 8: the corrected copy
// of the forgiving read, or one page of a CAT as a file of its own.
std::unique_ptr<MemoryFile> window(const uint8_t *data, size_t offset, size_t length) {
    QByteArray copy(reinterpret_cast<const char *>(data) + offset, qsizetype(length));
    const uint32_t outer = uint32_t(length - 8);
    for (int i = 0; i < 4; ++i)
        copy[4 + i] = char(uint8_t(outer >> (24 - 8 * i)));
    auto file = std::make_unique<MemoryFile>(copy.constData(), size_t(copy.size()));
    return file->name() ? std::move(file) : nullptr;
}

// The whole chunks of data whose outer size is off, under a corrected size; null when it cannot be helped.
std::unique_ptr<MemoryFile> forgiving(const QByteArray &data) {
    struct Memory {
        const QByteArray *data;
    } memory{&data};
    auto read = [](void *context, uint64_t offset, uint8_t *buffer, size_t n) -> int {
        const QByteArray &d = *static_cast<Memory *>(context)->data;
        const uint64_t size = uint64_t(d.size());
        if (offset > size || n > size - offset)
            return 0;
        std::memcpy(buffer, d.constData() + offset, n);
        return 1;
    };
    const uint64_t cut = kernelForgivingLength(uint64_t(data.size()), read, &memory);
    return cut >= 12 ? window(reinterpret_cast<const uint8_t *>(data.constData()), 0, size_t(cut)) : nullptr;
}

// The most bytes a picture may take: ILBM_QT_MAX_MEMORY (a size as the tool's --max-memory takes it), else
// 2 GiB.
uint64_t memoryLimit() {
    const char *text = std::getenv("ILBM_QT_MAX_MEMORY");
    const auto bytes = text ? bytesize::parse(text) : std::nullopt;
    return bytes ? *bytes : bytesize::kDefaultLimit;
}

// The image the rows fill, made at the first row.
struct Target {
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    bool marks; // the family module's palettes may mark a transparent index
    QImage image;
    uint32_t rowsSeen = 0;
    bool outOfOrder = false;
    QString refusal;
};

bool startImage(Target &t, const BitmapDesc &bitmap) {
    const uint64_t bytesPerPixel = t.bits <= 8 ? 1 : 4;
    const uint64_t bytes = uint64_t(t.width) * t.height * bytesPerPixel;
    if (bytes > memoryLimit() || bytes > uint64_t(INT_MAX)) {
        t.refusal = QString("the picture is %1x%2 pixels: it needs %3, more than the limit of %4 "
                            "(ILBM_QT_MAX_MEMORY)")
                        .arg(t.width)
                        .arg(t.height)
                        .arg(QString::fromStdString(bytesize::text(bytes)))
                        .arg(QString::fromStdString(bytesize::text(memoryLimit())));
        return false;
    }
    const QImage::Format format = t.bits <= 8    ? QImage::Format_Indexed8
                                  : t.bits == 24 ? QImage::Format_RGB32
                                                 : QImage::Format_ARGB32;
    t.image = QImage(int(t.width), int(t.height), format);
    if (t.image.isNull()) {
        t.refusal = QString("not enough memory for a %1x%2 picture").arg(t.width).arg(t.height);
        return false;
    }
    if (t.bits <= 8) {
        // 2^planes entries, the palette cut or padded with black, as the tool writes it.
        const uint32_t size = 1u << t.bits;
        const uint32_t entries = std::min<uint32_t>(bitmap.paletteCount, ILBM_BITMAP_PALETTE_ENTRIES);
        QVector<QRgb> table(int(size), qRgb(0, 0, 0));
        for (uint32_t i = 0; i < entries && i < size; ++i) {
            const uint8_t *c = bitmap.palette[i];
            const bool clear = t.marks && c[3] == FAMILY_TRANSPARENT_MARK;
            table[int(i)] = qRgba(c[2], c[1], c[0], clear ? 0 : 255);
        }
        t.image.setColorTable(table);
        t.image.fill(0);
    } else {
        t.image.fill(0);
    }
    return true;
}

// Rows of up to 8 bits hold packed palette indices, leftmost pixel in the high bits, padded to whole 32-bit
// words; 24 bits are red, green, blue (blue first for colour order 1); 32 bits red, green, blue, alpha
// (colour order 3) or the planes 31-0 as alpha, blue, green, red.
void convertRow(const BitmapDesc &bitmap, const uint8_t *row, const Target &t, uchar *out) {
    if (t.bits <= 8) {
        if (t.bits == 0) {
            std::memset(out, 0, t.width);
            return;
        }
        const unsigned mask = (1u << t.bits) - 1;
        for (uint32_t x = 0; x < t.width; ++x) {
            const size_t bit = size_t(x) * t.bits;
            const unsigned window =
                (unsigned(row[bit >> 3]) << 8) | ((bit & 7) + t.bits > 8 ? row[(bit >> 3) + 1] : 0u);
            out[x] = uchar((window >> (16 - (bit & 7) - t.bits)) & mask);
        }
        return;
    }
    auto *px = reinterpret_cast<QRgb *>(out);
    if (t.bits == 24) {
        const bool bgr = bitmap.colourOrder == ColourOrderBgr;
        for (uint32_t x = 0; x < t.width; ++x, row += 3)
            px[x] = bgr ? qRgb(row[2], row[1], row[0]) : qRgb(row[0], row[1], row[2]);
        return;
    }
    const bool rgba = bitmap.colourOrder == ColourOrderRgba;
    for (uint32_t x = 0; x < t.width; ++x, row += 4)
        px[x] = rgba ? qRgba(row[0], row[1], row[2], row[3]) : qRgba(row[3], row[2], row[1], row[0]);
}

int32_t receiveRow(int32_t, BitmapDesc *bitmap, const uint8_t *row, uint32_t, uint32_t rowIndex, uint32_t,
                   int32_t) {
    auto &t = *static_cast<Target *>(bitmap->hostContext);
    if (rowIndex != t.rowsSeen || rowIndex >= t.height) {
        t.outOfOrder = true;
        return StatusOk;
    }
    if (t.image.isNull() && !startImage(t, *bitmap))
        return StatusNoMemory; // any status stops the load; the refusal says why
    ++t.rowsSeen;
    convertRow(*bitmap, row, t, t.image.scanLine(int(rowIndex)));
    return StatusOk;
}

int32_t describe(const IlbmModule &module, const char *name, uint32_t page, FileInfoRecord &info) {
    const int32_t handle = kernelOpen(name, KernelModeRead, KernelPermRead);
    if (handle < 0)
        return StatusOpenReadFailed;
    LoadOptions options{page};
    InfoRequest request{handle, &info, &options};
    info = FileInfoRecord{};
    const int32_t status = module.info(&request);
    kernelClose(handle);
    return status;
}

bool showableBits(uint32_t bits) {
    return bits <= 8 || bits == 24 || bits == 32;
}

// Loads the page the info describes; the module's status, the rows in the target.
int32_t load(const IlbmModule &module, const char *name, const FileInfoRecord &info, bool marks, Target &t) {
    t = Target{info.width, info.height, info.bitsPerPixel, marks, {}, 0, false, {}};
    BitmapDesc bitmap{};
    bitmap.width = int32_t(info.width);
    bitmap.height = int32_t(info.height);
    bitmap.bitsPerPixel = int32_t(info.bitsPerPixel);
    bitmap.rowOrder = 1;
    bitmap.hostContext = &t;
    LoadOptions options{info.page};
    LoadRequest request{name, &bitmap, receiveRow, 0, 0, &options};
    return module.load(&request);
}

// The image of a finished load, or null with why set.
QImage finish(int32_t status, const Target &t, QString &why) {
    if (!t.refusal.isEmpty())
        why = t.refusal;
    else if (status != StatusOk)
        why = statusText(status) +
              (t.rowsSeen ? QString("; decoding stopped after row %1 of %2").arg(t.rowsSeen).arg(t.height)
                          : QString());
    else if (t.outOfOrder || t.rowsSeen != t.height)
        why = QString("the filter module delivered %1 of %2 rows, or rows out of order")
                  .arg(t.rowsSeen)
                  .arg(t.height);
    else
        return t.image;
    return QImage();
}

// Describes and loads a page through one module.
QImage decodeWith(const IlbmModule &module, bool family, const char *name, uint32_t page, QString &why,
                  int32_t *loadStatus = nullptr) {
    FileInfoRecord info;
    const int32_t status = describe(module, name, page, info);
    if (status != StatusOk) {
        why = statusText(status);
        return QImage();
    }
    if (!showableBits(info.bitsPerPixel)) {
        why = QString("a picture of %1 planes without a palette cannot be shown (only 24 and 32 planes carry "
                      "colours)")
                  .arg(info.bitsPerPixel);
        return QImage();
    }
    if (info.width == 0 || info.height == 0 || info.width > INT_MAX || info.height > INT_MAX) {
        why = QString("the picture is %1x%2 pixels").arg(info.width).arg(info.height);
        return QImage();
    }
    Target t{};
    const int32_t loaded = load(module, name, info, family, t);
    if (loadStatus)
        *loadStatus = t.refusal.isEmpty() ? loaded : StatusOk;
    return finish(loaded, t, why);
}

// A page the family module reads: a page of a CAT through a window of its FORM, as page 1; a single FORM
// or an ANIM's frame from the file itself.
QImage decodeFamily(const char *name, const IlbmPageRoute &route, uint32_t page, QString &why) {
    const Modules &m = modules();
    if (m.familyStatus != StatusOk) {
        why = "the family filter module could not be loaded: " + statusText(m.familyStatus);
        return QImage();
    }
    if (route.container != catContainer)
        return decodeWith(m.family, true, name, page, why);
    const void *data = nullptr;
    size_t size = 0;
    std::unique_ptr<MemoryFile> member;
    if (route.length >= 12 && kernelMemoryContents(name, &data, &size) == StatusOk && route.offset <= size &&
        route.length <= size - route.offset)
        member = window(static_cast<const uint8_t *>(data), size_t(route.offset), size_t(route.length));
    if (!member) {
        why = "not enough memory to hold the page";
        return QImage();
    }
    return decodeWith(m.family, true, member->name(), 1, why);
}

} // namespace

const Modules &modules() {
    static const Modules loaded = [] {
        Modules m;
        m.ilbmStatus = ilbmModuleOpen(nullptr, &m.ilbm);
        char path[4096];
        m.familyStatus = ilbmFamilyModuleDefaultPath(path, sizeof path);
        if (m.familyStatus == StatusOk)
            m.familyStatus = ilbmModuleOpen(path, &m.family);
        return m;
    }();
    return loaded;
}

bool sniff(const QByteArray &head) {
    if (head.size() < 12)
        return false;
    const char *p = head.constData();
    if (hasId(p, "CAT "))
        return true;
    if (!hasId(p, "FORM"))
        return false;
    static constexpr char kinds[][5] = {"ILBM", "PBM ", "ACBM", "RGB8", "RGBN", "DEEP", "ANIM"};
    for (const auto &kind : kinds)
        if (hasId(p + 8, kind))
            return true;
    return false;
}

uint32_t pageCount(const QByteArray &data) {
    MemoryFile file(data.constData(), size_t(data.size()));
    IlbmPageRoute route;
    if (file.name() && ilbmRoutePage(file.name(), 1, &route) == StatusOk)
        return route.pageCount;
    std::unique_ptr<MemoryFile> corrected = forgiving(data);
    if (corrected && ilbmRoutePage(corrected->name(), 1, &route) == StatusOk)
        return route.pageCount;
    return 0;
}

QImage readPage(const QByteArray &data, uint32_t page, QString &why) {
    const Modules &m = modules();
    if (m.ilbmStatus != StatusOk) {
        why = "the ILBM filter module could not be loaded: " + statusText(m.ilbmStatus);
        return QImage();
    }
    MemoryFile file(data.constData(), size_t(data.size()));
    if (!file.name()) {
        why = "not enough memory to hold the file";
        return QImage();
    }
    const char *name = file.name();
    IlbmPageRoute route;
    const int32_t routeStatus = ilbmRoutePage(name, page, &route);
    bool routed = routeStatus == StatusOk;
    if (routed && route.module == IlbmRouteNone) {
        // A compression no reader knows: refused before either module is asked, as the tool does.
        why = QString("compression %1 is not supported").arg(route.compression);
        return QImage();
    }
    if (routed && route.module == IlbmRouteFamily)
        return decodeFamily(name, route, page, why);
    if (routeStatus == StatusNoPages && data.size() >= 12 && hasId(data.constData() + 8, "ANIM")) {
        why = statusText(routeStatus);
        return QImage();
    }
    std::unique_ptr<MemoryFile> corrected;
    FileInfoRecord info;
    if (describe(m.ilbm, name, page, info) == StatusBadFormat) {
        // The tool's forgiving read: the whole chunks that are there under a corrected size, routed again.
        corrected = forgiving(data);
        if (corrected) {
            name = corrected->name();
            routed = ilbmRoutePage(name, page, &route) == StatusOk;
            if (routed && route.module == IlbmRouteFamily)
                return decodeFamily(name, route, page, why);
        }
    }
    int32_t status = StatusOk;
    QImage image = decodeWith(m.ilbm, false, name, page, why, &status);
    if (!image.isNull() || !routed || route.compression != 1 ||
        (status != StatusBadFormat && status != StatusCorruptRun) || m.familyStatus != StatusOk)
        return image;
    // The family module's second read of a ByteRun1 page the ILBM module failed on (runs that cross row
    // ends, a stream that ends early); the first read's error stands when it fails too.
    QString second;
    image = decodeFamily(name, route, page, second);
    return image;
}

} // namespace ilbmqt
