// A content layer that keeps the last block read in memory. Only whole,
// aligned blocks pass. Non-const reads that miss fill the cache; a write
// that touches the cached block empties it; const reads only look. Once the
// owner says the content beneath is final (KeepConstReads), const reads also
// keep the blocks they read in a cache of their own (kConstSlots blocks,
// placed by block index, allocated on first use, shared by threads under a
// lock): a block that passed the layers beneath once is not read again.
// Writes and size changes empty that cache.
#pragma once

#include <pthread.h>

#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/partition_blocks.h"

class CFileContentDecoratorBlockCacheSimple : public CFileContentDecoratorImplT<ItfFileContent>,
                                             protected CPartitionBlocksHelperHolder,
                                             public MemoryBase {
public:
    CFileContentDecoratorBlockCacheSimple(ItfFileContent* inner, u64 blockSize);
    ~CFileContentDecoratorBlockCacheSimple() override;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;

    bool ReadRange(const COffsetRange* range, void* buffer, u64* done) override;

    const COffsetRange& CachedRange() const { return m_cachedRange; }

    static const u32 kConstSlots = 512;
    void KeepConstReads(bool keep);

private:
    template <class Strategy>
    bool ReadBlock(Strategy& strategy, u64 offset, void* buffer, u64 count, u64* done) const;
    bool TakeFromConstCache(u32 index, void* buffer) const;
    void KeepInConstCache(u32 index, const void* block, u32 generation) const;
    void ForgetConstBlocks();

    COffsetRange m_cachedRange;
    mutable pthread_mutex_t m_constMutex;
    mutable u8* m_constBlocks;
    // Per slot the block index + 1 it holds, 0 when empty.
    mutable u32* m_constTags;
    mutable bool m_constUnavailable;
    bool m_keepConstReads;
    // Counts writes and size changes: a block read across one is not kept.
    u32 m_generation;
};
