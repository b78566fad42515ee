// A recording host event callback (both forms) and a recording observer. The
// callback finds its recorder through the context's user data, so a bridge is
// built with recorder.UserData(). Recorder and observer can share one sequence
// log to check the order of calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/host/callback.h"

namespace testhost {

struct RecordedEvent {
    bool filtered = false;
    u16 event = 0;
    u16 code = 0;
    void* data = nullptr;  // direct form
    u32 length = 0;        // direct form
    addr_word value = 0;   // filtered form
    std::string text;      // data read as text, for the events captured as text
    addr_word userData = 0;
    void* contextValue = nullptr;
};

class RecordingCallback {
public:
    RecordingCallback() { m_textEvents.insert(EVENT_MESSAGE); }

    static u16 Direct(CallbackContext* context, u16 event, u16 code, void* data, u32 length);
    static u16 Filtered(CallbackContext* context, u16 event, u16 code, addr_word value);

    // The user data to build a bridge with.
    addr_word UserData() { return AddressWord(this); }

    // The answer given to `event` (the default answer otherwise, 0 at first).
    RecordingCallback& Answer(u16 event, u16 answer) {
        m_answers[event] = answer;
        return *this;
    }
    RecordingCallback& DefaultAnswer(u16 answer) {
        m_defaultAnswer = answer;
        return *this;
    }
    // Direct-form events whose data is kept as text (event 13 by default).
    RecordingCallback& CaptureText(u16 event) {
        m_textEvents.insert(event);
        return *this;
    }
    // Appends "host:<event>" to `log` for every call.
    RecordingCallback& LogTo(std::vector<std::string>* log) {
        m_log = log;
        return *this;
    }

    const std::vector<RecordedEvent>& Events() const { return m_events; }
    int CountOf(u16 event) const;
    void Clear() { m_events.clear(); }

private:
    u16 Record(RecordedEvent record);

    std::vector<RecordedEvent> m_events;
    std::map<u16, u16> m_answers;
    std::set<u16> m_textEvents;
    u16 m_defaultAnswer = 0;
    std::vector<std::string>* m_log = nullptr;
};

class RecordingObserver : public CallbackObserver {
public:
    struct Call {
        int slot;  // 2 before-direct, 3 after-direct, 4 before-filtered, 5 after-filtered
        u16 event;
        u16 code;
        void* data;
        u32 length;
        addr_word value;
        u16 answer;
        CallbackContext* context;
    };

    void BeforeDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length) override;
    void AfterDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length, u16 answer) override;
    void BeforeFiltered(CallbackContext* context, u16 event, u16 code, addr_word value) override;
    void AfterFiltered(CallbackContext* context, u16 event, u16 code, addr_word value, u16 answer) override;

    // Appends "before:<event>" and "after:<event>=<answer>" to `log`.
    RecordingObserver& LogTo(std::vector<std::string>* log) {
        m_log = log;
        return *this;
    }
    const std::vector<Call>& Calls() const { return m_calls; }

private:
    void Add(const Call& call);

    std::vector<Call> m_calls;
    std::vector<std::string>* m_log = nullptr;
};

}  // namespace testhost
