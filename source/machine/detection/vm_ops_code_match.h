// Detection opcodes that match code and pattern sets at the position: the
// code-trace signatures and the multi-pattern trie of the database.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpTraceSignature);
VM_HANDLER(OpMatchPatternTrie);

constexpr void FillCodeMatchOps(OpTable& t) {
    t.handlers[188] = OpTraceSignature;
    t.handlers[195] = OpTraceSignature;
    t.handlers[479] = OpMatchPatternTrie;
}
