// Flow opcodes: stops, subroutine call and return, the result conditions,
// the forward jumps, the parameter gates and the result tests.
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_hot.h"
#include "machine/interpreter/vm_ops_condition.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Whole-operand jump: target = instruction + L + 1 + the signed operand.
u32 WholeOperandJump(CVirtranInterpreter& vm) {
    u32 length = vm.OperandLength();
    // With L = 2 the operand fills bytes 2 and 3, so a value of 1 gives 2 + 1 + 1 = 4, the byte
    // just behind the operand.
    i64 delta = static_cast<i64>(length) + 1 + vm.Immediate(0);
    return vm.JumpRelative(vm.current, delta) ? OP_CONTINUE : OP_FAIL;
}

// Trailing-word jump: target = instruction + L + 1 + the u16 in the last two
// operand bytes.
u32 TrailingWordJump(CVirtranInterpreter& vm) {
    u32 length = vm.OperandLength();
    u16 offset = 0;
    // Since the operand starts at byte 2, its last two bytes begin at offset L: with L = 6 the
    // word lies at 6 and 7, and LeadingValue decodes the four bytes 2 to 5.
    if (length < 2 || !vm.Word(length, &offset)) return OP_FAIL;
    return vm.JumpRelative(vm.current, static_cast<i64>(length) + 1 + offset) ? OP_CONTINUE : OP_FAIL;
}

// The value in front of a trailing word: bytes 2 .. L-1 as an immediate.
bool LeadingValue(CVirtranInterpreter& vm, u32* value) {
    u32 length = vm.OperandLength();
    if (length < 2) return false;
    *value = static_cast<u32>(DecodeOperand(length - 2, vm.current + 2, 0));
    return true;
}

// Without an object the size is 0, which is larger than no limit: 216 and 250 then go on, while
// 251 and 217 jump.
u64 SizeOf(CVirtranFileAnalyser* analyser) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    return object ? object->size : 0;
}

u32 TypeMaskOf(CVirtranFileAnalyser* analyser) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    return object ? object->typeCode : 0;
}

}  // namespace

VM_HANDLER(OpStop) { return OP_STOP; }

VM_HANDLER(OpReturn) {
    u32 stop = 0;
    if (!vm.ReturnFromFunction(analyser, state, frame, &stop)) return OP_FAIL;
    if (stop) return OP_STOP;
    // Cleared only when the run goes on, so that the instruction reached by the return is not
    // skipped.
    frame.skip = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpCall) {
    u16 id = 0;
    u32 stop = 0;
    if (!vm.Word(2, &id) || !vm.CallFunction(id, analyser, state, frame, &stop)) return OP_FAIL;
    return stop ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpSkipWhenNothing) { return vmhot::HotSkipWhenNothing(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpSkipWhenDetected) { return vmhot::HotSkipWhenDetected(vm, opcode, analyser, state, frame); }

VM_HANDLER(OpClearResult) { return vmhot::HotClearResult(vm, opcode, analyser, state, frame); }

// Tests for exactly 2: the results 1 and 3 that the checksum opcodes leave do not jump, nor do
// they count as 0 for OpJumpWhenNothing.
VM_HANDLER(OpJumpWhenDetected) { return frame.runResult == 2 ? WholeOperandJump(vm) : OP_CONTINUE; }

VM_HANDLER(OpJumpWhenNothing) { return frame.runResult == 0 ? WholeOperandJump(vm) : OP_CONTINUE; }

VM_HANDLER(OpJumpOnMask) {
    u32 bit = opcode == 214 ? 0x10 : 0x4;
    return (TypeMaskOf(analyser) & bit) ? WholeOperandJump(vm) : OP_CONTINUE;
}

VM_HANDLER(OpJumpOnSize) {
    u32 value = 0;
    if (!LeadingValue(vm, &value)) return OP_FAIL;
    // Opcode 216 keeps the low 16 bits of the value, so 0x12345 becomes a limit of 0x2345.
    u64 limit = opcode == 216 ? static_cast<u16>(value) : value;
    bool larger = SizeOf(analyser) > limit;
    bool taken = opcode == 251 ? !larger : larger;
    return taken ? TrailingWordJump(vm) : OP_CONTINUE;
}

VM_HANDLER(OpJumpUnlessLarger) {
    u16 value = 0, offset = 0;
    if (!vm.Word(2, &value) || !vm.Word(4, &offset)) return OP_FAIL;
    if (SizeOf(analyser) > value) return OP_CONTINUE;
    // The fields are fixed here, so the 4 stands for an operand of two words and the length in the
    // instruction is not consulted.
    return vm.JumpRelative(vm.current, 4 + 1 + static_cast<i64>(offset)) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpJumpOnHostVersion) {
    u32 value = 0;
    if (!LeadingValue(vm, &value)) return OP_FAIL;
    return vm.hostMajor >= value ? TrailingWordJump(vm) : OP_CONTINUE;
}

VM_HANDLER(OpJumpOnServiceResult) {
    u32 value = 0;
    u16 offset = 0;
    if (!vm.Dword(2, &value) || !vm.Word(6, &offset)) return OP_FAIL;
    bool equal = frame.serviceResult == value;
    // 417 jumps when the values are equal, 418 when they differ.
    if (equal != (opcode == 417)) return OP_CONTINUE;
    // The distance wraps at 16 bits, unlike in TrailingWordJump: with L = 6, an offset of 0xFFFE
    // gives 0x10005, cut to 5.
    u32 delta = (vm.OperandLength() + offset + 1) & 0xFFFF;
    return vm.JumpRelative(vm.current, delta) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpRequireParameter) {
    switch (opcode) {
        case 30: return vm.HasParameter(400) ? OP_CONTINUE : OP_STOP;
        case 31: return vm.HasParameter(401) ? OP_CONTINUE : OP_STOP;
        default: break;
    }
    if (vm.HasParameter(opcode == 33 ? 504 : 560)) return OP_CONTINUE;
    // The two opcodes that get here, 33 and 37, drop an earlier result when they stop; 30 and 31
    // above keep it.
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpStopWhenDetected) {
    bool detected = frame.runResult == 2;
    // Cleared on both paths, so the result is 0 even when a detection causes the stop; the test
    // has to be taken first.
    frame.runResult = 0;
    return detected ? OP_STOP : OP_CONTINUE;
}

// Any result other than 0 passes, including 1 and 3, and is used up by passing.
VM_HANDLER(OpStopWhenNothing) {
    if (frame.runResult == 0) return OP_STOP;
    frame.runResult = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpRequireMasked) {
    // A missing analyser ends the program in the same way as a mismatch, whereas OpRefuse reports
    // a failure for it.
    return analyser && analyser->CompareMaskedBytes(vm.current, vm.position) ? OP_CONTINUE : OP_STOP;
}

VM_HANDLER(OpRefuse) { return analyser && analyser->RefuseRequest() ? OP_CONTINUE : OP_FAIL; }

VM_HANDLER(OpNothing) { return OP_CONTINUE; }
