// SPDX-License-Identifier: MIT
// Inputs by name: standard input ("-", /dev/stdin) and other pipes, read whole into a memory file.
#ifndef ILBM_CLI_INPUT_FILE_H
#define ILBM_CLI_INPUT_FILE_H

#include <cstdint>
#include <optional>
#include <string>

#include "args.h"

namespace cli {

// "-" and /dev/stdin: standard input as an INPUT.
bool namesStandardInput(const std::string &name);
// "-" and /dev/stdout: standard output as an OUTPUT.
bool namesStandardOutput(const std::string &name);

// The most a non-seekable input may hold (1 GiB without --max-input-size).
constexpr uint64_t kDefaultInputLimit = uint64_t(1) << 30;
// Sets the limit from --max-input-size; the usage error's exit status for a value that is not a size.
std::optional<int> applyInputLimit(const ParsedArgs &parsed, const std::string &command);

// Makes an input readable by name: standard input and any other input that cannot seek (a pipe, a
// FIFO, a terminal) are read whole into a memory file, once; a regular file is left where it is.
// False once the failure is reported.
bool stageInput(const std::string &name);
// The path an input is opened by: its memory file once staged, /dev/stdin for a standard input that is
// a regular file, else the name itself.
std::string inputPath(const std::string &name);
// Whether an output (standard output for "-" and /dev/stdout) is the file an input is opened by, under
// any name or link.
bool sameFile(const std::string &inputPath, const std::string &output);
// The name a path stands for in messages: the input's name as given, for a path inputPath handed out.
std::string shownName(const std::string &path);

} // namespace cli

#endif
