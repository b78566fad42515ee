/*
 * Holds independent, stateless helpers: plain left-to-right pattern searches, a word lookup and a
 * 256-bit byte set. The searches report a position plus one, which leaves 0 free to mean no match
 * or unusable input.
 */
#include "scanaccess/search/masked_pattern.h"

#include <cstring>

#include "scanaccess/search/searcher.h"

u32 FindMaskedPattern(const u8* data, u32 dataLength, const u8* pattern, u32 patternLength) {
    if (!data || !pattern || patternLength == 0 || dataLength < patternLength) return 0;
    const u8 first = pattern[0] ^ kMaskedPatternKey;
    const u32 lastStart = dataLength - patternLength;
    for (u32 i = 0; i <= lastStart; ++i) {
        // The first byte is compared without a wildcard test, so a stored wildcard there stands
        // for its decoded value.
        if (data[i] != first) continue;
        u32 j = 1;
        while (j < patternLength &&
               (pattern[j] == kMaskedPatternWildcard || static_cast<u8>(pattern[j] ^ kMaskedPatternKey) == data[i + j]))
            ++j;
        if (j == patternLength) return i + 1;
    }
    return 0;
}

namespace {

// Shared body of the two counted searches. Byte 0 gives the length, so a pattern holds at most 255
// bytes, and they are stored without a key.
u32 FindCounted(const u8* data, u32 dataLength, const u8* pattern, bool wildcard) {
    if (!data || !pattern) return 0;
    const u32 length = pattern[0];
    const u8* bytes = pattern + 1;
    if (length == 0 || dataLength < length) return 0;
    const u32 lastStart = dataLength - length;
    for (u32 i = 0; i <= lastStart; ++i) {
        if (data[i] != bytes[0]) continue;
        u32 j = 1;
        while (j < length && (bytes[j] == data[i + j] || (wildcard && bytes[j] == kWildcardByte))) ++j;
        if (j == length) return i + 1;
    }
    return 0;
}

}  // namespace

u32 FindCountedPattern(const u8* data, u32 dataLength, const u8* pattern) {
    return FindCounted(data, dataLength, pattern, false);
}

u32 FindCountedPatternWithWildcard(const u8* data, u32 dataLength, const u8* pattern) {
    return FindCounted(data, dataLength, pattern, true);
}

// A match at index 2 returns 6.
u32 FindWordInList(const u16* list, u16 count, u16 value) {
    if (!list) return 0;
    for (u32 i = 0; i < count; ++i)
        if (list[i] == value) return (i + 1) * 2;
    return 0;
}

void ClearByteSet(ByteSet* set) { memset(set->words, 0, sizeof(set->words)); }

// Value 65 sets bit 1 of word 4, as 65 = 4 * 16 + 1.
void AddToByteSet(ByteSet* set, u8 value) { set->words[value >> 4] |= static_cast<u16>(1u << (value & 15)); }

u32 IsInByteSet(const ByteSet* set, u8 value) { return (set->words[value >> 4] >> (value & 15)) & 1u; }

void AddRangeToByteSet(ByteSet* set, u8 first, u8 last) {
    // The counter is wider than u8 so that the loop ends when last is 255.
    for (u32 value = first; value <= last; ++value) AddToByteSet(set, static_cast<u8>(value));
}
