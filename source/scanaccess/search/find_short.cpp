/*
 * Searches by letting memchr find the pattern's first byte and comparing the rest at each hit.
 * Prepare must succeed first, and a case-folding search makes one scan for each case of the first
 * byte and returns the earlier match.
 */
#include "scanaccess/search/find_short.h"

#include <cstring>

#include "scanaccess/search/case_tables.h"

bool CFindShort::Prepare(u32 length, const u8* pattern, u8 patternKey) {
    if (length == 0 || !pattern) return false;
    m_length = length;
    m_pattern = pattern;
    key = patternKey;
    return true;
}

// Needs length >= m_length, as the start count would wrap otherwise; Search checks this.
const u8* CFindShort::ScanFor(u8 first, u32 length, const u8* buffer) const {
    // Candidate starts are 0 .. length - m_length.
    const u32 starts = length - m_length + 1;
    u32 at = 0;
    while (at < starts) {
        const u8* hit = static_cast<const u8*>(memchr(buffer + at, first, starts - at));
        if (!hit) return nullptr;
        bool match = true;
        for (u32 j = 1; j < m_length; ++j) {
            u8 want = m_pattern[j] ^ key;
            u8 have = hit[j];
            if (want == have || (wildcard && want == kWildcardByte) ||
                (!caseSensitive && FoldCase(want) == FoldCase(have)))
                continue;
            match = false;
            break;
        }
        if (match) return hit;
        at = static_cast<u32>(hit - buffer) + 1;
    }
    return nullptr;
}

const u8* CFindShort::Search(u32 length, const u8* buffer) {
    if (!m_pattern || m_length == 0 || !buffer || length < m_length) return nullptr;
    u8 first = m_pattern[0] ^ key;
    if (caseSensitive) return ScanFor(first, length, buffer);
    first = FoldCase(first);
    const u8* upper = ScanFor(first, length, buffer);
    u8 lower = LowerCase(first);
    if (lower == first) return upper;
    // The lower-case form can only win before the upper-case match.
    u32 limit = upper ? static_cast<u32>(upper - buffer) + m_length : length;
    // For an upper-case match at 10 and a pattern of 3, limit is 13, so this scan tests starts 0
    // to 10 and not the rest of the buffer.
    const u8* other = ScanFor(lower, limit, buffer);
    return other ? other : upper;
}
