// SPDX-License-Identifier: MIT
// Whether the tool's pipelines may start threads of their own.
#ifndef ILBM_CLI_THREADS_H
#define ILBM_CLI_THREADS_H

namespace cli {

// False when the environment sets ILBM_THREADS=1 (read once): the sink's writers, the read-ahead's
// readers and the batch's workers then start no thread, and everything runs on the calling thread.
bool threadsAllowed();

} // namespace cli

#endif
