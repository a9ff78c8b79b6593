// SPDX-License-Identifier: MIT
// IFF pictures held in memory read into QImages: the page routed to the module that reads it.
#ifndef ILBM_QT_READ_H
#define ILBM_QT_READ_H

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

#include "ilbm/host.h"

namespace ilbmqt {

// The filter modules, loaded once per process where ilbmModuleOpen(NULL, ...) finds them: beside the
// kernel library.
struct Modules {
    IlbmModule ilbm{};
    IlbmModule family{};
    int32_t ilbmStatus = StatusOpenReadFailed;
    int32_t familyStatus = StatusOpenReadFailed;
};
const Modules &modules();

// A FORM of a picture type the modules read, an ANIM, or a CAT: the first 12 bytes tell.
bool sniff(const QByteArray &head);

// The pages of a CAT, the frames of an ANIM, 1 for a single FORM; 0 when the data is no picture file.
uint32_t pageCount(const QByteArray &data);

// Page (from 1) as Indexed8 (up to 8 planes; a transparent index has alpha 0 in the colour table),
// RGB32 (24 bits) or ARGB32 (32 bits, not premultiplied). A null image with why set on failure.
QImage readPage(const QByteArray &data, uint32_t page, QString &why);

} // namespace ilbmqt

#endif
