// The masked byte test at the position and the program buffer opcodes.
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpCompareMasked) {
    // A result already set is kept and the test skipped; a match sets 2, the value
    // HotSkipWhenDetected looks for.
    if (frame.runResult != 0) return OP_CONTINUE;
    if (analyser->CompareMaskedBytes(vm.current, vm.position)) frame.runResult = 2;
    return OP_CONTINUE;
}

VM_HANDLER(OpCreateBuffer) {
    u32 id = 0, size = 0;
    if (!vm.Dword(2, &id) || !vm.Dword(6, &size) || !state->buffers.CreateBuffer(id, size)) {
        // A missing operand or a refused creation also clears the result, so a detection made
        // earlier in the run doesn't outlive the failure.
        frame.runResult = 0;
        return OP_FAIL;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpCopyBuffer) {
    u32 destination = 0, source = 0, length = 0;
    if (!vm.Dword(2, &destination) || !vm.Dword(6, &source) || !vm.Dword(10, &length) ||
        !state->buffers.CopyBuffer(destination, source, length)) {
        frame.runResult = 0;
        return OP_FAIL;
    }
    return OP_CONTINUE;
}
