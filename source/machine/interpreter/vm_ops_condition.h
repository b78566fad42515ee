// Condition, jump, gate and result opcodes of the common set, and the run
// frame slots handed to the external engine.
#pragma once

#include "machine/interpreter/vm_ops.h"

// Conditions: each sets the skip flag and continues.
VM_HANDLER(OpSkipUnlessMask);       // 8, 9, 428
VM_HANDLER(OpSkipWhenMask);         // 429
// 149 and 150 carry the parameter id as a word operand; the other opcodes have a fixed id in the
// handler.
VM_HANDLER(OpSkipOnParameter);      // 93, 149, 150, 355-366
VM_HANDLER(OpSkipOnName);           // 231, 232
VM_HANDLER(OpSkipOnHostVersion);    // 252, 423, 384
VM_HANDLER(OpSkipUnlessAtStart);    // 369
// From here to OpSkipOnIdList the lower opcode of a pair skips unless its test holds, the higher
// one when it holds.
VM_HANDLER(OpSkipOnProduct);        // 394, 395
VM_HANDLER(OpSkipOnMachineLevel);   // 397, 398
VM_HANDLER(OpSkipOnServiceResult);  // 421, 422
VM_HANDLER(OpSkipOnIdList);         // 438, 439

// Jumps.
VM_HANDLER(OpJumpOnMask);           // 214, 215
// 216 compares with a 16-bit limit, 250 with the whole value, and 251 jumps on the opposite
// outcome of 250.
VM_HANDLER(OpJumpOnSize);           // 216, 250, 251
VM_HANDLER(OpJumpUnlessLarger);     // 217
VM_HANDLER(OpJumpOnHostVersion);    // 253
VM_HANDLER(OpJumpOnServiceResult);  // 417, 418

// Gates and results.
VM_HANDLER(OpRequireParameter);     // 30, 31, 33, 37
// This gate and the next clear the run result when they let the program go on.
VM_HANDLER(OpStopWhenDetected);     // 115
VM_HANDLER(OpStopWhenNothing);      // 116
VM_HANDLER(OpRequireMasked);        // 161
VM_HANDLER(OpRefuse);               // 434
VM_HANDLER(OpNothing);              // 450

// Run frame slots.
VM_HANDLER(OpSetHitSlots);          // 202
VM_HANDLER(OpSetHitDistance);       // 203
VM_HANDLER(OpSetHitSlot);           // 414
VM_HANDLER(OpSetEngineValue);       // 419
VM_HANDLER(OpAddOperand);           // 437

// Handlers shared by several opcodes branch on the opcode, so a new entry here also needs its case
// there. OpSkipOnParameter fails for an opcode it does not list, while OpSkipOnHostVersion treats
// any other as the test on the minor number.
constexpr void FillConditionOps(OpTable& t) {
    t.handlers[8] = OpSkipUnlessMask;
    t.handlers[9] = OpSkipUnlessMask;
    t.handlers[428] = OpSkipUnlessMask;
    t.handlers[429] = OpSkipWhenMask;
    t.handlers[93] = OpSkipOnParameter;
    t.handlers[149] = OpSkipOnParameter;
    t.handlers[150] = OpSkipOnParameter;
    // The bound is inclusive: twelve opcodes, and each has a case in the handler's switch.
    for (u32 code = 355; code <= 366; ++code) t.handlers[code] = OpSkipOnParameter;
    t.handlers[231] = OpSkipOnName;
    t.handlers[232] = OpSkipOnName;
    t.handlers[252] = OpSkipOnHostVersion;
    t.handlers[423] = OpSkipOnHostVersion;
    t.handlers[384] = OpSkipOnHostVersion;
    t.handlers[369] = OpSkipUnlessAtStart;
    t.handlers[394] = OpSkipOnProduct;
    t.handlers[395] = OpSkipOnProduct;
    t.handlers[397] = OpSkipOnMachineLevel;
    t.handlers[398] = OpSkipOnMachineLevel;
    t.handlers[421] = OpSkipOnServiceResult;
    t.handlers[422] = OpSkipOnServiceResult;
    t.handlers[438] = OpSkipOnIdList;
    t.handlers[439] = OpSkipOnIdList;

    t.handlers[214] = OpJumpOnMask;
    t.handlers[215] = OpJumpOnMask;
    t.handlers[216] = OpJumpOnSize;
    t.handlers[250] = OpJumpOnSize;
    t.handlers[251] = OpJumpOnSize;
    t.handlers[217] = OpJumpUnlessLarger;
    t.handlers[253] = OpJumpOnHostVersion;
    t.handlers[417] = OpJumpOnServiceResult;
    t.handlers[418] = OpJumpOnServiceResult;

    // 30 and 31 stop with the run result as it is; 33 and 37 set it to 0 before they stop.
    t.handlers[30] = OpRequireParameter;
    t.handlers[31] = OpRequireParameter;
    t.handlers[33] = OpRequireParameter;
    t.handlers[37] = OpRequireParameter;
    t.handlers[115] = OpStopWhenDetected;
    t.handlers[116] = OpStopWhenNothing;
    t.handlers[161] = OpRequireMasked;
    t.handlers[434] = OpRefuse;
    t.handlers[450] = OpNothing;

    t.handlers[202] = OpSetHitSlots;
    t.handlers[203] = OpSetHitDistance;
    t.handlers[414] = OpSetHitSlot;
    t.handlers[419] = OpSetEngineValue;
    t.handlers[437] = OpAddOperand;
}
