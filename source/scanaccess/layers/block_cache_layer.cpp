/*
 * Keeps one block of content in m_partition, with m_cachedRange saying which range it is and
 * m_dirty whether it still has to go beneath. Non-const reads run through ReadBlock and a strategy
 * that ends in ReadRange, where a miss refills that block. Const reads copy from it but never
 * change it; when allowed, they use a second, tagged table guarded by m_constMutex. Anything that
 * replaces the held block, resizes the content or commits it calls WriteBack first, because there
 * is a single buffer.
 */
#include "scanaccess/layers/block_cache_layer.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"

CFileContentDecoratorBlockCacheSimple::CFileContentDecoratorBlockCacheSimple(ItfFileContent* inner, u64 blockSize)
    : CFileContentDecoratorImplT<ItfFileContent>(inner), CPartitionBlocksHelperHolder(BlockSizeFrom(blockSize)),
      m_constBlocks(nullptr), m_constTags(nullptr), m_constUnavailable(false), m_keepConstReads(false), m_generation(0),
      m_keepWrites(false), m_dirty(false) {
    MutexInit(&m_constMutex);
}

CFileContentDecoratorBlockCacheSimple::~CFileContentDecoratorBlockCacheSimple() {
    // The held block lives in the partition buffer, so it is written before that buffer is freed.
    // The layer beneath must therefore still exist here. The result is dropped; a caller that
    // needs it calls Commit first.
    WriteBack();
    m_partition.FreeBuffer();
    EngineFree(m_constBlocks);
    EngineFree(m_constTags);
    MutexDestroy(&m_constMutex);
}

// Direct-mapped lookup: a block can sit in just one slot. With 512 slots, index 513 maps to slot 1
// and matches only tag 514; if block 1 is there (tag 2), the lookup misses.
bool CFileContentDecoratorBlockCacheSimple::TakeFromConstCache(u32 index, void* buffer) const {
    const u32 blockSize = m_partition.BlockSize();
    // This index stands for "cannot be cached". Its tag, index + 1, would wrap to 0 and match an
    // empty slot.
    if (index == 0xFFFFFFFFu) return false;
    MutexGuard guard(&m_constMutex);
    const u32 slot = index % kConstSlots;
    if (!m_constTags || m_constTags[slot] != index + 1) return false;
    memcpy(buffer, m_constBlocks + static_cast<size_t>(slot) * blockSize, blockSize);
    return true;
}

void CFileContentDecoratorBlockCacheSimple::KeepInConstCache(u32 index, const void* block, u32 generation) const {
    const u32 blockSize = m_partition.BlockSize();
    if (index == 0xFFFFFFFFu || blockSize == 0) return;
    MutexGuard guard(&m_constMutex);
    // A write or resize since the caller noted the generation may have made these bytes old, so
    // they are not stored.
    if (generation != m_generation || m_constUnavailable) return;
    if (!m_constTags) {
        const u64 bytes = static_cast<u64>(blockSize) * kConstSlots;
        // The table may take 0x4000000 bytes at most, which with 512 slots allows blocks of up to
        // 131072 bytes. Beyond that the flag stops later calls from trying again.
        if (bytes > 0x4000000u) {
            m_constUnavailable = true;
            return;
        }
        m_constBlocks = static_cast<u8*>(EngineAlloc(static_cast<u32>(bytes)));
        m_constTags = static_cast<u32*>(EngineAlloc(kConstSlots * sizeof(u32)));
        if (!m_constBlocks || !m_constTags) {
            EngineFree(m_constBlocks);
            EngineFree(m_constTags);
            m_constBlocks = nullptr;
            m_constTags = nullptr;
            m_constUnavailable = true;
            return;
        }
        memset(m_constTags, 0, kConstSlots * sizeof(u32));
    }
    const u32 slot = index % kConstSlots;
    memcpy(m_constBlocks + static_cast<size_t>(slot) * blockSize, block, blockSize);
    m_constTags[slot] = index + 1;
}

void CFileContentDecoratorBlockCacheSimple::KeepConstReads(bool keep) {
    ForgetConstBlocks();
    m_keepConstReads = keep;
}

void CFileContentDecoratorBlockCacheSimple::ForgetConstBlocks() {
    MutexGuard guard(&m_constMutex);
    ++m_generation;
    if (m_constTags) memset(m_constTags, 0, kConstSlots * sizeof(u32));
}

