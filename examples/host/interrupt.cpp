#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace example {

namespace {

volatile sig_atomic_t g_holding = 0;  // Uninterrupted objects alive
volatile sig_atomic_t g_pending = 0;  // a signal that came while one was
volatile sig_atomic_t g_hasTemporary = 0;
char g_temporary[PATH_MAX];
// The lines kept as the handler may write them: set only while held.
const char* volatile g_keptData = nullptr;
volatile size_t g_keptLength = 0;

// Writes all of `length` bytes to standard output, going on after partial
// writes and EINTR: 0, or the errno of the write that failed.
// Async-signal-safe.
int WriteOut(const char* data, size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(STDOUT_FILENO, data, length);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return 0;
}

// Async-signal-safe: write, unlink, signal and raise only. It runs when
// no line is being appended or written (those hold).
void Stop(int number) {
    if (g_keptLength) {
        const int saved = errno;
        WriteOut(g_keptData, g_keptLength);
        g_keptLength = 0;
        errno = saved;
    }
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

// The lines kept: never freed, as a signal may come while static objects
// are destroyed.
char* g_lines = nullptr;
size_t g_linesSize = 0, g_linesCapacity = 0;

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

char* LineRoom(size_t length) {
    if (length > g_linesCapacity - g_linesSize) {
        if (length > SIZE_MAX / 2 - g_linesSize) abort();
        size_t capacity = g_linesCapacity ? g_linesCapacity : 65536;
        while (capacity - g_linesSize < length) capacity *= 2;
        char* grown = static_cast<char*>(realloc(g_lines, capacity));
        // Out of memory ends the program, as a string's growth would.
        if (!grown) abort();
        g_lines = grown;
        g_linesCapacity = capacity;
        g_keptData = g_lines;
    }
    return g_lines + g_linesSize;
}

void LineKept(size_t length) {
    g_linesSize += length;
    g_keptData = g_lines;
    g_keptLength = g_linesSize;
}

size_t KeptBytes() { return g_linesSize; }

int WriteKeptLines() {
    Uninterrupted whole;
    if (g_linesSize == 0) return 0;
    const int error = WriteOut(g_lines, g_linesSize);
    g_linesSize = 0;
    g_keptLength = 0;
    return error;
}

}  // namespace example
