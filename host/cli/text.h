// SPDX-License-Identifier: MIT
// Text for output: module names in UTF-16 to UTF-8, and JSON strings.
#ifndef ILBM_CLI_TEXT_H
#define ILBM_CLI_TEXT_H

#include <cstddef>
#include <string>

#include "ilbm/filter.h"

namespace cli {

std::string utf16ToUtf8(const IlbmChar16 *text, size_t capacity);
std::string jsonString(const std::string &text);

} // namespace cli

#endif
