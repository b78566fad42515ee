// A stop-poll and event double: answers "stop" once a chosen number of stop
// tests has been made, counts the tests and records every event.
#pragma once

#include <functional>
#include <vector>

#include "runtime/host/scan_monitor.h"

namespace testhost {

class TestScanMonitor : public IScanMonitor {
public:
    struct Event {
        u32 event;
        u16 kind;
        void* record;
    };

    // Stop tests (of either kind) answer nonzero from the (n+1)-th on;
    // a negative n never stops.
    TestScanMonitor& StopAfter(long long n) {
        m_stopAfter = n;
        return *this;
    }
    // Called on every event before it is recorded; may fill the record.
    TestScanMonitor& OnEvent(std::function<void(u32, u16, void*)> handler) {
        m_handler = std::move(handler);
        return *this;
    }

    u32 PeriodicStop() override;
    u32 QuickStop() override;
    void Reserved2() override {}
    void ReportEvent(u32 event, u16 kind, void* record) override;

    unsigned long long PeriodicTests() const { return m_periodic; }
    unsigned long long QuickTests() const { return m_quick; }
    unsigned long long StopTests() const { return m_periodic + m_quick; }
    const std::vector<Event>& Events() const { return m_events; }
    void Clear() {
        m_periodic = m_quick = 0;
        m_events.clear();
    }

private:
    u32 Test();

    long long m_stopAfter = -1;
    unsigned long long m_periodic = 0;
    unsigned long long m_quick = 0;
    std::vector<Event> m_events;
    std::function<void(u32, u16, void*)> m_handler;
};

}  // namespace testhost
