// Deletion, whole-file removal, the return to the object's own name and the
// resource restore.
#pragma once

#include "machine/interpreter/vm_ops.h"

// The three ways back to the object's own name, by which of the
// interpreter's names the object's full name equals.
enum RenameForm : u32 {
    RENAME_RESTORE_ORIGINAL = 1,  // equals the second name
    RENAME_OTHER_FILE = 2,        // equals neither
    RENAME_OBJECT = 3,            // equals the object name
};

// Answers of the rename (the repair RunStatus).
enum RenameStatus : u32 {
    RENAME_DONE = 0,
    RENAME_REFUSED = 2,
    RENAME_NOT_POSSIBLE = 6,
    RENAME_PENDING = 20,  // the host finishes it later
};

VM_HANDLER(OpDeleteObject);         // 78
VM_HANDLER(OpRestoreFileName);      // 26
VM_HANDLER(OpRemoveFileChecked);    // 427
VM_HANDLER(OpRestoreFromResource);  // 120
VM_HANDLER(OpRemoveFile);           // 205

constexpr void FillRemovalOps(OpTable& t) {
    t.handlers[78] = OpDeleteObject;
    t.handlers[26] = OpRestoreFileName;
    t.handlers[427] = OpRemoveFileChecked;
    t.handlers[120] = OpRestoreFromResource;
}

constexpr void FillRemovalCommonOps(OpTable& t) { t.handlers[205] = OpRemoveFile; }
