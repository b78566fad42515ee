// The code-fingerprint service driven by a host script taken from the
// input: file data, records, builds, matches, clears and anchors through
// the command loop of event 153. The working set must keep its counts
// within 128, every built record must carry its own length, and every block
// must come back.
//
// Input: a sequence of commands, each a command byte, a u16 length and that
// many data bytes. Bit 7 of the command byte writes the data's length into
// its first four bytes (so records keep their stored length); bit 6 sends
// the last built record or file data instead of the data. The low six bits
// are the command (63 is 255, the end).
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "machine/fingerprint/fingerprint.h"
#include "runtime/host/scan_monitor.h"

namespace {

const u32 kMaxCommands = 64;

struct Step {
    u32 command;
    bool last;
    std::vector<u8> data;
};

class ScriptedService : public IScanMonitor {
public:
    u32 PeriodicStop() override { return 0; }
    u32 QuickStop() override { return 0; }
    void Reserved2() override {}
    void ReportEvent(u32 event, u16, void* raw) override {
        if (event != FP_SERVICE_EVENT) return;
        ServiceCommandRecord* r = static_cast<ServiceCommandRecord*>(raw);
        FUZZ_CHECK(r->size == sizeof(ServiceCommandRecord));
        if (r->resultKind == FP_RESULT_BYTES && r->resultAddress) {
            const u8* bytes = WordAddress<const u8>(r->resultAddress);
            last.assign(bytes, bytes + r->resultLength);
        } else if (r->resultKind == FP_RESULT_LIST) {
            FUZZ_CHECK(r->resultLength <= FP_MAX_PATTERNS);
            const u32* list = WordAddress<const u32>(r->resultAddress);
            for (u32 i = 0; i < r->resultLength; ++i) FUZZ_CHECK((list[i] >> 16) <= 100);
        }
        if (next >= steps.size()) return;
        Step& step = steps[next++];
        if (step.last) step.data = last;
        r->command = step.command;
        r->dataLength = static_cast<u32>(step.data.size());
        r->dataAddress = step.data.empty() ? 0 : AddressWord(step.data.data());
    }

    std::vector<Step> steps;
    std::vector<u8> last;
    size_t next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedService service;
    size_t at = 0;
    while (at + 3 <= size && service.steps.size() < kMaxCommands) {
        u8 code = data[at];
        u32 length = data[at + 1] | data[at + 2] << 8;
        at += 3;
        if (length > size - at) length = static_cast<u32>(size - at);
        Step step;
        step.command = (code & 0x3F) == 0x3F ? static_cast<u32>(FP_COMMAND_END) : code & 0x3Fu;
        step.last = (code & 0x40) != 0;
        step.data.assign(data + at, data + at + length);
        if ((code & 0x80) && length >= 4)
            for (int i = 0; i < 4; ++i) step.data[i] = static_cast<u8>(length >> (8 * i));
        at += length;
        service.steps.push_back(step);
    }

    testhost::TestMemoryManager memory;
    testhost::TestAllocator allocator;
    allocator.SetMemoryManager(&memory);
    {
        testhost::ScopedAllocator scoped(&allocator);
        testhost::TestEngineContext engine;
        engine.SetMemoryManager(&memory);
        engine.SetScanMonitor(&service);
        engine.options.AddCode("XSIG");
        CFingerprint* fingerprint = new CFingerprint();
        FUZZ_CHECK(fingerprint);
        fingerprint->Attach(engine.Build());
        fingerprint->ServeIfEnabled();
        CFingerprint::CWorkingSet& set = fingerprint->WorkingSet();
        FUZZ_CHECK(set.PatternCount() <= FP_MAX_PATTERNS);
        FUZZ_CHECK(set.GroupCount() <= FP_MAX_PATTERNS);
        FUZZ_CHECK(set.ResultCount() <= FP_MAX_PATTERNS);
        const u8* built = fingerprint->Service().BuiltRecord();
        if (built) {
            u32 stored = built[0] | built[1] << 8 | built[2] << 16 | static_cast<u32>(built[3]) << 24;
            FUZZ_CHECK(stored == fingerprint->Service().BuiltLength());
        }
        // Whatever the script left, one more match over it stays in bounds.
        u8 value = 0;
        set.Match(value);
        FUZZ_CHECK(set.GroupCount() == 0);
        delete fingerprint;
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
