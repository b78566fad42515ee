// Boyer-Moore-Horspool searcher for long patterns and for every backward
// search, a forward one after a scan for two of the pattern's bytes while
// that finds few candidates. A case-folding search works on a folded copy of
// the pattern.
#pragma once

#include "scanaccess/search/pair_scan.h"
#include "scanaccess/search/searcher.h"

class HorspoolSearcher : public CSearcher {
public:
    HorspoolSearcher();

    // False for an empty pattern, and for a case-folding one longer than the
    // copy. A byte 0xAA with the wildcard flag off is an ordinary byte.
    bool Prepare(u32 length, const u8* pattern, u8 patternKey) override;
    const u8* Search(u32 length, const u8* buffer) override;

    static const u32 kCopySize = 256;

private:
    void SetShift(u8 value, u32 shift, bool firstOnly);
    template <bool kFold, bool kWild>
    const u8* Forward(u32 length, const u8* buffer) const;
    template <bool kFold, bool kWild>
    const u8* Backward(u32 length, const u8* buffer) const;

    const u8* m_pattern;
    u8 m_copy[kCopySize];
    u32 m_length;
    u8 m_key;
    u32 m_shift[256];
    // Each byte's shift less the default one, modulo 2^32: zero for bytes
    // not in the pattern, so that a step is one load and an addition.
    u32 m_skip[256];
    u8 m_present[256];
    u32 m_touched[256];
    u32 m_touchedCount;
    u8 m_initialised;
    u32 m_defaultShift;
    // Flags of the last preparation; the search uses these.
    u8 m_forward;
    u8 m_wildcard;
    u8 m_caseSensitive;
    BytePairAnchors m_anchors;
};
