/*
 * Finds a pattern by comparing it at one window and then moving the window by a distance looked up
 * from a single data byte. Prepare builds the shift tables and copies the option flags; Search
 * picks the loop compiled for those flags. Forward windows shift on their last byte, backward ones
 * on their first. A long enough forward search first tries the byte-pair scan and finishes in the
 * shift loop if that scan gives up.
 */
#include "scanaccess/search/horspool_searcher.h"

#include <cstring>

#include "scanaccess/search/case_tables.h"

HorspoolSearcher::HorspoolSearcher()
    : m_pattern(nullptr), m_length(0), m_key(0), m_touchedCount(0), m_initialised(0), m_defaultShift(1),
      m_forward(1), m_wildcard(0), m_caseSensitive(1), m_anchors() {
    memset(m_copy, 0, sizeof(m_copy));
    memset(m_shift, 0, sizeof(m_shift));
    memset(m_skip, 0, sizeof(m_skip));
    memset(m_present, 0, sizeof(m_present));
    memset(m_touched, 0, sizeof(m_touched));
}

// Prepare visits forward positions with falling distances, so overwriting leaves the smallest;
// backward distances rise, so firstOnly keeps the first one stored. m_present admits a value to
// m_touched once, which bounds that list at 256.
void HorspoolSearcher::SetShift(u8 value, u32 shift, bool firstOnly) {
    if (!m_present[value]) {
        m_present[value] = 1;
        m_touched[m_touchedCount++] = value;
    } else if (firstOnly) {
        return;
    }
    m_shift[value] = shift;
}

bool HorspoolSearcher::Prepare(u32 length, const u8* pattern, u8 patternKey) {
    if (length == 0 || !pattern) return false;
    if (!caseSensitive && length > kCopySize) return false;
    if (caseSensitive) {
        m_pattern = pattern;
    } else {
        // The folded byte is XORed with the key again, so the search loops decode m_copy exactly
        // as they decode a caller's pattern.
        for (u32 i = 0; i < length; ++i) m_copy[i] = patternKey ^ FoldCase(patternKey ^ pattern[i]);
        m_pattern = m_copy;
    }
    if (!m_initialised) {
        memset(m_present, 0, sizeof(m_present));
        m_initialised = 1;
    } else {
        // Clears just the entries the last pattern used. m_shift may keep old values, because
        // SetShift overwrites a value whose m_present is 0.
        for (u32 i = 0; i < m_touchedCount; ++i) {
            m_present[m_touched[i]] = 0;
            m_skip[m_touched[i]] = 0;
        }
    }
    m_touchedCount = 0;
    m_length = length;
    m_key = patternKey;
    m_forward = forward;
    m_wildcard = wildcard;
    m_caseSensitive = caseSensitive;
    m_defaultShift = length;

    // Forward: the distance of each byte from the last one, the last byte
    // excluded; backward: the distance from the first one, the first byte
    // excluded. The smallest distance wins.
    for (u32 n = 1; n < length; ++n) {
        // For the pattern ABCA searched forward, A gets 3, B gets 2 and C gets 1, while other
        // bytes keep the default of 4.
        u32 i = forward ? n - 1 : n;
        u32 distance = forward ? length - n : n;
        u8 value = m_pattern[i] ^ patternKey;
        if (wildcard && value == kWildcardByte) {
            if (distance < m_defaultShift) m_defaultShift = distance;
            continue;
        }
        SetShift(value, distance, !forward);
        // The shift is looked up with the raw data byte, so both cases of a letter need an entry.
        if (!caseSensitive) SetShift(LowerCase(value), distance, !forward);
    }
    // A wildcard matches every byte, so no shift may pass the nearest one.
    for (u32 i = 0; i < m_touchedCount; ++i) {
        u32 value = m_touched[i];
        if (m_shift[value] > m_defaultShift) m_shift[value] = m_defaultShift;
        // A shift of 1 with a default of 4 is stored as 0xFFFFFFFD; adding 4 wraps back to 1.
        m_skip[value] = m_shift[value] - m_defaultShift;
    }
    m_anchors = forward ? PickBytePairAnchors(m_pattern, length, patternKey, wildcard != 0, !caseSensitive)
                        : BytePairAnchors();
    return true;
}

