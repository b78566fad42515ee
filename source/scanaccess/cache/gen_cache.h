// Blocks of decoded output kept in memory under a byte budget, keyed by their
// 32-bit offset in the decoded stream; the most recently used block first.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/cache_list.h"

struct CACHE_ELEMENT {
    u32 offset;
    u32 length;
    u8* data;  // length bytes from the engine allocator, owned by the cache
};

struct GenCacheIndexNode;

class GenCache : public MemoryBase {
public:
    explicit GenCache(u32 budget);
    ~GenCache() override;

    // Keeps a copy of the block at the front; evicts the least recently used
    // blocks while the budget or the allocator asks for it. False only when
    // nothing is left to evict.
    bool Insert(u32 offset, u32 length, const u8* data);
    // Copies from the block holding *offset onward through consecutive blocks
    // (dst may be null); advances *offset and shortens *length by what it
    // served. True when everything was served.
    bool Lookup(u32* offset, u32* length, u8* dst);
    bool Remove(u32 offset, u32 length);
    void Clear();
    void RebaseOffsets(u32 delta);

    u32 Used() const { return m_used; }
    u32 Budget() const { return m_budget; }

private:
    // An index beside the list: a tree ordered by (offset, length) that finds
    // a block's cell, and the most recently used block holding an offset,
    // without walking the list, however many blocks are held.
    typedef GenCacheIndexNode IndexNode;

    // Frees and removes the last (least recently used) block; false when empty.
    bool EvictLast(u32* freed);
    // Frees and removes the block of `node` from the list and the index.
    void Drop(IndexNode* node);

    FixedLIST<CACHE_ELEMENT> m_list;
    u32 m_used;
    u32 m_budget;
    IndexNode* m_root;
    u64 m_clock;  // recency: a block used later has a larger stamp
    u32 m_seed;   // the tree's balancing priorities
};
