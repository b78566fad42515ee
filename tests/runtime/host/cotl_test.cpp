// The scan-event filter in the filtered form of the event callback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/services/scripted_filtered_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "host/services/test_parameters.h"
#include "runtime/host/callback.h"
#include "runtime/host/cotl.h"

namespace cotl_test {

namespace {

using testhost::ScriptedFilteredHost;

// Payloads travel as plain words, so a pointer handed to the host comes back as a number; this
// makes it readable again.
const char* Text(addr_word value) { return WordAddress<const char>(value); }

// Drives a real CCallBack in its filtered form against a scripted host. A test sends events
// through Bridge() or Send(), the filter drops, rewrites or adds some, and the host's record is
// compared with the state read through Filter().
class FilterTest : public ::testing::Test {
protected:
    // Builds the bridge on first use, so a test can still set observer before it is read here.
    // Filter(), Enter() and Send() come through this too, and the first of them fixes the
    // observer.
    CCallBack& Bridge() {
        if (!m_bridge)
            m_bridge.reset(new CCallBack(host.UserData(), &ScriptedFilteredHost::Filtered, parameters.Handler(),
                                         observer));
        return *m_bridge;
    }
    COTL& Filter() { return Bridge().Filter(); }
    // Opens an object of level kind 2, 3 or 4 under the top level.
    void Enter(u32 kind) {
        if (kind == 1) return;
        // The flags must be set before event 38, which picks the kind of the new level from them:
        // 0x12 gives kind 2, 0x2 kind 3 and 0 kind 4.
        Filter().SetScanFlags(1, kind == 2 ? 0x12 : kind == 3 ? 0x2 : 0);
        Bridge().NotifyValue(38, 0, 0);
        ASSERT_EQ(Filter().Level().kind, kind);
        // Entering can itself raise events, such as 19 and 17 for kind 3, so the record is
        // emptied. Clear() keeps the hook set with OnCall and the text events.
        host.Clear();
    }
    // Notify takes a mutable pointer because some events answer through the payload: for event 26
    // the filter writes into the caller's record, which must not be a constant.
    u16 Send(u16 event, u16 code, const void* data) { return Bridge().Notify(event, code, const_cast<void*>(data), 0); }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestParameters parameters;
    ScriptedFilteredHost host;
    CallbackObserver* observer = nullptr;

private:
    std::unique_ptr<CCallBack> m_bridge;
};

FilterNote MakeNote(u16 kind, u16 subkind, u16 state, const char* name, u32 value = 0) {
    FilterNote note;
    memset(&note, 0, sizeof note);
    note.size = sizeof note;
    note.kind = kind;
    note.subkind = subkind;
    note.state = state;
    strncpy(note.name, name, sizeof note.name);
    note.value = value;
    return note;
}

// (level kind, event, code) -> drop, value and rewritten code.
TEST_F(FilterTest, LevelRulesTable) {
    // One row is one event sent at one level. The same code can map differently by kind: event 13
    // with code 6 becomes 4 at kind 3 but 5 at kind 4. Where drop is set, value and code2 are 0
    // and not checked.
    struct Case {
        u32 kind;
        u16 event, code;
        u32 data;
        bool drop;
        u32 value;
        u16 code2;
    } cases[] = {
        {1, 7, 1, 9, false, 0, 1},     {1, 7, 5, 9, true, 0, 0},      {1, 7, 6, 9, false, 1, 6},
        {1, 13, 10, 77, false, 77, 4}, {1, 13, 11, 77, false, 77, 5}, {1, 46, 3, 77, false, 0, 3},
        {1, 18, 2, 5, true, 0, 0},     {1, 32, 0, 0, false, 1, 0},    {1, 9, 0, 1, true, 0, 0},
        {1, 20, 0, 27, false, 8, 0},   {1, 20, 0, 11, true, 0, 0},    {1, 20, 0, 24, false, 2, 0},
        {1, 14, 3, 49, false, 49, 3},  {1, 40, 0, 0, true, 0, 0},
        {2, 7, 9, 3, true, 0, 0},      {2, 13, 3, 7, false, 7, 4},    {2, 13, 9, 7, false, 7, 5},
        {2, 13, 0, 7, false, 7, 0},    {2, 32, 0, 6, false, 6, 0},    {2, 25, 0, 0, true, 0, 0},
        {2, 22, 0, 23, false, 2, 0},   {2, 22, 0, 17, false, 0, 0},   {2, 20, 0, 13, true, 0, 0},
        {2, 20, 0, 12, false, 0, 0},   {2, 18, 0, 5, true, 0, 0},
        {3, 7, 5, 8, false, 8, 5},     {3, 7, 9, 8, true, 0, 0},      {3, 25, 3, 0, false, 0, 0},
        {3, 22, 0, 5, true, 0, 0},     {3, 13, 6, 1, false, 1, 4},
        {4, 7, 0, 1, true, 0, 0},      {4, 8, 3, 4, false, 4, 4},     {4, 9, 0, 2, false, 2, 0},
        {4, 13, 6, 1, false, 1, 5},    {4, 13, 7, 1, false, 1, 4},    {4, 12, 0, 0, true, 0, 0},
        {4, 36, 0, 5, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " event " << c.event << " code " << c.code);
        // A new host and bridge for each row, hiding the fixture's host, so that counters, flags
        // or a done mark can't carry over to the next.
        ScriptedFilteredHost host;
        std::unique_ptr<CCallBack> bridge(
            new CCallBack(host.UserData(), &ScriptedFilteredHost::Filtered, parameters.Handler(), nullptr));
        if (c.kind != 1) {
            bridge->Filter().SetScanFlags(1, c.kind == 2 ? 0x12 : c.kind == 3 ? 0x2 : 0);
            bridge->NotifyValue(38, 0, 0);
            ASSERT_EQ(bridge->Filter().Level().kind, c.kind);
            host.Clear();
        }
        // A non-zero answer separates the outcomes: a passed event returns the host's 7, a dropped
        // one returns 0 without reaching the host.
        host.DefaultAnswer(7);
        u16 answer = bridge->NotifyValue(c.event, c.code, c.data);
        if (c.drop) {
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(host.Calls().empty());
            continue;
        }
        EXPECT_EQ(answer, 7);
        ASSERT_EQ(host.Calls().size(), 1u);
        EXPECT_EQ(host.Calls()[0].event, c.event);
        EXPECT_EQ(host.Calls()[0].value, c.value);
        EXPECT_EQ(host.Calls()[0].code, c.code2);
    }
}

TEST_F(FilterTest, NestedTopLevelObjectsRaiseTheirNames) {
    host.Script(9, {1}).TextEvent(17);
    Send(17, 4, "outer.zip");
    Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(Filter().Depth(), 1u);
    // Names belong to the current level: the new one starts empty although outer.zip was sent to
    // the level above.
    EXPECT_STREQ(Filter().FirstName(), "");
    Send(17, 4, "inner.txt");
    Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().Depth(), 0u);
    EXPECT_EQ(host.Events(), (std::vector<u16>{17, 9, 17, 17, 25}));
    EXPECT_EQ(host.Calls()[0].text, "outer.zip");
    EXPECT_EQ(host.Calls()[3].text, "inner.txt");
    EXPECT_EQ(host.Calls()[3].code, 4);

