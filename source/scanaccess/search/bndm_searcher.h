// Bit-parallel backward nondeterministic DAWG matching for forward searches
// with patterns of up to 32 bytes, after a scan for two of the pattern's bytes
// while that finds few candidates. A new preparation clears only the masks
// the previous pattern set.
#pragma once

#include "scanaccess/search/pair_scan.h"
#include "scanaccess/search/searcher.h"

class ExtBNDMSearcher : public CSearcher {
public:
    ExtBNDMSearcher();

    // False for an empty pattern or one longer than 32 bytes.
    bool Prepare(u32 length, const u8* pattern, u8 patternKey) override;
    const u8* Search(u32 length, const u8* buffer) override;

    static const u32 kMaxLength = 32;

private:
    void ClearMasks();

    u32 m_state;
    u32 m_masks[256];
    u8 m_wildcardValue;
    u32 m_prepared;
    u32 m_length;
    u8 m_copy[kMaxLength];
    u8 m_key;
    u8 m_masksInUse;
    u8 m_caseSensitive;
    BytePairAnchors m_anchors;
};
