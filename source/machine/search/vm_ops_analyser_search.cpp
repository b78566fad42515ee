// Handlers of the analyser's searches in the common set.
#include "machine/search/vm_ops_analyser_search.h"

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"

// Turns instruction operands and state markers into analyser searches and writes the outcome back
// to the program. A hit may move vm.position, set frame.runResult to 2 or both, depending on the
// opcode, and the return value says whether the program continues, stops or fails. A plain miss
// continues with the position unchanged, except in the line-end search, which can end at an edge
// of the object.
VM_HANDLER(OpFindLineEnd) {
    if (!vm.PositionInObject(analyser)) return OP_CONTINUE;
    u64 position = vm.position;
    analyser->FindLineEnd(vm.Immediate(1), position, vm.position);
    vm.position = position;
    return OP_CONTINUE;
}

// 199/406 RunResult 2 (406 stops), 200 position, 201/407 both (407 stops).
VM_HANDLER(OpFindMaskedInRange) {
    const u32 n = vm.OperandLength();
    u64 hit = 0;
    // The search range is the length an earlier operation left in foundLength.
    if (n == 0 || !analyser->FindMaskedPatternAt(vm.current + 2, n, vm.position, state->foundLength, false, nullptr,
                                                 hit, false))
        return OP_CONTINUE;
    if (opcode != 200) frame.runResult = 2;
    if (opcode == 200 || opcode == 201 || opcode == 407) vm.position = hit;
    return opcode == 406 || opcode == 407 ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpFindMaskedBackward) {
    // A result already set makes this search unnecessary.
    if (frame.runResult != 0) return OP_CONTINUE;
    u64 position = vm.position;
    if (!analyser->FindMaskedBackward(vm.current, position)) return OP_CONTINUE;
    // Only the result reports the hit; vm.position stays where it was.
    frame.runResult = 2;
    return opcode == 500 ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpFindMaskedSized) {
    u16 operand = 0;
    if (!vm.Word(2, &operand)) return OP_FAIL;
    const u32 n = vm.OperandLength() - 2;
    if (n == 0 || n > VM_SIZED_PATTERN_LIMIT) return OP_FAIL;
    u32 length = vm.ComputeLength(static_cast<i16>(operand), state);
    // A zero length fails the program, whereas a pattern not found only continues it.
    if (length == 0) return OP_FAIL;
    if (length > VM_SIZED_RANGE_LIMIT) length = VM_SIZED_RANGE_LIMIT;
    u64 hit = 0;
    if (!analyser->FindMaskedPatternAt(vm.current + 4, n, vm.position, length, false, nullptr, hit, false))
        return OP_CONTINUE;
    vm.position = hit;
    // 497 only moves the position; 498 also sets the result, and 499 stops as well.
    if (opcode == 497) return OP_CONTINUE;
    frame.runResult = 2;
    return opcode == 499 ? OP_STOP : OP_CONTINUE;
}

VM_HANDLER(OpFindMaskedToMarker) {
    const u32 n = vm.OperandLength();
    const u64 end = state->markers[1] == VM_REGISTER_UNSET ? vm.ObjectSize(analyser) : state->markers[1];
    // Checked before the subtraction below: position 100 and marker 300 give a range of 200.
    if (n == 0 || static_cast<i64>(vm.position) < 0 || end <= vm.position) return OP_CONTINUE;
    u64 hit = 0;
    if (!analyser->FindMaskedPattern(vm.current + 2, n, end - vm.position, vm.position, hit)) return OP_CONTINUE;
    frame.runResult = 2;
    vm.position = hit;
    return OP_CONTINUE;
}

VM_HANDLER(OpFindEntryCandidate) {
    u64 resume = state->markers[1];
    const u64 end = state->markers[2];
    if (resume == VM_REGISTER_UNSET || end == VM_REGISTER_UNSET) return OP_FAIL;
    // An unset bound becomes all ones, which AcceptCandidate reads as not given.
    const u32 low = state->markers[3] == VM_REGISTER_UNSET ? 0xFFFFFFFFu : static_cast<u32>(state->markers[3]);
    const u32 high = state->markers[4] == VM_REGISTER_UNSET ? 0xFFFFFFFFu : static_cast<u32>(state->markers[4]);
    u64 position = vm.position;
    if (resume < end && analyser->FindEntryCandidate(vm.current, position, resume, end, low, high)) {
        // The match position goes back into marker 1, so the next run continues just after this
        // hit.
        state->SetRegister(1, resume);
        vm.position = position;
    } else {
        // Marker 1 at the end tells the program nothing is left, and another run would not search.
        state->SetRegister(1, end);
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpRegex) {
    bool failed = false;
    if (analyser->RegexOperation(vm, vm.position, failed)) frame.runResult = 2;
    if (failed) {
        // A failure overrides a match reported by the same call.
        frame.runResult = 0;
        return OP_FAIL;
    }
    return OP_CONTINUE;
}
