// SPDX-License-Identifier: MIT
// Temporary files removed when the tool is stopped by SIGINT, SIGTERM or SIGHUP.
#ifndef ILBM_CLI_SIGNALS_H
#define ILBM_CLI_SIGNALS_H

#include <signal.h>

#include <string>

namespace cli {

// Removes path if the process is stopped by one of those signals before stopCleaning(slot); the process
// then ends by the signal as it would have. Returns a slot, or -1 when every slot is taken (then nothing
// is removed). Thread-safe and cheap.
int cleanOnSignal(const std::string &path);
void stopCleaning(int slot);

// Holds those signals back while it lives (in the calling thread), so that a step such as the rename that
// puts an edit in place is either not started or finished when the process stops.
class SignalsHeld {
  public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t saved_;
};

} // namespace cli

#endif
