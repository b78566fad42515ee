// A memory scanned object whose Nth Write or SetSize call fails: refused
// (false, nothing done) or shortened (a write stops halfway; a resize is
// refused). Calls are counted from construction or the last Arm.
#pragma once

#include "host/objects/memory_scan_object.h"

namespace testhost {

class NthFaultObject : public MemoryScanObject {
public:
    enum Kind { REFUSE, SHORTEN };

    using MemoryScanObject::MemoryScanObject;

    // failAt 0: no fault; otherwise the failAt-th call (counting writes and
    // resizes together) fails.
    void Arm(u32 failAt, Kind kind) {
        m_failAt = failAt;
        m_kind = kind;
        m_calls = 0;
    }
    u32 Calls() const { return m_calls; }

    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;

private:
    u32 m_failAt = 0;
    u32 m_calls = 0;
    Kind m_kind = REFUSE;
};

}  // namespace testhost
