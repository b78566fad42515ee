/*
 * Runs one detection program over one file and turns the outcome into an exit code. ScanFile
 * passes RunScan and a small argument block to WithMachine, which checks the program, identifies
 * the file and calls back with the machine attached. RunScan then loads and runs the program,
 * prints the result and drains the detection queue, whose count helps decide the code.
 */
#include "commands/run.h"

#include <cstdio>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/objects/memory_scan_object.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_kit.h"
#include "commands/machine_session.h"

namespace {

// Prints the detection records and answers how many there were.
u32 PrintRecords(IVirtranIF* machine, IHostAllocator* allocator) {
    IQueue* queue = nullptr;
    u32 count = 0;
    if (!machine->GetInfo(VIRTRAN_INFO_DETECTIONS, &queue) || !queue) return 0;
    while (!queue->IsEmpty()) {
        DetectionRecord* record = WordAddress<DetectionRecord>(queue->PopFront(nullptr));
        if (!record) break;
        printf("record: id 0x%X kind %u name %s\n", record->detectionId, record->kind,
               record->name ? record->name : "");
        // The records and their names are the host's: they go back through
        // its allocator.
        allocator->Free(record->name);
        // The name goes first, since its pointer is read out of the record freed next.
        allocator->Free(record);
        ++count;
    }
    return count;
}

// Reaches RunScan as the untyped `data` pointer; it lives on ScanFile's stack, which outlasts the
// callback.
struct RunArguments {
    IHostAllocator* allocator;
    const char* programPath;
};

int RunScan(IVirtranIF* machine, FileBufferPlus* record, testhost::MemoryScanObject*, const std::vector<u8>& program,
            void* data) {
    const RunArguments& run = *static_cast<RunArguments*>(data);
    machine->LoadProgram(program.data());
    machine->Control(VIRTRAN_CONTROL_DETECT);
    u16 result = machine->Run();
    printf("type mask: 0x%08X\n", record->typeCode);
    // The machine runs a program only on the types its header names.
    u32 programMask = 0;
    // A program mask 0x1 against a file type 0x4 gives 0, so the line is printed; 0x5 against 0x4
    // gives 4 and it is not.
    if (machine->GetInfo(VIRTRAN_INFO_PROGRAM_MASK, &programMask) && !(programMask & record->typeCode))
        printf("the program's type mask 0x%08X shares no bit with the file's: it did not run\n", programMask);
    printf("RunResult: %u\n", result);
    const u32 records = PrintRecords(machine, run.allocator);
    if (result == RUN_ERROR) {
        u16 runStatus = 0;
        machine->GetInfo(VIRTRAN_INFO_RUN_STATUS, &runStatus);
        fprintf(stderr, "%s: the program failed: %s (RunStatus %u)\n", example::EscapeName(run.programPath).c_str(),
                example::ErrorText(machine->GetError()).c_str(), runStatus);
    }
    machine->Control(VIRTRAN_CONTROL_END);
    // As the scan decides: a detection or a record is a find.
    if (result == RUN_ERROR) return 2;
    // An error has already answered 2, even with records printed. WithMachine keeps a 1 when
    // reading the file failed, but turns a 0 into 2.
    return result == RUN_DETECTED || records > 0 ? 1 : 0;
}

}  // namespace

int ScanFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
             const char* programPath) {
    RunArguments run = {allocator, programPath};
    // `false` asks for a detection program and a file read in place, so RunScan's unnamed object
    // parameter is null.
    return WithMachine(allocator, memory, services, path, programPath, false, RunScan, &run);
}
