// Disk repair opcodes. A step that fails marks the repair failed
// (RepairOutcome 1) and answers 3.
#include "machine/disk/vm_ops_boot.h"

#include "machine/disk/bp_repair.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kParamFloppyMessage = 420;
const u32 kDiskFloppy = 1;
const u32 kDiskFixed = 2;

u32 FailStep(CVirtranState* state) {
    state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_FAIL;
}

// For steps where false means the repair itself went wrong. Handlers that return OP_FAIL directly
// leave repairOutcome as it is.
u32 Step(bool done, CVirtranState* state) { return done ? OP_CONTINUE : FailStep(state); }

IDiskSectorAccess* DiskOf(CVirtranFileAnalyser* analyser) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    return object ? object->diskAccess : nullptr;
}

bool DiskHas(CVirtranFileAnalyser* analyser, u32 flag) {
    IDiskSectorAccess* disk = DiskOf(analyser);
    return disk && disk->HasFlags(flag);
}

}  // namespace

// Serves two opcodes: 89 goes to the first position, 92 to the last.
VM_HANDLER(OpBootCursor) {
    BPRepair* repair = vm.bootRepair;
    if (!repair) return FailStep(state);
    return Step(opcode == 89 ? repair->CursorToFirst() : repair->CursorToLast(), state);
}

VM_HANDLER(OpBootLocate) {
    BPRepair* repair = vm.bootRepair;
    if (!repair) return FailStep(state);
    return Step(opcode == 90 ? repair->LocateBootSector() : repair->LocateVolumeEnd(), state);
}

VM_HANDLER(OpBootReadSector) {
    BPRepair* repair = vm.bootRepair;
    return Step(repair && repair->ReadCurrent(), state);
}

VM_HANDLER(OpBootWriteSector) {
    // A floppy's sector is not written back by this step.
    if (DiskHas(analyser, kDiskFloppy)) return OP_STOP;
    BPRepair* repair = vm.bootRepair;
    if (!repair || !repair->WriteCurrent()) return FailStep(state);
    // Cleared only once the write has succeeded; a failed write leaves runResult alone.
    frame.runResult = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpBootTest) {
    BPRepair* repair = vm.bootRepair;
    if (!repair) return FailStep(state);
    bool passed;
    if (opcode == 98)
        passed = repair->IsValidBootSector();
    else if (opcode == 99)
        passed = repair->IsValidPartitionTable();
    else
        passed = repair->ExtendActivePartition();
    // A negative answer is a normal result: it stops with OP_STOP and does not mark the repair
    // failed, unlike a missing repair object above. Opcode 100 is answered the same way, although
    // it calls ExtendActivePartition rather than a validity test.
    return passed ? OP_CONTINUE : OP_STOP;
}

VM_HANDLER(OpBootRestoreFloppy) {
    // Other disks go on to the next instruction, while a restored floppy ends with OP_STOP below.
    if (!DiskHas(analyser, kDiskFloppy)) return OP_CONTINUE;
    BPRepair* repair = vm.bootRepair;
    if (!repair) return FailStep(state);
    // The host's message, cut to what the boot sector holds.
    char message[kFloppyMessageLimit + 1] = {};
    void* text = nullptr;
    u32 length = 0;
    bool hasText = vm.context && vm.context->parameters &&
                   vm.context->parameters->GetParameter(kParamFloppyMessage, &text, &length) && text;
    if (hasText) {
        const char* source = static_cast<const char*>(text);
        // Ends at the reported length, the limit or a zero byte, whichever comes first. The array
        // is zero-filled and one longer than the limit, so the copy is terminated even if the
        // host's text is not.
        for (u32 i = 0; i < length && i < kFloppyMessageLimit && source[i]; ++i) message[i] = source[i];
    }
    // Null tells the repair that the host supplied no text, which differs from an empty message.
    if (!repair->RestoreFloppyBootSector(hasText ? message : nullptr)) return FailStep(state);
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpBootRestoreSavedMbr) {
    BPRepair* repair = vm.bootRepair;
    return repair && repair->RestoreSavedMbr() ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpBootMoveCursor) {
    BPRepair* repair = vm.bootRepair;
    u32 delta = 0;
    if (!vm.Dword(2, &delta)) return OP_FAIL;
    // The operand is read unsigned and taken as signed, so 0xFFFFFFFF moves the cursor by -1. An
    // unreadable operand answers OP_FAIL without marking the repair; a refused move marks it.
    return Step(repair && repair->MoveCursor(static_cast<i32>(delta)), state);
}

VM_HANDLER(OpBootSetCursor) {
    BPRepair* repair = vm.bootRepair;
    u16 cylinder = 0, head = 0, sector = 0;
    if (!vm.Word(2, &cylinder) || !vm.Word(4, &head) || !vm.Word(6, &sector)) return OP_FAIL;
    if (!repair || !repair->SetCursor(cylinder, head, sector)) return OP_FAIL;
    // The scanned object is pointed at the same sector as the repair cursor, and the position
    // restarts at 0 because it belonged to the previous sector.
    if (analyser && analyser->Object()) analyser->Object()->SelectSectorCHS(cylinder, head, sector);
    vm.position = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpBootNothing) { return OP_CONTINUE; }

VM_HANDLER(OpBootDiskJump) {
    if (!DiskHas(analyser, opcode == 239 ? kDiskFixed : kDiskFloppy)) return OP_CONTINUE;
    // The operand counts from the end of the instruction, so the opcode byte and the operand bytes
    // are added: with 4 operand bytes and an immediate of 10, the jump is 15 from vm.current.
    i64 delta = static_cast<i64>(vm.OperandLength()) + 1 + vm.Immediate(0);
    return vm.JumpRelative(vm.current, delta) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpXorSectorOrWork) {
    u8 key = 0;
    if (!vm.Byte(2, &key)) return OP_FAIL;
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    // For a boot or disk object with disk access the key goes over the sector, and a failure there
    // does not fall back to the work buffer. Otherwise only the first work buffer byte changes.
    if (object && (object->typeCode & (TYPE_BIT_BOOT | TYPE_BIT_DISK)) && object->diskAccess)
        return vm.bootRepair && vm.bootRepair->XorSector(key) ? OP_CONTINUE : OP_FAIL;
    state->workBuffer[0] ^= key;
    return OP_CONTINUE;
}
