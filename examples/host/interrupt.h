// What SIGINT or SIGTERM leaves behind: the result lines written whole, no
// temporary file, and a process ended as killed by that signal.
#pragma once

namespace example {

// Installs the handlers: the registered temporary file is removed, then the
// signal is raised again with its default action. A line being written is
// finished first.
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

}  // namespace example
