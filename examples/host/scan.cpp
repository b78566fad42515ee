#include "scan.h"

#include <cstdio>
#include <vector>

#include "formats/type_identify.h"
#include "host/memory_scan_object.h"
#include "machine/virtran_if.h"
#include "machine/vm_records.h"
#include "runtime/create_component.h"
#include "runtime/engine_context.h"
#include "runtime/entry_table.h"
#include "runtime/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/file_buffer_plus.h"

#include "host_kit.h"

namespace {

// Programs end with byte 0; the machine may read an instruction's operands
// up to 257 bytes past a malformed end, so the host pads them.
const size_t kProgramPadding = 512;

void PrintRecords(IVirtranIF* machine, IHostAllocator* allocator) {
    IQueue* queue = nullptr;
    if (!machine->GetInfo(VIRTRAN_INFO_DETECTIONS, &queue) || !queue) return;
    while (!queue->IsEmpty()) {
        DetectionRecord* record = reinterpret_cast<DetectionRecord*>(static_cast<uintptr_t>(queue->PopFront(nullptr)));
        if (!record) break;
        printf("record: id 0x%X kind %u name %s\n", record->detectionId, record->kind,
               record->name ? record->name : "");
        // The records and their names are the host's: they go back through
        // its allocator.
        allocator->Free(record->name);
        allocator->Free(record);
    }
}

}  // namespace

int ScanFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
             const char* programPath) {
    std::vector<u8> content, program;
    if (!example::ReadFile(path, &content) || !example::ReadFile(programPath, &program)) {
        fprintf(stderr, "cannot read %s or %s\n", path, programPath);
        return 1;
    }
    program.resize(program.size() + kProgramPadding, 0);
    // The record and the object's page cache are built by this program's
    // own copy of the library's classes, which allocates through the same
    // host allocator as the loaded library.
    func_table.SetHostAllocator(allocator);
    EngineContext context = {0, nullptr, nullptr, nullptr, memory, services, nullptr};
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(std::move(content), path);

    int status = 1;
    void* created = nullptr;
    ITypeIdentify* identify = nullptr;
    if (CreateComponent(&created, 68, IID_TYPE_IDENTIFY, services, nullptr) == RESULT_OK && created)
        identify = static_cast<ITypeIdentify*>(created);
    if (identify && identify->Identify(object->Itf(), IDENTIFY_CONTENT, &context)) {
        FileBufferPlus* record =
            new FileBufferPlus(object->Itf(), identify, nullptr, &context, services, nullptr, false);
        created = nullptr;
        if (record && CreateComponent(&created, 6, IID_VIRTRAN, services, nullptr) == RESULT_OK && created) {
            IVirtranIF* machine = static_cast<IVirtranIF*>(created);
            if (machine->Attach(&context)) {
                machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
                machine->LoadProgram(program.data());
                machine->Control(VIRTRAN_CONTROL_DETECT);
                u16 result = machine->Run();
                printf("type mask: 0x%08X\n", record->typeCode);
                printf("RunResult: %u\n", result);
                PrintRecords(machine, allocator);
                machine->Control(VIRTRAN_CONTROL_END);
                status = result == RUN_ERROR ? 1 : 0;
            } else {
                printf("class 6 could not attach\n");
            }
            machine->Release();
        } else {
            printf("class 6 could not be created\n");
        }
        delete record;
    } else {
        printf("the file could not be identified\n");
    }
    if (identify) identify->Release();
    object->Release();
    func_table.SetHostAllocator(nullptr);
    return status;
}
