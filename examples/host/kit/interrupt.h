// What SIGHUP, SIGINT, SIGQUIT, SIGTERM or SIGPIPE (a reader that went
// away) leaves behind: the result lines decided so far written at most once
// and whole as far as the output takes them, no temporary file, and a
// process ended as killed by that signal, at once, whatever the output is
// doing.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

namespace example {

// Installs the handlers: the progress text shown is cleared, the lines kept
// and not yet written are written without waiting for the output (what it
// does not take is lost), the registered temporary file is removed, then
// the signal is raised again with its default action. A signal the caller
// ignores stays ignored.
void CatchInterrupts();

// Held while a line is laid out or the lines kept are written: a signal
// that comes meanwhile takes effect when the last one is let go, and a
// write it interrupts ends at once.
class Uninterrupted {
public:
    Uninterrupted();
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted&) = delete;
    Uninterrupted& operator=(const Uninterrupted&) = delete;
};

// Blocks the five signals for its lifetime: what it spans (a file made and
// registered, a rename and the temporary forgotten) is never cut in two. A
// signal blocked meanwhile acts when it ends.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t m_previous;
};

// Whether one of the five signals waits, blocked, to act (under
// HeldSignals): what is done is then told before it ends the process.
bool InterruptPending();

// Whether progress text (ended by no line end) stands on standard error: a
// signal's handler clears it before the lines kept are written.
void ProgressShown(bool shown);

// The one temporary file a signal removes (a longer path is not kept);
// null forgets it. Registered under HeldSignals together with the call that
// makes the file (MakeTemporary), so that no signal finds the file made and
// not registered.
void RemoveOnInterrupt(const char* path);

// Makes a temporary file from the mkostemp `pattern` (its Xs replaced in
// place) and registers it with RemoveOnInterrupt, no signal in between: its
// descriptor (close-on-exec), or -1 with errno set.
int MakeTemporary(std::string* pattern);

// Result lines kept whole to be written to standard output together. A line
// is laid out by one holding Uninterrupted in LineRoom(length), then told
// with LineKept(length): only whole lines are ever written, by
// WriteKeptLines or by a signal's handler, and each at most once.
char* LineRoom(size_t length);
void LineKept(size_t length);
// Bytes of the lines kept and not yet written.
size_t KeptBytes();
// Writes the lines kept with write(2), the whole of them, and forgets them:
// 0, or the errno of the write that failed (the lines not written are lost).
// A signal that comes meanwhile, at any moment, ends the write and the
// process: a write waiting for the output ends when one comes, and one that
// came just before it does not wait. Nothing kept: no system call.
int WriteKeptLines();

}  // namespace example
