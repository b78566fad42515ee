#include "scanaccess/layers/block_cache_layer.h"

CFileContentDecoratorBlockCacheSimple::CFileContentDecoratorBlockCacheSimple(ItfFileContent* inner, u64 blockSize)
    : CFileContentDecoratorImplT<ItfFileContent>(inner), CPartitionBlocksHelperHolder(BlockSizeFrom(blockSize)) {}

CFileContentDecoratorBlockCacheSimple::~CFileContentDecoratorBlockCacheSimple() { m_partition.FreeBuffer(); }

template <class Strategy>
bool CFileContentDecoratorBlockCacheSimple::ReadBlock(Strategy& strategy, u64 offset, void* buffer, u64 count,
                                                      u64* done) const {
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
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst strategy(Impl());
    return ReadBlock(strategy, offset, buffer, count, done);
}

bool CFileContentDecoratorBlockCacheSimple::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
    return ReadBlock(strategy, offset, buffer, count, done);
}

bool CFileContentDecoratorBlockCacheSimple::ReadRange(const COffsetRange* range, void* buffer, u64* done) {
    u64 got = 0;
    if (!CFileContentDecoratorImplT<ItfFileContent>::ReadRange(range, buffer, &got) ||
        got != static_cast<u64>(range->GetLength()))
        return false;
    if (done) *done = got;
    if (!m_partition.LoadBlock(static_cast<const u8*>(buffer))) {
        m_cachedRange.Clear();
        return false;
    }
    m_cachedRange.CopyFrom(*range);
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    COffsetRange range = RequestRange(offset, count);
    if (!m_partition.IsWholeBlock(range) || !m_inner) return false;
    // Emptied before the write: a write that fails half-way may have
    // changed the block beneath.
    if (COffsetRange::Overlaps(range, m_cachedRange)) m_cachedRange.Clear();
    u64 written = 0;
    if (!m_inner->Write(offset, buffer, count, &written) || written != count) return false;
    if (done) *done = written;
    return true;
}

bool CFileContentDecoratorBlockCacheSimple::SetSize(u64 size) {
    if (!m_inner) return false;
    // A cut through or below the cached block would let old bytes come back
    // once the content grows again.
    if (m_cachedRange.IsValid() && static_cast<u64>(m_cachedRange.GetEnd()) > size) m_cachedRange.Clear();
    return m_inner->SetSize(size);
}
