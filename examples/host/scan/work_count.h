// The work a scan does on one top-level file, members included, counted in
// bytes and entries so that its cost can be bounded by its input and checked
// the same way on every machine. One scan runs on one thread: the counts are
// the current file's, reset when the scan of a top-level file starts.
#pragma once

#include <string>

#include "runtime/types.h"

namespace example::scan {

struct WorkCount {
    u64 read = 0;     // bytes read from the file or from a member's bytes
    u64 checked = 0;  // bytes searched or checked without being scanned (header searches, data checks)
    u64 decoded = 0;  // bytes a decoder produced
    u64 entries = 0;  // the most entries (records, members) held at once
    u64 limit = 0;    // the work allowed: read + checked + decoded; 0 for no bound
};

// The current top-level file's counts.
WorkCount& Work();

// Starts the counts of a new top-level file with `limit` bytes of work
// allowed (0: no bound).
void StartWork(u64 limit);

inline void CountRead(u64 bytes) { Work().read += bytes; }
inline void CountChecked(u64 bytes) { Work().checked += bytes; }
inline void CountDecoded(u64 bytes) { Work().decoded += bytes; }
// `held` entries are held now: the peak is kept.
inline void CountEntries(u64 held) {
    if (held > Work().entries) Work().entries = held;
}

// True once the file's work is past its bound: a walk stops and says so.
inline bool WorkSpent() {
    const WorkCount& work = Work();
    return work.limit != 0 && work.read + work.checked + work.decoded > work.limit;
}

// The note of a file whose work reached its bound.
std::string WorkLimitNote();

}  // namespace example::scan
