// SPDX-License-Identifier: MIT
// Temporary files removed when the tool is stopped by SIGINT, SIGTERM or SIGHUP.
#include "signals.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace cli {

namespace {

// A slot is free (0), being written (1), or holds a path (2). The handler reads only full slots.
constexpr int Slots = 128;
struct Slot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
Slot slots[Slots];

constexpr int Stopping[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporaries(int signal) {
    for (Slot &s : slots)
        if (s.state.load(std::memory_order_acquire) == 2)
            unlink(s.path);
    // End by the signal, as the process would have without this handler.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : Stopping) {
            struct sigaction old {};
            sigaction(signal, nullptr, &old);
            if (old.sa_handler == SIG_IGN)
                continue; // started with the signal ignored (nohup): keep it so
            struct sigaction act {};
            act.sa_handler = removeTemporaries;
            sigemptyset(&act.sa_mask);
            for (int other : Stopping)
                sigaddset(&act.sa_mask, other);
            sigaction(signal, &act, nullptr);
        }
    });
}

} // namespace

int cleanOnSignal(const std::string &path) {
    if (path.size() >= PATH_MAX)
        return -1;
    installOnce();
    for (int i = 0; i < Slots; ++i) {
        int expected = 0;
        if (slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void stopCleaning(int slot) {
    if (slot >= 0 && slot < Slots)
        slots[slot].state.store(0, std::memory_order_release);
}

SignalsHeld::SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : Stopping)
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace cli
