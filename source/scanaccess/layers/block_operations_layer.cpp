/*
 * Splits each request into blocks and walks two ranges in step: the bytes still to move and the
 * blocks that cover them. Whole blocks go straight between the caller's buffer and the layer
 * beneath; partial ones pass through a one-block buffer. Writes first fill any gap after the old
 * logical end with ZeroFrom, then patch partial blocks through LoadForUpdate and WriteBlock. The
 * new logical size is stored in the metadata only after the blocks are written.
 */
#include "scanaccess/layers/block_operations_layer.h"

#include <cstdint>
#include <cstring>

CFileContentDecoratorBufferOperationsToBlockOperations::CFileContentDecoratorBufferOperationsToBlockOperations(
    ItfFileContent* inner, u64 blockSize, ItfVirtualScanObjectMetadata* metadata)
    : CFileContentDecoratorImplT<ItfFileContent>(inner),
      CPartitionBlocksHelperHolder(BlockSizeFrom(blockSize)),
      CVirtualScanObjectMetadataUserHelper(metadata) {}

CFileContentDecoratorBufferOperationsToBlockOperations::~CFileContentDecoratorBufferOperationsToBlockOperations() {
    m_partition.FreeBuffer();
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::GetSize(u64* out) {
    if (!out) return false;
    if (HasMetadata()) return GetMetadata()->GetSize(out);
    return m_inner && m_inner->GetSize(out);
}

// The scratch block is a parameter so that const reads can bring their own. Example with 4096-byte
// blocks and size 10000: a read of 4096 bytes at 8000 is cut to [8000, 10000), takes 192 bytes
// from the first block and 1808 from the second, and reports 2000.
template <class Strategy>
bool CFileContentDecoratorBufferOperationsToBlockOperations::ReadBlocks(Strategy& strategy,
                                                                        CPartitionBlocksHelper& scratch, u64 offset,
                                                                        void* buffer, u64 count, u64* done) const {
    COffsetRange request = RequestRange(offset, count);
    if (!request.IsValid()) return false;
    if (HasMetadata()) {
        u64 size = 0;
        if (!GetMetadata()->GetSize(&size)) return false;
        COffsetRange content(0, static_cast<i64>(size));
        if (!content.IsValid()) return false;
        // A read that starts at or past the logical end becomes empty and succeeds with no bytes,
        // rather than failing.
        if (request.GetStart() >= content.GetEnd())
            request.Assign(request.GetStart(), 0);
        else
            request.Intersect(content);
    }
    if (!m_partition.IsConfigured() || !buffer) return false;
    COffsetRange remaining(request);
    COffsetRange blocks(request);
    if (!m_partition.ExpandToBlocks(&blocks)) return false;
    u8* position = static_cast<u8*>(buffer);
    u64 total = 0;
    while (blocks.IsNonEmpty()) {
        COffsetRange block(blocks);
        if (!m_partition.ClipToFirstBlock(&block)) return false;
        COffsetRange part(remaining);
        part.Intersect(block);
        if (part.Equals(block)) {
            if (!ReadWholeRange(strategy, block, position)) return false;
        } else {
            u8* bytes = scratch.GetBuffer();
            if (!bytes || !ReadWholeRange(strategy, block, bytes)) return false;
            if (!scratch.CopyOutOfBlock(block, position, part)) return false;
        }
        position += part.GetLength();
        total += static_cast<u64>(part.GetLength());
        // The two ranges advance by different amounts: the request by the bytes used, the cover by
        // a whole block. Both then start in the same next block.
        if (!remaining.TrimFront(part.GetLength()) || !blocks.TrimFront(block.GetLength())) return false;
    }
    if (done) *done = total;
    return true;
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::Read(u64 offset, void* buffer, u64 count, u64* done) {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst strategy(Impl());
    return ReadBlocks(strategy, m_partition, offset, buffer, count, done);
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::ReadConst(u64 offset, void* buffer, u64 count,
                                                                       u64* done) const {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
    // A buffer of its own keeps this read from touching m_partition, which Read and Write use as
    // scratch.
    CPartitionBlocksHelper scratch(m_partition.BlockSize());
    return ReadBlocks(strategy, scratch, offset, buffer, count, done);
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::LoadForUpdate(const COffsetRange& block, u64 end) {
    // Bytes from the logical end on read as zeros; a block wholly past it
    // needs no read.
    if (static_cast<u64>(block.GetStart()) >= end) return m_partition.ZeroBlock();
    u64 innerSize = 0;
    if (!m_inner->GetSize(&innerSize)) return false;
    if (static_cast<u64>(block.GetEnd()) > innerSize) return m_partition.ZeroBlock();
    u8* bytes = m_partition.GetBuffer();
    u64 got = 0;
    if (!bytes || !m_inner->Read(static_cast<u64>(block.GetStart()), bytes, m_partition.BlockSize(), &got) ||
        got != m_partition.BlockSize())
        return false;
    // Bytes past the logical end may be left over from before a shrink and must not reappear. For
    // end 5000 and block [4096, 8192), keep is 904 and the rest is zeroed. The first check ensures
    // that the subtraction cannot go below zero.
    u64 keep = end - static_cast<u64>(block.GetStart());
    if (keep < m_partition.BlockSize()) memset(bytes + keep, 0, static_cast<size_t>(m_partition.BlockSize() - keep));
    return true;
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::WriteBlock(const COffsetRange& block, const void* bytes) {
    u64 written = 0;
    return m_inner->Write(static_cast<u64>(block.GetStart()), bytes, m_partition.BlockSize(), &written) &&
           written == m_partition.BlockSize();
}

// Works in whole blocks, so the last one may be zeroed beyond `to`; callers pass the old logical
// end as `from`, so no content lies there. From 5000 to 10000, block [4096, 8192) keeps 904 bytes
// and [8192, 12288) becomes zeros.
bool CFileContentDecoratorBufferOperationsToBlockOperations::ZeroFrom(i64 from, i64 to) {
    COffsetRange gap;
    if (!gap.AssignStartEnd(from, to) || !gap.IsNonEmpty()) return true;
    COffsetRange blocks(gap);
    if (!m_partition.ExpandToBlocks(&blocks)) return false;
    const i64 blockSize = m_partition.BlockSize();
    COffsetRange block(blocks.GetStart(), blockSize);
    if (!block.IsValid()) return false;
    if (!m_partition.IsAligned(from)) {
        // The old last block keeps its bytes before `from`; its tail becomes zeros.
        if (!LoadForUpdate(block, static_cast<u64>(from)) || !WriteBlock(block, m_partition.GetBuffer())) return false;
        if (!blocks.TrimFront(blockSize)) return false;
    }
    // LoadForUpdate uses the same buffer, so zeroing comes after the partial block is written. One
    // zeroed buffer then serves every remaining block.
    if (blocks.IsNonEmpty() && !m_partition.ZeroBlock()) return false;
    while (blocks.IsNonEmpty()) {
        if (!block.Assign(blocks.GetStart(), blockSize) || !WriteBlock(block, m_partition.GetBuffer())) return false;
        if (!blocks.TrimFront(blockSize)) return false;
    }
    return true;
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::Write(u64 offset, const void* buffer, u64 count,
                                                                   u64* done) {
    COffsetRange request = RequestRange(offset, count);
    if (!request.IsValid() || (count && !buffer) || !m_inner || !m_partition.IsConfigured()) return false;
    COffsetRange blocks(request);
    if (!m_partition.ExpandToBlocks(&blocks)) return false;
    u64 old = 0;
    if (!GetSize(&old)) return false;
    // Blocks between the old end and the request become zero blocks; the
    // request's own blocks are zeroed past the old end as they are patched.
    // An empty request has no blocks of its own.
    i64 gapEnd = request.GetStart();
    // Rounded down to the start of the request's first block. With old size 5000 and a write at
    // 10000, the gap ends at 8192, and the block from 8192 is handled in the loop below.
    if (count) gapEnd = static_cast<i64>(m_partition.BlockStart(m_partition.BlockIndex(gapEnd)));
    if (old < static_cast<u64>(gapEnd) && !ZeroFrom(static_cast<i64>(old), gapEnd)) return false;
    COffsetRange remaining(request);
    const u8* source = static_cast<const u8*>(buffer);
    u64 total = 0;
    while (blocks.IsNonEmpty()) {
        COffsetRange block(blocks);
        if (!m_partition.ClipToFirstBlock(&block)) return false;
        COffsetRange part(remaining);
        part.Intersect(block);
        // A fully covered block needs no read beneath, since none of its old bytes survive.
        if (part.Equals(block)) {
            if (!WriteBlock(block, source)) return false;
        } else {
            // Passes the old end, not the new one, so that leftover bytes after it are zeroed
            // before the caller's bytes are patched in.
            if (!LoadForUpdate(block, old) || !m_partition.CopyIntoBlock(source, part, block)) return false;
            if (!WriteBlock(block, m_partition.GetBuffer())) return false;
        }
        source += part.GetLength();
        total += static_cast<u64>(part.GetLength());
        if (!remaining.TrimFront(part.GetLength()) || !blocks.TrimFront(block.GetLength())) return false;
    }
    if (done) *done = total;
    u64 end = static_cast<u64>(request.GetEnd());
    // The logical size only grows here and changes last, so a write that fails earlier leaves it
    // as it was. An empty write past the end also extends the content.
    if (HasMetadata() && old < end) return GetMetadata()->SetSize(&end);
    return true;
}

bool CFileContentDecoratorBufferOperationsToBlockOperations::SetSize(u64 size) {
    if (static_cast<i64>(size) < 0 || !m_inner) return false;
    u64 current = 0;
    if (!GetSize(&current)) return false;
    if (current == size) return true;
    // Zeros are written before the size is recorded, so the new area never shows old bytes.
    // Shrinking skips this, as a later growth clears the tail.
    if (current < size && !ZeroFrom(static_cast<i64>(current), static_cast<i64>(size))) return false;
    i64 physical = static_cast<i64>(size);
    // The layer beneath gets a whole number of blocks, such as 12288 for size 10000, while the
    // metadata keeps the exact 10000.
    if (!m_partition.AlignUp(&physical) || !m_inner->SetSize(static_cast<u64>(physical))) return false;
    if (HasMetadata()) return GetMetadata()->SetSize(&size);
    return true;
}
