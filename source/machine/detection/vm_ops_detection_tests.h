// Detection opcodes that test the scanned object: pattern lists and masked
// patterns over a computed length, patterns in document streams and
// directory entries, byte lists and masks at the position, the size window,
// the sampling-table OR group, the resource-directory signature, the
// extended checksums, the external scanner's region and the result stops.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpPatternList);         // 171/405, 181/452, 194
VM_HANDLER(OpMaskedInLength);      // 193, 453
VM_HANDLER(OpPatternInStreams);    // 148, 220, 244, 411
VM_HANDLER(OpPatternInEntries);    // 473
VM_HANDLER(OpPatternNearSaved);    // 180
VM_HANDLER(OpByteInList);          // 187
VM_HANDLER(OpByteNotInList);       // 192
VM_HANDLER(OpByteMask);            // 483
VM_HANDLER(OpSizeWindow);          // 212
VM_HANDLER(OpResourceSignature);   // 480, 481
VM_HANDLER(OpScannerRegion);       // 373
VM_HANDLER(OpSkipListed);          // 484
VM_HANDLER(OpSampleGroup);         // 147
VM_HANDLER(OpStopUnlessParameter); // 110
VM_HANDLER(OpStopRun);             // 371, 495
VM_HANDLER(OpClearAndStop);        // 424
VM_HANDLER(OpExtendedChecksum);    // 210/454, 486/487

constexpr void FillDetectionTestOps(OpTable& t) {
    t.handlers[171] = OpPatternList;
    t.handlers[405] = OpPatternList;
    t.handlers[181] = OpPatternList;
    t.handlers[452] = OpPatternList;
    t.handlers[194] = OpPatternList;
    t.handlers[193] = OpMaskedInLength;
    t.handlers[453] = OpMaskedInLength;
    t.handlers[148] = OpPatternInStreams;
    t.handlers[220] = OpPatternInStreams;
    t.handlers[244] = OpPatternInStreams;
    t.handlers[411] = OpPatternInStreams;
    t.handlers[473] = OpPatternInEntries;
    t.handlers[180] = OpPatternNearSaved;
    t.handlers[187] = OpByteInList;
    t.handlers[192] = OpByteNotInList;
    t.handlers[483] = OpByteMask;
    t.handlers[212] = OpSizeWindow;
    t.handlers[480] = OpResourceSignature;
    t.handlers[481] = OpResourceSignature;
    t.handlers[373] = OpScannerRegion;
    t.handlers[484] = OpSkipListed;
    t.handlers[147] = OpSampleGroup;
    t.handlers[110] = OpStopUnlessParameter;
    t.handlers[371] = OpStopRun;
    t.handlers[495] = OpStopRun;
    t.handlers[424] = OpClearAndStop;
    t.handlers[210] = OpExtendedChecksum;
    t.handlers[454] = OpExtendedChecksum;
    t.handlers[486] = OpExtendedChecksum;
    t.handlers[487] = OpExtendedChecksum;
}
