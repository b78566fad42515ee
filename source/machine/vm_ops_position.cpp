// Position opcodes: the object's end and start, and the position saved in
// and restored from marker registers.
#include "machine/virtran_state.h"
#include "machine/vm_ops.h"

VM_HANDLER(OpPositionToEnd) {
    vm.position = vm.ObjectSize(analyser);
    return OP_CONTINUE;
}

VM_HANDLER(OpPositionToStart) {
    vm.position = 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpSavePosition) {
    // Uses the fixed register 1, the same one OpRestorePosition reads, so a program using that
    // register for something else loses the saved position.
    state->SetRegister(1, vm.position);
    return OP_CONTINUE;
}

VM_HANDLER(OpRestorePosition) {
    // Restoring without an earlier save fails instead of moving to the unset value.
    if (state->markers[1] == VM_REGISTER_UNSET) return OP_FAIL;
    vm.position = state->markers[1];
    return OP_CONTINUE;
}

VM_HANDLER(OpPositionFromRegister) {
    u8 n = 0;
    // A missing operand byte and an unset register both fail before the position is changed.
    if (!vm.Byte(2, &n) || state->markers[n] == VM_REGISTER_UNSET) return OP_FAIL;
    vm.position = state->markers[n];
    return OP_CONTINUE;
}

VM_HANDLER(OpRegisterFromPosition) {
    u8 n = 0;
    if (!vm.Byte(2, &n)) return OP_FAIL;
    state->SetRegister(n, vm.position);
    return OP_CONTINUE;
}
