// The bridge to the host's event callback. Components report messages, trace
// lines, progress and warnings through it and poll it for cancellation; the
// host answers with a 16-bit value.
//
// Two forms: the direct form hands every event to a five-argument host
// function; the filtered form runs each event through the scan-event filter
// and hands the filtered value to a four-argument host function. An optional
// observer sees every event before and after the host.
#pragma once

#include "runtime/host/cotl.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CParameterHandler;

// First argument of every host call and observer call.
struct CallbackContext {
    addr_word userData;
    void* contextValue;  // value of parameter 101, or null
};

HOST_LAYOUT_ASSERT(sizeof(CallbackContext) == 8, "CallbackContext layout");

typedef u16 (*HostEventCallback)(CallbackContext* context, u16 event, u16 code, void* data, u32 length);
typedef u16 (*HostFilteredEventCallback)(CallbackContext* context, u16 event, u16 code, addr_word value);

// The host's observer; the library never destroys it.
class CallbackObserver {
public:
    virtual ~CallbackObserver() {}  // slots 0, 1
    virtual void BeforeDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length) = 0;  // 2
    virtual void AfterDirect(CallbackContext* context, u16 event, u16 code, void* data, u32 length,
                             u16 answer) = 0;                                                          // 3
    virtual void BeforeFiltered(CallbackContext* context, u16 event, u16 code, addr_word value) = 0;           // 4
    virtual void AfterFiltered(CallbackContext* context, u16 event, u16 code, addr_word value, u16 answer) = 0; // 5
};

// Events the library sends; the code argument is 0 in all of them.
enum CallbackEvent : u16 {
    EVENT_MESSAGE = 13,        // text; each message is followed by one with "\r\n"
    EVENT_DECODER_TICK = 14,   // value 49 after every output window of the inflate decoder
    EVENT_TRACE = 29,          // CallbackTraceRecord in the text argument
    EVENT_UPDATE_START = 43,
    EVENT_UPDATE_PROGRESS = 44,
    EVENT_UPDATE_WARNING = 45,
    EVENT_UPDATE_CANCEL_POLL = 46,  // a nonzero answer cancels the update
};

// The record an event 29 trace line carries in place of its text.
struct CallbackTraceRecord {
    u32 size;          // 16
    const char* text;
    u64 position;
};

HOST_LAYOUT_ASSERT(sizeof(CallbackTraceRecord) == 16, "CallbackTraceRecord layout");
HOST_LAYOUT_ASSERT(offsetof(CallbackTraceRecord, text) == 4, "CallbackTraceRecord layout");
HOST_LAYOUT_ASSERT(offsetof(CallbackTraceRecord, position) == 8, "CallbackTraceRecord layout");

class CCallBack : public MemoryBase {
public:
    // Direct form: every event but 14 goes to `function`.
    CCallBack(addr_word userData, HostEventCallback function, const CParameterHandler* parameters,
              CallbackObserver* observer);
    // Filtered form: events pass the scan-event filter and go to `function`;
    // event 14 is dropped only when parameter 592 is present.
    CCallBack(addr_word userData, HostFilteredEventCallback function, const CParameterHandler* parameters,
              CallbackObserver* observer);
    ~CCallBack() override {}
    CCallBack(const CCallBack&) = delete;
    CCallBack& operator=(const CCallBack&) = delete;

    u16 Notify(u16 event, u16 code, void* data, u32 length);
    u16 NotifyText(u16 event, u16 code, const char* text);
    u16 NotifyValue(u16 event, u16 code, u32 value);
    u16 NotifyFlag(u16 event, u16 code, bool flag);
    u16 NotifyData(u16 event, u16 code, void* data, u32 length) { return Notify(event, code, data, length); }
    // Event 29: a trace line at a position of the scanned object.
    u16 NotifyTrace(const char* text, u64 position);
    // Informs the observer only (events the filter raises itself); answers 0.
    u16 NotifyObserver(u16 event, u16 code, void* data, u32 length);

    CallbackContext* Context() { return m_contextPointer; }
    HostFilteredEventCallback FilteredFunction() const { return m_filteredFunction; }
    HostEventCallback DirectFunction() const { return m_directFunction; }
    const CParameterHandler* Parameters() const { return m_parameters; }
    bool DropsEvent14() const { return m_dropEvent14 != 0; }
    bool FilterOn() const { return m_filterOn != 0; }
    CallbackObserver* Observer() const { return m_observer; }
    COTL& Filter() { return m_filter; }

private:
    void FillContext(addr_word userData);

    COTL m_filter;
    CallbackContext m_context;
    CallbackContext* m_contextPointer;
    HostFilteredEventCallback m_filteredFunction;
    HostEventCallback m_directFunction;
    const CParameterHandler* m_parameters;
    u8 m_dropEvent14;
    u8 m_filterOn;
    CallbackObserver* m_observer;
};
