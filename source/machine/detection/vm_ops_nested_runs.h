// Detection opcodes that run the rest of the program once per document
// stream or directory entry whose name (and size) match, and the external
// scanner's verdict on a PE object.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpRunPerNamedItem);        // streams: 221, 223, 245, 409, 464, 465; entries: 254, 410
VM_HANDLER(OpScannerVerdict);    // 488

constexpr void FillNestedRunOps(OpTable& t) {
    t.handlers[221] = OpRunPerNamedItem;
    t.handlers[223] = OpRunPerNamedItem;
    t.handlers[245] = OpRunPerNamedItem;
    t.handlers[409] = OpRunPerNamedItem;
    t.handlers[464] = OpRunPerNamedItem;
    t.handlers[465] = OpRunPerNamedItem;
    t.handlers[254] = OpRunPerNamedItem;
    t.handlers[410] = OpRunPerNamedItem;
    t.handlers[488] = OpScannerVerdict;
}

// Runs the rest of the program once for every item `next` makes current
// (it answers false when none is left). A nested result other than the
// current one becomes the result and stops the run; when the items run out
// (or the nesting limit or the step budget is reached) the result is 0 and
// the run stops.
template <typename NextItem>
u32 RunPerItem(CVirtranInterpreter& vm, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame,
               NextItem next) {
    for (;;) {
        if (!next() || vm.TimedOut()) break;
        u16 nested = 0;
        if (!vm.RunNested(analyser, state, frame, &nested)) break;
        if (nested != frame.runResult) {
            frame.runResult = nested;
            return OP_STOP;
        }
    }
    frame.runResult = 0;
    return OP_STOP;
}