namespace {

// One comparison of a wanted byte (after the key, folded when folding) with
// a data byte; the variants are compiled apart so that the loops carry no
// flag tests.
template <bool kFold, bool kWild>
inline bool Same(u8 want, u8 data) {
    // When folding, want comes from m_copy and is already upper-case, so only the data byte is
    // folded.
    if (want == data) return true;
    if (kWild && want == kWildcardByte) return true;
    return kFold && want == FoldCase(data);
}

}  // namespace

template <bool kFold, bool kWild>
const u8* HorspoolSearcher::Forward(u32 length, const u8* buffer) const {
    const u8* pattern = m_pattern;
    const u8 key = m_key;
    const u32 L = m_length;
    const u8 lastWant = pattern[L - 1] ^ key;
    const u32 defaultShift = m_defaultShift;
    const u32* skip = m_skip;
    const u8* s = buffer;
    const u8* lastStart = buffer + (length - L);
    if (m_anchors.usable && length - L >= kPairScanFrom && CanFindBytePair()) {
        auto matchesAt = [pattern, key, L](const u8* at) {
            for (u32 j = 0; j < L; ++j)
                if (!Same<kFold, kWild>(pattern[j] ^ key, at[j])) return false;
            return true;
        };
        u32 resume = 0;
        if (const u8* match = ScanByBytePairs(buffer, length - L + 1, m_anchors, matchesAt, &resume)) return match;
        // Starts before resume are ruled out. If the scan covered them all, s is past lastStart
        // and the loop does not run.
        s = buffer + resume;
    }
    while (s <= lastStart) {
        const u8 c = s[L - 1];
        if (Same<kFold, kWild>(lastWant, c)) {
            // The last byte already matched, so the comparison runs from there down to the front;
            // j reaching 0 means the whole pattern matched.
            u32 j = L - 1;
            while (j > 0 && Same<kFold, kWild>(pattern[j - 1] ^ key, s[j - 1])) --j;
            if (j == 0) return s;
        }
        // Every step is at most L, so s stays within the buffer's end.
        s += static_cast<u32>(defaultShift + skip[c]);
    }
    return nullptr;
}

template <bool kFold, bool kWild>
const u8* HorspoolSearcher::Backward(u32 length, const u8* buffer) const {
    const u8* pattern = m_pattern;
    const u8 key = m_key;
    const u32 L = m_length;
    const u8 firstWant = pattern[0] ^ key;
    const u32 defaultShift = m_defaultShift;
    const u32* skip = m_skip;
    u32 s = length - L;
    for (;;) {
        const u8* window = buffer + s;
        const u8 c = window[0];
        if (Same<kFold, kWild>(firstWant, c)) {
            u32 j = 1;
            while (j < L && Same<kFold, kWild>(pattern[j] ^ key, window[j])) ++j;
            if (j == L) return window;
        }
        const u32 step = defaultShift + skip[c];
        // Tested before subtracting, since s is unsigned and would wrap below the buffer's start.
        if (s < step) return nullptr;
        s -= step;
    }
}

const u8* HorspoolSearcher::Search(u32 length, const u8* buffer) {
    // length - L in both loops relies on this check that the buffer holds the pattern.
    if (!m_pattern || m_length == 0 || !buffer || length < m_length) return nullptr;
    const bool fold = !m_caseSensitive;
    const bool wild = m_wildcard != 0;
    if (m_forward) {
        if (fold) return wild ? Forward<true, true>(length, buffer) : Forward<true, false>(length, buffer);
        return wild ? Forward<false, true>(length, buffer) : Forward<false, false>(length, buffer);
    }
    if (fold) return wild ? Backward<true, true>(length, buffer) : Backward<true, false>(length, buffer);
    return wild ? Backward<false, true>(length, buffer) : Backward<false, false>(length, buffer);
}
