// Flow opcodes: stops, subroutine call and return, the result conditions,
// the result jumps and the result reset.
#include "machine/virtran_state.h"
#include "machine/vm_ops.h"

namespace {

// Whole-operand jump: target = instruction + L + 1 + the signed operand.
u32 WholeOperandJump(CVirtranInterpreter& vm) {
    u32 length = vm.OperandLength();
    i64 delta = static_cast<i64>(length) + 1 + vm.Immediate(0);
    return vm.JumpRelative(vm.current, delta) ? OP_CONTINUE : OP_FAIL;
}

}  // namespace

VM_HANDLER(OpStop) { return OP_STOP; }

VM_HANDLER(OpReturn) {
    u32 stop = 0;
    if (!vm.ReturnFromFunction(analyser, state, frame, &stop)) return OP_FAIL;
    if (stop) return OP_STOP;
    frame.skip = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpCall) {
    u16 id = 0;
    u32 stop = 0;
    if (!vm.Word(2, &id) || !vm.CallFunction(id, analyser, state, frame, &stop)) return OP_FAIL;
    return stop ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpSkipWhenNothing) {
    frame.skip = frame.runResult == 0 ? 1 : 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipWhenDetected) {
    frame.skip = frame.runResult == 2 ? 1 : 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpClearResult) {
    frame.runResult = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpJumpWhenDetected) { return frame.runResult == 2 ? WholeOperandJump(vm) : OP_CONTINUE; }

VM_HANDLER(OpJumpWhenNothing) { return frame.runResult == 0 ? WholeOperandJump(vm) : OP_CONTINUE; }