    // A 39 with no open level pops nothing and raises nothing.
    host.Clear();
    EXPECT_EQ(Bridge().NotifyValue(39, 0, 0), 0);
    EXPECT_EQ(Filter().Depth(), 0u);
    EXPECT_EQ(Filter().Level().kind, 1u);
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(FilterTest, RefusedPushIsCountedSoItsLeavePopsNothing) {
    // The bridge has to exist before the allocator starts refusing, so that the refusal meets the
    // pushes and not its construction.
    Bridge();
    allocator.RefuseAfter(0);
    Bridge().NotifyValue(38, 0, 0);
    Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(Filter().Depth(), 0u);
    allocator.RefuseAfter(-1);
    // Inside a refused object nothing is pushed either.
    Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(Filter().Depth(), 0u);
    // Three leaves pay off the three enters that pushed nothing: two refused and one made inside
    // them. Only then does the next 38 push again and give depth 1.
    for (int i = 0; i < 3; ++i) Bridge().NotifyValue(39, 0, 0);
    Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(Filter().Depth(), 1u);
    Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().Depth(), 0u);
    // Deep nesting grows the stack.
    for (int i = 0; i < 100; ++i) Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(Filter().Depth(), 100u);
    for (int i = 0; i < 100; ++i) Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().Depth(), 0u);
}

