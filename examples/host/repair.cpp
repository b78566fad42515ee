#include "repair.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/identify/admit_every_type.h"
#include "host/objects/memory_scan_object.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "host_kit.h"
#include "machine_session.h"

namespace {

void PrintNotes(IVirtranIF* machine, IHostAllocator* allocator) {
    IQueue* queue = nullptr;
    if (!machine->GetInfo(VIRTRAN_INFO_REPAIR_NOTES, &queue) || !queue) return;
    while (!queue->IsEmpty()) {
        RepairNote* note = WordAddress<RepairNote>(queue->PopFront(nullptr));
        if (!note) break;
        printf("note: 0x%X\n", note->value);
        // The notes are the host's: they go back through its allocator.
        allocator->Free(note);
    }
}

bool SameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool WriteFile(const char* path, const std::vector<u8>& bytes) {
    FILE* file = fopen(path, "wb");
    if (!file) return false;
    bool written = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

struct RepairRun {
    IHostAllocator* allocator;
    const char* outPath;
};

int RunRepair(IVirtranIF* machine, FileBufferPlus*, testhost::MemoryScanObject* object,
              const std::vector<u8>& program, void* data) {
    const RepairRun& run = *static_cast<RepairRun*>(data);
    // Padded as every program is.
    std::vector<u8> admit(testhost::kAdmitEveryType, testhost::kAdmitEveryType + sizeof testhost::kAdmitEveryType);
    admit.resize(admit.size() + 512, 0);
    machine->Control(VIRTRAN_CONTROL_END);
    machine->LoadProgram(admit.data());
    machine->Control(VIRTRAN_CONTROL_REPAIR);
    machine->LoadProgram(program.data());
    u16 result = machine->Run();
    u16 outcome = 0, runStatus = 0;
    machine->GetInfo(VIRTRAN_INFO_REPAIR_OUTCOME, &outcome);
    machine->GetInfo(VIRTRAN_INFO_RUN_STATUS, &runStatus);
    printf("RunResult: %u\n", result);
    printf("RepairOutcome: %u\n", outcome);
    printf("RunStatus: %u\n", runStatus);
    PrintNotes(machine, run.allocator);
    machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
    machine->Control(VIRTRAN_CONTROL_END);
    printf("size: %llu\n", static_cast<unsigned long long>(object->Content().size()));
    if (!WriteFile(run.outPath, object->Content())) {
        fprintf(stderr, "cannot write %s\n", run.outPath);
        return 1;
    }
    return result == RUN_ERROR ? 1 : 0;
}

}  // namespace

int RepairFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
               const char* programPath, const char* outPath) {
    if (SameFile(path, outPath)) {
        fprintf(stderr, "%s is the file to repair: the repair goes to another file\n", outPath);
        return 1;
    }
    RepairRun run = {allocator, outPath};
    return WithMachine(allocator, memory, services, path, programPath, true, RunRepair, &run);
}
