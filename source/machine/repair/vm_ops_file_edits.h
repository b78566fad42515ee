// Repair opcodes that edit the scanned object's bytes: arithmetic on file
// bytes through the work buffer, the second position, copies of areas to the
// start of the object, tail cuts, DOS EXE header fixes, the checksum-counter
// branch, the object's option 0 and events to the host.
#pragma once

#include "machine/interpreter/vm_ops.h"

// File arithmetic.
VM_HANDLER(OpFileArithmetic);
VM_HANDLER(OpWorkFromFile);
VM_HANDLER(OpClearWorkBuffer);

// Positions and copies.
VM_HANDLER(OpSecondFromDword);
VM_HANDLER(OpSecondFromWord);
VM_HANDLER(OpWriteWorkBuffer);
VM_HANDLER(OpCopyTail);
VM_HANDLER(OpMoveTailToStart);
VM_HANDLER(OpMoveLastToStart);
VM_HANDLER(OpCopyAreaOrFixExe);
VM_HANDLER(OpCutTail);
VM_HANDLER(OpRestoreExeEntry);
VM_HANDLER(OpMoveLinesDown);
VM_HANDLER(OpRemoveRange);

// Header size, checksum branch, option and event.
VM_HANDLER(OpFixExeSize);
VM_HANDLER(OpChecksumBranch);
VM_HANDLER(OpSetObjectOption);
VM_HANDLER(OpReportObjectEvent);

constexpr void FillFileEditOps(OpTable& t) {
    for (u32 op = 45; op <= 54; ++op) t.handlers[op] = OpFileArithmetic;
    for (u32 op = 79; op <= 84; ++op) t.handlers[op] = OpWorkFromFile;
    t.handlers[22] = OpClearWorkBuffer;
    t.handlers[72] = OpSecondFromDword;
    t.handlers[73] = OpSecondFromWord;
    t.handlers[207] = OpSecondFromWord;
    t.handlers[134] = OpWriteWorkBuffer;
    t.handlers[136] = OpCopyTail;
    t.handlers[137] = OpCopyTail;
    t.handlers[183] = OpCopyTail;
    t.handlers[189] = OpCopyTail;
    t.handlers[197] = OpMoveTailToStart;
    t.handlers[185] = OpMoveLastToStart;
    t.handlers[190] = OpMoveLastToStart;
    t.handlers[141] = OpCopyAreaOrFixExe;
    t.handlers[175] = OpCopyAreaOrFixExe;
    t.handlers[204] = OpCopyAreaOrFixExe;
    t.handlers[206] = OpCopyAreaOrFixExe;
    t.handlers[135] = OpCutTail;
    t.handlers[164] = OpCutTail;
    t.handlers[186] = OpRestoreExeEntry;
    t.handlers[249] = OpMoveLinesDown;
    t.handlers[482] = OpRemoveRange;
    t.handlers[152] = OpFixExeSize;
    t.handlers[158] = OpChecksumBranch;
    t.handlers[435] = OpSetObjectOption;
    t.handlers[440] = OpReportObjectEvent;
}
