// The host call-out: the exchange record the host sees, the open call-out
// and its close, the region and program buffers, and a host that breaks the
// protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/services/test_scan_monitor.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/external/host_callout.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace host_callout_test {

using namespace testhost;

namespace {

// Make writes this into each marker, so a test can tell a register the call-out left alone from
// one it set to 0.
const u64 kUnset = ~0ull;

// One scripted host reply. The handler set in Make takes these in order, one for each event other
// than a close.
struct Answer {
    u32 used;
    u32 handle;
    u32 status;
    // Copied by strlen, so without its terminator, and independently of used: with a null fill the
    // host can claim 4 bytes while the buffer stays as it was.
    const char* fill;  // written into the buffer when set
};

struct ObjectRelease {
    void operator()(MemoryScanObject* object) const { object->Release(); }
};

class HostCalloutTest : public ::testing::Test {
protected:
    HostCalloutTest() {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
        scoped.reset(new ScopedAllocator(&allocator));
    }
    // The call-out goes first because it was given raw pointers to the record and the state. The
    // scoped allocator goes last, after the objects built while it was in place.
    ~HostCalloutTest() override {
        callout.reset();
        record.reset();
        state.reset();
        object.reset();
        scoped.reset();
    }

    // An object of `size` bytes, parameter 613 present unless `enabled` is
    // false, a region buffer of `regionCapacity` bytes.
    void Make(u32 size, bool enabled = true, u32 regionCapacity = 10000) {
        // Must come before the engine.Build() calls below, whose results go to the record and the
        // program buffers.
        if (enabled) engine.parameters.Add(CALLOUT_PARAMETER, 1);
        object.reset(new MemoryScanObject(std::vector<u8>(size, 0x11), "object"));
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr,
                                        false));
        record->reporter = &monitor;
        // The ASSERT macros return from the enclosing function without a value, which is why Make
        // is void.
        ASSERT_TRUE(record->ReserveRegionBuffer(regionCapacity));
        state.reset(new CVirtranState());
        ASSERT_TRUE(state->buffers.Configure(engine.Build()));
        state->buffers.SetScannedObject(record.get());
        for (u64& r : state->markers) r = kUnset;
        callout.reset(new HostCallout(record.get(), state.get()));
        // Plays the host. The raw pointer is the live exchange record, so what is written here is
        // what the call-out reads back as the answer.
        monitor.OnEvent([this](u32 event, u16, void* raw) {
            CalloutRecord* r = static_cast<CalloutRecord*>(raw);
            // Copied before any change, so seen holds what the host was sent and not what it
            // replied.
            seen.push_back(*r);
            // A close takes no entry from answers, so a test queues replies for its starts and
            // follow-ups alone, even when a start triggers a close first.
            if (event == CALLOUT_EVENT_CLOSE) {
                r->status = closeStatus;
                return;
            }
            // With no reply queued the record goes back untouched, still carrying the status 2 it
            // was sent with.
            if (answers.empty()) return;
            // Taken by value because the erase on the next line ends the life of the front
            // element.
            Answer a = answers.front();
            answers.erase(answers.begin());
            if (a.fill) memcpy(WordAddress<u8>(r->dataAddress), a.fill, strlen(a.fill));
            r->usedLength = a.used;
            r->handle = a.handle;
            r->status = a.status;
            // Runs last so that it can override the scripted answer or spoil a field the host must
            // leave alone; the buffer has already been filled through the intact address.
            if (breakField) breakField(r);
        });
    }

    // Opcode 391's instruction for buffer `id`, call-out `n`, request value
    // and the bytes written first.
    static std::vector<u8> Instruction(u32 id, u8 n, u32 request, const std::string& bytes = "") {
        std::vector<u8> out = {0x87, 0};
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(id >> (8 * i)));
        out.push_back(n);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(request >> (8 * i)));
        out.push_back(static_cast<u8>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
        // The length leaves out the two head bytes: 10 for an instruction without request bytes,
        // 13 with "req". It is one byte wide, so bytes may hold at most 245 characters.
        out[1] = static_cast<u8>(out.size() - 2);
        return out;
    }

    // Two separate outcomes: the return value is false for a malformed instruction or a protocol
    // error, while result is 1 for a completed call-out and 0 for one that was refused or not
    // done. A refusal therefore still returns true.
    bool Run(const std::vector<u8>& instruction, u32* result) {
        return callout->Run(instruction.data(), static_cast<u32>(instruction.size()), result);
    }

    std::vector<u32> Events() const {
        std::vector<u32> out;
        for (const TestScanMonitor::Event& e : monitor.Events()) out.push_back(e.event);
        return out;
    }

    TestMemoryManager memory;
    TestAllocator allocator;
    std::unique_ptr<ScopedAllocator> scoped;
    TestEngineContext engine;
    TestScanMonitor monitor;
    std::unique_ptr<MemoryScanObject, ObjectRelease> object;
    std::unique_ptr<FileBufferPlus> record;
    std::unique_ptr<CVirtranState> state;
    std::unique_ptr<HostCallout> callout;
    std::vector<Answer> answers;
    // Holds closes as well as starts, in the order sent. A reference into it lasts only until the
    // next event is recorded, since push_back may move the elements.
    std::vector<CalloutRecord> seen;
    u32 closeStatus = 0;
    std::function<void(CalloutRecord*)> breakField;
};