template <class Strategy>
bool CFileContentDecoratorBlockCacheSimple::ReadBlock(Strategy& strategy, u64 offset, void* buffer, u64 count,
                                                      u64* done) const {
    // RequestRange gives an invalid range for oversized values; requests that are not one whole
    // block are refused here.
    COffsetRange range = RequestRange(offset, count);
    if (!m_partition.IsWholeBlock(range) || !buffer) return false;
    if (m_cachedRange.IsValid() && m_cachedRange.Equals(range)) {
        if (!m_partition.SaveBlock(static_cast<u8*>(buffer))) return false;
    } else if (!ReadWholeRange(strategy, range, buffer)) {
        return false;
    }
    if (done) *done = count;
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::Read(u64 offset, void* buffer, u64 count, u64* done) {
    // A miss refills the cache buffer: a held block goes beneath first.
    if (m_dirty && !m_cachedRange.Equals(RequestRange(offset, count)) && !WriteBack()) return false;
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst strategy(Impl());
    return ReadBlock(strategy, offset, buffer, count, done);
}

bool CFileContentDecoratorBlockCacheSimple::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    COffsetRange range = RequestRange(offset, count);
    if (!m_partition.IsWholeBlock(range) || !buffer) return false;
    if (m_cachedRange.IsValid() && m_cachedRange.Equals(range)) {
        if (!m_partition.SaveBlock(static_cast<u8*>(buffer))) return false;
        if (done) *done = count;
        return true;
    }
    if (!m_keepConstReads) {
        CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
        if (!ReadWholeRange(strategy, range, buffer)) return false;
        if (done) *done = count;
        return true;
    }
    // An index that does not fit becomes the marker that both cache helpers ignore: the block is
    // still read, just not kept.
    const u32 index = m_partition.IndexFits(range.GetStart()) ? m_partition.BlockIndex(range.GetStart()) : 0xFFFFFFFFu;
    if (TakeFromConstCache(index, buffer)) {
        if (done) *done = count;
        return true;
    }
    u32 generation = 0;
    {
        MutexGuard guard(&m_constMutex);
        // Noted before the read beneath starts, so that a ForgetConstBlocks during the read is
        // noticed when the block is offered to the cache. The lock is not held across the read.
        generation = m_generation;
    }
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
    if (!ReadWholeRange(strategy, range, buffer)) return false;
    KeepInConstCache(index, buffer, generation);
    if (done) *done = count;
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::ReadRange(const COffsetRange* range, void* buffer, u64* done) {
    // A local count catches a short read even when the caller passes no done pointer.
    u64 got = 0;
    if (!CFileContentDecoratorImplT<ItfFileContent>::ReadRange(range, buffer, &got) ||
        got != static_cast<u64>(range->GetLength()))
        return false;
    if (done) *done = got;
    if (!m_partition.LoadBlock(static_cast<const u8*>(buffer))) {
        m_cachedRange.Clear();
        return false;
    }
    // Set only after the buffer was loaded, so the range never names bytes the buffer does not
    // hold.
    m_cachedRange.CopyFrom(*range);
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    COffsetRange range = RequestRange(offset, count);
    if (!m_partition.IsWholeBlock(range) || !m_inner) return false;
    if (m_keepWrites && buffer) {
        // LoadBlock overwrites the only buffer, so a different held block must go out first. The
        // same block is simply replaced, which saves a write beneath.
        if (m_dirty && !m_cachedRange.Equals(range) && !WriteBack()) return false;
        ForgetConstBlocks();
        if (m_partition.LoadBlock(static_cast<const u8*>(buffer))) {
            m_cachedRange.CopyFrom(range);
            m_dirty = true;
            if (done) *done = count;
            return true;
        }
        // No memory for the block: it is written through.
        m_cachedRange.Clear();
        m_dirty = false;
    }
    // Emptied before the write: a write that fails half-way may have
    // changed the block beneath.
    if (COffsetRange::Overlaps(range, m_cachedRange)) m_cachedRange.Clear();
    ForgetConstBlocks();
    u64 written = 0;
    if (!m_inner->Write(offset, buffer, count, &written) || written != count) return false;
    if (done) *done = written;
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::WriteBack() {
    if (!m_dirty) return true;
    // Cleared before the attempt, so a failed block is not written again by a later call or the
    // destructor.
    m_dirty = false;
    u8* block = m_partition.GetBuffer();
    u64 written = 0;
    bool ok = m_inner && block &&
              m_inner->Write(static_cast<u64>(m_cachedRange.GetStart()), block,
                             static_cast<u64>(m_cachedRange.GetLength()), &written) &&
              written == static_cast<u64>(m_cachedRange.GetLength());
    // A block that did not reach the layer beneath whole is dropped.
    if (!ok) m_cachedRange.Clear();
    return ok;
}

bool CFileContentDecoratorBlockCacheSimple::KeepWrites(bool keep) {
    // Switching on needs no write. Switching off takes effect even when the write-back fails.
    bool ok = keep || WriteBack();
    m_keepWrites = keep;
    return ok;
}

bool CFileContentDecoratorBlockCacheSimple::Commit() {
    if (!WriteBack()) return false;
    return m_inner && m_inner->Commit();
}

bool CFileContentDecoratorBlockCacheSimple::GetSize(u64* out) {
    if (!m_inner || !m_inner->GetSize(out)) return false;
    // A held block may extend the content. With 8192 bytes beneath and [8192, 12288) held, the
    // size reported is 12288.
    if (m_dirty && *out < static_cast<u64>(m_cachedRange.GetEnd())) *out = static_cast<u64>(m_cachedRange.GetEnd());
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::SetSize(u64 size) {
    if (!m_inner || !WriteBack()) return false;
    // A cut through or below the cached block would let old bytes come back
    // once the content grows again.
    if (m_cachedRange.IsValid() && static_cast<u64>(m_cachedRange.GetEnd()) > size) m_cachedRange.Clear();
    ForgetConstBlocks();
    return m_inner->SetSize(size);
}
