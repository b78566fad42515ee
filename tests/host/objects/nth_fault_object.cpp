/*
 * Bumps one shared counter, then forwards to the memory object unless the count equals the armed
 * number; a shortened write of 5 bytes forwards 2 instead.
 */
#include "host/objects/nth_fault_object.h"

namespace testhost {

bool NthFaultObject::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (++m_calls == m_failAt) {
        if (done) *done = 0;
        if (m_kind == REFUSE || count < 2) return false;
        return MemoryScanObject::Write(offset, buffer, count / 2, done);
    }
    return MemoryScanObject::Write(offset, buffer, count, done);
}

bool NthFaultObject::SetSize(u64 size) {
    if (++m_calls == m_failAt) return false;
    return MemoryScanObject::SetSize(size);
}

}  // namespace testhost
