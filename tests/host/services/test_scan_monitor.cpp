/*
 * Keeps one count per kind of stop test and decides from their sum.
 */
#include "host/services/test_scan_monitor.h"

namespace testhost {

u32 TestScanMonitor::Test() {
    // With m_stopAfter at 2, the third test makes the sum 3 and answers 1.
    return (m_stopAfter >= 0 && static_cast<long long>(m_periodic + m_quick) > m_stopAfter) ? 1 : 0;
}

u32 TestScanMonitor::PeriodicStop() {
    ++m_periodic;
    return Test();
}

u32 TestScanMonitor::QuickStop() {
    ++m_quick;
    return Test();
}

void TestScanMonitor::ReportEvent(u32 event, u16 kind, void* record) {
    if (m_handler) m_handler(event, kind, record);
    m_events.push_back(Event{event, kind, record});
}

}  // namespace testhost
