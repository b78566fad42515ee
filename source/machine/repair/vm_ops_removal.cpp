/*
 * Handlers that delete, rename, remove or restore the scanned object. Each asks the analyser or
 * its object to do the work, then turns the answer into an outcome in the shared machine state, a
 * run result in the frame and a code that continues, stops or fails the program. A delete or
 * rename that cannot reach the object fails with the stored outcome untouched, while a refused
 * removal or restore records REPAIR_OUTCOME_FAILED and stops.
 */
#include "machine/repair/vm_ops_removal.h"

#include "machine/repair/rem_troj.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/scan_object_ext.h"
#include "scanaccess/objects/scan_object_interface.h"

VM_HANDLER(OpDeleteObject) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    if (!object || !object->Delete()) return OP_FAIL;
    state->repairOutcome = REPAIR_OUTCOME_DELETED;
    frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpRestoreFileName) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    void* extension = nullptr;
    if (!object || !object->object ||
        object->object->QueryInterface(INTERFACE_SCAN_OBJECT_EXT, &extension) != RESULT_OK || !extension)
        return OP_FAIL;
    // The query only tests that the object offers the extended interface, so the reference is
    // given back at once and the pointer is not used again.
    static_cast<IScanObjectExt*>(extension)->Release();
    const char* full = object->fullName ? object->fullName : "";
    u16 outcome = REPAIR_OUTCOME_FAILED;
    u32 status;
    // The second name is compared first, so when both names equal the full name the restore form
    // wins.
    if (vm.secondName == full)
        status = analyser->RestoreFileName(RENAME_RESTORE_ORIGINAL, vm.objectName.GetPath(), nullptr, outcome);
    else if (vm.objectName != full)
        status = analyser->RestoreFileName(RENAME_OTHER_FILE, vm.secondName.GetPath(), vm.objectName.GetPath(),
                                           outcome);
    else
        status = analyser->RestoreFileName(RENAME_OBJECT, vm.secondName.GetPath(), nullptr, outcome);
    state->repairStatus = static_cast<u16>(status);
    state->repairOutcome = outcome;
    // Other outcomes leave the run result as it was, though the program stops either way.
    if (outcome == REPAIR_OUTCOME_REPAIRED || outcome == REPAIR_OUTCOME_DELETED) frame.runResult = 0;
    return OP_STOP;
}

VM_HANDLER(OpRemoveFileChecked) {
    const u8 kCheckFlags = 4;
    // Success leaves the run result alone here, unlike in OpRemoveFile.
    if (analyser && analyser->RemoveFile(kCheckFlags, vm.current + 1) == REM_TROJ_DONE) return OP_CONTINUE;
    state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_STOP;
}

VM_HANDLER(OpRestoreFromResource) {
    if (analyser && analyser->RestoreFromResource(state)) {
        frame.runResult = 0;
        return OP_CONTINUE;
    }
    state->repairOutcome = REPAIR_OUTCOME_FAILED;
    return OP_STOP;
}

VM_HANDLER(OpRemoveFile) {
    u16 flags = 0;
    if (!vm.Word(2, &flags)) return OP_FAIL;
    if (!analyser || analyser->RemoveFile(flags, nullptr) != REM_TROJ_DONE) {
        state->repairOutcome = REPAIR_OUTCOME_FAILED;
        return OP_STOP;
    }
    // Deleted only when the flags the removal kept asked for it.
    if (analyser->RemovalFlags(flags) & REM_TROJ_DELETE) state->repairOutcome = REPAIR_OUTCOME_DELETED;
    frame.runResult = 0;
    return OP_CONTINUE;
}
