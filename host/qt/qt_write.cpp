// SPDX-License-Identifier: MIT
// A QImage written through the family module's save into a kernel memory file.
#include "qt_write.h"

#include <cstring>
#include <vector>

#include "ilbm/family.h"
#include "ilbm/host.h"
#include "qt_read.h"

namespace ilbmqt {

namespace {

// What the save callbacks hand the module.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 1; // 1 index, 3 RGB or 4 RGBA
    std::vector<uint8_t> pixels;
    // The buffer lent to the module: beginSave sizes it and gives out its address, and saveRow
    // refills it for each row asked for.
    std::vector<uint8_t> row;
    HostPalette palette{};
    // One past the index of the row last handed over, so it equals height once the bottom row has
    // gone out.
    uint32_t nextRow = 0;
};

// The rows the module reads are padded to whole 32-bit words.
size_t paddedRowBytes(uint32_t width, uint32_t bits) {
    // Rounds the bits up to words, then counts bytes: 17 pixels of 24 bits are 408 bits, 13 words,
    // 52 bytes.
    return (size_t(width) * bits + 31) / 32 * 4;
}

// valueA carries the address of the Picture that writePicture put in callbackValueA. The pointers
// given out here lead into that Picture, so it must outlive the save call and its row buffer must
// not be resized meanwhile.
int32_t beginSave(BitmapDesc *bitmap, BitmapDesc **source, int32_t, uint32_t *, uint8_t **pixelRow, int32_t,
                  intptr_t valueA, intptr_t, HostPalette **palette) {
    Picture &p = *reinterpret_cast<Picture *>(valueA);
    // assign also zeroes the padding and the 4 spare bytes, which saveRow leaves alone.
    p.row.assign(paddedRowBytes(p.width, 8 * p.bytesPerPixel) + 4, 0);
    p.nextRow = 0;
    *source = bitmap;
    *pixelRow = p.row.data();
    *palette = &p.palette;
    return StatusOk;
}

int32_t saveRow(BitmapDesc *, BitmapDesc *, uint8_t *pixelRow, int32_t rowIndex, int32_t, uint32_t,
                intptr_t valueA, intptr_t, HostPalette *) {
    Picture &p = *reinterpret_cast<Picture *>(valueA);
    // The copy below relies on the size beginSave gave p.row and on the row lying inside p.pixels,
    // so another buffer or an index outside the picture is refused.
    if (rowIndex < 0 || uint32_t(rowIndex) >= p.height || pixelRow != p.row.data())
        return StatusOutOfRange;
    const size_t bytes = size_t(p.width) * p.bytesPerPixel;
    std::memcpy(pixelRow, p.pixels.data() + size_t(rowIndex) * bytes, bytes);
    p.nextRow = uint32_t(rowIndex) + 1;
    return StatusOk;
}

// Nothing is freed here: the row and the palette belong to the Picture, which writePicture holds
// on its stack.
int32_t endSave(BitmapDesc *, BitmapDesc **source, uint32_t *, uint8_t **pixelRow, HostPalette **palette) {
    *source = nullptr;
    *pixelRow = nullptr;
    *palette = nullptr;
    return StatusOk;
}

// An indexed image whose colour table the file can hold: opaque entries, and at most one of alpha 0.
bool paletteFits(const QImage &image, int &transparent) {
    // Alphas 255, 0, 255 give transparent = 1 and true. A second 0, or an alpha such as 128, gives
    // false, and transparent may then still hold an index, so it counts only when the result is
    // true.
    transparent = -1;
    const QVector<QRgb> table = image.colorTable();
    for (int i = 0; i < table.size(); ++i) {
        const int alpha = qAlpha(table[i]);
        if (alpha == 255)
            continue;
        if (alpha != 0 || transparent >= 0)
            return false;
        transparent = i;
    }
    return !table.isEmpty();
}

} // namespace

