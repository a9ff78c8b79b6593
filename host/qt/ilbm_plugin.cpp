// SPDX-License-Identifier: MIT
// The Qt image format plugin for IFF pictures (keys iff, ilbm, lbm).
#include <QImageIOPlugin>

#include "ilbm_handler.h"

namespace ilbmqt {

class Plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ilbm.json")

  public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override {
        const bool ours = format == "iff" || format == "ilbm" || format == "lbm";
        // A foreign format name is refused without touching the device; an empty one goes on, so
        // the content can decide.
        if (!format.isEmpty() && !ours)
            return {};
        Capabilities caps;
        // Reading rests on the bytes, whichever accepted name was given.
        if (device && device->isReadable() && Handler::canRead(device))
            caps |= CanRead;
        // Writing needs one of the names, as an output device has no content to tell the format
        // by.
        if (ours && (!device || device->isWritable()))
            caps |= CanWrite;
        if (ours && !device)
            caps |= CanRead;
        return caps;
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override {
        // The caller owns the handler and deletes it.
        auto *handler = new Handler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("iff") : format);
        return handler;
    }
};

} // namespace ilbmqt

#include "ilbm_plugin.moc"
