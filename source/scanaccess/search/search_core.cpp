/*
 * Sets up the state shared by the search levels, keeps the key's repeated forms in step with the
 * key, and offers a plain scan for keyed patterns with wildcards.
 */
#include "scanaccess/search/search_core.h"

CSearchCore::CSearchCore(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey)
    : context(searchContext), chosen(nullptr), cache(searchCache), key(0), key16(0), key32(0), key24(0),
      workBuffer(nullptr), workCapacity(0), largeBufferTaken(0), wildcard(0), backward(0), keepPrepared(0),
      prepared(0), splice(0), start(0), range(0), pattern(nullptr), patternLength(0), caseSensitive(1), consumed(0),
      byteFinder(nullptr) {
    SetKey(patternKey);
}

void CSearchCore::SetKey(u8 patternKey) {
    key = patternKey;
    // The multiplications repeat the byte: key 0x5A gives 0x5A5A here, then 0x5A5A5A5A and
    // 0x5A5A5A.
    key16 = static_cast<u16>(patternKey * 0x101u);
    key32 = patternKey * 0x01010101u;
    key24 = patternKey * 0x10101u;
}

// Ignores the wildcard and caseSensitive fields: 0xAA matches at every position, the first
// included, and letters compare exactly.
const u8* CSearchCore::FindKeyedWithWildcard(const u8* buffer, u32 length) const {
    if (!buffer || !pattern || patternLength == 0 || length < patternLength) return nullptr;
    const u32 lastStart = length - patternLength;
    for (u32 s = 0; s <= lastStart; ++s) {
        u32 j = 0;
        while (j < patternLength) {
            u8 want = pattern[j] ^ key;
            if (want != kWildcardByte && want != buffer[s + j]) break;
            ++j;
        }
        if (j == patternLength) return buffer + s;
    }
    return nullptr;
}