bool writePicture(const QImage &input, bool compress, QByteArray &out, QString &why) {
    const Modules &m = modules();
    if (m.familyStatus != StatusOk) {
        why = QString("the family filter module could not be loaded: %1").arg(ilbmStatusName(m.familyStatus));
        return false;
    }
    if (input.isNull() || input.width() > 64000 || input.height() > 64000) {
        why = QString("a picture of %1x%2 pixels cannot be written (1 to 64000 a side)")
                  .arg(input.width())
                  .arg(input.height());
        return false;
    }
    Picture p;
    p.width = uint32_t(input.width());
    p.height = uint32_t(input.height());
    FamilySaveOptions options{};
    options.compression = compress ? 1 : 0;
    int32_t planes = 0;

    QImage image = input;
    // One-bit pixels become a byte each, as the index scan and the row copy below expect.
    if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB)
        image = image.convertToFormat(QImage::Format_Indexed8);
    int transparent = -1;
    // Grey levels serve as indices into a ramp where entry i is (i, i, i), so the pixel bytes need
    // no change.
    if (image.format() == QImage::Format_Grayscale8) {
        p.palette.count = 256;
        for (uint32_t i = 0; i < 256; ++i)
            std::memset(p.palette.entries[i], int(i), 3);
        planes = 8;
    } else if (image.format() == QImage::Format_Indexed8 && paletteFits(image, transparent)) {
        const QVector<QRgb> table = image.colorTable();
        // Pixels may hold indices beyond the table, so these raise the count too. With 5 colours
        // and a highest index of 9, used is 10, planes 4 and the palette count 16; entries past
        // the table stay zero, black.
        int used = table.size();
        for (int y = 0; y < image.height(); ++y) {
            const uchar *line = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x)
                used = std::max(used, int(line[x]) + 1);
        }
        planes = 1;
        while ((1 << planes) < used)
            ++planes;
        p.palette.count = 1u << planes;
        for (int i = 0; i < table.size(); ++i) {
            // Palette entries run blue, green, red, while the pixel rows filled below start with
            // red.
            p.palette.entries[i][0] = uint8_t(qBlue(table[i]));
            p.palette.entries[i][1] = uint8_t(qGreen(table[i]));
            p.palette.entries[i][2] = uint8_t(qRed(table[i]));
        }
        if (transparent >= 0) {
            options.masking = 2;
            options.transparentColour = uint32_t(transparent);
        }
    } else {
        // Indexed images that paletteFits turned down come here as well, and keep their partial
        // alpha as 32-bit pixels.
        const bool alpha = image.hasAlphaChannel();
        image = image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        p.bytesPerPixel = alpha ? 4 : 3;
        planes = alpha ? 32 : 24;
        options.kind = alpha ? FamilyKindRgba : FamilyKindRgb;
    }
    // A failed conversion yields a null image, which must be caught before its scan lines are
    // read.
    if (image.isNull()) {
        why = "not enough memory to convert the picture";
        return false;
    }
    // Rows are packed here without the padding QImage may add to its scan lines, hence the copy
    // row by row; saveRow computes the same offsets.
    const size_t rowBytes = size_t(p.width) * p.bytesPerPixel;
    p.pixels.resize(rowBytes * p.height);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t *to = p.pixels.data() + y * rowBytes;
        if (p.bytesPerPixel == 1) {
            std::memcpy(to, image.constScanLine(int(y)), p.width);
            continue;
        }
        const auto *from = reinterpret_cast<const QRgb *>(image.constScanLine(int(y)));
        for (uint32_t x = 0; x < p.width; ++x, to += p.bytesPerPixel) {
            to[0] = uint8_t(qRed(from[x]));
            to[1] = uint8_t(qGreen(from[x]));
            to[2] = uint8_t(qBlue(from[x]));
            if (p.bytesPerPixel == 4)
                to[3] = uint8_t(qAlpha(from[x]));
        }
    }

    static const uint8_t none = 0;
    // An empty memory file whose name stands in for a path in the request. From here on, no return
    // may skip kernelUnregister.
    const char *name = kernelRegisterMemory(&none, 0);
    if (!name) {
        why = "not enough memory for the file";
        return false;
    }
    BitmapDesc bitmap{};
    bitmap.width = int32_t(p.width);
    bitmap.height = int32_t(p.height);
    // Bits per pixel as held in memory, whereas the request takes the depth to be written: a
    // 5-plane picture has 8 here and 5 there.
    bitmap.bitsPerPixel = int32_t(8 * p.bytesPerPixel);
    bitmap.rowOrder = 1;
    bitmap.hostContext = &p;
    SaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = planes;
    request.format = FormatFamilyIlbm;
    request.callbackValueA = reinterpret_cast<intptr_t>(&p);
    request.options = &options.page;
    request.beginCallback = beginSave;
    request.endCallback = endSave;
    request.rowCallback = saveRow;
    const int32_t status = m.family.save(&request);
    const void *data = nullptr;
    size_t size = 0;
    bool ok =
        status == StatusOk && p.nextRow == p.height && kernelMemoryContents(name, &data, &size) == StatusOk;
    // QByteArray copies the bytes, which has to happen before the memory file is unregistered. On
    // failure out is left as it was.
    if (ok)
        out = QByteArray(static_cast<const char *>(data), qsizetype(size));
    else if (status != StatusOk)
        why = QString("%1 (%2): %3").arg(ilbmStatusName(status)).arg(status).arg(ilbmStatusMessage(status));
    else
        why = QString("the family module asked for %1 of %2 rows").arg(p.nextRow).arg(p.height);
    kernelUnregister(name);
    return ok;
}

} // namespace ilbmqt
