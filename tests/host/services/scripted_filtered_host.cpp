/*
 * Finds its host object through the context's user data, records the call, takes the answer and
 * only then runs the hook, so a call the hook makes finds this one recorded and its answer already
 * off the queue.
 */
#include "host/services/scripted_filtered_host.h"

namespace testhost {

u16 ScriptedFilteredHost::Filtered(CallbackContext* context, u16 event, u16 code, addr_word value) {
    ScriptedFilteredHost* self = WordAddress<ScriptedFilteredHost>(context->userData);
    Call call{event, code, value, ""};
    if (value && self->m_textEvents.count(event))
        call.text = WordAddress<const char>(value);
    self->m_calls.push_back(call);
    u16 answer = self->m_default;
    auto found = self->m_script.find(event);
    // With 1 and 2 scripted and a default of 0, three calls get 1, 2, 0.
    if (found != self->m_script.end() && !found->second.empty()) {
        answer = found->second.front();
        found->second.pop_front();
    }
    if (self->m_hook) self->m_hook(call);
    return answer;
}

ScriptedFilteredHost& ScriptedFilteredHost::Script(u16 event, std::vector<u16> answers) {
    // Replaces any answers still queued for the event.
    m_script[event].assign(answers.begin(), answers.end());
    return *this;
}

std::vector<u16> ScriptedFilteredHost::Events() const {
    std::vector<u16> events;
    for (const Call& call : m_calls) events.push_back(call.event);
    return events;
}

}  // namespace testhost
