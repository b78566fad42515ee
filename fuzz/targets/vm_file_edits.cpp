// Repair programs from the input editing an object from the input: the
// machine in repair mode over a writable memory object (growth bounded to
// 1 MiB), with the first and second positions from the input, under a step
// budget of 20,000. Every run ends with a RunResult of at most 5, the
// object within its growth limit and every block given back.
//
// The budget bounds the run, not the work of one step: a file-name edit scans
// a path of up to 64 KB and an area copy moves up to the whole object, so a
// program that repeats its costliest step runs in time proportional to the
// budget. 20,000 keeps such a program inside the engine's time-out with the
// sanitizers.
//
// Input: byte 0 type (bit 0 COM, bit 1 DOS EXE, else a boot object), bytes
// 1-2 first position (u16, 0xFFFF unset), bytes 3-4 second position (u16),
// byte 5 program length, the program, and the rest is the object. The
// program is followed by 512 zero bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "host/identify/admit_every_type.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

// An edited object grows and is copied whole many times an input; the freed
// copies, up to a megabyte each, would wait in the sanitizer's quarantine
// (hundreds of megabytes resident).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

const size_t kPadding = 512;
const u32 kBudget = 20000;
const u64 kGrowthLimit = 1 << 20;

void FreeNotes(CVirtranIF* vm) {
    IQueue* notes = nullptr;
    vm->GetInfo(VIRTRAN_INFO_REPAIR_NOTES, &notes);
    while (notes && !notes->IsEmpty()) {
        RepairNote* note = WordAddress<RepairNote>(notes->PopFront(nullptr));
        FUZZ_CHECK(note && note->size == REPAIR_NOTE_SIZE);
        EngineFree(note);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > 65536) return 0;
    const u32 type = data[0] & 1 ? 0x4 : data[0] & 2 ? 0x10 : 0x1;
    const u16 first = static_cast<u16>(data[1] | data[2] << 8);
    const u16 second = static_cast<u16>(data[3] | data[4] << 8);
    size_t programLength = data[5];
    size_t at = 6;
    if (programLength > size - at) programLength = size - at;
    std::vector<u8> program(data + at, data + at + programLength);
    program.resize(programLength + kPadding, 0);
    at += programLength;
    std::vector<u8> content(data + at, data + size);
    std::vector<u8> admit(testhost::kAdmitEveryType, testhost::kAdmitEveryType + sizeof testhost::kAdmitEveryType);
    admit.resize(admit.size() + kPadding, 0);

    testhost::HostMemory memory;
    {
        testhost::ScopedAllocator scoped(&memory.allocator);
        testhost::TestEngineContext engine;
        engine.SetMemoryManager(&memory.manager);
        engine.options.Set(17, 0x4000);
        engine.options.Set(18, 0x8000);
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(content, "object");
        object->SetGrowthLimit(kGrowthLimit);
        FUZZ_CHECK(object->OpenWrite());
        EngineContext* context = engine.Build();
        FileBufferPlus* record =
            new FileBufferPlus(object->Itf(), nullptr, nullptr, context, &engine.services, nullptr, false);
        record->typeCode = type;
        CVirtranIF* vm = new CVirtranIF(&engine.services);
        FUZZ_CHECK(vm);
        vm->ComponentAddRef();
        FUZZ_CHECK(vm->Attach(context));
        vm->Interpreter()->SetStepBudget(kBudget);
        vm->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
        vm->LoadProgram(admit.data());
        vm->Control(VIRTRAN_CONTROL_REPAIR);
        vm->LoadProgram(program.data());
        vm->State().markers[1] = first == 0xFFFF ? ~0ull : first;
        vm->State().secondPosition = second;
        const u16 result = vm->Run();
        FUZZ_CHECK(result <= 5);
        FUZZ_CHECK(object->Content().size() <= kGrowthLimit);
        FreeNotes(vm);
        vm->Control(VIRTRAN_CONTROL_END);
        vm->ComponentRelease();
        delete record;
        object->Release();
    }
    FUZZ_CHECK(memory.Empty());
    return 0;
}
