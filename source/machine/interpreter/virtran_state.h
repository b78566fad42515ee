// The run state of the signature machine: what a program leaves behind for
// the next instruction, the next program on the same object and the host.
// It holds the marker registers (its base), the position and key registers,
// the work buffer, the buffer manager, the status words, the host objects
// handed in by parameters, the subroutine cache and the two result queues.
#pragma once

#include "machine/interpreter/vm_buffer_manager.h"
#include "machine/interpreter/vm_markers.h"
#include "runtime/types.h"

class CQueue;
class IQueue;
class IDatabase;
class IDetectionContext;
class IExternalScanner;
class IExternalEngine;
class CVirtranFunctionCache;

// Per-mode status words.
enum RunStatus : u16 {
    RUN_STATUS_FINE = 0,
    RUN_STATUS_RECORD_FAILED = 4,
    RUN_STATUS_DIGEST_LOOKUP_FAILED = 5,
};

// What a repair left (repairOutcome, read by the host after a repair run).
enum RepairOutcome : u16 {
    REPAIR_OUTCOME_FAILED = 1,
    REPAIR_OUTCOME_REPAIRED = 2,
    REPAIR_OUTCOME_DELETED = 4,
};

const u8 VM_MACHINE_LEVEL = 8;
const u32 VM_VALUE_REGISTER_INITIAL = 0xFFFFFFFF;
const u32 VM_DETECTION_ID_INITIAL = 0xFFFF;
const u64 VM_REGISTER_UNSET = ~0ull;

class CVirtranState : public CVMMarkers {
public:
    CVirtranState();
    ~CVirtranState() override;
    CVirtranState(const CVirtranState&) = delete;
    CVirtranState& operator=(const CVirtranState&) = delete;

    // Everything a new object or an explicit reset forgets.
    void ResetRunState();
    // Registers of one group unset when the group's byte is set.
    void UnsetGroup(u32 group);
    // Marks the group of register `reg` written.
    void MarkDirty(u32 reg) {
        dirtyGroups |= reg < 8 ? VM_GROUP_0_7 : reg < 64 ? VM_GROUP_8_63 : reg < 128 ? VM_GROUP_64_127 : VM_GROUP_128_255;
    }
    // A register write through an opcode.
    void SetRegister(u32 reg, u64 value) {
        markers[reg] = value;
        MarkDirty(reg);
    }

    // The queue's interface; null when it was never made and `create` is
    // false, or when it cannot be allocated.
    IQueue* GetDetectionQueue(bool create);
    IQueue* GetRepairNoteQueue(bool create);

    u32 raisedFlag;
    u32 keyRegister;
    u16 matchedName;
    u16 checksumCounter;
    u64 savedPosition;
    u64 secondPosition;
    u8 workBuffer[VM_WORK_BUFFER_SIZE];
    CVBufferManager buffers;
    u32 engineFlag;
    u32 extendedChecksum;
    u16 runResultSeed;
    u16 detectionStatus;
    u16 repairOutcome;
    u16 repairStatus;
    IExternalScanner* externalScanner;
    IDatabase* database;
    IExternalEngine* externalEngine;
    u32 reportFlag;
    u8 optionFlag;
    IDetectionContext* detectionContext;
    CVirtranFunctionCache* functions;
    u8 machineLevel;
    CQueue* detectionQueue;
    CQueue* repairNoteQueue;
    u32 valueRegister;
    u32 detectionIdRegister;
};