TEST_F(HostCalloutTest, OffWithoutParameter613) {
    Make(64, false);
    answers.push_back({4, 0, 0, "ABCD"});
    // Starts at a value no outcome uses, so the 0 checked below must have been written by the
    // call.
    u32 result = 9;
    EXPECT_TRUE(Run(Instruction(VM_BUFFER_REGION, 5, 1), &result));
    EXPECT_EQ(0u, result);
    EXPECT_TRUE(monitor.Events().empty());
}

TEST_F(HostCalloutTest, RegionCalloutOnAShortFile) {
    Make(100);
    answers.push_back({5, 0, 0, "HELLO"});
    u32 result = 0;
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 3, 0xA1B2C3D4), &result));
    EXPECT_EQ(1u, result);
    ASSERT_EQ(std::vector<u32>{CALLOUT_EVENT_BASE + 3}, Events());
    EXPECT_EQ(0u, monitor.Events()[0].kind);
    const CalloutRecord& sent = seen[0];
    EXPECT_EQ(28u, sent.size);
    EXPECT_EQ(100u, sent.capacity);  // the file is shorter than the region buffer
    EXPECT_EQ(0xA1B2C3D4u, sent.request);
    EXPECT_EQ(0u, sent.usedLength);
    EXPECT_EQ(0u, sent.handle);
    // Status 2 is set before the host is asked, so a host that ignores the event reads as not
    // done.
    EXPECT_EQ(2u, sent.status);
    EXPECT_EQ(5u, record->regionLength);
    EXPECT_TRUE(record->IsRegionLoaded());
    EXPECT_EQ(0, memcmp(record->region.View(), "HELLO", 5));
    // Marker 1 receives the used length and marker 2 the handle. Handle 0 means the host wants no
    // follow-up, so no call-out stays open.
    EXPECT_EQ(5u, state->markers[1]);
    EXPECT_EQ(0u, state->markers[2]);
    EXPECT_EQ(0u, callout->OpenNumber());
}

