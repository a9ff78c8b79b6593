// The ilbm tool's commands: each takes the arguments after its name and returns the exit status.
#ifndef ILBM_CLI_COMMANDS_H
#define ILBM_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "ilbm/filter.h"

namespace cli {

using Args = std::vector<std::string>;

int runInfo(const Args &args);
int runPages(const Args &args);
int runConvert(const Args &args);
int runExtract(const Args &args);
int runAdd(const Args &args);
int runDelete(const Args &args);
int runJoin(const Args &args);

// The COLOURS word of an info line.
std::string colourDescription(const FileInfoRecord &info);
// One info line, `FILE: KIND WxH, B bits, "COMPRESSION", COLOURS, page P of N`, without the newline.
std::string infoLine(const std::string &file, const FileInfoRecord &info);
// One JSON object (without the newline); info is used only when status is StatusOk.
std::string infoJson(const std::string &file, int32_t status, const FileInfoRecord &info);

} // namespace cli

#endif
