// Opcodes that go to the host's external scanner, and the trace text.
#include "machine/external/vm_ops_external.h"

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/detection/vm_ops_nested_runs.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Handlers that connect program opcodes to the analyser's requests, the external engine and the
// host call-out. They read operands through the interpreter, call the analyser, and turn the
// answer into a continue, stop or fail code. Results travel through shared fields: the frame's
// runResult, serviceResult and hit slots, the state's foundIndex and engineFlag, and the
// interpreter's position. Several handlers ignore the answer, so a refused request does not end
// the program there.
const i32 kDefaultItemValue = 100;

// Called after the position has been set: it checks the new place and does not correct it.
u32 BoundedMove(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser) {
    return vm.PositionInObject(analyser) ? OP_CONTINUE : OP_FAIL;
}

// These opcodes carry a step limit in the instruction; Emulate then wants four more bytes and the
// others run with its default.
bool StepLimited(u32 opcode) { return opcode == 208 || opcode == 478; }

}  // namespace

VM_HANDLER(OpEmulateIntoRegion) {
    // The end of the object is refused separately, as no byte is left there to emulate.
    if (!vm.PositionInObject(analyser) || vm.position == vm.ObjectSize(analyser)) return OP_FAIL;
    analyser->EmulateIntoRegion(vm.current, vm.InstructionSize(), vm.position, state, frame.hitSlots,
                                state->externalScanner, StepLimited(opcode));
    return OP_CONTINUE;
}

VM_HANDLER(OpEmulateOnRegion) {
    if (!vm.PositionInObject(analyser) || vm.position == vm.ObjectSize(analyser)) return OP_FAIL;
    // The outcome is dropped: without a loaded region nothing is emulated and the program
    // continues.
    analyser->EmulateOnRegion(vm.current, vm.InstructionSize(), vm.position, state, frame.hitSlots,
                              state->externalScanner, StepLimited(opcode));
    return OP_CONTINUE;
}

VM_HANDLER(OpCountAboveDetect) {
    // Sets the result 2 that OpScanFoundItem waits for; a count that is not above leaves runResult
    // alone.
    if (analyser->ExternalCountAbove(static_cast<u32>(vm.Immediate(kDefaultItemValue)))) frame.runResult = 2;
    return OP_CONTINUE;
}

VM_HANDLER(OpCountAboveOrStop) {
    if (analyser->ExternalCountAbove(static_cast<u32>(vm.Immediate(kDefaultItemValue)))) return OP_CONTINUE;
    // The opposite use of the same count: not being above ends the run with result 0.
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpFillRegion) {
    u32 flags = 0, value = 0;
    if (!vm.Dword(2, &flags) || !vm.Dword(6, &value)) return OP_FAIL;
    analyser->ExternalFillRegion(flags, value);
    return OP_CONTINUE;
}

VM_HANDLER(OpReadItem) {
    u16 value = 0;
    if (!vm.Word(2, &value)) return OP_FAIL;
    analyser->ExternalReadItem(value);
    return OP_CONTINUE;
}

VM_HANDLER(OpTraceMessage) {
    // Without operands there is no text to show.
    if (vm.OperandLength() == 0) return OP_CONTINUE;
    analyser->TraceMessage(vm.current, vm.position);
    return OP_CONTINUE;
}

VM_HANDLER(OpScanFoundItem) {
    if (frame.runResult == 2) {
        analyser->ScanFoundItem(static_cast<u16>(state->foundIndex));
        // Result 2 is used up by the scan, so a second such opcode does nothing until it is set
        // again.
        frame.runResult = 0;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpRaiseEngineFlag) {
    // Read by CallExternalEngine, which then sends the raised switch instead of the clear one.
    state->engineFlag = 1;
    return OP_CONTINUE;
}

VM_HANDLER(OpPositionToEmulationEnd) {
    FileBufferPlus* object = analyser->Object();
    // Takes the low 32 bits of what the last emulation stored; without an object the position is 0
    // before the check.
    vm.position = object ? static_cast<u32>(object->emulationEnd) : 0;
    return BoundedMove(vm, analyser);
}

VM_HANDLER(OpNotifyRegion) {
    analyser->ExternalNotifyRegion();
    return OP_CONTINUE;
}

VM_HANDLER(OpNextItem) {
    u32 item = static_cast<u32>(vm.position);
    u16 word = 0;
    u32 found = analyser->NextExternalItem(state, &item, static_cast<u32>(vm.Immediate(kDefaultItemValue)), &word);
    // The position moves even when no item was found and the run stops.
    vm.position = item;
    if (found) return OP_CONTINUE;
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpRunPerItem) {
    u32 value = static_cast<u32>(vm.Immediate(kDefaultItemValue));
    u32 item = static_cast<u32>(vm.position);
    u16 word = 0;
    u32 number = 0;
    // item, word and number are captured by reference, so each round continues where the last one
    // ended.
    return RunPerItem(vm, analyser, state, frame, [&]() {
        if (!analyser->NextExternalItem(state, &item, value, &word)) return false;
        vm.position = item;
        // Replaces the index the scanner returned with a running number 0, 1, 2, which the next
        // request sends back as its index.
        state->foundIndex = number++;
        return true;
    });
}

VM_HANDLER(OpCallEngine) { return vm.CallExternalEngine(opcode, analyser, state, frame); }

VM_HANDLER(OpHostCallout) {
    // Fails on a malformed instruction or a broken exchange; a request that was merely not done
    // continues with serviceResult 0.
    return analyser->Callout().Run(vm.current, vm.InstructionSize(), &frame.serviceResult) ? OP_CONTINUE : OP_FAIL;
}
