// SPDX-License-Identifier: MIT
// The image handler for IFF pictures: the device's bytes read once, pages read from memory.
#include "ilbm_handler.h"

#include <QImage>
#include <QSize>
#include <QVariant>

#include "qt_read.h"
#include "qt_write.h"

namespace ilbmqt {

bool Handler::canRead(QIODevice *device) {
    // Peeking leaves the 12 bytes in the device, so the later readAll still gets the file from its
    // first byte.
    return device && sniff(device->peek(12));
}

// Once loadData has drained the device there is nothing left to peek at, so the page counters
// answer instead.
bool Handler::canRead() const {
    if (loaded_)
        return next_ < count_;
    if (!canRead(device()))
        return false;
    setFormat("iff");
    return true;
}

// A missing device leaves loaded_ false and a later call can try again; data without a readable
// page is remembered as count 0 and not read twice.
bool Handler::loadData() const {
    if (!loaded_) {
        if (!device())
            return false;
        data_ = device()->readAll();
        loaded_ = true;
        count_ = int(std::min<uint32_t>(pageCount(data_), INT_MAX));
    }
    return count_ > 0;
}

bool Handler::read(QImage *image) {
    if (!loadData() || next_ >= count_)
        return false;
    QString why;
    // next_ counts from 0 but readPage from 1: next_ 0 asks for page 1.
    QImage page = readPage(data_, uint32_t(next_) + 1, why);
    // On failure next_ and the caller's image stay as they were, so another read tries the same
    // page.
    if (page.isNull()) {
        qWarning("ilbm: %s", qPrintable(why));
        return false;
    }
    *image = page;
    current_ = next_++;
    return true;
}

bool Handler::write(const QImage &image) {
    QByteArray bytes;
    QString why;
    // The picture is encoded in memory first, so one that is refused puts no bytes on the device.
    if (!writePicture(image, compression_ != 0, bytes, why)) {
        qWarning("ilbm: %s", qPrintable(why));
        return false;
    }
    return device() && device()->write(bytes) == bytes.size();
}

int Handler::imageCount() const {
    return loadData() ? count_ : 0;
}

bool Handler::jumpToImage(int imageNumber) {
    if (!loadData() || imageNumber < 0 || imageNumber >= count_)
        return false;
    // Only the next read moves current_.
    next_ = imageNumber;
    return true;
}

bool Handler::jumpToNextImage() {
    // After image 2 was read, next_ is already 3 and this sets 3 again; past the last image it
    // returns false.
    return jumpToImage(current_ + 1);
}

int Handler::currentImageNumber() const {
    return current_;
}

// The frame timing of an ANIM (its ANHD) is not read: the frames play once, without delay.
int Handler::loopCount() const {
    return 0;
}

int Handler::nextImageDelay() const {
    return 0;
}

bool Handler::supportsOption(ImageOption option) const {
    return option == CompressionRatio || option == Animation;
}

QVariant Handler::option(ImageOption option) const {
    if (option == CompressionRatio)
        return compression_;
    if (option == Animation)
        return loadData() && data_.startsWith("FORM") && data_.mid(8, 4) == "ANIM";
    return QVariant();
}

// CompressionRatio 0 writes raw rows, anything else ByteRun1 (the default).
void Handler::setOption(ImageOption option, const QVariant &value) {
    // A value that does not convert to a number becomes 0, which means raw rows.
    if (option == CompressionRatio)
        compression_ = value.toInt();
}

} // namespace ilbmqt
