// Masked byte tests that stop or skip, the hex-dump line and the editing
// of the interpreter's object names.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpCompareMaskedStop);  // 229
VM_HANDLER(OpSkipOnMasked);       // 491, 492
VM_HANDLER(OpHexDump);            // 17
VM_HANDLER(OpEditName);           // 402

constexpr void FillServiceOps(OpTable& t) {
    t.handlers[229] = OpCompareMaskedStop;
    t.handlers[491] = OpSkipOnMasked;
    t.handlers[492] = OpSkipOnMasked;
    t.handlers[17] = OpHexDump;
    t.handlers[402] = OpEditName;
}
