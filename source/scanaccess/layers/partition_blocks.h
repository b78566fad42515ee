// Fixed-size blocks over 64-bit offsets: maps offsets and ranges to blocks and
// owns one block-sized scratch buffer, allocated on first use. Block indexes
// are 32 bits wide; a range that reaches past block 0xFFFFFFFF cannot be
// expanded or clipped.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/layers/offset_range.h"

class CPartitionBlocksHelper : public MemoryBase {
public:
    // A block size of 0 leaves the object unconfigured: every block question
    // answers false.
    explicit CPartitionBlocksHelper(u32 blockSize) : m_blockSize(blockSize), m_buffer(nullptr) {}
    ~CPartitionBlocksHelper() override;
    CPartitionBlocksHelper(const CPartitionBlocksHelper&) = delete;
    CPartitionBlocksHelper& operator=(const CPartitionBlocksHelper&) = delete;

    u32 BlockSize() const { return m_blockSize; }
    bool IsConfigured() const { return m_blockSize != 0; }
    bool HasBuffer() const { return m_buffer != nullptr; }

    u32 BlockIndex(i64 offset) const;
    u64 BlockStart(u32 index) const { return static_cast<u64>(index) * m_blockSize; }
    // Whether the block holding `offset` has an index that fits 32 bits.
    bool IndexFits(i64 offset) const;
    bool IsAligned(i64 offset) const;
    bool AlignUp(i64* offset) const;

    bool EnsureBuffer();
    u8* GetBuffer();
    bool FreeBuffer();

    bool LocateInBlock(const COffsetRange& block, const COffsetRange& part, u8** out) const;
    bool CopyIntoBlock(const u8* source, const COffsetRange& part, const COffsetRange& block);
    bool CopyOutOfBlock(const COffsetRange& block, u8* destination, const COffsetRange& part) const;
    bool LoadBlock(const u8* source);
    bool SaveBlock(u8* destination) const;
    bool ZeroBlock();

    bool StartsAligned(const COffsetRange& range) const;
    bool IsWholeBlock(const COffsetRange& range) const;
    bool IsBlockAligned(const COffsetRange& range) const;
    bool IsWithinOneBlock(const COffsetRange& range) const;
    bool ClipToFirstBlock(COffsetRange* range) const;
    bool ExpandToBlocks(COffsetRange* range) const;

private:
    u32 m_blockSize;
    u8* m_buffer;
};

// The base through which a layer owns its one partition object.
class CPartitionBlocksHelperHolder {
public:
    explicit CPartitionBlocksHelperHolder(u32 blockSize) : m_partition(blockSize) {}

    CPartitionBlocksHelper& Partition() { return m_partition; }
    const CPartitionBlocksHelper& Partition() const { return m_partition; }

protected:
    ~CPartitionBlocksHelperHolder() {}

    CPartitionBlocksHelper m_partition;
};

// The low 32 bits of a 64-bit block size, or 0 (unconfigured) when it does
// not fit them.
inline u32 BlockSizeFrom(u64 blockSize) { return HighWord(blockSize) ? 0 : LowWord(blockSize); }
