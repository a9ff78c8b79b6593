// SPDX-License-Identifier: MIT
// Reads pictures through whatever image plugins Qt finds and prints, a line each, what it got: for
// checking an installed plugin from a program that links nothing of ours.
#include <QCoreApplication>
#include <QImageReader>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        QImageReader reader(QString::fromLocal8Bit(argv[i]));
        reader.setDecideFormatFromContent(true);
        const int count = reader.imageCount();
        QImage image;
        if (!reader.read(&image)) {
            std::printf("%s: %s\n", argv[i], qPrintable(reader.errorString()));
            ++failed;
            continue;
        }
        std::printf("%s: %dx%d format %d, %d images\n", argv[i], image.width(), image.height(),
                    int(image.format()), count);
    }
    return failed ? 1 : 0;
}
