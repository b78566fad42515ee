// Scans for any of a few byte values, byte by byte or four bytes at a time,
// and the word-wise scan for a short keyed pattern.
#pragma once

#include "runtime/types.h"

// Earliest position holding any of the values, or null.
const u8* FindAnyByteForward(const u8* buffer, u32 length, const u8* values, u32 count);
// Last position holding any of the values, or null.
const u8* FindAnyByteBackward(const u8* buffer, u32 length, const u8* values, u32 count);
// Earliest position holding first or second: byte-wise up to a four-byte
// boundary, then a word at a time, the last one to three bytes byte-wise.
const u8* FindEitherByteWordwise(const u8* buffer, u32 length, u8 first, u8 second);
// FindEitherByteWordwise's result, found 16 bytes at a time with SSE2 where
// the processor has it (CpuHasSse2), or by memchr for one value.
const u8* FindEitherByte(const u8* buffer, u32 length, u8 first, u8 second);
// Last position holding first or second (FindAnyByteBackward's result for
// those two values), found by memrchr.
const u8* FindEitherByteBackward(const u8* buffer, u32 length, u8 first, u8 second);
// Earliest start of a pattern of one to three bytes stored XORed with key,
// scanned a word at a time against the key repeated over the pattern; null
// for any other length.
const u8* FindKeyedWordwise(const u8* buffer, u32 length, const u8* pattern, u32 patternLength, u8 key);
// The first i below count where buffer[i] is first and buffer[i + distance]
// is second (count when none); reads buffer[0 .. count - 1 + distance]. 64
// or 32 starts a step with AVX2 or SSE2 where the processor has them.
u32 FindBytePair(const u8* buffer, u32 count, u8 first, u8 second, u32 distance);
// Whether FindBytePair has a vector path on this processor.
bool CanFindBytePair();
