// SPDX-License-Identifier: MIT
// The ilbm tool's commands: each takes the arguments after its name and returns the exit status.
#ifndef ILBM_CLI_COMMANDS_H
#define ILBM_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "ilbm/filter.h"
#include "page_meta.h"

namespace cli {

using Args = std::vector<std::string>;

int runInfo(const Args &args);
int runPages(const Args &args);
int runConvert(const Args &args);
int runExtract(const Args &args);
int runAdd(const Args &args);
int runDelete(const Args &args);
int runJoin(const Args &args);

// The FORM type of a page as the text line and the JSON name it: 'ILBM', 'PBM ', 'ANIM', ...
struct PageForm {
    uint32_t form = 0x494C424D; // 'ILBM'
    bool family = false;        // read by the family module
};
// The COLOURS word of an info line.
std::string colourDescription(const FileInfoRecord &info, bool family = false);
// The KIND of an info line: the FORM type, followed by "CAT" for a page of a CAT (format 112).
std::string kindText(const FileInfoRecord &info, const PageForm &form = {});
// The kind of picture --json names: palette, HAMn (n its planes), EHB, RGB, RGBA or deep.
std::string pictureKind(const FileInfoRecord &info, const PageForm &form = {}, const PageMeta &meta = {});
// One info line, `FILE: KIND WxH, B bits, "COMPRESSION", COLOURS, page P of N`, followed by what the
// page's metadata says (`, modes hires lace`, `, name "..."`, ...), without the newline.
std::string infoLine(const std::string &file, const FileInfoRecord &info, const PageForm &form = {},
                     const PageMeta &meta = {});
// One JSON object (without the newline); info and meta are used only when status is StatusOk.
std::string infoJson(const std::string &file, int32_t status, const FileInfoRecord &info,
                     const PageForm &form = {}, const PageMeta &meta = {});

} // namespace cli

#endif
