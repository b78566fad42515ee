// Opcode handlers of the work buffer, the key register and the object's
// region overlay, and the filler that puts them into the common dispatcher.
#pragma once

#include "machine/interpreter/vm_ops.h"

// Key register.
VM_HANDLER(OpKeyFromObject);
VM_HANDLER(OpKeyFromWorkBuffer);
VM_HANDLER(OpKeyFromImmediate);

// Work buffer.
VM_HANDLER(OpReadIntoWorkBuffer);
VM_HANDLER(OpWorkByteArithmetic);
VM_HANDLER(OpWorkWordArithmetic);
VM_HANDLER(OpWorkBufferWithKey);
VM_HANDLER(OpTextTest);

// Region overlay and the object's read filter.
VM_HANDLER(OpLoadRegion);
VM_HANDLER(OpPatchRegion);
VM_HANDLER(OpUpperCaseRegion);
VM_HANDLER(OpClearFilterFlags);
VM_HANDLER(OpSetFilterFlags);
VM_HANDLER(OpReserveRegion);

constexpr void FillWorkBufferOps(OpTable& t) {
    t.handlers[14] = OpKeyFromObject;
    t.handlers[40] = OpKeyFromWorkBuffer;
    t.handlers[389] = OpKeyFromImmediate;
    t.handlers[133] = OpReadIntoWorkBuffer;
    t.handlers[138] = OpWorkByteArithmetic;
    t.handlers[153] = OpWorkByteArithmetic;
    t.handlers[139] = OpWorkWordArithmetic;
    t.handlers[154] = OpWorkWordArithmetic;
    for (u32 op = 172; op <= 174; ++op) t.handlers[op] = OpWorkBufferWithKey;
    for (u32 op = 233; op <= 238; ++op) t.handlers[op] = OpWorkBufferWithKey;
    t.handlers[191] = OpTextTest;
    t.handlers[230] = OpLoadRegion;
    t.handlers[243] = OpPatchRegion;
    t.handlers[124] = OpUpperCaseRegion;
    t.handlers[352] = OpClearFilterFlags;
    t.handlers[386] = OpSetFilterFlags;
    t.handlers[408] = OpReserveRegion;
}
