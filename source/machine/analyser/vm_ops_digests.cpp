// Digest, object-information and region-text opcodes.
#include "machine/analyser/vm_ops_digests.h"

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"

namespace {

// Compares digests, reports object information and changes the region on behalf of programs. Each
// handler checks its operands, calls the file analyser and turns the answer into a run result and
// a flow code. A digest match sets result 2, a lookup without an answer sets 5, and a failed entry
// load sets 0.
const u32 kStopOnDigestHit = 396;
const u32 kDigestField = 3;
const u32 kDigestBytes = 16;
const u32 kAreaEndRegister = 1;
const u32 kParamNoReports = 561;
const u32 kBoundedFirstEntry = 415;

}  // namespace

VM_HANDLER(OpCompareAreaDigest) {
    u8 kind = 0;
    if (!vm.Byte(2, &kind) || !vm.HasField(kDigestField, kDigestBytes)) return OP_FAIL;
    u64 size = vm.ObjectSize(analyser);
    // Kind 0 covers the whole object and needs neither the position nor the register.
    u64 start = 0, end = size;
    if (kind) {
        // From the position to the end held in register 1.
        end = state->markers[kAreaEndRegister];
        start = vm.position;
        // An unset register has to be refused, and so does an end past the object or before the
        // start. An end equal to the start passes as an empty area.
        if (end == VM_REGISTER_UNSET || end > size || !vm.PositionInObject(analyser) || end < start) return OP_FAIL;
    }
    if (!analyser->CompareAreaDigest(vm.current + kDigestField, start, end)) return OP_CONTINUE;
    frame.runResult = 2;
    // Both opcodes record the match; only 396 also ends the run.
    return opcode == kStopOnDigestHit ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpLookupFileDigest) {
    u32 id = 0;
    if (!vm.Dword(2, &id)) return OP_FAIL;
    switch (analyser->LookupFileDigest(id)) {
        case FILE_DIGEST_LISTED:
            frame.runResult = 2;
            return OP_STOP;
        case FILE_DIGEST_NO_ANSWER:
            frame.runResult = 5;
            // The status goes to the mode that is running, so the other mode's status keeps its
            // value.
            if (vm.repairFlag)
                state->repairStatus = RUN_STATUS_DIGEST_LOOKUP_FAILED;
            else
                state->detectionStatus = RUN_STATUS_DIGEST_LOOKUP_FAILED;
            return OP_FAIL;
        default:
            return OP_CONTINUE;
    }
}

VM_HANDLER(OpWriteObjectInfo) {
    if (!vm.HasField(2, 1)) return OP_FAIL;
    // HasField has confirmed at least one byte after the two-byte head, so the subtraction stays
    // above zero. Parameter 561 drops the output without failing the program.
    if (!vm.HasParameter(kParamNoReports)) analyser->WriteObjectInfo(vm.current + 2, vm.InstructionSize() - 2);
    return OP_CONTINUE;
}

VM_HANDLER(OpNormaliseRegionText) {
    // The returned length is ignored: a region that is missing or empty does not fail the program.
    analyser->NormaliseRegionText(state);
    return OP_CONTINUE;
}

VM_HANDLER(OpLoadFirstEntry) {
    u32 minimum = 0, maximum = 0;
    // Opcode 353 has no limits and leaves both at 0, which turns the size test off.
    if (opcode == kBoundedFirstEntry && (!vm.Dword(2, &minimum) || !vm.Dword(6, &maximum))) return OP_FAIL;
    if (analyser->LoadFirstEntry(state, vm.position, minimum, maximum)) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_FAIL;
}

VM_HANDLER(OpLoadDirectoryEntry) {
    u16 index = 0;
    if (!vm.Word(2, &index)) return OP_FAIL;
    if (analyser->LoadDirectoryEntry(state, vm.position, index)) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_FAIL;
}
