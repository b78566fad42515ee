// Base of objects that want to hear of a process fork. An owner registers one
// through IHostServices::RegisterForkNotify; the host calls OnFork on every
// registered object after a fork.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// Fork event bits a notification object can ask for.
enum ForkEvent : u32 {
    FORK_EVENT_CHILD = 4,
};

class CForkNotify : public MemoryBase {
public:
    explicit CForkNotify(u32 eventMask) : m_eventMask(eventMask) {}

    virtual u32 OnFork(u32 events) = 0;  // slot 2

    // Calls OnFork when every bit of `events` is in the mask and answers its
    // result; otherwise answers `events` masked by the mask without calling.
    u32 NotifyIfWanted(u32 events);

    u32 EventMask() const { return m_eventMask; }

protected:
    u32 m_eventMask;
};
