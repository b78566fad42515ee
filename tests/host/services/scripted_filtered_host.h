// A filtered-form host function whose answers are scripted per event (a queue
// of answers, then a default) and that can re-enter the bridge from inside a
// call. Every call is recorded; for texts the value is read as text at the
// time of the call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/host/callback.h"

namespace testhost {

class ScriptedFilteredHost {
public:
    struct Call {
        u16 event;
        u16 code;
        addr_word value;
        std::string text;  // the value read as text, for events marked as text
    };

    static u16 Filtered(CallbackContext* context, u16 event, u16 code, addr_word value);
    addr_word UserData() { return AddressWord(this); }

    // The next answers to `event`, in order; afterwards the default answer.
    ScriptedFilteredHost& Script(u16 event, std::vector<u16> answers);
    ScriptedFilteredHost& DefaultAnswer(u16 answer) {
        m_default = answer;
        return *this;
    }
    // Events whose value is the address of a text.
    ScriptedFilteredHost& TextEvent(u16 event) {
        m_textEvents[event] = true;
        return *this;
    }
    // Runs inside the call, before the answer is returned (it may call the
    // bridge again).
    ScriptedFilteredHost& OnCall(std::function<void(const Call&)> hook) {
        m_hook = std::move(hook);
        return *this;
    }

    const std::vector<Call>& Calls() const { return m_calls; }
    std::vector<u16> Events() const;
    void Clear() { m_calls.clear(); }

private:
    std::map<u16, std::deque<u16>> m_script;
    std::map<u16, bool> m_textEvents;
    u16 m_default = 0;
    std::function<void(const Call&)> m_hook;
    std::vector<Call> m_calls;
};

}  // namespace testhost
