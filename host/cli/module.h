// SPDX-License-Identifier: MIT
// The filter modules, each loaded once per process.
#ifndef ILBM_CLI_MODULE_H
#define ILBM_CLI_MODULE_H

#include "ilbm/filter.h"
#include "ilbm/host.h"

namespace cli {

// The filter module, loaded once per process; null after a failure (reported once, with its path).
const IlbmModule *filterModule();
// The family module, which reads the other IFF picture types; null after a failure (reported once).
const IlbmModule *familyModule();

} // namespace cli

#endif
