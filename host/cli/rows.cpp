// The row writer and row source for a file: chosen by the output's kind or the input's content.
#include "rows.h"

namespace cli {

std::unique_ptr<RowWriter> makeRowWriter(FileKind kind) {
    switch (kind) {
    case FileKind::Png:
        return makePngRowWriter();
    case FileKind::Ppm:
        return makeNetpbmRowWriter(false);
    case FileKind::Pam:
        return makeNetpbmRowWriter(true);
    default:
        return nullptr;
    }
}

std::unique_ptr<RowSource> openRowSource(const std::string &path) {
    if (sniffContent(path) == ContentKind::Png)
        return openPngRowSource(path);
    return openPnmRowSource(path);
}

} // namespace cli
