#include "machine/interpreter/virtran_state.h"

#include <cstring>

#include "machine/interpreter/function_cache.h"
#include "runtime/queue.h"

CVirtranState::CVirtranState()
    : raisedFlag(0),
      keyRegister(0),
      matchedName(0),
      checksumCounter(0),
      savedPosition(0),
      secondPosition(0),
      engineFlag(0),
      extendedChecksum(0),
      runResultSeed(0),
      detectionStatus(0),
      repairOutcome(0),
      repairStatus(0),
      externalScanner(nullptr),
      database(nullptr),
      externalEngine(nullptr),
      reportFlag(0),
      optionFlag(0),
      detectionContext(nullptr),
      functions(nullptr),
      machineLevel(VM_MACHINE_LEVEL),
      detectionQueue(nullptr),
      repairNoteQueue(nullptr),
      valueRegister(VM_VALUE_REGISTER_INITIAL),
      detectionIdRegister(VM_DETECTION_ID_INITIAL) {
    memset(workBuffer, 0, sizeof workBuffer);
    buffers.Bind(this, &detectionContext, &database);
    buffers.RegisterSystemBuffer(VM_BUFFER_WORK, workBuffer);
}

CVirtranState::~CVirtranState() {
    delete functions;
    // The records still queued are the host's; only the queue objects go.
    if (detectionQueue) {
        detectionQueue->Clear();
        delete detectionQueue;
    }
    if (repairNoteQueue) {
        repairNoteQueue->Clear();
        delete repairNoteQueue;
    }
}

void CVirtranState::UnsetGroup(u32 group) {
    if (!(dirtyGroups & group)) return;
    u32 first = 0, last = 0;
    switch (group) {
        case VM_GROUP_0_7: first = 0, last = 7; break;
        case VM_GROUP_8_63: first = 8, last = 63; break;
        case VM_GROUP_64_127: first = 64, last = 127; break;
        default: first = 128, last = 255; break;
    }
    for (u32 r = first; r <= last; ++r) markers[r] = VM_REGISTER_UNSET;
    dirtyGroups &= ~group;
}

void CVirtranState::ResetRunState() {
    savedPosition = 0;
    secondPosition = 0;
    foundLength = 0;
    extendedChecksum = 0;
    raisedFlag = 0;
    engineFlag = 0;
    reportFlag = 0;
    optionFlag = 0;
    UnsetGroup(VM_GROUP_0_7);
    buffers.Reset();
    runResultSeed = 0;
    detectionStatus = 0;
    repairStatus = 0;
    repairOutcome = 0;
    programMask = 0;
    UnsetGroup(VM_GROUP_8_63);
    UnsetGroup(VM_GROUP_64_127);
    UnsetGroup(VM_GROUP_128_255);
    foundIndex = 0;
    keyRegister = 0;
    matchedName = 0;
    if (functions) functions->ForgetMemos();
    buffers.ResetAll();
}

IQueue* CVirtranState::GetDetectionQueue(bool create) {
    if (!detectionQueue && create) detectionQueue = new CQueue();
    return detectionQueue ? detectionQueue->Interface() : nullptr;
}

IQueue* CVirtranState::GetRepairNoteQueue(bool create) {
    if (!repairNoteQueue && create) repairNoteQueue = new CQueue();
    return repairNoteQueue ? repairNoteQueue->Interface() : nullptr;
}
