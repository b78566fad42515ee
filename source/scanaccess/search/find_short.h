// Searcher for short patterns: a library byte scan for the first pattern byte,
// then a check of the rest. The first byte never acts as a wildcard.
#pragma once

#include "scanaccess/search/searcher.h"

class CFindShort : public CSearcher {
public:
    CFindShort() : m_pattern(nullptr), m_length(0) {}

    // Keeps the pointer: the pattern must stay valid until the search ends.
    bool Prepare(u32 length, const u8* pattern, u8 patternKey) override;
    const u8* Search(u32 length, const u8* buffer) override;

private:
    const u8* ScanFor(u8 first, u32 length, const u8* buffer) const;

    const u8* m_pattern;
    u32 m_length;
};
