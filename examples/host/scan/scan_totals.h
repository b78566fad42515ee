// What a scan counts and times, and the summary that tells it.
#pragma once

#include <string>

#include "runtime/types.h"

namespace example::scan {

struct Options;

// Seconds on the monotonic clock.
double Now();

// Adds the time from construction to destruction to one stage's total.
class StageClock {
public:
    explicit StageClock(double* total) : m_total(total), m_start(Now()) {}
    ~StageClock() { *m_total += Now() - m_start; }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    double* m_total;
    double m_start;
};

struct Totals {
    u64 files = 0;         // files read and scanned
    u64 filesSkipped = 0;  // files named or walked but not scanned (links, special files, limits)
    u64 filesFailed = 0;   // files named or walked that could not be read
    u64 namedSkipped = 0;  // paths named that are no file or folder (a FIFO, a device): not read
    u64 members = 0;         // members read and scanned
    u64 membersSkipped = 0;  // members not scanned: with a line (SKIPPED or ERROR), or after a limit ended a walk
    u64 bytes = 0;
    u64 infected = 0;    // files with a detection, in themselves or in a member
    u64 detections = 0;  // detections in files and members
    u64 errors = 0;      // ERROR lines, and the failures a FOUND line tells of its own (a read, a repair)
    u64 damaged = 0;     // lines noting what could not be decoded or opened
    u64 limits = 0;
    u64 encrypted = 0;
    // The work of the files' scans (WorkCount's), summed; entries held, the
    // most of any file.
    u64 workRead = 0, workChecked = 0, workDecoded = 0, workEntries = 0;
    double load = 0, reading = 0, identify = 0, containers = 0, machine = 0, repair = 0;
};

struct WorkCount;
// Adds one file's work to the totals.
void AddWork(Totals* totals, const WorkCount& work);

// The summary after the scan's lines; the stages' times with --stats.
void PrintSummary(const Totals& totals, const Options& options, double seconds);

// Flushes standard output; true when something written to it was lost,
// told on standard error once, as the output of `command`.
bool OutputLost(const char* command = "scan");

// Keeps why a write to standard output failed, for OutputLost to tell.
void OutputFailed(int error);

// What the command put in place (a file replaced), told with a failure of
// its output, whose report is then all that is lost.
void OutputReplaced(const std::string& what);

}  // namespace example::scan
