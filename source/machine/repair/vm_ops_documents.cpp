/*
 * Binds the document repair instructions to the file analyser and the macro text editor. Operands
 * are taken from the current instruction, starting two bytes in, and the boolean answer of the
 * call becomes continue or fail. The storage reset differs: its success ends the run.
 */
#include "machine/repair/vm_ops_documents.h"

#include <cstring>

#include "machine/repair/vba_edit.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// The instruction's name record: its length byte L and the L operand bytes
// that follow (the record keeps at most 32 of them).
StreamNameRecord NameRecord(const CVirtranInterpreter& vm) {
    StreamNameRecord record;
    memset(&record, 0, sizeof record);
    u32 length = vm.OperandLength();
    // The full operand length is kept even when fewer bytes are copied: for 40 operand bytes the
    // length is 40 and 32 bytes are copied, of which the analyser uses 31.
    record.length = static_cast<u8>(length);
    u32 copied = length < sizeof record.name ? length : static_cast<u32>(sizeof record.name);
    memcpy(record.name, vm.current + 2, copied);
    return record;
}

}  // namespace

VM_HANDLER(OpResetDocumentStorage) {
    if (!analyser || !analyser->ResetDocumentStorage()) return OP_FAIL;
    // Set only after a successful reset; a failed one leaves the run result as it was.
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpRemoveFoundEntry) { return analyser && analyser->RemoveFoundEntry(state) ? OP_CONTINUE : OP_FAIL; }

VM_HANDLER(OpRemoveEntryByName) {
    return analyser && analyser->RemoveEntryByName(NameRecord(vm)) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpRemoveStreamByName) {
    return analyser && analyser->RemoveStreamByName(NameRecord(vm)) ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpTestEntryCount) { return analyser && analyser->GetEntryCount() != 0 ? OP_CONTINUE : OP_FAIL; }

VM_HANDLER(OpEditMacroText) {
    if (!analyser) return OP_FAIL;
    VBAEdit* editor = new VBAEdit();
    if (!editor || !editor->IsReady()) {
        delete editor;
        frame.runResult = 5;
        // The repair flag decides whether the failure is recorded in the repair status or the
        // detection status.
        if (state && vm.repairFlag)
            state->repairStatus = RUN_STATUS_RECORD_FAILED;
        else if (state)
            state->detectionStatus = RUN_STATUS_RECORD_FAILED;
        return OP_FAIL;
    }
    FileBufferPlus* object = analyser->Object();
    EngineContext* context = object && object->context ? object->context : vm.context;
    bool done = editor->RunCommands(analyser, context, state, vm.current + 2, vm.OperandLength());
    delete editor;
    return done ? OP_CONTINUE : OP_FAIL;
}
