// A scriptable host fingerprint service behind event 153: it sends the
// commands of its script one per event, then leaves the command record
// alone (so the machine ends the exchange), and records what each event
// showed of the command before it.
#pragma once

#include <vector>

#include "machine/fingerprint/fingerprint.h"
#include "runtime/host/scan_monitor.h"

namespace testhost {

class FingerprintServiceDouble : public IScanMonitor {
public:
    struct Step {
        u32 command;
        std::vector<u8> data;
        // Send the bytes of the last bytes result instead of `data`.
        bool lastResult = false;
    };
    // What an event showed of the command sent at the event before.
    struct Seen {
        u32 command;
        u32 status;
        u32 resultKind;
        std::vector<u8> bytes;   // result kind 1
        std::vector<u32> list;   // result kind 2
    };

    u32 PeriodicStop() override { return 0; }
    u32 QuickStop() override { return 0; }
    void Reserved2() override {}
    void ReportEvent(u32 event, u16 kind, void* record) override;

    std::vector<Step> script;
    std::vector<Seen> seen;  // one per command sent
    u32 events = 0;
    u32 otherEvents = 0;
    u32 sizeSeen = 0;

private:
    size_t m_next = 0;
    std::vector<u8> m_lastBytes;
    u32 m_lastCommand = 0;
    bool m_sent = false;
};

}  // namespace testhost
