// Opcodes that go to the host: the external scanner's emulation, scans,
// item lists, counts and region fills, the nested runs over the scanner's
// items, the host call-out and the trace text.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpEmulateIntoRegion);
VM_HANDLER(OpEmulateOnRegion);
VM_HANDLER(OpCountAboveDetect);
VM_HANDLER(OpCountAboveOrStop);
VM_HANDLER(OpFillRegion);
VM_HANDLER(OpReadItem);
VM_HANDLER(OpTraceMessage);
VM_HANDLER(OpScanFoundItem);
VM_HANDLER(OpRaiseEngineFlag);
VM_HANDLER(OpPositionToEmulationEnd);
VM_HANDLER(OpNotifyRegion);
VM_HANDLER(OpNextItem);
VM_HANDLER(OpRunPerItem);
VM_HANDLER(OpCallEngine);
VM_HANDLER(OpHostCallout);

constexpr void FillExternalOps(OpTable& t) {
    t.handlers[198] = OpEmulateIntoRegion;
    t.handlers[208] = OpEmulateIntoRegion;
    t.handlers[477] = OpEmulateOnRegion;
    t.handlers[478] = OpEmulateOnRegion;
    t.handlers[455] = OpCountAboveDetect;
    t.handlers[456] = OpCountAboveOrStop;
    t.handlers[458] = OpFillRegion;
    t.handlers[489] = OpReadItem;
    t.handlers[385] = OpTraceMessage;
    t.handlers[121] = OpScanFoundItem;
    t.handlers[425] = OpRaiseEngineFlag;
    t.handlers[75] = OpPositionToEmulationEnd;
    t.handlers[354] = OpNotifyRegion;
    t.handlers[451] = OpNextItem;
    t.handlers[412] = OpRunPerItem;
    t.handlers[391] = OpHostCallout;
    t.handlers[416] = OpCallEngine;
    t.handlers[420] = OpCallEngine;
    t.handlers[436] = OpCallEngine;
}
