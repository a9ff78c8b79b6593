// SPDX-License-Identifier: MIT
// Reporting: diagnostics on standard error (thread-safe, one whole line a call) and the progress bar.
#ifndef ILBM_CLI_REPORT_H
#define ILBM_CLI_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// Exit statuses of the tool.
enum ExitCode { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

// `ilbm: FILE: message`
void reportError(const std::string &file, const std::string &message);
// `ilbm: FILE: STATUSNAME (CODE): explanation[; extra]`
void reportStatus(const std::string &file, int32_t status, const std::string &extra = {});
// `ilbm: message`, for a line that is about no one file
void reportLine(const std::string &message);
// `ilbm: FILE: warning: message`
void reportWarning(const std::string &file, const std::string &message);
// `ilbm: message` plus a pointer to the command's help; returns ExitUsage.
int usageError(const std::string &command, const std::string &message);
// The error line text for a status, without the leading `ilbm: FILE: `.
std::string statusText(int32_t status);

// A progress bar on standard error, drawn only when it is a terminal; diagnostics clear and redraw it.
void progressStart(size_t total);
void progressStep();
void progressFinish();

// "1 byte", "2 bytes": n and unit, plural when n is not 1.
std::string countText(uint64_t n, const char *unit);

// "WHAT: " and the text of the errno value code.
std::string systemText(const char *what, int code);

} // namespace cli

#endif
