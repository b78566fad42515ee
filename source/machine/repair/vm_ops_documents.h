// Repair opcodes of compound documents: storage resets, stream and entry
// removal, the entry-count test and the macro text editor.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpResetDocumentStorage);  // 108, 119
VM_HANDLER(OpRemoveFoundEntry);      // 114, 118
VM_HANDLER(OpRemoveEntryByName);     // 222, 224
VM_HANDLER(OpRemoveStreamByName);    // 248
VM_HANDLER(OpTestEntryCount);        // 368
VM_HANDLER(OpEditMacroText);         // 426

constexpr void FillDocumentOps(OpTable& t) {
    t.handlers[108] = OpResetDocumentStorage;
    t.handlers[119] = OpResetDocumentStorage;
    t.handlers[114] = OpRemoveFoundEntry;
    t.handlers[118] = OpRemoveFoundEntry;
    t.handlers[222] = OpRemoveEntryByName;
    t.handlers[224] = OpRemoveEntryByName;
    t.handlers[248] = OpRemoveStreamByName;
    t.handlers[368] = OpTestEntryCount;
    t.handlers[426] = OpEditMacroText;
}
