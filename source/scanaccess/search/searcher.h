// Base of the in-buffer searchers. Pattern bytes are stored XORed with a
// one-byte key; a stored byte that is 0xAA after the key matches any byte
// while the wildcard flag is on; with case-sensitive off, ASCII letters match
// either case. The flags are set by the caller before Prepare.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// The byte a wildcard pattern byte holds after the key.
const u8 kWildcardByte = 0xAA;

class CSearcher : public MemoryBase {
public:
    CSearcher() : forward(1), wildcard(0), caseSensitive(1), key(0) {}
    ~CSearcher() override {}

    // False when the searcher cannot take the pattern (an empty one never).
    virtual bool Prepare(u32 length, const u8* pattern, u8 patternKey) = 0;
    // The first match in the buffer (the last one for a backward search), or
    // null. A buffer shorter than the pattern never matches.
    virtual const u8* Search(u32 length, const u8* buffer) = 0;

    u8 forward;
    u8 wildcard;
    u8 caseSensitive;
    u8 key;
};