TEST_F(FilterTest, KindFourObjectsAreCountedWhenLeft) {
    Enter(4);
    EXPECT_EQ(Filter().Counters().levels, 1u);
    // A typed object: counted by its type, reported with event 20 (code 5).
    Bridge().NotifyValue(20, 0, 2);
    // The leave is what counts the object: type value 2 goes to TYPE_2, and a second 20 follows
    // the one just sent.
    Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().Counters().types[FilterCounters::TYPE_2], 1u);
    ASSERT_EQ(host.Events(), (std::vector<u16>{20, 20}));
    EXPECT_EQ(host.Calls()[1].code, 5);
    EXPECT_EQ(host.Calls()[1].value, 2u);

    // An untyped object with a note of subkind 4: subkind and general counters.
    host.Clear();
    Bridge().NotifyValue(38, 0, 0);
    Bridge().NotifyValue(12, 0, 0);
    FilterNote note = MakeNote(1, 4, 0, "W97M/Example");
    Send(21, 0, &note);
    EXPECT_STREQ(Filter().Note().name, "W97M/Example");
    Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().Counters().subkinds[FilterCounters::SUBKIND_4], 1u);
    EXPECT_EQ(Filter().Counters().general, 1u);
    EXPECT_EQ(host.Events(), (std::vector<u16>{21}));

    // A note of state 2 marks the object done: event 23 is raised, the
    // object left while done is counted apart.
    host.Clear();
    Bridge().NotifyValue(38, 0, 0);
    FilterNote found = MakeNote(2, 5, 2, "Found");
    Send(23, 0, &found);
    EXPECT_TRUE(Filter().Done());
    Bridge().NotifyValue(13, 0, 1);  // dropped while done
    Bridge().NotifyValue(39, 0, 0);
    EXPECT_EQ(Filter().LeftWhileDone(), 1u);
    ASSERT_EQ(host.Events(), (std::vector<u16>{23}));
    const FilterNote* raised = reinterpret_cast<const FilterNote*>(Text(host.Calls()[0].value));
    // The host gets the address of the filter's own note, not of found, so that note must stay
    // valid while the host reads it.
    EXPECT_EQ(raised, &Filter().Note());
    EXPECT_EQ(Filter().Counters().levels, 3u);
}

TEST_F(FilterTest, LeavingKindThreeReportsTheLastAnswer) {
    host.TextEvent(17);
    // Done by hand instead of through Enter(3), which would clear the events raised on entry that
    // are checked next.
    Filter().SetScanFlags(1, 0x2);
    Bridge().NotifyValue(38, 0, 0);
    // Entering: the previous object (19) and the first name (17).
    EXPECT_EQ(host.Events(), (std::vector<u16>{19, 17}));
    EXPECT_EQ(Filter().Counters().general, 1u);
    host.Clear();
    int extra = 0;
    Bridge().NotifyValue(22, 0, 24);
    Send(36, 0, &extra);
    Send(17, 0, "second name");
    Bridge().NotifyValue(39, 0, 0);
    // The 22 is held back: the record opens with 36, and 22 comes last, still carrying its 24. The
    // name at index 2 has code 5 although it was sent with 0.
    ASSERT_EQ(host.Events(), (std::vector<u16>{36, 17, 17, 36, 22}));
    EXPECT_EQ(host.Calls()[2].code, 5);
    EXPECT_EQ(host.Calls()[2].text, "second name");
    EXPECT_EQ(host.Calls()[3].value, AddressWord(&extra));
    EXPECT_EQ(host.Calls()[4].code, 7);
    EXPECT_EQ(host.Calls()[4].value, 24u);
}

