#include "kit/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace example {

namespace {

// SIGPIPE too: a reader that goes away ends the command as these do, its
// temporary file removed.
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

volatile sig_atomic_t g_holding = 0;   // Uninterrupted objects alive
volatile sig_atomic_t g_pending = 0;   // the first signal that came while one was
volatile sig_atomic_t g_stopping = 0;  // Stop has begun: it runs once
volatile sig_atomic_t g_hasTemporary = 0;
volatile sig_atomic_t g_progressShown = 0;  // progress text stands on standard error
volatile sig_atomic_t g_writing = 0;        // WriteKeptLines is in its loop of writes
volatile sig_atomic_t g_madeNonBlocking = 0;  // a handler set O_NONBLOCK on standard output
volatile sig_atomic_t g_outputFlags = 0;    // its flags before
char g_temporary[PATH_MAX];

// The lines kept: bytes [g_written, g_linesSize) of g_lines are whole lines
// not yet written. They change only while an Uninterrupted is held, and a
// handler reads them only while none is. Never freed, as a signal may come
// while static objects are destroyed.
char* g_lines = nullptr;
size_t g_linesSize = 0, g_linesCapacity = 0, g_written = 0;

void AllSignals(sigset_t* set) {
    sigemptyset(set);
    for (int number : kSignals) sigaddset(set, number);
}

// Whether standard output is a regular file, which takes a write whole
// whatever a signal does. Async-signal-safe.
bool OutputIsFile() {
    static volatile sig_atomic_t known = 0;  // 0 not looked at, 1 a file, 2 something else
    if (!known) {
        struct stat info;
        known = fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) ? 1 : 2;
    }
    return known == 1;
}

// How many of `length` bytes of whole lines at `data` one write takes: all
// of them for a file; else the lines that fit in PIPE_BUF bytes, which a
// pipe takes whole or not at all (a longer line alone), so that a write cut
// short by a signal or a full pipe never leaves part of a line.
size_t Piece(const char* data, size_t length) {
    if (length <= PIPE_BUF || OutputIsFile()) return length;
    size_t end = PIPE_BUF;
    while (end > 0 && data[end - 1] != '\n') --end;
    if (end > 0) return end;
    end = PIPE_BUF;
    while (end < length && data[end - 1] != '\n') ++end;
    return end;
}

// Writes one piece of the lines not yet written with standard output set
// non-blocking for the call: the bytes written, or -1 with errno (EAGAIN
// when the output takes nothing now). Async-signal-safe.
ssize_t WriteNow() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    const bool set = flags >= 0 && !(flags & O_NONBLOCK) && fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
    const ssize_t wrote = write(STDOUT_FILENO, g_lines + g_written, Piece(g_lines + g_written, g_linesSize - g_written));
    const int error = errno;
    // The description may be shared (a terminal, a pipe's other writers).
    if (set) fcntl(STDOUT_FILENO, F_SETFL, flags);
    errno = error;
    return wrote;
}

