/*
 * Maps offsets to blocks by dividing by the block size, and moves bytes between caller memory and
 * the scratch buffer. Partial copies find their place through LocateInBlock, which refuses a part
 * outside the given block. The non-const copies allocate the buffer on demand, while the const
 * ones fail until it exists. ClipToFirstBlock and ExpandToBlocks change the range in place and
 * clear it when a block index does not fit.
 */
#include "scanaccess/layers/partition_blocks.h"

#include "runtime/memory/copy_bytes.h"

#include <cstdint>
#include <cstring>

CPartitionBlocksHelper::~CPartitionBlocksHelper() { FreeBuffer(); }

// The quotient is cut to 32 bits, so callers ask IndexFits first when the offset may be large.
// With 4096-byte blocks, offset 8191 gives 1. An unconfigured object also gives 0.
u32 CPartitionBlocksHelper::BlockIndex(i64 offset) const {
    if (!m_blockSize) return 0;
    return static_cast<u32>(offset / static_cast<i64>(m_blockSize));
}

bool CPartitionBlocksHelper::IndexFits(i64 offset) const {
    return m_blockSize && offset >= 0 && offset / static_cast<i64>(m_blockSize) <= 0xFFFFFFFFll;
}

bool CPartitionBlocksHelper::IsAligned(i64 offset) const {
    return m_blockSize && offset % static_cast<i64>(m_blockSize) == 0;
}

// With 4096-byte blocks, 4097 lies in block 1 and becomes 8192. On failure the offset is left as
// it was.
bool CPartitionBlocksHelper::AlignUp(i64* offset) const {
    if (!m_blockSize || !offset) return false;
    // Tested before the index limit, so the start of block 0xFFFFFFFF still succeeds although no
    // block follows it.
    if (IsAligned(*offset)) return true;
    // The next boundary must itself be a block start with a 32-bit index.
    if (*offset < 0 || !IndexFits(*offset) || BlockIndex(*offset) == 0xFFFFFFFFu) return false;
    *offset = static_cast<i64>(BlockStart(BlockIndex(*offset) + 1));
    return true;
}

bool CPartitionBlocksHelper::EnsureBuffer() {
    if (!m_blockSize) return false;
    if (!m_buffer) m_buffer = static_cast<u8*>(EngineAlloc(m_blockSize));
    return m_buffer != nullptr;
}

u8* CPartitionBlocksHelper::GetBuffer() { return EnsureBuffer() ? m_buffer : nullptr; }

bool CPartitionBlocksHelper::FreeBuffer() {
    EngineFree(m_buffer);
    m_buffer = nullptr;
    return true;
}

// The start of `block` stands for buffer byte 0 and need not be a multiple of the block size: for
// a block starting at 1000, a part starting at 1020 is found at buffer byte 20.
bool CPartitionBlocksHelper::LocateInBlock(const COffsetRange& block, const COffsetRange& part, u8** out) const {
    if (!m_buffer || !out || !block.IsNonEmpty() || !part.IsNonEmpty()) return false;
    if (block.GetLength() > static_cast<i64>(m_blockSize) || !block.Contains(part)) return false;
    *out = m_buffer + (part.GetStart() - block.GetStart());
    return true;
}

bool CPartitionBlocksHelper::CopyIntoBlock(const u8* source, const COffsetRange& part, const COffsetRange& block) {
    u8* at = nullptr;
    // The buffer must exist before LocateInBlock runs, because that refuses a null buffer.
    if (!source || !EnsureBuffer() || !LocateInBlock(block, part, &at)) return false;
    CopyBytes(at, source, static_cast<size_t>(part.GetLength()));
    return true;
}

bool CPartitionBlocksHelper::CopyOutOfBlock(const COffsetRange& block, u8* destination, const COffsetRange& part) const {
    u8* at = nullptr;
    if (!destination || !LocateInBlock(block, part, &at)) return false;
    CopyBytes(destination, at, static_cast<size_t>(part.GetLength()));
    return true;
}

// Copies a full block whatever the caller has, so `source` must hold at least BlockSize() bytes.
bool CPartitionBlocksHelper::LoadBlock(const u8* source) {
    if (!source || !EnsureBuffer()) return false;
    CopyBytes(m_buffer, source, m_blockSize);
    return true;
}

bool CPartitionBlocksHelper::SaveBlock(u8* destination) const {
    if (!m_buffer || !destination) return false;
    CopyBytes(destination, m_buffer, m_blockSize);
    return true;
}

bool CPartitionBlocksHelper::ZeroBlock() {
    if (!EnsureBuffer()) return false;
    memset(m_buffer, 0, m_blockSize);
    return true;
}

// IsWholeBlock and IsBlockAligned call this first, which keeps a zero block size away from their
// own arithmetic.
bool CPartitionBlocksHelper::StartsAligned(const COffsetRange& range) const {
    return range.IsValid() && m_blockSize && IsAligned(range.GetStart());
}

bool CPartitionBlocksHelper::IsWholeBlock(const COffsetRange& range) const {
    return StartsAligned(range) && range.GetLength() == static_cast<i64>(m_blockSize);
}

bool CPartitionBlocksHelper::IsBlockAligned(const COffsetRange& range) const {
    return StartsAligned(range) && range.GetLength() % static_cast<i64>(m_blockSize) == 0;
}

bool CPartitionBlocksHelper::IsWithinOneBlock(const COffsetRange& range) const {
    if (!range.IsValid() || !m_blockSize) return false;
    if (range.IsEmpty()) return true;
    return range.GetStart() / static_cast<i64>(m_blockSize) == range.GetLast() / static_cast<i64>(m_blockSize);
}

bool CPartitionBlocksHelper::ClipToFirstBlock(COffsetRange* range) const {
    if (!range || !range->IsNonEmpty() || !m_blockSize) return false;
    if (IsWithinOneBlock(*range)) return true;
    // The range runs on into the next block, so that block needs an index too; after 0xFFFFFFFF
    // the 32-bit sum would wrap to 0.
    if (!IndexFits(range->GetStart()) || BlockIndex(range->GetStart()) == 0xFFFFFFFFu) {
        range->Clear();
        return false;
    }
    range->SetEnd(static_cast<i64>(BlockStart(BlockIndex(range->GetStart()) + 1)));
    return range->IsValid();
}

// With 4096-byte blocks, a range at 5000 of length 4000 touches blocks 1 and 2 and becomes start
// 4096, length 8192.
bool CPartitionBlocksHelper::ExpandToBlocks(COffsetRange* range) const {
    if (!range || !range->IsValid() || !m_blockSize) return false;
    if (!IndexFits(range->GetStart()) || !IndexFits(range->GetLast())) {
        range->Clear();
        return false;
    }
    if (range->IsEmpty()) return range->Assign(static_cast<i64>(BlockStart(BlockIndex(range->GetStart()))), 0);
    if (IsBlockAligned(*range)) return true;
    u64 first = BlockIndex(range->GetStart());
    u64 last = BlockIndex(range->GetLast());
    u64 length = (last - first + 1) * m_blockSize;
    // At most 2^32 blocks of under 2^32 bytes cannot overflow the unsigned product, but it can
    // still exceed the signed length a range takes.
    if (length > static_cast<u64>(INT64_MAX)) {
        range->Clear();
        return false;
    }
    return range->Assign(static_cast<i64>(BlockStart(static_cast<u32>(first))), static_cast<i64>(length));
}
