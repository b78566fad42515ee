// Fuzz target: the analyser's structures over input bytes, chosen by the
// first byte: 0 the resource-directory signature (the rest is the directory
// at offset 0), 1 the Palm code resources (the rest is the file), 2 the
// entry-point pattern set (the rest is the instruction's operand).
// Properties: a signature is valid only with a nonzero count and its records
// carry their kind, count and hash; Palm offsets lie within the file; a ready
// pattern set has patterns no longer than the instruction; nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "machine/search/oep_searcher.h"
#include "machine/analyser/palm_resource.h"
#include "machine/analyser/resource_signature.h"
#include "scanaccess/objects/file_buffer_plus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    testhost::HostMemory memory;
    testhost::ScopedAllocator scoped(&memory.allocator);
    testhost::TestEngineContext engine;
    engine.SetMemoryManager(&memory.manager);
    EngineContext* context = engine.Build();
    const uint8_t choice = data[0] % 3;
    std::vector<u8> rest(data + 1, data + size);

    if (choice == 2) {
        // The operand behind an opcode byte and its length byte.
        std::vector<u8> instruction(2 + 255, 0);
        instruction[0] = 0xF5;
        instruction[1] = static_cast<u8>(rest.size() < 255 ? rest.size() : 255);
        if (instruction[1]) memcpy(instruction.data() + 2, rest.data(), instruction[1]);
        {
            OepSearcher searcher(instruction.data(), 0);
            if (searcher.IsReady()) {
                for (u32 i = 0; i < searcher.PatternCount(); ++i) {
                    FUZZ_CHECK(searcher.PatternLength(i) <= instruction[1]);
                    FUZZ_CHECK(searcher.PatternLength(i) <= searcher.LongestPattern());
                }
                FUZZ_CHECK(searcher.MakeWindow(context) != nullptr);
            }
        }
    } else {
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(rest, "input");
        {
            FileBufferPlus record(object->Itf(), nullptr, nullptr, context, &engine.services, nullptr, false);
            if (choice == 0) {
                ResourceSignature signature(&record, 0);
                if (signature.IsValid()) {
                    for (u32 kind = 1; kind <= 3; ++kind) {
                        const ResourceSignatureRecord& r = signature.Record(kind);
                        FUZZ_CHECK(r.bytes[0] == kind << 4);
                        FUZZ_CHECK(r.bytes[7] == signature.Count());
                        u64 hash = 0;
                        memcpy(&hash, r.bytes + 8, 8);
                        FUZZ_CHECK(hash == signature.Hash());
                        FUZZ_CHECK(signature.Compare(r.bytes));
                    }
                    FUZZ_CHECK(rest.size() >= 16);
                } else {
                    FUZZ_CHECK(signature.Count() == 0);
                }
            } else {
                PalmResource palm(&record);
                FUZZ_CHECK(palm.Count() <= PALM_CODE_LIMIT);
                if (palm.IsReady()) {
                    FUZZ_CHECK(rest.size() >= PALM_HEADER_SIZE + PALM_LIST_HEADER_SIZE);
                    for (u32 id = 0; id < 64; ++id) FUZZ_CHECK(palm.GetCodeOffset(static_cast<u16>(id)) <= rest.size());
                }
            }
        }
        object->Release();
    }
    FUZZ_CHECK(memory.Empty());
    return 0;
}
