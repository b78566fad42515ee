/*
 * Records host callback traffic from two sides. The static callback forms find their recorder
 * through the context's user data, build an event and pass it to Record, which picks the answer;
 * the observer's four methods turn their arguments into a Call and pass it to Add. When both write
 * to one log, its order shows whether the observer was told before and after the host ran.
 */
#include "host/services/test_callback.h"

#include <algorithm>

namespace testhost {

u16 RecordingCallback::Direct(CallbackContext* context, u16 event, u16 code, void* data, u32 length) {
    RecordingCallback* self = WordAddress<RecordingCallback>(context->userData);
    RecordedEvent record;
    record.event = event;
    record.code = code;
    record.data = data;
    record.length = length;
    // The text is copied during the call, so a test can read it after the caller's buffer has
    // changed or gone.
    if (data && self->m_textEvents.count(event)) record.text = static_cast<const char*>(data);
    record.userData = context->userData;
    record.contextValue = context->contextValue;
    return self->Record(record);
}

u16 RecordingCallback::Filtered(CallbackContext* context, u16 event, u16 code, addr_word value) {
    RecordingCallback* self = WordAddress<RecordingCallback>(context->userData);
    RecordedEvent record;
    // This form keeps the value as a bare word and reads no text from it, even for events marked
    // with CaptureText.
    record.filtered = true;
    record.event = event;
    record.code = code;
    record.value = value;
    record.userData = context->userData;
    record.contextValue = context->contextValue;
    return self->Record(record);
}

u16 RecordingCallback::Record(RecordedEvent record) {
    auto found = m_answers.find(record.event);
    // An answer set for an event stays in force for every later call; it is not used up.
    u16 answer = found == m_answers.end() ? m_defaultAnswer : found->second;
    if (m_log) m_log->push_back("host:" + std::to_string(record.event));
    // The move comes last because the lookup and the log line still read the record.
    m_events.push_back(std::move(record));
    return answer;
}

int RecordingCallback::CountOf(u16 event) const {
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(),
                                          [event](const RecordedEvent& e) { return e.event == event; }));
}

void RecordingObserver::Add(const Call& call) {
    if (m_log) {
        // Slots 2 and 4 are the calls before the host, which have no answer to log yet. Event 13
        // answered with 1 gives "before:13", then "after:13=1".
        if (call.slot == 2 || call.slot == 4)
            m_log->push_back("before:" + std::to_string(call.event));
        else
            m_log->push_back("after:" + std::to_string(call.event) + "=" + std::to_string(call.answer));
    }
    m_calls.push_back(call);
}

void RecordingObserver::BeforeDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length) {
    Add(Call{2, event, code, data, length, 0, 0, context});
}

void RecordingObserver::AfterDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length,
                                    u16 answer) {
    Add(Call{3, event, code, data, length, 0, answer, context});
}

void RecordingObserver::BeforeFiltered(CallbackContext* context, u16 event, u16 code, addr_word value) {
    Add(Call{4, event, code, nullptr, 0, value, 0, context});
}

void RecordingObserver::AfterFiltered(CallbackContext* context, u16 event, u16 code, addr_word value, u16 answer) {
    Add(Call{5, event, code, nullptr, 0, value, answer, context});
}

}  // namespace testhost
