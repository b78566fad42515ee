// Fuzz target: the resource restore over random resource trees in a
// PE-shaped object. The input's first 16 bytes shape the headers (optional
// header kind, the resource section's size, a second section anywhere);
// the rest is the resource section's content from the resource root on.
// Properties: an object whose resource is not found is never written; a
// restore that succeeds leaves the member's announced length, within the
// copy limit; a refused member leaves the object as it was; nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/gzip/gzip_file.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "machine/repair/rem_exp.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kRoot = 0x200;
const uint32_t kHeader = 0x40;
// Temporary copies below this size stay in memory; larger ones would need
// the host's directory component, which this host lacks, and are refused.
const uint32_t kThresholdOption = 6;
const uint32_t kMemoryCopyLimit = 1u << 20;

uint32_t Dword(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

Bytes Shape(const uint8_t* data, size_t size) {
    const uint8_t* head = data;
    const size_t body = size > 16 ? size - 16 : 0;
    Bytes b(kRoot + body);
    if (body) memcpy(b.data() + kRoot, data + 16, body);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 60, kHeader);
    memcpy(&b[kHeader], "PE\0\0", 4);
    Put16(b, kHeader + 4, 0x14C);
    Put16(b, kHeader + 6, static_cast<uint16_t>(1 + (head[0] & 1)));
    Put16(b, kHeader + 20, 0xE0);
    Put16(b, kHeader + 24, head[0] & 2 ? 0x20B : 0x10B);
    Put32(b, kHeader + 136, 0x1000);
    Put32(b, kHeader + 140, 0x1000);
    size_t section = kHeader + 24 + 0xE0;
    // The resource section: its virtual size from the input.
    Put32(b, section + 8, (head[1] | head[2] << 8) << 4);
    Put32(b, section + 12, 0x1000);
    Put32(b, section + 16, static_cast<uint32_t>(size - 16));
    Put32(b, section + 20, kRoot);
    // A second section wherever the input puts it.
    Put32(b, section + 48, Dword(head + 4));
    Put32(b, section + 52, Dword(head + 8));
    Put32(b, section + 60, Dword(head + 12));
    return b;
}

void RunOne(FuzzScanHost& host, const uint8_t* data, size_t size) {
    if (size < 16) return;
    const Bytes original = Shape(data, size);
    testhost::TestEngineContext engine;
    engine.SetMemoryManager(&host.memory);
    engine.options.Set(kThresholdOption, kMemoryCopyLimit);
    EngineContext* context = engine.Build();
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(original, "fuzz.exe");
    {
        FileBufferPlus record(object->Itf(), nullptr, nullptr, context, &engine.services, nullptr, false);
        CVirtranState state;
        // The analyser is made for an object of no type (a PE one would
        // want the type identifier's handler); the restore then sees a PE.
        CVirtranFileAnalyser analyser(&record, context, 0, &state);
        record.typeCode = TYPE_BIT_PE;
        RemExp restore(&analyser, context, &state);
        if (!restore.IsReady()) {
            FUZZ_CHECK(!restore.Restore());
        } else {
            FUZZ_CHECK(static_cast<uint64_t>(restore.DataOffset()) + restore.DataSize() <= original.size());
            GZIPFile probe(&record, context, restore.DataOffset(), restore.DataOffset() + restore.DataSize());
            const bool usable = probe.GetStatus() == 0;
            const uint32_t announced = probe.size;
            if (restore.Restore()) {
                FUZZ_CHECK(usable && announced < kMemoryCopyLimit);
                FUZZ_CHECK(object->Content().size() == announced);
            } else if (!usable || announced > REM_EXP_COPY_LIMIT) {
                FUZZ_CHECK(object->Content() == original);
            }
        }
        if (!restore.IsReady()) FUZZ_CHECK(object->Content() == original);
    }
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    host.RunReturningBlocks([&] { RunOne(host, data, size); });
    return 0;
}
