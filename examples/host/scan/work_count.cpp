#include "scan/work_count.h"

namespace example::scan {

namespace {
WorkCount g_work;
}

WorkCount& Work() { return g_work; }

void StartWork(u64 limit) {
    g_work = WorkCount();
    g_work.limit = limit;
}

}  // namespace example::scan
