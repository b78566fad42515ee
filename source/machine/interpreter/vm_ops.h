// The opcode handlers of the signature machine, by family, and the
// compile-time fillers that put each family into its dispatcher.
#pragma once

#include "machine/interpreter/virtran_interpreter.h"

// Gives every handler the one signature that the slots of an OpTable hold, so a handler can be put
// into any dispatcher by storing its address. Each filler writes its family's addresses into the
// slots numbered by opcode; Make in vm_dispatch.cpp runs the fillers of one dispatcher over a
// single zeroed table, so an opcode that no family fills stays null. The macro has no body or
// semicolon and serves declarations and definitions alike, and maybe_unused lets a handler ignore
// parameters without warnings.
#define VM_HANDLER(name)                                                                         \
    u32 VM_HANDLER_CALL name([[maybe_unused]] CVirtranInterpreter& vm, [[maybe_unused]] u32 opcode,                        \
             [[maybe_unused]] CVirtranFileAnalyser* analyser, [[maybe_unused]] CVirtranState* state, \
             [[maybe_unused]] RunFrame& frame)

// Position and marker registers.
VM_HANDLER(OpPositionToEnd);
VM_HANDLER(OpPositionToStart);
VM_HANDLER(OpSavePosition);
VM_HANDLER(OpRestorePosition);
VM_HANDLER(OpPositionFromRegister);
VM_HANDLER(OpRegisterFromPosition);
VM_HANDLER(OpPositionToDosEntry);
VM_HANDLER(OpPositionToParagraph);
VM_HANDLER(OpPositionFromWord);
VM_HANDLER(OpPositionPlusByte);
VM_HANDLER(OpPositionFromDword);
VM_HANDLER(OpPositionOverNops);
VM_HANDLER(OpPositionOverFiller);
VM_HANDLER(OpPositionToExeEntry);
VM_HANDLER(OpPositionToDriverEntry);
VM_HANDLER(OpPositionFromRVA);
VM_HANDLER(OpPositionFromVA);
VM_HANDLER(OpPositionForward);
VM_HANDLER(OpPositionBack);
VM_HANDLER(OpPositionAdd);
VM_HANDLER(OpPositionSet);
VM_HANDLER(OpSaveSecondPosition);

// Conditions, jumps, flow and results.
VM_HANDLER(OpStop);
VM_HANDLER(OpReturn);
VM_HANDLER(OpCall);
VM_HANDLER(OpSkipWhenNothing);
VM_HANDLER(OpSkipWhenDetected);
VM_HANDLER(OpClearResult);
VM_HANDLER(OpJumpWhenDetected);
VM_HANDLER(OpJumpWhenNothing);

// The expression opcode.
VM_HANDLER(OpExpression);

// Searches and buffers.
VM_HANDLER(OpCompareMasked);
VM_HANDLER(OpCreateBuffer);
VM_HANDLER(OpCopyBuffer);

// Detection set.
VM_HANDLER(OpReportPermission);
VM_HANDLER(OpOptionFlag);
VM_HANDLER(OpRaiseFlag);
VM_HANDLER(OpSetValueRegister);
VM_HANDLER(OpSetDetectionId);
VM_HANDLER(OpQueueDetection);

// Repair set.
VM_HANDLER(OpQueueRepairNote);
VM_HANDLER(OpRepairStop);  // 371, 495

// Runs during constant evaluation, so an index beyond the handler array stops the build. Keep the
// indexes within one filler distinct: FamiliesDisjoint looks at each filler's finished table,
// where a repeated index shows only its last handler.
constexpr void FillPositionOps(OpTable& t) {
    // HotOpcodesKept names the handlers of these first six slots, because the run loop executes
    // their opcodes in place; giving such an opcode another handler fails the build.
    t.handlers[4] = OpPositionToEnd;
    t.handlers[5] = OpPositionToStart;
    t.handlers[24] = OpSavePosition;
    t.handlers[27] = OpRestorePosition;
    t.handlers[218] = OpPositionFromRegister;
    t.handlers[219] = OpRegisterFromPosition;
    t.handlers[2] = OpPositionToDosEntry;
    t.handlers[6] = OpPositionToDosEntry;
    t.handlers[3] = OpPositionToParagraph;
    // Five opcodes share this handler; the opcode argument is what can tell them apart, as with 2
    // and 6 above.
    t.handlers[34] = OpPositionFromWord;
    t.handlers[36] = OpPositionFromWord;
    t.handlers[38] = OpPositionFromWord;
    t.handlers[39] = OpPositionFromWord;
    t.handlers[41] = OpPositionFromWord;
    t.handlers[35] = OpPositionPlusByte;
    t.handlers[42] = OpPositionFromDword;
    t.handlers[58] = OpPositionOverNops;
    t.handlers[59] = OpPositionOverFiller;
    t.handlers[60] = OpPositionToExeEntry;
    t.handlers[65] = OpPositionToDriverEntry;
    t.handlers[66] = OpPositionToDriverEntry;
    t.handlers[123] = OpPositionFromRVA;
    t.handlers[125] = OpPositionFromVA;
    t.handlers[131] = OpPositionForward;
    t.handlers[132] = OpPositionBack;
    t.handlers[163] = OpPositionAdd;
    t.handlers[176] = OpPositionSet;
    t.handlers[182] = OpPositionSet;
    t.handlers[76] = OpSaveSecondPosition;
}

constexpr void FillFlowOps(OpTable& t) {
    t.handlers[20] = OpStop;
    t.handlers[62] = OpStop;
    t.handlers[21] = OpReturn;
    t.handlers[184] = OpCall;
    // This slot and the next two are also among the opcodes executed in place.
    t.handlers[70] = OpSkipWhenNothing;
    t.handlers[71] = OpSkipWhenDetected;
    t.handlers[85] = OpClearResult;
    t.handlers[241] = OpJumpWhenDetected;
    t.handlers[242] = OpJumpWhenNothing;
}

constexpr void FillExpressionOps(OpTable& t) { t.handlers[431] = OpExpression; }

constexpr void FillSearchOps(OpTable& t) {
    t.handlers[165] = OpCompareMasked;
    t.handlers[177] = OpCreateBuffer;
    t.handlers[225] = OpCopyBuffer;
}

// Detection and repair tables are each checked against the common one but not against each other,
// so an opcode here may have a different handler in a repair family, but none in a common one.
constexpr void FillDetectionOps(OpTable& t) {
    t.handlers[32] = OpReportPermission;
    t.handlers[74] = OpOptionFlag;
    t.handlers[372] = OpRaiseFlag;
    t.handlers[441] = OpSetValueRegister;
    t.handlers[442] = OpSetDetectionId;
    t.handlers[444] = OpQueueDetection;
    t.handlers[445] = OpQueueDetection;
}

constexpr void FillRepairOps(OpTable& t) {
    t.handlers[371] = OpRepairStop;
    t.handlers[447] = OpQueueRepairNote;
    t.handlers[495] = OpRepairStop;
}