TEST_F(FilterTest, ByteTotalAndObservers) {
    testhost::RecordingObserver seen;
    observer = &seen;
    Enter(2);
    Bridge().NotifyValue(18, 0, 100);
    Bridge().NotifyValue(18, 0, 23);
    // At kind 2 event 18 is dropped for the host, but its values are still summed: 100 + 23 = 123.
    EXPECT_EQ(Filter().Counters().byteTotal, 123u);
    EXPECT_TRUE(host.Calls().empty());
    // The observer sees what the host sees, with the filtered value.
    size_t before = seen.Calls().size();
    Bridge().NotifyValue(13, 3, 5);
    // One host call gives two observer calls, slot 4 then slot 5. Counting from before skips what
    // entering the level recorded. Code 4 is the rewritten form of the 3 sent.
    ASSERT_EQ(seen.Calls().size(), before + 2);
    EXPECT_EQ(seen.Calls()[before].slot, 4);
    EXPECT_EQ(seen.Calls()[before].code, 4);
    EXPECT_EQ(seen.Calls()[before + 1].slot, 5);
}

TEST_F(FilterTest, LongNamesAreShortenedOnCharacters) {
    std::string twoByte;
    for (int i = 0; i < 2500; ++i) {
        twoByte += static_cast<char>(0x81 + i % 3);
        twoByte += static_cast<char>('A' + i % 26);
    }
    std::string single(5000, 'x');
    for (size_t i = 0; i < single.size(); ++i) single[i] = static_cast<char>('a' + i % 26);
    // A shortened name keeps its first 20 characters, then three dots, then as much of the end as
    // fits in 4096 bytes. For single bytes that is 20 + 3 + 4073 = 4096. For two-byte text 40 + 3
    // leaves 4053, but an odd tail would start on the second half of a character, so 4052 are
    // kept.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {twoByte, twoByte.substr(0, 40) + "..." + twoByte.substr(5000 - 4052)},
        {single, single.substr(0, 20) + "..." + single.substr(5000 - 4073)},
        {single.substr(0, 4095), single.substr(0, 4095)},
        {single.substr(0, 4096), single.substr(0, 20) + "..." + single.substr(4096 - 4073, 4073)},
    };
    host.TextEvent(17);
    // The limit lies between 4095 and 4096 bytes: the first stays as it is, while 4096 is already
    // shortened and loses bytes 20 to 22 to the dots, its length unchanged.
    for (const Case& c : cases) {
        host.Clear();
        Send(17, 4, c.text.c_str());
        EXPECT_EQ(Filter().FirstName(), c.expected);
        ASSERT_EQ(host.Calls().size(), 1u);
        EXPECT_EQ(host.Calls()[0].text, c.expected);
        EXPECT_LE(c.expected.size(), 4096u);
    }
    Send(17, 0, twoByte.c_str());
    EXPECT_EQ(Filter().SecondName(), cases[0].expected);
}

TEST_F(FilterTest, HostMayReenterTheBridge) {
    bool inside = false;
    host.OnCall([&](const ScriptedFilteredHost::Call& call) {
        // Calls made from inside the hook run it again. The flag lets only the outermost one
        // react, so in the first run the 9 raised by the nested 38 is recorded but sends no 13.
        if (inside) return;
        inside = true;
        if (call.event == 9) Bridge().NotifyValue(13, 0, 55);
        if (call.event == 13 && call.value == 1) {
            Bridge().NotifyValue(38, 0, 0);
            Bridge().NotifyValue(39, 0, 0);
        }
        inside = false;
    });
    Bridge().NotifyValue(13, 0, 1);
    EXPECT_EQ(Filter().Depth(), 0u);
    // 13 from the host, then inside it 38 raises 9, whose nested 13 passes.
    EXPECT_EQ(host.Events(), (std::vector<u16>{13, 9}));
    host.Clear();
    Bridge().NotifyValue(38, 0, 0);
    EXPECT_EQ(host.Events(), (std::vector<u16>{9, 13}));
    EXPECT_EQ(host.Calls()[1].value, 55u);
    Bridge().NotifyValue(39, 0, 0);
}

