/*
 * Holds the one set of counts that callers of Work() share.
 */
#include "scan/work_count.h"

namespace example::scan {

namespace {
WorkCount g_work;
}

WorkCount& Work() { return g_work; }

void StartWork(u64 limit) {
    // This clears the limit too, so it is set afterwards.
    g_work = WorkCount();
    g_work.limit = limit;
}

std::string WorkLimitNote() {
    return "limit: the scan's work on this file reached " + std::to_string(g_work.limit) + " bytes";
}

}  // namespace example::scan
