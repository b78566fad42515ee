// Opcode handlers of disk repair: the cursor over the disk's sectors, the
// sector under it, the boot-sector and partition repairs, the disk-kind
// jumps, and the XOR opcode that works on the sector of a disk repair.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpBootCursor);
VM_HANDLER(OpBootLocate);
VM_HANDLER(OpBootReadSector);
VM_HANDLER(OpBootWriteSector);
VM_HANDLER(OpBootTest);
VM_HANDLER(OpBootRestoreFloppy);
VM_HANDLER(OpBootRestoreSavedMbr);
VM_HANDLER(OpBootMoveCursor);
VM_HANDLER(OpBootSetCursor);
VM_HANDLER(OpBootNothing);
VM_HANDLER(OpBootDiskJump);
VM_HANDLER(OpXorSectorOrWork);

constexpr void FillBootRepairOps(OpTable& t) {
    t.handlers[89] = OpBootCursor;
    t.handlers[92] = OpBootCursor;
    t.handlers[90] = OpBootLocate;
    t.handlers[91] = OpBootLocate;
    t.handlers[96] = OpBootReadSector;
    t.handlers[97] = OpBootWriteSector;
    t.handlers[98] = OpBootTest;
    t.handlers[99] = OpBootTest;
    t.handlers[100] = OpBootTest;
    t.handlers[103] = OpBootRestoreFloppy;
    t.handlers[106] = OpBootRestoreSavedMbr;
    t.handlers[211] = OpBootMoveCursor;
    t.handlers[213] = OpBootSetCursor;
    t.handlers[104] = OpBootNothing;
    t.handlers[105] = OpBootNothing;
    t.handlers[107] = OpBootNothing;
    t.handlers[111] = OpBootNothing;
    t.handlers[112] = OpBootNothing;
    t.handlers[239] = OpBootDiskJump;
    t.handlers[240] = OpBootDiskJump;
}

constexpr void FillBootCommonOps(OpTable& t) { t.handlers[140] = OpXorSectorOrWork; }
