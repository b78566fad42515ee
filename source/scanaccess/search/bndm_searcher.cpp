/*
 * Finds the first place of a short pattern in a buffer by running a bit-set automaton backwards
 * over a sliding window. Prepare turns the pattern into one 32-bit mask per byte value, and Search
 * only reads those masks, so a Prepare must have succeeded first. Search may begin with a
 * byte-pair scan and lets the window loop carry on where that scan stopped. The saved pattern
 * copy, key and case flag serve to undo the masks at the next Prepare.
 */
#include "scanaccess/search/bndm_searcher.h"

#include <cstring>

#include "scanaccess/search/case_tables.h"

ExtBNDMSearcher::ExtBNDMSearcher()
    : m_state(0), m_wildcardValue(kWildcardByte), m_prepared(0), m_length(0), m_key(0), m_masksInUse(0),
      m_caseSensitive(1), m_anchors() {
    memset(m_masks, 0, sizeof(m_masks));
    memset(m_copy, 0, sizeof(m_copy));
}

void ExtBNDMSearcher::ClearMasks() {
    if (!m_masksInUse) {
        memset(m_masks, 0, sizeof(m_masks));
        return;
    }
    for (u32 i = 0; i < m_length; ++i) {
        if (static_cast<u8>(m_copy[i] ^ m_key) == m_wildcardValue) {
            // A wildcard may have set every mask.
            memset(m_masks, 0, sizeof(m_masks));
            return;
        }
    }
    // The copy, key and case flag still describe the previous pattern here, so Prepare must call
    // this before it overwrites them.
    for (u32 i = 0; i < m_length; ++i) {
        u8 value = m_copy[i] ^ m_key;
        m_masks[value] = 0;
        if (!m_caseSensitive) {
            m_masks[FoldCase(value)] = 0;
            m_masks[LowerCase(value)] = 0;
        }
    }
}

bool ExtBNDMSearcher::Prepare(u32 length, const u8* pattern, u8 patternKey) {
    // A refused pattern returns before anything is changed, so an earlier prepared pattern stays
    // searchable.
    if (length == 0 || length > kMaxLength || !pattern) return false;
    ClearMasks();
    m_masksInUse = 1;
    m_prepared = 0;
    m_length = length;
    m_key = patternKey;
    m_caseSensitive = caseSensitive;
    memcpy(m_copy, pattern, length);
    for (u32 i = 0; i < length; ++i) {
        u8 value = pattern[i] ^ patternKey;
        // The first pattern byte gets the highest bit: for length 4 the bits are 8, 4, 2, 1.
        // Length 32 just fills the u32.
        u32 bit = 1u << (length - 1 - i);
        if (value == m_wildcardValue && wildcard) {
            for (u32 c = 0; c < 256; ++c) m_masks[c] |= bit;
            continue;
        }
        m_masks[value] |= bit;
        if (!caseSensitive) {
            // Search indexes the masks with raw buffer bytes, so both case forms need the bit.
            m_masks[FoldCase(value)] |= bit;
            m_masks[LowerCase(value)] |= bit;
        }
    }
    m_anchors = PickBytePairAnchors(pattern, length, patternKey, wildcard != 0, !caseSensitive);
    m_prepared = 1;
    return true;
}

const u8* ExtBNDMSearcher::Search(u32 length, const u8* buffer) {
    if (!m_prepared || !buffer || length < m_length) return nullptr;
    const u32* masks = m_masks;
    const u32 L = m_length;
    const u32 top = 1u << (L - 1);
    const u8* s = buffer;
    const u8* lastStart = buffer + (length - L);
    if (m_anchors.usable && length - L >= kPairScanFrom && CanFindBytePair()) {
        // A start matches when every byte's mask has the bit of its position.
        auto matchesAt = [masks, L](const u8* at) {
            for (u32 j = 0; j < L; ++j)
                if (!((masks[at[j]] >> (L - 1 - j)) & 1)) return false;
            return true;
        };
        u32 resume = 0;
        if (const u8* match = ScanByBytePairs(buffer, length - L + 1, m_anchors, matchesAt, &resume)) return match;
        s = buffer + resume;
    }
    while (s <= lastStart) {
        // The window is read backwards from its last byte; last is where the
        // longest pattern prefix seen so far begins.
        u32 D = masks[s[L - 1]];
        u32 j = L - 1;
        u32 last = L;
        while (D != 0) {
            // The top bit says that the bytes read so far are a pattern prefix. For "abab" over
            // the window "xxab", b gives 0101, then a gives 1010: last becomes 2, x empties D, and
            // the window moves by 2.
            if (D & top) {
                if (j == 0) {
                    m_state = D;
                    return s;
                }
                last = j;
            }
            // At j == 0 a non-empty D can hold only the top bit, which has returned above, so s[j
            // - 1] never reads before the window.
            D = (D << 1) & masks[s[j - 1]];
            --j;
        }
        m_state = D;
        // last >= 1, and s + last stays within the buffer.
        s += last;
    }
    return nullptr;
}
