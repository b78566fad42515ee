// Small pattern routines of the signature machine: the masked pattern search,
// byte-value sets, counted patterns and a word-list lookup.
#pragma once

#include "runtime/types.h"

// Key of the stored bytes of a masked pattern; a stored 0x0F matches any byte
// except at the first position.
const u8 kMaskedPatternKey = 0xB6;
const u8 kMaskedPatternWildcard = 0x0F;

// 1-based offset of the first match, 0 when none (or for an empty pattern).
u32 FindMaskedPattern(const u8* data, u32 dataLength, const u8* pattern, u32 patternLength);

// The pattern's byte 0 is its length; 1-based offset of the first match or 0.
u32 FindCountedPattern(const u8* data, u32 dataLength, const u8* pattern);
// The same, a pattern byte 0xAA matching any byte except at the first position.
u32 FindCountedPatternWithWildcard(const u8* data, u32 dataLength, const u8* pattern);

// (index + 1) * 2 of the first entry equal to value, 0 when none.
u32 FindWordInList(const u16* list, u16 count, u16 value);

// 256-bit set of byte values: value b is bit (b mod 16) of word b / 16.
struct ByteSet {
    u16 words[16];
};
static_assert(sizeof(ByteSet) == 32, "ByteSet layout");

void ClearByteSet(ByteSet* set);
void AddToByteSet(ByteSet* set, u8 value);
u32 IsInByteSet(const ByteSet* set, u8 value);
// Every value from first to last inclusive; none when first > last.
void AddRangeToByteSet(ByteSet* set, u8 first, u8 last);
