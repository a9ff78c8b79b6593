// SPDX-License-Identifier: MIT
// The batch worker pool of `convert --to`.
#ifndef ILBM_CLI_BATCH_H
#define ILBM_CLI_BATCH_H

#include <functional>
#include <string>
#include <vector>

namespace cli {

// Converts one input to one output; the exit status.
using BatchConvert = std::function<int(const std::string &input, const std::string &output)>;

// Converts every input to a file of its base name with extension `to`, in dir (when given, created when
// missing) or beside it, on up to jobs workers, with a progress bar; refuses (a usage error, before any
// conversion) a batch that would write over an input or write one output twice. Ends with the line
// "ilbm: N converted, M failed" on standard error, unless quiet (which also leaves out the progress bar).
// The exit status.
int runBatchPool(const std::vector<std::string> &inputs, const std::string &to, const std::string *dir,
                 unsigned jobs, const BatchConvert &convert, bool quiet = false);

} // namespace cli

#endif
