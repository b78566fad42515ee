// Opcode 157: a matching chain sets RunResult 2 and, when it was a chain of
// sub-operation 3, stops the run; a failed sub-operation clears RunResult
// and fails the opcode.
#include "machine/fingerprint/vm_ops_fingerprint.h"

#include "machine/fingerprint/fingerprint.h"
#include "machine/analyser/virtran_file_analyser.h"

VM_HANDLER(OpFingerprint) {
    u8 failed = 1;
    CFingerprint* fingerprint = analyser ? &analyser->Fingerprint() : nullptr;
    bool matched = fingerprint && fingerprint->RunSubOperation(vm, state, failed);
    if (failed) {
        frame.runResult = 0;
        return OP_FAIL;
    }
    if (!matched) return OP_CONTINUE;
    frame.runResult = 2;
    return fingerprint->MatchedValue() ? OP_STOP : OP_CONTINUE;
}