TEST_F(HostCalloutTest, OpenCalloutFollowUpsAndClose) {
    Make(4096);
    // A handle other than 0 keeps the call-out open under its number, here 5 with handle 7.
    answers.push_back({2, 7, 0, "ok"});
    u32 result = 0;
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 5, 0), &result));
    EXPECT_EQ(1u, result);
    EXPECT_EQ(5u, callout->OpenNumber());
    EXPECT_EQ(7u, state->markers[2]);

    // Another number while register 2 still holds the handle: refused, no
    // event.
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 6, 0), &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(1u, monitor.Events().size());

    // The same number continues with the handle; the host closes it.
    answers.push_back({3, 0, 0, "end"});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 5, 0), &result));
    EXPECT_EQ(1u, result);
    EXPECT_EQ(7u, seen.back().handle);
    // The follow-up carries the length left by the first answer, the two bytes of "ok".
    EXPECT_EQ(2u, seen.back().usedLength);
    EXPECT_EQ(0u, callout->OpenNumber());

    // Call-out 100 with nothing open: no event, registers kept.
    state->markers[1] = 0x55;
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 100, 0), &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(0x55u, state->markers[1]);
    EXPECT_EQ(2u, monitor.Events().size());

    // Open again, then 100 closes with event 152 and clears 1 and 2.
    state->markers[2] = kUnset;
    answers.push_back({1, 9, 0, "x"});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 8, 0), &result));
    ASSERT_EQ(8u, callout->OpenNumber());
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 100, 0), &result));
    EXPECT_EQ(1u, result);
    EXPECT_EQ(CALLOUT_EVENT_CLOSE, Events().back());
    const CalloutRecord& close = seen.back();
    EXPECT_EQ(28u, close.size);
    EXPECT_EQ(2u, close.status);
    // The OR is 0 only if each of the five fields is 0, so one check covers them all.
    EXPECT_EQ(0u, close.capacity | close.request | close.usedLength | close.handle | close.dataAddress);
    EXPECT_EQ(0u, state->markers[1]);
    EXPECT_EQ(0u, state->markers[2]);

    // A start with register 2 cleared closes an open call-out first.
    answers.push_back({1, 4, 0, "y"});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 9, 0), &result));
    ASSERT_EQ(9u, callout->OpenNumber());
    // Register 2 no longer matches the open handle 4. Unlike the refused call-out 6 above, which
    // found 7 still in place, this start goes through after a close event.
    state->markers[2] = 0;
    answers.push_back({1, 0, 0, "z"});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 10, 0), &result));
    std::vector<u32> events = Events();
    std::vector<u32> tail(events.end() - 2, events.end());
    EXPECT_EQ((std::vector<u32>{CALLOUT_EVENT_CLOSE, CALLOUT_EVENT_BASE + 10}), tail);
    // The answer to call-out 10 had handle 0, so nothing was left open.
    EXPECT_EQ(CALLOUT_NOTHING_OPEN, callout->Close());
}

TEST_F(HostCalloutTest, ProgramBufferWithRequestBytes) {
    Make(64);
    const BufferId id = 0x00000010;
    ASSERT_TRUE(state->buffers.CreateBuffer(id, 32));
    answers.push_back({6, 0, 0, "answer"});
    u32 result = 0;
    ASSERT_TRUE(Run(Instruction(id, 1, 0, "req"), &result));
    EXPECT_EQ(1u, result);
    // The capacity is that of the program buffer, not the 64 bytes of the scanned object.
    EXPECT_EQ(32u, seen[0].capacity);
    EXPECT_EQ(3u, seen[0].usedLength);  // the request bytes were written first
    u8* data = nullptr;
    u32 length = 0;
    ASSERT_TRUE(state->buffers.GetBufferData(id, &data, &length));
    EXPECT_EQ(6u, length);
    EXPECT_EQ(0, memcmp(data, "answer", 6));
    // More request bytes than the buffer holds: nothing sent.
    ASSERT_TRUE(Run(Instruction(id, 1, 0, std::string(33, 'q')), &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(1u, monitor.Events().size());
}

TEST_F(HostCalloutTest, RefusedAndBrokenAnswers) {
    Make(256);
    u32 result = 9;
    // Read-only system ids and unknown buffers bind nothing.
    ASSERT_TRUE(Run(Instruction(0x60000100, 1, 0), &result));
    EXPECT_EQ(0u, result);
    ASSERT_TRUE(Run(Instruction(0x00000077, 1, 0), &result));
    EXPECT_EQ(0u, result);
    // Numbers outside 1..100 send nothing.
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 0, 0), &result));
    // 100 is the close request, so 101 is the first number past the range.
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 101, 0), &result));
    EXPECT_TRUE(monitor.Events().empty());
    // A host that does nothing leaves status 2: not done.
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 2, 0), &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(1u, monitor.Events().size());
    // Not done: lengths and registers as they were.
    answers.push_back({3, 5, 1, nullptr});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 2, 0), &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(kUnset, state->markers[1]);
    EXPECT_EQ(0u, callout->OpenNumber());

    // Protocol errors fail the opcode and keep the buffer's length.
    struct Break {
        const char* what;
        std::function<void(CalloutRecord*)> change;
    } breaks[] = {
        {"used above capacity", [](CalloutRecord* r) { r->usedLength = r->capacity + 1; }},
        {"capacity changed", [](CalloutRecord* r) { r->capacity -= 1; }},
        {"request changed", [](CalloutRecord* r) { r->request ^= 1; }},
        {"address changed", [](CalloutRecord* r) { r->dataAddress += 1; }},
        {"size changed", [](CalloutRecord* r) { r->size = 24; }},
    };
    // Each round gives an otherwise good answer with status 0, so the one changed field alone must
    // cause the failure. The object is 256 bytes, so the first case claims 257 used and the second
    // returns a capacity of 255.
    for (const Break& b : breaks) {
        // Reset so that a length of 4 taken from the rejected answer would show.
        record->regionLength = 0;
        breakField = b.change;
        answers.push_back({4, 0, 0, nullptr});
        EXPECT_FALSE(Run(Instruction(VM_BUFFER_REGION, 2, 0), &result)) << b.what;
        EXPECT_EQ(0u, record->regionLength) << b.what;
    }
    // Otherwise the last change would also spoil the answer that opens call-out 4 below.
    breakField = nullptr;

    // A close answered with a changed field is a protocol error.
    answers.push_back({1, 3, 0, nullptr});
    ASSERT_TRUE(Run(Instruction(VM_BUFFER_REGION, 4, 0), &result));
    ASSERT_EQ(4u, callout->OpenNumber());
    // Replaces the handler from Make. The close is sent with handle 0, so returning 1 counts as a
    // changed field.
    monitor.OnEvent([](u32, u16, void* raw) { static_cast<CalloutRecord*>(raw)->handle = 1; });
    EXPECT_FALSE(Run(Instruction(VM_BUFFER_REGION, 100, 0), &result));

    // Instructions too short for their fields fail.
    std::vector<u8> shortOne = Instruction(VM_BUFFER_REGION, 1, 0);
    shortOne.pop_back();
    // The length byte is brought back in line with the shortened instruction, 9 for 11 bytes, so
    // the missing count byte is what makes it fail.
    shortOne[1] = static_cast<u8>(shortOne.size() - 2);
    EXPECT_FALSE(Run(shortOne, &result));
    std::vector<u8> countPast = Instruction(VM_BUFFER_REGION, 1, 0, "ab");
    // The count still says 2 while one request byte remains.
    countPast.pop_back();
    EXPECT_FALSE(Run(countPast, &result));
}

}  // namespace

