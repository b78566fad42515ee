// Opcodes that are thin calls into the file analyser: jump following, ELF
// and Palm entry points, PE section positions and tests, SWF walks, region
// dword conversions and the jump wrap limits.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpFollowJump);
VM_HANDLER(OpFollowJumpIgnoringFailure);
VM_HANDLER(OpELFEntry);
VM_HANDLER(OpPalmCode1);
VM_HANDLER(OpPalmCode);
VM_HANDLER(OpSectionPosition);
VM_HANDLER(OpSkipUnlessInSection);
VM_HANDLER(OpSectionProperty);
VM_HANDLER(OpSectionDistance);
VM_HANDLER(OpWalkSWF);
VM_HANDLER(OpConvertRegionDword);
VM_HANDLER(OpSetJumpWrapLimits);

constexpr void FillAnalyserOps(OpTable& t) {
    t.handlers[1] = OpFollowJump;
    t.handlers[86] = OpFollowJumpIgnoringFailure;
    t.handlers[126] = OpELFEntry;
    t.handlers[370] = OpPalmCode1;
    t.handlers[430] = OpPalmCode;
    t.handlers[401] = OpSectionPosition;
    t.handlers[474] = OpSkipUnlessInSection;
    t.handlers[448] = OpSectionProperty;
    t.handlers[449] = OpSectionDistance;
    t.handlers[466] = OpWalkSWF;
    t.handlers[467] = OpWalkSWF;
    t.handlers[468] = OpWalkSWF;
    t.handlers[469] = OpWalkSWF;
    t.handlers[476] = OpConvertRegionDword;
    t.handlers[209] = OpSetJumpWrapLimits;
}
