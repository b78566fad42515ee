// The repair set: notes queued for the host and the plain stops.
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/queue.h"

VM_HANDLER(OpQueueRepairNote) {
    u32 value = 0;
    if (!vm.Dword(2, &value)) return OP_FAIL;
    RepairNote* note = static_cast<RepairNote*>(EngineAlloc(sizeof(RepairNote)));
    // Starting from failure lets a failed allocation, a missing queue and a refused push share the
    // one error path below.
    u32 status = QUEUE_FAILED;
    if (note) {
        note->size = REPAIR_NOTE_SIZE;
        note->reserved = 0;
        note->value = value;
        IQueue* queue = state->GetRepairNoteQueue(true);
        if (queue) queue->PushBack(AddressWord(note), &status);
    }
    if (status != QUEUE_DONE) {
        // The note belongs to this handler until the push reports QUEUE_DONE. After that the queue
        // holds its address, and freeing it here would leave the queue with a dangling entry.
        EngineFree(note);
        frame.runResult = 5;
        if (vm.repairFlag)
            state->repairStatus = RUN_STATUS_RECORD_FAILED;
        else
            state->detectionStatus = RUN_STATUS_RECORD_FAILED;
        return OP_FAIL;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpRepairStop) { return OP_STOP; }
