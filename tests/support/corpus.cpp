// SPDX-License-Identifier: MIT
// The corpus folder the build was configured with.
#include "support/corpus.h"

#include <filesystem>
#include <system_error>

namespace ilbmtest {

std::string corpusDir() {
    return ILBM_CORPUS_DIR;
}
bool haveCorpus() {
    std::error_code ec;
    return !corpusDir().empty() && std::filesystem::is_directory(corpusDir(), ec);
}

} // namespace ilbmtest
