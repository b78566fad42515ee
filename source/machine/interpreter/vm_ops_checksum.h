// The range checksum opcodes of the common set: 130 (16-bit) and 485
// (31-bit), with the dump of the summed bytes and the checksum log line.
#pragma once

#include <cstdio>

#include "machine/interpreter/vm_ops.h"

class FileBufferPlus;

VM_HANDLER(OpChecksum);  // 130, 485

constexpr void FillChecksumOps(OpTable& t) {
    t.handlers[130] = OpChecksum;
    t.handlers[485] = OpChecksum;
}

// Where the fields of a checksum instruction lie (byte offsets from the
// opcode byte). Plain: name id, expected, count, ranges. Extended: a block
// of its own length in front of expected, count and ranges, no name id.
struct ChecksumLayout {
    bool extended;
    u32 fieldWidth;  // 2 for opcode 130, 4 for 485
    u16 nameId;      // plain only
    u32 blockLength; // extended only
    u32 expected;
    u32 count;       // the count loop sums count + 1 bytes
    u32 rangesAt;
    u32 rangeCount;  // ranges that lie wholly inside the instruction
};

// Reads the layout of the current instruction; false when L leaves no room
// for the fields in front of the ranges.
bool ReadChecksumLayout(const CVirtranInterpreter& vm, u32 fieldWidth, bool extended, ChecksumLayout* out);

// The checksum's sum over count + 1 bytes from `position` and over every
// range {first, last} (both inclusive, relative to `position`): each byte
// is xored into the sum rotated left by 1 within 16 or 32 bits. The count
// bytes are also written to `dump` when it is given. A byte that cannot be
// read ends the count loop or its range when `expected` is 0; otherwise
// the answer is false (no match) and *sum holds the sum as far as it went.
bool ChecksumRanges(CVirtranInterpreter& vm, FileBufferPlus* object, u64 position,
                    const ChecksumLayout& layout, FILE* dump, u32* sum);

// The checksum's test: an instruction expecting 0 over a count of 1 always
// matches; otherwise the sum (kept to 15 or 31 bits) must equal the expected
// value, or every byte must have been read when the expected value is 0.
bool ChecksumMatches(CVirtranInterpreter& vm, FileBufferPlus* object, u64 position,
                     const ChecksumLayout& layout, FILE* dump, u32* sum);
inline u32 ChecksumMask(const ChecksumLayout& layout) { return layout.fieldWidth == 2 ? 0x7FFF : 0x7FFFFFFF; }
