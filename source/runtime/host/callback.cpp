/*
 * Passes events to the host along one of two paths, fixed by the constructor used. The other
 * Notify variants pack their argument into the data pointer and end in Notify, apart from
 * NotifyObserver, which stops short of the host call. In the filtered form the filter can call
 * back into Notify while an outer event is still being handled, so Notify has to stay re-entrant.
 */
#include "runtime/host/callback.h"

#include "runtime/host/parameter_handler.h"

CCallBack::CCallBack(addr_word userData, HostEventCallback function, const CParameterHandler* parameters,
                     CallbackObserver* observer)
    : m_filteredFunction(nullptr),
      m_directFunction(function),
      m_parameters(parameters),
      m_dropEvent14(1),
      m_filterOn(0),
      m_observer(observer) {
    FillContext(userData);
}

CCallBack::CCallBack(addr_word userData, HostFilteredEventCallback function, const CParameterHandler* parameters,
                     CallbackObserver* observer)
    : m_filteredFunction(function),
      m_directFunction(nullptr),
      m_parameters(parameters),
      m_dropEvent14(0),
      m_filterOn(1),
      m_observer(observer) {
    if (parameters && parameters->GetParameter(PARAM_DROP_DECODER_TICK, nullptr, nullptr)) m_dropEvent14 = 1;
    FillContext(userData);
    // Hands `this` to the filter, which raises its own events through Notify, so it comes after
    // the function and the context are in place.
    m_filter.Configure(parameters, this);
}

void CCallBack::FillContext(addr_word userData) {
    m_context.userData = userData;
    m_context.contextValue = nullptr;
    if (m_parameters) m_parameters->GetParameter(PARAM_CALLBACK_CONTEXT, &m_context.contextValue, nullptr);
    m_contextPointer = &m_context;
}

u16 CCallBack::Notify(u16 event, u16 code, void* data, u32 length) {
    if (m_dropEvent14 && event == EVENT_DECODER_TICK) return 0;

    if (!m_filterOn) {
        if (m_observer) m_observer->BeforeDirect(m_contextPointer, event, code, data, length);
        u16 answer = m_directFunction ? m_directFunction(m_contextPointer, event, code, data, length) : 0;
        if (m_observer) m_observer->AfterDirect(m_contextPointer, event, code, data, length, answer);
        return answer;
    }

    addr_word value = 0;
    bool drop = false;
    CallbackEventData payload = {data, length};
    // The filter may rewrite `code`, so observer and host see the new one. A dropped event reaches
    // neither of them and skips FilterAfter as well.
    m_filter.FilterBefore(event, &code, payload, &value, &drop);
    if (drop) return 0;
    if (m_observer) m_observer->BeforeFiltered(m_contextPointer, event, code, value);
    u16 answer = m_filteredFunction ? m_filteredFunction(m_contextPointer, event, code, value) : 0;
    if (m_observer) m_observer->AfterFiltered(m_contextPointer, event, code, value, answer);
    // Runs after the observer, which therefore sees the host's own answer; for event 26 it copies
    // the host's result back into the caller's payload.
    m_filter.FilterAfter(event, &code, &value, payload, &answer);
    return answer;
}

u16 CCallBack::NotifyText(u16 event, u16 code, const char* text) {
    return Notify(event, code, const_cast<char*>(text), 0);
}

u16 CCallBack::NotifyValue(u16 event, u16 code, u32 value) {
    // The number itself travels in the pointer argument: 5 arrives as address 5 and must not be
    // dereferenced.
    return Notify(event, code, WordAddress<void>(static_cast<addr_word>(value)), 0);
}

u16 CCallBack::NotifyFlag(u16 event, u16 code, bool flag) {
    return Notify(event, code, WordAddress<void>(static_cast<addr_word>(flag ? 1 : 0)), 0);
}

u16 CCallBack::NotifyTrace(const char* text, u64 position) {
    CallbackTraceRecord record;
    record.size = sizeof record;
    record.text = text;
    record.position = position;
    // The record lies on the stack, so it is valid only until the host returns.
    return NotifyText(EVENT_TRACE, 0, reinterpret_cast<const char*>(&record));
}

u16 CCallBack::NotifyObserver(u16 event, u16 code, void* data, u32 length) {
    if (m_dropEvent14 && event == EVENT_DECODER_TICK) return 0;
    if (m_filterOn) {
        addr_word value = 0;
        bool drop = false;
        m_filter.FilterBefore(event, &code, CallbackEventData{data, length}, &value, &drop);
        if (drop) return 0;
        if (m_observer) m_observer->BeforeFiltered(m_contextPointer, event, code, value);
    } else if (m_observer) {
        m_observer->BeforeDirect(m_contextPointer, event, code, data, length);
    }
    return 0;
}
