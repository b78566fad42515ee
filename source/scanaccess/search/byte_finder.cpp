/*
 * Searches a file head by visiting only the places where one chosen pattern byte occurs.
 * BuildByteIndex sorts the head's positions by byte value into one shared block, PickAnchorByte
 * uses the counts to choose the rarest pattern byte, and FindWithByteIndex compares the pattern
 * around each listed position of it. The calls belong in that order, and the find must get the
 * same pattern, key and case flag as the last pick, because the anchor is kept in the object.
 * Setting another head drops the index.
 */
#include "scanaccess/search/byte_finder.h"

#include <cstring>

#include "runtime/host/engine_context.h"
#include "scanaccess/search/case_tables.h"
#include "scanaccess/search/searcher.h"

AVInstantByteFinder::AVInstantByteFinder(EngineContext* context)
    : m_built(0), m_ownsHead(0), m_storage(nullptr), m_head(nullptr), m_wildcardValue(kWildcardByte),
      m_headLength(0), m_rangeStart(0), m_rangeEnd(0), m_rangeLimited(0), m_anchorIndex(0), m_anchorCount(0x10000),
      m_context(context) {
    memset(m_count, 0, sizeof(m_count));
    memset(m_positions, 0, sizeof(m_positions));
}

AVInstantByteFinder::~AVInstantByteFinder() {
    FreeIndex();
    FreeOwnHead();
}

// The destructor frees through this too, so the context must outlive the finder's storage.
IMemoryManager* AVInstantByteFinder::Memory() const { return m_context ? m_context->memoryManager : nullptr; }

void AVInstantByteFinder::FreeOwnHead() {
    if (m_ownsHead && m_head) {
        if (IMemoryManager* memory = Memory()) memory->Free(const_cast<u8*>(m_head));
    }
    m_ownsHead = 0;
    m_head = nullptr;
    m_headLength = 0;
}

void AVInstantByteFinder::FreeIndex() {
    if (m_storage) {
        if (IMemoryManager* memory = Memory()) memory->Free(m_storage);
    }
    m_storage = nullptr;
    memset(m_count, 0, sizeof(m_count));
    memset(m_positions, 0, sizeof(m_positions));
    m_built = 0;
}

void AVInstantByteFinder::SetHead(const u8* head, u32 length) {
    // The position lists describe the old head, so they go with it. The range limit is left as it
    // was; ClearRange lifts it.
    FreeIndex();
    FreeOwnHead();
    m_head = head;
    m_headLength = head ? length : 0;
}

void AVInstantByteFinder::AdoptHead(u8* head, u32 length) {
    SetHead(head, length);
    // Ownership is marked only after SetHead, which frees the previous own head and clears the
    // flag. The new block must therefore not be the one already owned.
    m_ownsHead = head ? 1 : 0;
}

bool AVInstantByteFinder::BuildByteIndex() {
    // Positions are stored as u16, and this limit also keeps every count below the 0x10000 start
    // value used when picking.
    if (m_headLength > 0xFFFF) return false;
    FreeIndex();
    if (m_headLength > 0) {
        IMemoryManager* memory = Memory();
        m_storage = memory ? static_cast<u16*>(memory->Allocate(2 * m_headLength)) : nullptr;
        // After a refused allocation the lists are empty and m_built is 0, so finds answer 0.
        if (!m_storage) return false;
        for (u32 i = 0; i < m_headLength; ++i) ++m_count[m_head[i]];
        u32 next = 0;
        for (u32 v = 0; v < 256; ++v) {
            // Each list starts where the previous value's list ends. The head "abca" has counts 2,
            // 1, 1, so the lists start at 0, 2 and 3 and the block becomes 0, 3, 1, 2.
            m_positions[v] = m_storage + next;
            next += m_count[v];
        }
        u32 filled[256] = {};
        // Walking the head upwards leaves each list ascending, which lets ScanPositions stop
        // early.
        for (u32 i = 0; i < m_headLength; ++i) {
            u8 v = m_head[i];
            m_positions[v][filled[v]++] = static_cast<u16>(i);
        }
    }
    m_built = 1;
    return true;
}

void AVInstantByteFinder::LimitRange(u32 start, u32 end) {
    m_rangeStart = start;
    m_rangeEnd = end;
    m_rangeLimited = 1;
}

bool AVInstantByteFinder::PickAnchorByte(const u8* pattern, u32 length, u8 key, u8 caseSensitive) {
    m_anchorIndex = 0;
    m_anchorCount = 0x10000;
    for (u32 i = 0; i < length; ++i) {
        u8 value = pattern[i] ^ key;
        // Skipped whether or not the caller uses wildcards, as this method is not told.
        if (value == m_wildcardValue) continue;
        u32 n = m_count[value];
        if (!caseSensitive) {
            u8 lower = LowerCase(value);
            u8 upper = FoldCase(value);
            // Both case forms count as places to visit: 3 of one and 2 of the other make 5. A byte
            // without case is counted once.
            n = lower == upper ? m_count[lower] : m_count[lower] + m_count[upper];
        }
        // A byte absent from the head rules out every match, so the caller can skip the find.
        if (n == 0) return false;
        if (n < m_anchorCount) {
            m_anchorIndex = i;
            m_anchorCount = n;
        }
    }
    return true;
}

u32 AVInstantByteFinder::ScanPositions(u8 value, const u8* pattern, u32 length, u8 key, u8 caseSensitive,
                                       u8 wildcard) const {
    const u32 a = m_anchorIndex;
    const u16* positions = m_positions[value];
    for (u32 k = 0; k < m_count[value]; ++k) {
        u32 e = positions[k];
        // The pattern would begin before the head: an anchor at index 2 cannot match at position
        // 1.
        if (e < a) continue;
        u32 s = e - a;
        // Added in 64 bits so that a large length cannot wrap past the end checks.
        u64 end = static_cast<u64>(s) + length;
        if (m_rangeLimited) {
            if (s < m_rangeStart) continue;
            if (end > m_rangeEnd) break;  // positions ascend
        }
        if (end > m_headLength) break;
        const u8* at = m_head + s;
        bool match = true;
        for (u32 j = 0; j < length && match; ++j) {
            if (j == a) continue;
            u8 want = pattern[j] ^ key;
            u8 have = at[j];
            match = want == have || (wildcard && want == m_wildcardValue) ||
                    (!caseSensitive && FoldCase(want) == FoldCase(have));
        }
        // One is added so that a match at offset 0 differs from 0, no match.
        if (match) return s + 1;
    }
    return 0;
}

u32 AVInstantByteFinder::FindWithByteIndex(const u8* pattern, u32 length, u8 key, u8 caseSensitive,
                                           u8 wildcard) const {
    if (!m_built || !pattern || length == 0 || m_anchorIndex >= length) return 0;
    u8 value = pattern[m_anchorIndex] ^ key;
    if (caseSensitive) return ScanPositions(value, pattern, length, key, caseSensitive, wildcard);
    u8 lower = LowerCase(value);
    u8 upper = FoldCase(value);
    // Each list yields its own earliest match, so the smaller non-zero answer is the first in the
    // head.
    u32 first = ScanPositions(lower, pattern, length, key, caseSensitive, wildcard);
    if (upper == lower) return first;
    u32 second = ScanPositions(upper, pattern, length, key, caseSensitive, wildcard);
    if (first == 0) return second;
    return second != 0 && second < first ? second : first;
}
