// SPDX-License-Identifier: MIT
// Tests of the Qt image plugin through QImageReader and QImageWriter: the corpus against the tool's
// decodes, round trips, pages, content sniffing and hostile files.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the tool; true when it exits 0.
bool tool(const std::string &args) {
    return std::system((quote(ILBM_TOOL) + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool startsAsIff(const std::string &path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(4);
    return head == "FORM" || head == "CAT " || head == "LIST";
}

// Every pixel as non-premultiplied ARGB, to compare images of different formats.
bool samePixels(const QImage &a, const QImage &b) {
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

QImage readBytes(const QByteArray &bytes, bool *ok = nullptr) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    const bool read = reader.read(&image);
    if (ok)
        *ok = read;
    return image;
}

QByteArray writeBytes(const QImage &image, int compression) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "iff");
    writer.setCompression(compression);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return buffer.data();
}

QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> list;
    std::error_code ec;
    if (ilbmtest::haveCorpus())
        for (const auto &entry : fs::recursive_directory_iterator(ilbmtest::corpusDir(), ec))
            if (entry.is_regular_file() && startsAsIff(entry.path().string()))
                list.push_back(entry.path().string());
    std::sort(list.begin(), list.end());
    return list;
}

// Every page of every corpus picture reads as the tool decodes it, or fails where the tool fails; palette
// pictures come as Indexed8, true colour as RGB32 or ARGB32.
TEST(QtPlugin, CorpusMatchesTool) {
    const std::vector<std::string> files = corpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no corpus at ILBM_CORPUS_DIR (\"" << ilbmtest::corpusDir() << "\")";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string png = dir.filePath("tool.png").toStdString();
    int compared = 0, refused = 0, pages = 0;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        QImageReader reader(QString::fromStdString(path));
        reader.setDecideFormatFromContent(true);
        const int count = std::max(reader.imageCount(), 1);
        for (int page = 1; page <= count; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            ++pages;
            fs::remove(png);
            const bool toolRead =
                tool("convert --page " + std::to_string(page) + " " + quote(path) + " " + quote(png));
            QImage image;
            const bool read = reader.jumpToImage(page - 1) && reader.read(&image);
            EXPECT_EQ(read, toolRead) << reader.errorString().toStdString();
            if (!read || !toolRead) {
                refused += !read;
                continue;
            }
            const QImage expected(QString::fromStdString(png));
            ASSERT_FALSE(expected.isNull());
            EXPECT_TRUE(samePixels(image, expected));
            const QImage::Format want = expected.colorCount()        ? QImage::Format_Indexed8
                                        : expected.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                     : QImage::Format_RGB32;
            EXPECT_EQ(image.format(), want);
            ++compared;
        }
    }
    std::printf("Qt plugin: %zu corpus files, %d pages: %d compared with ilbm convert, %d refused by both\n",
                files.size(), pages, compared, refused);
    EXPECT_GT(compared, 0);
}

struct RoundTrip {
    const char *name;
    QImage::Format format;
    int planes;       // of an indexed image; 0 otherwise
    bool transparent; // one colour of an indexed image has alpha 0
    QImage::Format readAs;
};

QImage makeImage(const RoundTrip &c, int width, int height) {
    QRandomGenerator random(uint32_t(width * 31 + c.planes));
    QImage image(width, height, c.format);
    if (c.format == QImage::Format_Indexed8) {
        QVector<QRgb> table;
        for (int i = 0; i < (1 << c.planes); ++i)
            table.push_back(
                qRgb(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256))));
        if (c.transparent)
            table[1] = qRgba(10, 20, 30, 0);
        image.setColorTable(table);
    }
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        const int bytes =
            c.format == QImage::Format_Indexed8 || c.format == QImage::Format_Grayscale8 ? width : width * 4;
        for (int x = 0; x < bytes; ++x)
            line[x] = c.format == QImage::Format_Indexed8 ? uchar(random.bounded(1u << c.planes))
                                                          : uchar(random.bounded(256));
        if (c.format == QImage::Format_RGB32)
            for (int x = 0; x < width; ++x)
                line[4 * x + 3] = 0xFF;
    }
    return image;
}

const RoundTrip roundTrips[] = {
    {"Palette1", QImage::Format_Indexed8, 1, false, QImage::Format_Indexed8},
    {"Palette3", QImage::Format_Indexed8, 3, false, QImage::Format_Indexed8},
    {"Palette5", QImage::Format_Indexed8, 5, false, QImage::Format_Indexed8},
    {"Palette8", QImage::Format_Indexed8, 8, false, QImage::Format_Indexed8},
    {"PaletteTransparent", QImage::Format_Indexed8, 4, true, QImage::Format_Indexed8},
    {"Grey", QImage::Format_Grayscale8, 0, false, QImage::Format_Indexed8},
    {"Rgb", QImage::Format_RGB32, 0, false, QImage::Format_RGB32},
    {"Argb", QImage::Format_ARGB32, 0, false, QImage::Format_ARGB32},
};

class QtRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Written and read back, raw and compressed, at odd widths: the same pixels (and indices) in the format
// the picture kind gives; the tool reads the written file to the same pixels.
TEST_P(QtRoundTrip, Exact) {
    const RoundTrip &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const int width : {1, 17, 64}) {
        const QImage image = makeImage(c, width, 5);
        for (const int compression : {0, 1}) {
            SCOPED_TRACE("width " + std::to_string(width) + ", compression " + std::to_string(compression));
            const QByteArray bytes = writeBytes(image, compression);
            bool ok = false;
            const QImage back = readBytes(bytes, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(back.format(), c.readAs);
            EXPECT_TRUE(samePixels(back, image));
            if (c.format == QImage::Format_Indexed8) {
                for (int y = 0; y < image.height(); ++y)
                    EXPECT_EQ(std::memcmp(back.constScanLine(y), image.constScanLine(y), size_t(width)), 0);
            }
            const QString iff = dir.filePath("written.iff"), png = dir.filePath("tool.png");
            ASSERT_TRUE(writeFile(iff, bytes));
            ASSERT_TRUE(tool("convert " + quote(iff.toStdString()) + " " + quote(png.toStdString())));
            EXPECT_TRUE(samePixels(QImage(png), back));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, QtRoundTrip, ::testing::ValuesIn(roundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

// A CAT's pages: counted, read in order, jumped to, and none after the last.
TEST(QtPlugin, CatPages) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QImage first = makeImage(roundTrips[1], 9, 4), second = makeImage(roundTrips[6], 13, 6);
    const QString a = dir.filePath("a.iff"), b = dir.filePath("b.iff"), cat = dir.filePath("cat.iff");
    // Written as any Qt program saves: the plugin chosen by the suffix.
    ASSERT_TRUE(first.save(a));
    ASSERT_TRUE(second.save(b));
    ASSERT_TRUE(tool("join " + quote(cat.toStdString()) + " " + quote(a.toStdString()) + " " +
                     quote(b.toStdString())));
    QImageReader reader(cat);
    EXPECT_EQ(reader.format(), "iff");
    EXPECT_EQ(reader.imageCount(), 2);
    QImage page;
    ASSERT_TRUE(reader.read(&page));
    EXPECT_TRUE(samePixels(page, first));
    ASSERT_TRUE(reader.read(&page));
    EXPECT_TRUE(samePixels(page, second));
    EXPECT_EQ(reader.currentImageNumber(), 1);
    EXPECT_FALSE(reader.canRead());
    EXPECT_FALSE(reader.read(&page));
    ASSERT_TRUE(reader.jumpToImage(0));
    ASSERT_TRUE(reader.read(&page));
    EXPECT_TRUE(samePixels(page, first));
    EXPECT_FALSE(reader.jumpToImage(2));
}

QByteArray be32(uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}

QByteArray chunk(const char *id, const QByteArray &data) {
    return QByteArray(id, 4) + be32(uint32_t(data.size())) + data + (data.size() % 2 ? QByteArray(1, 0) : "");
}

// The chunk of a single FORM with that id, header and all; empty when there is none.
QByteArray chunkOf(const QByteArray &form, const char *id) {
    for (int at = 12; at + 8 <= form.size();) {
        const uint32_t size = uint32_t(uchar(form[at + 4])) << 24 | uint32_t(uchar(form[at + 5])) << 16 |
                              uint32_t(uchar(form[at + 6])) << 8 | uchar(form[at + 7]);
        const int whole = 8 + int(size + (size & 1));
        if (form.mid(at, 4) == id)
            return form.mid(at, whole);
        at += whole;
    }
    return QByteArray();
}

// An ANIM's frames: counted, read in order and by number, each as the tool decodes it.
TEST(QtPlugin, AnimFrames) {
    // Three frames of 3 planes under one palette.
    std::vector<QImage> frames(3, makeImage(roundTrips[1], 19, 6));
    for (int k = 1; k < 3; ++k)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 19; ++x)
                frames[size_t(k)].setPixel(x, y, uint((x * (k + 1) + y) & 7));
    // Frame 1 a whole picture, every later one its body whole (operation 0) under an ANHD.
    const QByteArray first = writeBytes(frames[0], 0);
    QByteArray members = first;
    for (size_t k = 1; k < frames.size(); ++k) {
        QByteArray anhd(40, 0);
        anhd[3] = 19, anhd[5] = 6; // width, height
        anhd[17] = 1;              // a jiffy a frame
        const QByteArray body = chunkOf(writeBytes(frames[k], 0), "BODY");
        ASSERT_FALSE(body.isEmpty());
        members += chunk("FORM", QByteArray("ILBM") + chunk("ANHD", anhd) + body);
    }
    const QByteArray anim = chunk("FORM", QByteArray("ANIM") + members);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("frames.anim"), png = dir.filePath("tool.png");
    ASSERT_TRUE(writeFile(path, anim));

    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    ASSERT_EQ(reader.imageCount(), 3);
    EXPECT_TRUE(reader.supportsAnimation());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        QImage frame;
        ASSERT_TRUE(reader.read(&frame));
        EXPECT_EQ(frame.format(), QImage::Format_Indexed8);
        EXPECT_TRUE(samePixels(frame, frames[size_t(k)]));
        ASSERT_TRUE(tool("convert --page " + std::to_string(k + 1) + " " + quote(path.toStdString()) + " " +
                         quote(png.toStdString())));
        EXPECT_TRUE(samePixels(frame, QImage(png)));
    }
    ASSERT_TRUE(reader.jumpToImage(1));
    QImage again;
    ASSERT_TRUE(reader.read(&again));
    EXPECT_TRUE(samePixels(again, frames[1]));
}

// The plugin claims IFF pictures by their bytes, whatever their name, and nothing else.
TEST(QtPlugin, SniffsContent) {
    const QByteArray iff = writeBytes(makeImage(roundTrips[1], 8, 8), 1);
    QBuffer buffer;
    buffer.setData(iff);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader::imageFormat(&buffer), "iff");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString misnamed = dir.filePath("picture.png");
    ASSERT_TRUE(writeFile(misnamed, iff));
    QImageReader reader(misnamed);
    QImage image;
    EXPECT_TRUE(reader.read(&image));
    EXPECT_EQ(image.size(), QSize(8, 8));

    QByteArray png;
    QBuffer pngBuffer(&png);
    pngBuffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(makeImage(roundTrips[6], 4, 4).save(&pngBuffer, "PNG"));
    pngBuffer.close();
    struct Foreign {
        const char *name;
        QByteArray bytes;
    };
    QByteArray sound = iff;
    sound.replace(8, 4, "8SVX");
    for (const Foreign &f : {Foreign{"png", png}, Foreign{"8svx", sound}, Foreign{"short", iff.left(11)}}) {
        SCOPED_TRACE(f.name);
        QBuffer device;
        device.setData(f.bytes);
        device.open(QIODevice::ReadOnly);
        EXPECT_NE(QImageReader::imageFormat(&device), "iff");
        // Asked for by name, the plugin still refuses it (a PNG goes on to Qt's own reader).
        QImageReader named(&device, "iff");
        EXPECT_EQ(named.canRead(), f.bytes == png);
    }
}

