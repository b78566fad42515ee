// Repair opcodes that edit PE files: sections stripped or cut, the entry
// point set, masked bytes gathered in the work buffer, and the host's
// external repair.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpRemovePESection);
VM_HANDLER(OpCutPESection);
VM_HANDLER(OpSetPEEntryPoint);
VM_HANDLER(OpAppendUnmasked);
VM_HANDLER(OpExternalRepair);

// Repair set.
constexpr void FillPEEditOps(OpTable& t) {
    t.handlers[392] = OpRemovePESection;
    t.handlers[393] = OpCutPESection;
    t.handlers[475] = OpCutPESection;
    t.handlers[390] = OpSetPEEntryPoint;
    t.handlers[432] = OpAppendUnmasked;
    t.handlers[433] = OpAppendUnmasked;
    t.handlers[122] = OpExternalRepair;
}
