// A content layer that keeps the last block read in memory. Only whole,
// aligned blocks pass. Non-const reads that miss fill the cache; a write
// that touches the cached block empties it; const reads only look.
#pragma once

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

private:
    template <class Strategy>
    bool ReadBlock(Strategy& strategy, u64 offset, void* buffer, u64 count, u64* done) const;

    COffsetRange m_cachedRange;
};
