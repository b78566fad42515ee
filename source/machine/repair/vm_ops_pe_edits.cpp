// PE edit opcodes of the repair set.
#include "machine/repair/vm_ops_pe_edits.h"

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kCutStops = 393;
const u32 kAppendRestarts = 432;
const u32 kDefaultCharacteristicsMask = 0x5FFFFFFE;
const u32 kClearAllCharacteristics = 0;
const u32 kExternalRepairDone = 1;

// A section edit works at a file offset: the position must lie in the
// object and in the PE's 32-bit range.
bool EditOffset(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, u64 at, u32* out) {
    if ((at >> 32) != 0 || at > vm.ObjectSize(analyser)) return false;
    *out = static_cast<u32>(at);
    return true;
}

}  // namespace

// The whole section goes, its characteristics cleared first, and the image
// size follows.
VM_HANDLER(OpRemovePESection) {
    u32 offset = 0;
    if (!EditOffset(vm, analyser, vm.position, &offset)) return OP_FAIL;
    if (!analyser->EditPESections(vm.Immediate(0), offset, 0, 0, kClearAllCharacteristics, true, true))
        return OP_FAIL;
    frame.runResult = 0;
    return OP_STOP;
}

// [2 .. 1 + (L & 3)] section, then u32 raw length, u32 virtual decrement
// and u32 characteristics mask, each present when the operand is long enough.
VM_HANDLER(OpCutPESection) {
    const u32 length = vm.OperandLength();
    const u32 selectorBytes = length & 3;
    const u32 at = 2 + selectorBytes;
    u32 rawLength = 0, decrement = 0, mask = kDefaultCharacteristicsMask;
    if (length > 3 && !vm.Dword(at, &rawLength)) return OP_FAIL;
    if (length >= 8 && !vm.Dword(at + 4, &decrement)) return OP_FAIL;
    if (length > 11 && !vm.Dword(at + 8, &mask)) return OP_FAIL;
    const i32 selector = DecodeOperand(selectorBytes, vm.current + 2, 0);
    const u64 start = rawLength == 0 && decrement == 0 && state->secondPosition != 0 ? state->secondPosition
                                                                                     : vm.position;
    u32 offset = 0;
    bool done = EditOffset(vm, analyser, start, &offset) &&
                analyser->EditPESections(selector, offset, rawLength, decrement, mask, false, false);
    if (opcode != kCutStops) return done ? OP_CONTINUE : OP_FAIL;
    if (!done) return OP_FAIL;
    frame.runResult = 0;
    return OP_STOP;
}

// [2] source, [3..] operand (an immediate over the rest, default 0).
VM_HANDLER(OpSetPEEntryPoint) {
    u8 source = 0;
    if (!vm.Byte(2, &source)) return OP_FAIL;
    const u32 operand = static_cast<u32>(DecodeOperand(vm.OperandLength() - 1, vm.current + 3, 0));
    return analyser->SetPEEntryPoint(source, operand, vm.position, state) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpAppendUnmasked) {
    if (opcode == kAppendRestarts) frame.editWord = 0;
    return analyser->AppendUnmaskedBytes(vm.current, state->workBuffer, frame.editWord) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpExternalRepair) { return analyser->ExternalRepair() == kExternalRepairDone ? OP_CONTINUE : OP_FAIL; }
