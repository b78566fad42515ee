// The bridge to the host's event callback in its direct and filtered forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/raw_call.h"
#include "host/services/test_callback.h"
#include "host/services/test_parameters.h"
#include "runtime/host/callback.h"

namespace callback_test {

namespace {

using testhost::ParameterListBuilder;
using testhost::RecordingCallback;
using testhost::RecordingObserver;
using testhost::TestParameters;

// Packs a number into a pointer-sized payload, the form in which the direct callback receives
// plain values.
void* Word(addr_word value) { return WordAddress<void>(value); }

TEST(CallbackDirect, Event14NeverReachesTheHost) {
    TestParameters parameters;
    parameters.Add(592, 0);  // makes no difference to the direct form
    RecordingCallback host;
    // A non-zero answer, so that the 0 returned for event 14 cannot have come from the host.
    host.DefaultAnswer(7);
    RecordingObserver observer;
    CCallBack bridge(host.UserData(), &RecordingCallback::Direct, parameters.Handler(), &observer);

    EXPECT_EQ(0, bridge.Notify(EVENT_DECODER_TICK, 0, Word(49), 0));
    EXPECT_EQ(0, bridge.NotifyValue(EVENT_DECODER_TICK, 0, 49));
    EXPECT_EQ(0, bridge.NotifyObserver(EVENT_DECODER_TICK, 0, Word(49), 0));
    EXPECT_TRUE(host.Events().empty());
    // The observer is skipped as well, even by NotifyObserver, so the event is dropped before
    // either side hears of it.
    EXPECT_TRUE(observer.Calls().empty());
    EXPECT_TRUE(bridge.DropsEvent14());
    EXPECT_FALSE(bridge.FilterOn());

    // A different event on the same bridge goes through and brings back the host's 7, so only
    // event 14 is held back.
    EXPECT_EQ(7, bridge.NotifyValue(EVENT_UPDATE_PROGRESS, 0, 50));
    EXPECT_EQ(1u, host.Events().size());
}

TEST(CallbackDirect, ObserverRunsBeforeAndAfterTheHost) {
    std::vector<std::string> order;
    RecordingCallback host;
    host.Answer(EVENT_UPDATE_CANCEL_POLL, 1).LogTo(&order);
    RecordingObserver observer;
    observer.LogTo(&order);
    CCallBack bridge(host.UserData(), &RecordingCallback::Direct, nullptr, &observer);

    int payload = 0;
    EXPECT_EQ(1, bridge.Notify(EVENT_UPDATE_CANCEL_POLL, 3, &payload, 9));
    // Event 46 reaches the observer, then the host, then the observer again, this time with the
    // host's answer of 1.
    EXPECT_EQ((std::vector<std::string>{"before:46", "host:46", "after:46=1"}), order);
    ASSERT_EQ(2u, observer.Calls().size());
    const RecordingObserver::Call& after = observer.Calls()[1];
    // Slot 3 is the hook after the host in the direct form; slot 2 is the one before it.
    EXPECT_EQ(3, after.slot);
    EXPECT_EQ(3, after.code);
    EXPECT_EQ(&payload, after.data);
    EXPECT_EQ(9u, after.length);
    EXPECT_EQ(1, after.answer);
    EXPECT_EQ(bridge.Context(), after.context);
    // Host and observer hooks work with the bridge's own context, so the same address shows up
    // before and after the call.
    EXPECT_EQ(bridge.Context(), observer.Calls()[0].context);
}

TEST(CallbackDirect, ContextCarriesUserDataAndParameter101) {
    RecordingCallback host;
    TestParameters with101;
    with101.Add(101, 0xC0FFEE);
    CCallBack bridge(host.UserData(), &RecordingCallback::Direct, with101.Handler(), nullptr);
    bridge.NotifyValue(EVENT_UPDATE_START, 0, 1);
    ASSERT_EQ(1u, host.Events().size());
    EXPECT_EQ(host.UserData(), host.Events()[0].userData);
    // The value of parameter 101 travels in the context, next to the user data, and not in the
    // event's payload.
    EXPECT_EQ(Word(0xC0FFEE), host.Events()[0].contextValue);

    TestParameters without101;
    // A table that lacks 101 and no table at all both leave the context value null.
    without101.Add(100, 1);
    CCallBack other(host.UserData(), &RecordingCallback::Direct, without101.Handler(), nullptr);
    EXPECT_EQ(nullptr, other.Context()->contextValue);
    CCallBack noTable(host.UserData(), &RecordingCallback::Direct, nullptr, nullptr);
    EXPECT_EQ(nullptr, noTable.Context()->contextValue);
}

TEST(CallbackDirect, NotifyFormsPassTheirPayloadWithLength0) {
    RecordingCallback host;
    CCallBack bridge(host.UserData(), &RecordingCallback::Direct, nullptr, nullptr);
    int data = 0;
    bridge.NotifyText(EVENT_MESSAGE, 0, "found it");
    bridge.NotifyText(EVENT_MESSAGE, 0, "\r\n");
    bridge.NotifyValue(EVENT_UPDATE_WARNING, 0, 0x12345678);
    // A flag travels as the number 1 or 0 in the payload word, not as a pointer to a bool.
    bridge.NotifyFlag(EVENT_UPDATE_START, 0, true);
    bridge.NotifyFlag(EVENT_UPDATE_START, 0, false);
    // The one form here that passes a real length; the text, value and flag forms above send 0.
    bridge.NotifyData(EVENT_UPDATE_PROGRESS, 2, &data, 4);

    const std::vector<testhost::RecordedEvent>& events = host.Events();
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ("found it", events[0].text);
    EXPECT_EQ("\r\n", events[1].text);
    EXPECT_EQ(0u, events[0].length);
    EXPECT_EQ(Word(0x12345678), events[2].data);
    EXPECT_EQ(0u, events[2].length);
    EXPECT_EQ(Word(1), events[3].data);
    EXPECT_EQ(Word(0), events[4].data);
    EXPECT_EQ(&data, events[5].data);
    EXPECT_EQ(4u, events[5].length);
    EXPECT_EQ(2, events[5].code);
    for (const auto& e : events) EXPECT_FALSE(e.filtered);
}

// Reads the trace record while the call lasts.
CallbackTraceRecord g_trace;
// Kept as a string of its own, so the check after the call does not depend on the record's text
// outliving it.
std::string g_traceText;
u16 g_traceEvent;
u16 TraceHost(CallbackContext*, u16 event, u16, void* data, u32) {
    g_traceEvent = event;
    // For a trace event the payload points to a record, which is copied here because it need only
    // exist during the call.
    g_trace = *static_cast<const CallbackTraceRecord*>(data);
    g_traceText = g_trace.text;
    return 0;
}

TEST(CallbackDirect, TraceLineCarriesItsRecord) {
    CCallBack bridge(0, &TraceHost, nullptr, nullptr);
    // The position is larger than 32 bits can hold, so a cut-off upper half would show up as 2.
    bridge.NotifyTrace("opcode 12", 0x100000002ull);
    EXPECT_EQ(29, g_traceEvent);
    EXPECT_EQ(sizeof(CallbackTraceRecord), g_trace.size);  // 16 in the product
    EXPECT_EQ("opcode 12", g_traceText);
    EXPECT_EQ(0x100000002ull, g_trace.position);
}

TEST(CallbackDirect, ObserverOnlyEntryAndMissingFunction) {
    RecordingCallback host;
    RecordingObserver observer;
    CCallBack bridge(host.UserData(), &RecordingCallback::Direct, nullptr, &observer);
    EXPECT_EQ(0, bridge.NotifyObserver(EVENT_MESSAGE, 1, Word(5), 2));
    EXPECT_TRUE(host.Events().empty());
    ASSERT_EQ(1u, observer.Calls().size());
    // Only the hook before the host runs: with no host call there is no answer to report, so the
    // count stays at one.
    EXPECT_EQ(2, observer.Calls()[0].slot);

    CCallBack noObserver(host.UserData(), &RecordingCallback::Direct, nullptr, nullptr);
    EXPECT_EQ(0, noObserver.NotifyObserver(EVENT_MESSAGE, 0, nullptr, 0));

    // The cast selects the direct form of the constructor, since a bare null would not say which
    // callback type is meant.
    CCallBack noFunction(0, static_cast<HostEventCallback>(nullptr), nullptr, &observer);
    EXPECT_EQ(0, noFunction.NotifyValue(EVENT_UPDATE_CANCEL_POLL, 0, 0));
    // One call from NotifyObserver plus a before and an after from this bridge. A missing host
    // function gives the answer 0 but does not silence the observer.
    EXPECT_EQ(3u, observer.Calls().size());
}

TEST(CallbackObserverSlots, EachHookSitsAtItsSlot) {
    RecordingObserver observer;
    // The cast to the base matters: the raw calls need the address whose first word is the
    // CallbackObserver table.
    void* self = static_cast<CallbackObserver*>(&observer);
    CallbackContext context = {1, nullptr};
    // Each argument is spelled with its exact type, because a call by slot number has no
    // declaration to convert it.
    testhost::RawCall<void>(self, 2, &context, u16{13}, u16{0}, Word(1), u32{2});
    testhost::RawCall<void>(self, 3, &context, u16{13}, u16{0}, Word(1), u32{2}, u16{6});
    // Slots 4 and 5 carry a single u32 value where slots 2 and 3 carry a data pointer and a
    // length.
    testhost::RawCall<void>(self, 4, &context, u16{14}, u16{0}, u32{49});
    testhost::RawCall<void>(self, 5, &context, u16{14}, u16{0}, u32{49}, u16{8});
    ASSERT_EQ(4u, observer.Calls().size());
    // The calls were made in slot order, so entry i must come from slot i + 2.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i + 2, observer.Calls()[i].slot);
    EXPECT_EQ(6, observer.Calls()[1].answer);
    EXPECT_EQ(49u, observer.Calls()[2].value);
    EXPECT_EQ(8, observer.Calls()[3].answer);
}

TEST(CallbackFiltered, Event14DependsOnParameter592) {
    struct Case {
        bool with592;
        int seen;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        TestParameters parameters;
        // The value added is 0, so it is the presence of parameter 592 that counts, not what it
        // holds.
        if (c.with592) parameters.Add(592, 0);
        RecordingCallback host;
        host.DefaultAnswer(3);
        CCallBack bridge(host.UserData(), &RecordingCallback::Filtered, parameters.Handler(), nullptr);
        EXPECT_TRUE(bridge.FilterOn());
        EXPECT_EQ(c.with592, bridge.DropsEvent14());
        // The host's 3 comes back when the event passes; a dropped event answers 0 without a host
        // call.
        EXPECT_EQ(c.seen ? 3 : 0, bridge.NotifyValue(EVENT_DECODER_TICK, 0, 49));
        ASSERT_EQ(static_cast<size_t>(c.seen), host.Events().size());
        if (c.seen) {
            EXPECT_TRUE(host.Events()[0].filtered);
            EXPECT_EQ(49u, host.Events()[0].value);
        }
    }
}

TEST(CallbackFiltered, PassesEventsThroughWithTheObserverAround) {
    std::vector<std::string> order;
    TestParameters parameters;
    parameters.Add(101, 0xAA);
    RecordingCallback host;
    host.Answer(EVENT_MESSAGE, 1).LogTo(&order);
    RecordingObserver observer;
    observer.LogTo(&order);
    CCallBack bridge(host.UserData(), &RecordingCallback::Filtered, parameters.Handler(), &observer);

    EXPECT_EQ(1, bridge.NotifyValue(EVENT_MESSAGE, 4, 77));
    EXPECT_EQ((std::vector<std::string>{"before:13", "host:13", "after:13=1"}), order);
    ASSERT_EQ(1u, host.Events().size());
    EXPECT_EQ(77u, host.Events()[0].value);
    EXPECT_EQ(4, host.Events()[0].code);
    EXPECT_EQ(Word(0xAA), host.Events()[0].contextValue);
    ASSERT_EQ(2u, observer.Calls().size());
    // The filtered form reports to the observer through the value hooks, slot 4 before the host
    // and slot 5 after it.
    EXPECT_EQ(4, observer.Calls()[0].slot);
    EXPECT_EQ(5, observer.Calls()[1].slot);
    EXPECT_EQ(77u, observer.Calls()[1].value);

    // In the filtered form the payload word reaches the observer as the plain value 9 through slot
    // 4. The host is not called, so its event count below is still 1.
    EXPECT_EQ(0, bridge.NotifyObserver(EVENT_MESSAGE, 0, Word(9), 0));
    ASSERT_EQ(3u, observer.Calls().size());
    EXPECT_EQ(4, observer.Calls()[2].slot);
    EXPECT_EQ(9u, observer.Calls()[2].value);
    EXPECT_EQ(1u, host.Events().size());
}

}  // namespace

}  // namespace callback_test
