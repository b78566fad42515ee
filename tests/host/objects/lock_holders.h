// Process utilities for lock tests: an independent locker (python3's
// fcntl.lockf, classic POSIX record locks), a forked child driven through
// pipes, and the kernel's lock table for one file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testhost {

// A python3 process that opens `path` and takes a non-waiting whole-file
// lock (shared or exclusive), reports the outcome and holds the lock until
// Release or destruction.
class PythonLocker {
public:
    PythonLocker(const std::string& path, bool exclusive);
    ~PythonLocker();
    PythonLocker(const PythonLocker&) = delete;
    PythonLocker& operator=(const PythonLocker&) = delete;

    // True when python3 ran and holds the lock.
    bool Locked() const { return m_locked; }
    // False when python3 could not be started at all (tests skip then).
    bool Started() const { return m_started; }
    void Release();

private:
    pid_t m_child = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    bool m_started = false;
    bool m_locked = false;
};

// A forked child that runs `body` and then waits: the parent reads one
// status byte the body reports (Ready), may send bytes to it (Tell / the
// body's Wait), and Finish lets it exit and reaps it. The child never
// returns into the test framework: it ends with _exit.
class ForkedChild {
public:
    explicit ForkedChild(std::function<char(ForkedChild&)> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Parent: the byte the body answered (0 when the child died first).
    char Ready();
    // Parent: the next byte the child reports after Ready (0 when it died).
    char Next();
    // Parent: sends a byte to the child.
    bool Tell(char byte);
    // Parent: closes the pipe to the child and reaps it; its exit status, or
    // -1 when it was killed.
    int Finish();
    // Parent: kills the child with SIGKILL and reaps it.
    void Kill();
    pid_t Pid() const { return m_child; }

    // Child side: waits for the parent's next byte (0 when the pipe closed).
    char Wait();
    // Child side: reports an intermediate byte to the parent.
    void Report(char byte);

private:
    pid_t m_child = -1;
    int m_toChild[2] = {-1, -1};
    int m_fromChild[2] = {-1, -1};
    bool m_readyRead = false;
    char m_ready = 0;
};

// Whether another process can take a classic whole-file record lock of that
// kind on `path` right now (a forked probe that lets go at once).
bool OtherProcessCanLock(const std::string& path, bool exclusive);

// The entries of /proc/locks for the file at `path`, each as "KIND TYPE"
// (for example "OFDLCK READ" or "POSIX WRITE"), from one consistent read of
// the table. Empty when the file is gone; a single entry saying so when the
// table is too large to read at once.
std::vector<std::string> KernelLocksOf(const std::string& path);
// The kernel's whole lock table with the path's id, for a failure message.
std::string KernelLockTable(const std::string& path);

// Number of open descriptors of this process.
int OpenDescriptorCount();

}  // namespace testhost