// Waits until an output that was non-blocking before the scan takes more:
// the signals blocked but while ppoll waits, so that one that comes at any
// moment ends the wait.
void WaitForOutput() {
    sigset_t held, previous;
    AllSignals(&held);
    sigprocmask(SIG_BLOCK, &held, &previous);
    if (!g_pending) {
        pollfd output = {STDOUT_FILENO, POLLOUT, 0};
        // An output in error, or gone: the next write tells why.
        ppoll(&output, 1, nullptr, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Writes what the output takes at once of the lines not yet written: what
// it does not take is lost. Async-signal-safe; runs with the signals blocked.
void WriteWhatFits() {
    while (g_written < g_linesSize) {
        const ssize_t wrote = WriteNow();
        if (wrote <= 0) break;
        g_written += static_cast<size_t>(wrote);
    }
}

// Async-signal-safe. Runs when no line is being laid out or written (those
// hold; WriteKeptLines calls it once its writes have stopped), with the
// signals blocked from its start, so that a second signal neither writes the
// lines again nor cuts into them.
void Stop(int number) {
    sigset_t all;
    AllSignals(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    if (!g_stopping) {
        g_stopping = 1;
        const int saved = errno;
        // The lines that follow stand on lines of their own.
        if (g_progressShown) {
            static const char kClear[] = "\r\033[K";
            if (write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0) {
                // Nothing more to do for a terminal that takes nothing.
            }
            g_progressShown = 0;
        }
        WriteWhatFits();
        if (g_madeNonBlocking) fcntl(STDOUT_FILENO, F_SETFL, g_outputFlags);
        if (g_hasTemporary) unlink(g_temporary);
        errno = saved;
    }
    signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(number);
    _exit(128 + number);  // not reached: the default action ends the process
}

void OnSignal(int number) {
    if (g_holding) {
        if (!g_pending) g_pending = number;
        // A write about to start would wait for an output that takes nothing
        // with the signal already spent: it takes what fits and returns.
        if (g_writing && !g_madeNonBlocking) {
            const int saved = errno;
            const int flags = fcntl(STDOUT_FILENO, F_GETFL);
            if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
                g_outputFlags = flags;
                g_madeNonBlocking = 1;
            }
            errno = saved;
        }
        return;
    }
    Stop(number);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    // No SA_RESTART: the handler returns only while one holds, and then a
    // write it interrupted (to an output that takes nothing) ends with EINTR
    // instead of waiting on. One signal is handled at a time.
    action.sa_flags = 0;
    AllSignals(&action.sa_mask);
    for (int number : kSignals) {
        struct sigaction old;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

Uninterrupted::Uninterrupted() {
    g_holding = g_holding + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

Uninterrupted::~Uninterrupted() {
    // What was changed while held is in memory before a handler may look.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_holding = g_holding - 1;
    if (!g_holding && g_pending) Stop(g_pending);
}

HeldSignals::HeldSignals() {
    sigset_t held;
    AllSignals(&held);
    sigprocmask(SIG_BLOCK, &held, &m_previous);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }

bool InterruptPending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int number : kSignals) {
        // An ignored signal stays pending while blocked, and then does nothing.
        struct sigaction now;
        if (sigismember(&pending, number) == 1 && sigaction(number, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            return true;
    }
    return g_pending != 0;
}

void ProgressShown(bool shown) { g_progressShown = shown ? 1 : 0; }

void RemoveOnInterrupt(const char* path) {
    g_hasTemporary = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!path || strlen(path) >= sizeof g_temporary) return;
    memcpy(g_temporary, path, strlen(path) + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_hasTemporary = 1;
}

int MakeTemporary(std::string* pattern) {
    HeldSignals held;
    const int fd = mkostemp(&(*pattern)[0], O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) RemoveOnInterrupt(pattern->c_str());
    errno = error;
    return fd;
}

char* LineRoom(size_t length) {
    if (g_written == g_linesSize) g_written = g_linesSize = 0;
    if (length > g_linesCapacity - g_linesSize) {
        if (length > SIZE_MAX / 2 - g_linesSize) abort();
        size_t capacity = g_linesCapacity ? g_linesCapacity : 65536;
        while (capacity - g_linesSize < length) capacity *= 2;
        char* grown = static_cast<char*>(realloc(g_lines, capacity));
        // Out of memory ends the program, as a string's growth would.
        if (!grown) abort();
        g_lines = grown;
        g_linesCapacity = capacity;
    }
    return g_lines + g_linesSize;
}

void LineKept(size_t length) { g_linesSize += length; }

size_t KeptBytes() { return g_linesSize - g_written; }

int WriteKeptLines() {
    if (g_written == g_linesSize) return 0;
    Uninterrupted whole;
    int error = 0;
    // Plain writes, the signals let in: a signal while a write waits ends it
    // (no SA_RESTART), and one that comes just before a write makes the
    // output non-blocking, so that the write does not wait; then the loop
    // ends and Stop, when `whole` is let go, writes what fits of the rest.
    // Pieces of whole lines within PIPE_BUF go into a pipe whole or not at all.
    g_writing = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    while (g_written < g_linesSize && !g_pending) {
        const ssize_t wrote = write(STDOUT_FILENO, g_lines + g_written, Piece(g_lines + g_written, g_linesSize - g_written));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (g_pending) break;
            WaitForOutput();
            continue;
        }
        if (wrote <= 0) {
            error = wrote < 0 ? errno : ENOSPC;
            break;
        }
        g_written += static_cast<size_t>(wrote);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_writing = 0;
    // A signal that came meanwhile (SIGPIPE with the write that failed) ends
    // the process now, whatever holds: the lines kept are whole.
    if (g_pending) Stop(g_pending);
    // The lines written, or lost with the write that failed.
    if (error || g_written == g_linesSize) g_written = g_linesSize = 0;
    return error;
}

}  // namespace example
