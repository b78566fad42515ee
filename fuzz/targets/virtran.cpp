// The signature machine running a program taken from the input over an
// object taken from the input, in detection or repair mode, with
// subroutines cut from the input, under a step budget of 20,000. The
// object may grow to 256 KiB, 32 times the largest input (the host bounds
// what a repair writes). Every queued record must be well formed and every
// block must come back. The budget bounds the run, not the work of one step
// (see vm_file_edits), and a tail copy costs in proportion to the object:
// every write drops the host object's cached pages, so each block read loads
// them again. The two bounds keep a program that copies a grown object step
// after step well inside the engine's time-out with the sanitizers.
//
// Input: byte 0 mode (bit 0 repair, bits 1-2 subroutine count, bit 3 a
// second run without reloading), bytes 1-2 program length (u16), then each
// subroutine as a length byte and its bytes, the program, and the rest is
// the object. Program and subroutines are each followed by 512 zero bytes.
// The object is identified by the file-type identifier, whose PE, ELF and SWF
// handlers the analyser uses; its mask has every bit except the PE ones of
// an object without a PE handler (a PE object needs one).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "formats/identify/type_identify.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/machine/vm_database_double.h"
#include "machine/external/detection_context.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const size_t kPadding = 512;
const u32 kBudget = 20000;
const u64 kGrowthLimit = 1 << 18;

class Detection : public IDetectionContext {
public:
    bool GetValue(u32 index, u32* out) override {
        if (index != DETECTION_VALUE_DRIVER_ID) return false;
        *out = 7;
        return true;
    }
};

std::vector<u8> Padded(const uint8_t* data, size_t size) {
    std::vector<u8> bytes(data, data + size);
    bytes.resize(size + kPadding, 0);
    return bytes;
}

void CheckQueues(CVirtranIF* vm) {
    u32 count = 0;
    IQueue* detections = nullptr;
    vm->GetInfo(VIRTRAN_INFO_DETECTIONS, &detections);
    while (detections && !detections->IsEmpty()) {
        DetectionRecord* record = WordAddress<DetectionRecord>(detections->PopFront(nullptr));
        FUZZ_CHECK(record && record->size == DETECTION_RECORD_SIZE);
        FUZZ_CHECK(record->marker == 0xFFFE || record->marker == 0xFFFF);
        FUZZ_CHECK(record->kind == 4 || record->kind == 6 || record->kind == 7 || record->kind == 8);
        FUZZ_CHECK(record->name && strlen(record->name) > 0 && strlen(record->name) <= 0xFF00);
        EngineFree(record->name);
        EngineFree(record);
        ++count;
    }
    IQueue* notes = nullptr;
    vm->GetInfo(VIRTRAN_INFO_REPAIR_NOTES, &notes);
    while (notes && !notes->IsEmpty()) {
        RepairNote* note = WordAddress<RepairNote>(notes->PopFront(nullptr));
        FUZZ_CHECK(note && note->size == REPAIR_NOTE_SIZE);
        EngineFree(note);
    }
    (void)count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8192) return 0;
    u8 mode = data[0];
    size_t programLength = data[1] | (data[2] << 8);
    size_t at = 3;
    testhost::HostMemory memory;
    {
        testhost::ScopedAllocator scoped(&memory.allocator);
        testhost::TestEngineContext engine;
        engine.SetMemoryManager(&memory.manager);
        engine.options.Set(17, 0x4000);
        engine.options.Set(18, 0x8000);
        testhost::VmDatabaseDouble database;
        database.AddName(7, "Fuzz.Name");
        for (u32 i = 0; i < ((mode >> 1) & 3u) && at < size; ++i) {
            size_t length = data[at++];
            if (length > size - at) length = size - at;
            database.AddFunction(Padded(data + at, length));
            at += length;
        }
        if (programLength > size - at) programLength = size - at;
        std::vector<u8> program = Padded(data + at, programLength);
        at += programLength;
        std::vector<u8> content(data + at, data + size);
        Detection detection;

        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(content, "object");
        object->SetGrowthLimit(kGrowthLimit);
        EngineContext* context = engine.Build();
        CTypeIdentify* identify = new CTypeIdentify(&engine.services);
        FUZZ_CHECK(identify);
        identify->ComponentAddRef();
        void* types = nullptr;
        identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types);
        identify->Identify(object->Itf(), IDENTIFY_CONTENT, context);
        FileBufferPlus* record = new FileBufferPlus(object->Itf(), static_cast<ITypeIdentify*>(types), nullptr, context,
                                                    &engine.services, nullptr, false);
        record->typeCode = 0xFFFFFFFF;
        if (!record->GetPEHandler()) record->typeCode &= ~(FILE_TYPE_PE_PROGRAM | FILE_TYPE_PE_LIBRARY);
        record->elfHandler = identify->GetELFHandler();
        CVirtranIF* vm = new CVirtranIF(&engine.services);
        FUZZ_CHECK(vm);
        vm->ComponentAddRef();
        FUZZ_CHECK(vm->Attach(context));
        vm->Interpreter()->SetStepBudget(kBudget);
        vm->SetParameter(VIRTRAN_PARAM_DATABASE, static_cast<IDatabase*>(&database), 0);
        vm->SetParameter(VIRTRAN_PARAM_DETECTION_CONTEXT, static_cast<IDetectionContext*>(&detection), 0);
        vm->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);

        // A detection load gives the program mask; a repair run follows it.
        vm->LoadProgram(program.data());
        vm->Control(VIRTRAN_CONTROL_DETECT);
        if (mode & 1) {
            vm->Control(VIRTRAN_CONTROL_REPAIR);
            vm->LoadProgram(program.data());
        }
        u16 result = vm->Run();
        FUZZ_CHECK(result <= 5);
        if (mode & 8) FUZZ_CHECK(vm->Run() <= 5);
        FUZZ_CHECK(object->Content().size() <= std::max<u64>(kGrowthLimit, content.size()));
        CheckQueues(vm);
        vm->Control(VIRTRAN_CONTROL_END);
        vm->ComponentRelease();
        delete record;
        static_cast<ITypeIdentify*>(types)->Release();
        identify->ComponentRelease();
        object->Release();
    }
    FUZZ_CHECK(memory.Empty());
    return 0;
}