// Broken files are read as the tool reads them (refused where it refuses them), and every prefix of a
// picture gives an error or a whole picture; never a crash.
TEST(QtPlugin, HostileFiles) {
    std::vector<std::string> inputs;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(std::string(ILBM_TEST_DATA) + "/invalid", ec))
        if (entry.is_regular_file() && startsAsIff(entry.path().string()))
            inputs.push_back(entry.path().string());
    ASSERT_FALSE(inputs.empty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string png = dir.filePath("tool.png").toStdString();
    for (const std::string &path : inputs) {
        SCOPED_TRACE(path);
        bool ok = false;
        const QImage image = readBytes(fileBytes(QString::fromStdString(path)), &ok);
        EXPECT_EQ(ok, !image.isNull());
        fs::remove(png);
        const bool toolRead = tool("convert " + quote(path) + " " + quote(png));
        EXPECT_EQ(ok, toolRead);
        if (ok && toolRead) {
            EXPECT_TRUE(samePixels(image, QImage(QString::fromStdString(png))));
        }
    }
    const QImage picture = makeImage(roundTrips[2], 21, 7);
    const QByteArray whole = writeBytes(picture, 1);
    for (int n = 0; n < whole.size(); ++n) {
        bool ok = false;
        const QImage image = readBytes(whole.left(n), &ok);
        EXPECT_EQ(ok, !image.isNull()) << n << " bytes";
        if (ok) {
            EXPECT_EQ(image.size(), picture.size()) << n << " bytes";
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // Images need no display (CTest sets QT_QPA_PLATFORM=offscreen all the same): a core application, whose
    // plugin path is the build's unless QT_PLUGIN_PATH is set.
    if (qEnvironmentVariableIsEmpty("QT_PLUGIN_PATH"))
        qputenv("QT_PLUGIN_PATH", ILBM_QT_PLUGINS);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
