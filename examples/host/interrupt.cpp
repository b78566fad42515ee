#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace example {

namespace {

volatile sig_atomic_t g_holding = 0;  // Uninterrupted objects alive
volatile sig_atomic_t g_pending = 0;  // a signal that came while one was
volatile sig_atomic_t g_hasTemporary = 0;
char g_temporary[PATH_MAX];

// Async-signal-safe: unlink, signal and raise only.
void Stop(int number) {
    if (g_hasTemporary) unlink(g_temporary);
    signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
}

void OnSignal(int number) {
    if (g_holding) {
        g_pending = number;
        return;
    }
    Stop(number);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    // Interrupted reads and writes go on; one signal is handled at a time.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    const int numbers[] = {SIGINT, SIGTERM};
    for (int number : numbers) {
        struct sigaction old;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

Uninterrupted::Uninterrupted() { g_holding = g_holding + 1; }

Uninterrupted::~Uninterrupted() {
    g_holding = g_holding - 1;
    if (!g_holding && g_pending) Stop(g_pending);
}

void RemoveOnInterrupt(const char* path) {
    g_hasTemporary = 0;
    if (!path || strlen(path) >= sizeof g_temporary) return;
    memcpy(g_temporary, path, strlen(path) + 1);
    g_hasTemporary = 1;
}

}  // namespace example
