// The transforms of the standard RAR 2.9 filters. Each works on the block of
// `length` bytes at the start of `memory`, a buffer of RARVM::kMemorySize
// bytes, and answers false, leaving the block as it was, when it refuses the
// block or its parameters. E8, E8E9 and Itanium change the block in place;
// the others write their output right behind it, at memory + length.
#pragma once

#include "runtime/types.h"

// x86 call (and, with withE9, jump) addresses; position is the block's
// offset in the member's output.
bool RARFilterE8(u8* memory, u32 length, u32 position, bool withE9);
// IA-64 branch bundles; position as above.
bool RARFilterItanium(u8* memory, u32 length, u32 position);
// Interleaved byte deltas of `channels` channels.
bool RARFilterDelta(u8* memory, u32 length, u32 channels);
// 24-bit image rows: rowParameter is the row length in bytes plus 3,
// redPosition the offset of the red byte in a pixel (0 to 2).
bool RARFilterRGB(u8* memory, u32 length, u32 rowParameter, u32 redPosition);
// Adaptive linear prediction of `channels` audio channels.
bool RARFilterAudio(u8* memory, u32 length, u32 channels);
// Escaped upper-case text; *outputLength gets the number of bytes written.
bool RARFilterUpcase(u8* memory, u32 length, u32* outputLength);