namespace {

TEST(HostCalloutOpcode, OpenCalloutClosesAfterTheRun) {
    testhost::VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    host.engine.parameters.Add(CALLOUT_PARAMETER, 1);
    host.SetObject(std::vector<u8>(64, 0x11), 0x1);
    TestScanMonitor monitor;
    host.Record()->reporter = &monitor;
    ASSERT_TRUE(host.AttachAll());
    monitor.OnEvent([](u32 event, u16, void* raw) {
        CalloutRecord* r = static_cast<CalloutRecord*>(raw);
        if (event == CALLOUT_EVENT_CLOSE) {
            r->status = 0;
            return;
        }
        r->usedLength = 2;
        // Leaves the call-out open when the program ends; the program has no call-out 100 of its
        // own, so the close event must come from the end of the run.
        r->handle = 7;
        r->status = 0;
    });
    const std::string header = "129 u8:1 u16:0x0001 u32:0\n";
    // Call-out 5 on the region opens; the run's end closes it.
    EXPECT_EQ(0, host.Detect(testhost::VmProgram(header + "391 u32:0x40000102 u8:5 u32:1 u8:0\n")));
    std::vector<u32> events;
    for (const TestScanMonitor::Event& e : monitor.Events()) events.push_back(e.event);
    EXPECT_EQ((std::vector<u32>{CALLOUT_EVENT_BASE + 5, CALLOUT_EVENT_CLOSE}), events);
    // A host that breaks the protocol fails the opcode: the run stops there.
    monitor.OnEvent([](u32, u16, void* raw) { static_cast<CalloutRecord*>(raw)->size = 0; });
    EXPECT_EQ(0, host.Detect(testhost::VmProgram(header + "391 u32:0x40000102 u8:5 u32:1 u8:0\n441 u32:3\n")));
    // Opcode 441 follows the failing one with the value 3; not finding 3 shows that it was not
    // reached.
    EXPECT_NE(3u, host.InfoU32(7));
    // A short instruction fails too.
    EXPECT_EQ(0, host.Detect(testhost::VmProgram(header + "391 u32:0x40000102 u8:5\n441 u32:4\n")));
    EXPECT_NE(4u, host.InfoU32(7));
}

}  // namespace

}  // namespace host_callout_test
