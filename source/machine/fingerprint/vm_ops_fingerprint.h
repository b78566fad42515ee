// Opcode 157: the code-fingerprint sub-operations.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpFingerprint);  // 157

constexpr void FillFingerprintOps(OpTable& t) { t.handlers[157] = OpFingerprint; }
