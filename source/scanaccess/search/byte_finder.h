// Byte-position index of a file head: for every byte value, the ascending
// list of its positions, so that a search there looks only at the places of
// the pattern's rarest byte.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

struct EngineContext;
class IMemoryManager;

class AVInstantByteFinder : public MemoryBase {
public:
    // Storage comes from the context's memory manager.
    explicit AVInstantByteFinder(EngineContext* context);
    ~AVInstantByteFinder() override;
    AVInstantByteFinder(const AVInstantByteFinder&) = delete;
    AVInstantByteFinder& operator=(const AVInstantByteFinder&) = delete;

    // Bytes held elsewhere; they must outlive the finder's use of them.
    void SetHead(const u8* head, u32 length);
    // A head of the finder's own, from the context's memory manager; the
    // previous own head is freed.
    void AdoptHead(u8* head, u32 length);

    // False for a head longer than 0xFFFF bytes or when storage is refused.
    bool BuildByteIndex();
    // Matches must lie inside [start, end) of the head.
    void LimitRange(u32 start, u32 end);
    void ClearRange() { m_rangeLimited = 0; }
    // Picks the pattern byte with the fewest head positions; false when a
    // pattern byte never occurs in the head. Bytes 0xAA after the key are
    // never picked.
    bool PickAnchorByte(const u8* pattern, u32 length, u8 key, u8 caseSensitive);
    // 1-based head offset of the first match, 0 when there is none.
    u32 FindWithByteIndex(const u8* pattern, u32 length, u8 key, u8 caseSensitive, u8 wildcard) const;

    bool IsBuilt() const { return m_built != 0; }
    bool OwnsHead() const { return m_ownsHead != 0; }
    const u8* Head() const { return m_head; }
    u32 HeadLength() const { return m_headLength; }
    u32 AnchorIndex() const { return m_anchorIndex; }
    // Head positions of the anchor's value (both cases when folding); 0x10000
    // when the last pick found only wildcard-valued bytes.
    u32 AnchorCount() const { return m_anchorCount; }
    u32 Count(u8 value) const { return m_count[value]; }
    const u16* Positions(u8 value) const { return m_positions[value]; }

private:
    IMemoryManager* Memory() const;
    void FreeOwnHead();
    void FreeIndex();
    u32 ScanPositions(u8 value, const u8* pattern, u32 length, u8 key, u8 caseSensitive, u8 wildcard) const;

    u8 m_built;
    u8 m_ownsHead;
    u32 m_count[256];
    u16* m_positions[256];
    u16* m_storage;
    const u8* m_head;
    u8 m_wildcardValue;
    u32 m_headLength;
    u32 m_rangeStart;
    u32 m_rangeEnd;
    u8 m_rangeLimited;
    u32 m_anchorIndex;
    u32 m_anchorCount;
    EngineContext* m_context;
};
