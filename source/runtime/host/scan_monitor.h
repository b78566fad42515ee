// The host's stop-poll and scan-event object. Decoders and the file layer ask
// it whether the host wants the scan stopped, and tell it scan events; the
// host may fill an event's record before the report returns.
#pragma once

#include "runtime/types.h"

class IScanMonitor {
public:
    // Slot 0: the periodic stop test; nonzero when the host asks to stop.
    virtual u32 PeriodicStop() = 0;
    // Slot 1: the quick stop test; nonzero when the host asks to stop.
    virtual u32 QuickStop() = 0;
    // Slot 2: not used by the library.
    virtual void Reserved2() = 0;
    // Slot 3: an event report. A host that ignores the event leaves the
    // record unchanged.
    virtual void ReportEvent(u32 event, u16 kind, void* record) = 0;

protected:
    // The host owns the object; the library never deletes it.
    ~IScanMonitor() = default;
};

enum ScanMonitorSlot : unsigned {
    SCAN_MONITOR_PERIODIC_STOP = 0,
    SCAN_MONITOR_QUICK_STOP = 1,
    SCAN_MONITOR_REPORT_EVENT = 3,
};
