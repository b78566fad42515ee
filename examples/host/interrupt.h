// What SIGINT or SIGTERM leaves behind: the result lines written whole, no
// temporary file, and a process ended as killed by that signal.
#pragma once

#include <cstddef>

namespace example {

// Installs the handlers: the lines kept are written, the registered
// temporary file is removed, then the signal is raised again with its
// default action. A line being written is finished first.
void CatchInterrupts();

// Held while one line is written: a signal that comes meanwhile takes effect
// when the last one is let go.
class Uninterrupted {
public:
    Uninterrupted();
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted&) = delete;
    Uninterrupted& operator=(const Uninterrupted&) = delete;
};

// The one temporary file a signal removes (a longer path is not kept);
// null forgets it.
void RemoveOnInterrupt(const char* path);

// Result lines kept whole to be written to standard output together. A line
// is laid out by one holding Uninterrupted in LineRoom(length), then told
// with LineKept(length): only whole lines are ever written, by
// WriteKeptLines or by a signal's handler.
char* LineRoom(size_t length);
void LineKept(size_t length);
// Bytes of the lines kept.
size_t KeptBytes();
// Writes the lines kept with write(2), the whole of them, and forgets them:
// 0, or the errno of the write that failed (the lines not written are lost).
int WriteKeptLines();

}  // namespace example
