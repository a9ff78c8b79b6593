// SPDX-License-Identifier: MIT
// Reporting: error, warning and usage lines on standard error, and the progress bar they clear and redraw.
#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ilbm/filter.h"
#include "ilbm/host.h"
#include "ilbm/kernel.h"
#include "input_file.h"

namespace cli {

namespace {

// Writes diagnostics and the progress bar to standard error, with one mutex guarding both the
// stream and the bar's counts, so that lines from several threads stay whole. The message
// functions build their text first and pass it to emitLine, which erases an active bar, writes the
// line and draws the bar again beneath it. progressStart sets the counts and decides whether a bar
// is shown, progressStep advances it, and progressFinish erases it.
std::mutex &stderrMutex() {
    static std::mutex m;
    return m;
}

struct Progress {
    bool active = false;
    size_t total = 0;
    size_t done = 0;
};
Progress progress; // guarded by stderrMutex()

// The caller already holds stderrMutex(); std::mutex is not recursive, so locking it again here
// would hang.
void drawProgressLocked() {
    constexpr size_t barWidth = 30;
    // Integer division rounds down: 7 of 20 fills 7 * 30 / 20 = 10 cells. A total of 0 shows a
    // full bar instead of dividing by zero. done must not exceed total, since barWidth - filled is
    // unsigned.
    size_t filled = progress.total ? progress.done * barWidth / progress.total : barWidth;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + "] " +
                      std::to_string(progress.done) + "/" + std::to_string(progress.total);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
}

void emitLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (progress.active)
        std::fputs("\r\033[K", stderr);
    // The newline joins the text before the write, so the line goes out in one call.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (progress.active)
        drawProgressLocked();
    std::fflush(stderr);
}

} // namespace

std::string statusText(int32_t status) {
    return std::string(ilbmStatusName(status)) + " (" + std::to_string(status) +
           "): " + ilbmStatusMessage(status);
}

void reportError(const std::string &file, const std::string &message) {
    emitLine("ilbm: " + shownName(file) + ": " + message);
}

void reportStatus(const std::string &file, int32_t status, const std::string &extra) {
    // The status alone does not say why the open failed, so access is tried to get an errno. The
    // second call has a non-empty extra and so goes no deeper.
    if (status == StatusOpenReadFailed && extra.empty() && access(file.c_str(), R_OK) != 0)
        return reportStatus(file, status, std::strerror(errno));
    emitLine("ilbm: " + shownName(file) + ": " + statusText(status) + (extra.empty() ? "" : "; " + extra));
}

void reportLine(const std::string &message) {
    emitLine("ilbm: " + message);
}

void reportWarning(const std::string &file, const std::string &message) {
    emitLine("ilbm: " + shownName(file) + ": warning: " + message);
}

int usageError(const std::string &command, const std::string &message) {
    std::string help = command.empty() ? "ilbm --help" : "ilbm " + command + " --help";
    emitLine("ilbm: " + message + " (see '" + help + "')");
    return ExitUsage;
}

void progressStart(size_t total) {
    std::lock_guard<std::mutex> lock(stderrMutex());
    progress.total = total;
    progress.done = 0;
    // When standard error is redirected the steps are still counted, but nothing is drawn.
    progress.active = isatty(STDERR_FILENO) == 1;
    if (progress.active)
        drawProgressLocked();
}

void progressStep() {
    std::lock_guard<std::mutex> lock(stderrMutex());
    ++progress.done;
    if (progress.active)
        drawProgressLocked();
}

void progressFinish() {
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (progress.active) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    progress.active = false;
}

std::string countText(uint64_t n, const char *unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string systemText(const char *what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

} // namespace cli
