// SPDX-License-Identifier: MIT
// A QImage written as one FORM ILBM in memory: palette pictures of 1 to 8 planes, 24-bit RGB, 32-bit RGBA.
#ifndef ILBM_QT_WRITE_H
#define ILBM_QT_WRITE_H

#include <QByteArray>
#include <QImage>
#include <QString>

namespace ilbmqt {

// Indexed images keep their indices and colour table (one entry of alpha 0 becomes the transparent colour),
// grey images become 8-bit palette pictures, others 24 planes, or 32 with alpha. compress: ByteRun1 rows.
// False with why set on failure.
bool writePicture(const QImage &image, bool compress, QByteArray &out, QString &why);

} // namespace ilbmqt

#endif
