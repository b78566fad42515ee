// Common opcodes that search through the file analyser: masked patterns at,
// after and before the position, line ends, entry-point candidates and
// regular expressions.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpFindLineEnd);
VM_HANDLER(OpFindMaskedInRange);
VM_HANDLER(OpFindMaskedBackward);
VM_HANDLER(OpFindMaskedSized);
VM_HANDLER(OpFindMaskedToMarker);
VM_HANDLER(OpFindEntryCandidate);
VM_HANDLER(OpRegex);

constexpr void FillAnalyserSearchOps(OpTable& t) {
    t.handlers[196] = OpFindLineEnd;
    t.handlers[199] = OpFindMaskedInRange;
    t.handlers[200] = OpFindMaskedInRange;
    t.handlers[201] = OpFindMaskedInRange;
    t.handlers[406] = OpFindMaskedInRange;
    t.handlers[407] = OpFindMaskedInRange;
    t.handlers[496] = OpFindMaskedBackward;
    t.handlers[500] = OpFindMaskedBackward;
    t.handlers[497] = OpFindMaskedSized;
    t.handlers[498] = OpFindMaskedSized;
    t.handlers[499] = OpFindMaskedSized;
    t.handlers[490] = OpFindMaskedToMarker;
    t.handlers[501] = OpFindEntryCandidate;
    t.handlers[461] = OpRegex;
}
