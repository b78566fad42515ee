/*
 * Calls OnFork only when no event bit falls outside the mask.
 */
#include "runtime/host/fork_notify.h"

u32 CForkNotify::NotifyIfWanted(u32 events) {
    if ((events & ~m_eventMask) == 0) return OnFork(events);
    return events & m_eventMask;
}