TEST_F(FilterTest, EventRecordsAndNullPayloads) {
    FilterEventRecord payload = {20, 20, 7, {1, 2, 3, 4, 5, 6}};
    // Plays a host that edits the record it is handed, by type. The test sends no record of type 4
    // or 1; those answers serve the filter's own questions for the triple.
    host.OnCall([](const ScriptedFilteredHost::Call& call) {
        if (call.event != 26 || !call.value) return;
        FilterEventRecord* record = WordAddress<FilterEventRecord>(call.value);
        if (record->type == 20) record->words[0] = record->words[1] = record->words[2] = 9;
        if (record->type == 7) record->value = 0;
        if (record->type == 4) record->value = 163840;
        if (record->type == 1) record->value = 1;
    });
    Send(26, 0, &payload);
    ASSERT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.Calls()[0].value, AddressWord(&Filter().EventRecord()));
    // The host changed the filter's record, not payload, so the 9s show that the answer is copied
    // back; word 3 keeps its 4.
    EXPECT_EQ(payload.words[0], 9);
    EXPECT_EQ(payload.words[2], 9);
    EXPECT_EQ(payload.words[3], 4);

    FilterEventRecord dropped = {20, 30, 0, {1, 2, 3, 4, 5, 6}};
    host.Clear();
    EXPECT_EQ(Send(26, 0, &dropped), 0);
    EXPECT_TRUE(host.Calls().empty());
    // Dropped for the host, yet answered: the filter fills in 512 and 0 by itself.
    EXPECT_EQ(dropped.words[0], 512);
    EXPECT_EQ(dropped.words[1], 0);

    FilterEventRecord flag = {20, 7, 5, {0}};
    Send(26, 0, &flag);
    // The caller reads 1, neither its own 5 nor the 0 the host wrote.
    EXPECT_EQ(flag.value, 1u);

    // An invalid triple makes the filter ask the host twice.
    FilterEventRecord triple = {20, 5, 0, {1, 0xFFFF, 3, 0, 0, 0}};
    host.Clear();
    Send(26, 0, &triple);
    EXPECT_EQ(host.Events(), (std::vector<u16>{26, 26, 26}));
    EXPECT_EQ(triple.words[0], 79);
    EXPECT_EQ(triple.words[1], 1);
    EXPECT_EQ(triple.words[2], 2);

    // Null payloads pass with value 0 and change nothing.
    FilterNote before = Filter().Note();
    host.Clear();
    for (u16 event : {17, 21, 23, 26, 29, 41}) Send(event, 0, nullptr);
    ASSERT_EQ(host.Calls().size(), 6u);
    for (const auto& call : host.Calls()) EXPECT_EQ(call.value, 0u);
    EXPECT_EQ(0, memcmp(&before, &Filter().Note(), sizeof before));

    // Event 29 fills the 12-byte record.
    u32 words[3] = {1, 22, 33};
    host.Clear();
    Send(29, 0, words);
    EXPECT_EQ(Filter().CountRecord().first, 22u);
    EXPECT_EQ(Filter().CountRecord().second, 33u);
    EXPECT_EQ(Filter().CountRecord().size, 12);
}

TEST(FilterDirectForm, FilterStaysClosed) {
    testhost::RecordingCallback host;
    testhost::TestParameters parameters;
    CCallBack bridge(host.UserData(), &testhost::RecordingCallback::Direct, parameters.Handler(), nullptr);
    // Kind 0 is the closed filter, below the kinds 1 to 4 of the filtered form. Event 38 then goes
    // straight to the host and opens no level.
    EXPECT_EQ(bridge.Filter().Level().kind, 0u);
    bridge.NotifyValue(38, 0, 0);
    EXPECT_EQ(bridge.Filter().Depth(), 0u);
    EXPECT_EQ(host.CountOf(38), 1);
}

}  // namespace

}  // namespace cotl_test
