// SPDX-License-Identifier: MIT
// The image handler for IFF pictures: reads pages and frames, writes palette and true-colour pictures.
#ifndef ILBM_QT_HANDLER_H
#define ILBM_QT_HANDLER_H

#include <QByteArray>
#include <QImageIOHandler>

namespace ilbmqt {

class Handler : public QImageIOHandler {
  public:
    // True when the device's next bytes start an IFF picture file (the device is only peeked at).
    static bool canRead(QIODevice *device);

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    int imageCount() const override;
    bool jumpToImage(int imageNumber) override;
    bool jumpToNextImage() override;
    int currentImageNumber() const override;
    int loopCount() const override;
    int nextImageDelay() const override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

  private:
    // The whole file, read from the device once: an IFF file's chunk walk needs its end.
    bool loadData() const;

    mutable QByteArray data_;
    mutable bool loaded_ = false;
    mutable int count_ = 0;
    int next_ = 0;    // the page the next read gives, from 0
    int current_ = 0; // the page read last
    int compression_ = 1;
};

} // namespace ilbmqt

#endif
