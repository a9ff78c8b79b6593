// SPDX-License-Identifier: MIT
// Decoding one page of an ILBM file into a tool image through the module's load entry.
#ifndef ILBM_CLI_DECODE_H
#define ILBM_CLI_DECODE_H

#include <string>

#include "ilbm_source.h"
#include "image.h"

namespace cli {

// The PNG bit depth that holds a plane count of 1 to 8: 1, 2, 4 or 8.
int indexBitsFor(unsigned planes);

// Decodes the given page (0 and 1 mean page 1; beyond the count, the last page) of source into image:
// Indexed with exactly 2^planes palette entries for palette pictures, Rgb for 24 bits, Rgba for 32 planes.
// Reports every failure itself (one line) and returns false. When warnPage is set and the page decoded is
// not the one asked for, a warning names the page converted. info receives the page's description.
bool decodeIlbm(IlbmSource &source, uint32_t page, bool warnPage, Image &image, FileInfoRecord &info);

// Decodes like decodeIlbm, writing each row to output (FileKind Png, Ppm or Pam) as it arrives, under a
// temporary name renamed over output only when the whole picture is there. Reports failures itself.
bool decodeIlbmToFile(IlbmSource &source, uint32_t page, bool warnPage, const std::string &output,
                      FileKind kind);

// Reads any input the tool takes (ILBM through the module, PNG, PNM, PAM), recognised by content.
// Reports failures itself. ILBM inputs give their first page (or `page`); pagesLost, when given, is set
// for a multi-page file an edit left unfinished.
bool readAnyImage(const std::string &path, uint32_t page, Image &image, bool *pagesLost = nullptr);

} // namespace cli

#endif
