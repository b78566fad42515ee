/*
 * Answers service events by writing the next scripted command into the event's record, after
 * saving what the record shows of the command sent one event earlier.
 */
#include "host/machine/fingerprint_service_double.h"

#include <cstdint>

namespace testhost {

namespace {

template <typename T>
T* At(addr_word address) {
    return WordAddress<T>(address);
}

}  // namespace

void FingerprintServiceDouble::ReportEvent(u32 event, u16, void* raw) {
    if (event != FP_SERVICE_EVENT) {
        ++otherEvents;
        return;
    }
    ++events;
    ServiceCommandRecord* r = static_cast<ServiceCommandRecord*>(raw);
    sizeSeen = r->size;
    if (m_sent) {
        Seen s{m_lastCommand, r->status, r->resultKind, {}, {}};
        if (r->resultKind == FP_RESULT_BYTES && r->resultAddress) {
            const u8* bytes = At<const u8>(r->resultAddress);
            s.bytes.assign(bytes, bytes + r->resultLength);
            // Kept for a later step with lastResult; a list result leaves it unchanged.
            m_lastBytes = s.bytes;
        } else if (r->resultKind == FP_RESULT_LIST && r->resultAddress) {
            const u32* list = At<const u32>(r->resultAddress);
            s.list.assign(list, list + r->resultLength);
        }
        seen.push_back(s);
        m_sent = false;
    }
    // With two steps, event 1 sends the first, event 2 saves its result and sends the second, and
    // event 3 only saves.
    if (m_next >= script.size()) return;
    Step& step = script[m_next++];
    if (step.lastResult) step.data = m_lastBytes;
    r->command = step.command;
    r->dataLength = static_cast<u32>(step.data.size());
    // Points into the script's own vector, so the script must not change while the record is in
    // use.
    r->dataAddress = step.data.empty() ? 0 : AddressWord(step.data.data());
    m_lastCommand = step.command;
    m_sent = true;
}

}  // namespace testhost
