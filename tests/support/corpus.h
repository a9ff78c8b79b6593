// SPDX-License-Identifier: MIT
// Where the shared sample pictures are (the ILBM_CORPUS_DIR cache variable); empty when there are none.
#ifndef ILBM_SUPPORT_CORPUS_H
#define ILBM_SUPPORT_CORPUS_H

#include <string>

namespace ilbmtest {

std::string corpusDir();
// The folder is named and exists.
bool haveCorpus();

} // namespace ilbmtest

#endif
