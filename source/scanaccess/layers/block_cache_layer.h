// A content layer that keeps the last block read in memory. Only whole,
// aligned blocks pass. Non-const reads that miss fill the cache; a write
// that touches the cached block empties it; const reads only look. Once the
// owner says the content beneath is final (KeepConstReads), const reads also
// keep the blocks they read in a cache of their own (kConstSlots blocks,
// placed by block index, allocated on first use, shared by threads under a
// lock): a block that passed the layers beneath once is not read again.
// Writes and size changes empty that cache.
//
// With KeepWrites the layer holds the block last written instead of passing
// it down at once: further writes to that block and reads of it are served
// from memory, and the block goes beneath (one write) when another block is
// written or read through the cache, on Commit, on a size change and when
// the layer is destroyed. A block is brought into the layer by a read
// beneath (checked there) or by a whole-block write, so what reaches the
// layer beneath is the same sequence of final block contents, only without
// the intermediate rewrites of one block. A failed write-back drops the block
// and fails the operation that caused it.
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
    bool Commit() override;
    // With a block held, the size beneath as it will be once it is written.
    bool GetSize(u64* out) override;

    bool ReadRange(const COffsetRange* range, void* buffer, u64* done) override;

    const COffsetRange& CachedRange() const { return m_cachedRange; }

    static const u32 kConstSlots = 512;
    void KeepConstReads(bool keep);
    // Switching off writes a held block back first; false when that fails.
    bool KeepWrites(bool keep);
    bool HoldsWrite() const { return m_dirty; }

private:
    template <class Strategy>
    bool ReadBlock(Strategy& strategy, u64 offset, void* buffer, u64 count, u64* done) const;
    bool TakeFromConstCache(u32 index, void* buffer) const;
    void KeepInConstCache(u32 index, const void* block, u32 generation) const;
    void ForgetConstBlocks();
    // Writes the held block beneath; true when none is held.
    bool WriteBack();

    COffsetRange m_cachedRange;
    mutable pthread_mutex_t m_constMutex;
    mutable u8* m_constBlocks;
    // Per slot the block index + 1 it holds, 0 when empty.
    mutable u32* m_constTags;
    mutable bool m_constUnavailable;
    bool m_keepConstReads;
    // Counts writes and size changes: a block read across one is not kept.
    u32 m_generation;
    bool m_keepWrites;
    // The cached block holds bytes not yet written beneath.
    bool m_dirty;
};
