#include "scanaccess/layers/hash_validation_layer.h"

#include <cstring>

CFileContentDecoratorHashValidation::CFileContentDecoratorHashValidation(
    ItfFileContent* inner, u64 blockSize, ItfIndexedValidationDataStore* hashStore,
    ItfFileSizeChangeHandlerStrategy* sizeHandler, u8 strict, ItfValidatorObserver* observer)
    : CFileContentDecoratorImplT<ItfFileContent>(inner),
      CPartitionBlocksHelperHolder(BlockSizeFrom(blockSize)),
      CValidatorSubjectSingleObserverImpl(observer),
      m_hashStore(hashStore),
      m_sizeHandler(sizeHandler),
      m_sizeUnknown(1),
      m_cachedSize(0),
      m_strict(strict) {}

CFileContentDecoratorHashValidation::~CFileContentDecoratorHashValidation() { m_partition.FreeBuffer(); }

bool CFileContentDecoratorHashValidation::GetSize(u64* out) {
    if (!out) return false;
    if (m_sizeUnknown) {
        if (!m_inner || !m_inner->GetSize(&m_cachedSize)) return false;
        m_sizeUnknown = 0;
    }
    *out = m_cachedSize;
    return true;
}

bool CFileContentDecoratorHashValidation::SetSize(u64 size) {
    u64 old = 0;
    if (!GetSize(&old) || !m_inner->SetSize(size)) return false;
    if (old == size) return true;
    m_sizeUnknown = 1;
    return m_sizeHandler && m_sizeHandler->OnSizeChanged(&old, &size);
}

bool CFileContentDecoratorHashValidation::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    COffsetRange range = RequestRange(offset, count);
    if (!m_hashStore || !m_partition.IsWholeBlock(range) || !buffer) return false;
    u64 oldSize = 0;
    if (!GetSize(&oldSize)) return false;
    u64 written = 0;
    if (!m_inner->Write(offset, buffer, count, &written) || written != count) return false;
    const u8* bytes = static_cast<const u8*>(buffer);
    const u32 length = LowWord(count);
    const u8* digest = nullptr;
    const bool zeros = length && bytes[0] == 0 && memcmp(bytes, bytes + 1, length - 1) == 0;
    if (!zeros || m_zeroLength != length) {
        m_digest.Init();
        m_digest.Update(bytes, length);
        digest = m_digest.GetDigest();
        if (zeros) {
            memcpy(m_zeroDigest, digest, kDigestLength);
            m_zeroLength = length;
        }
    } else {
        digest = m_zeroDigest;
    }
    if (!m_hashStore->StoreDigest(offset, digest, kDigestLength, length)) return false;
    m_sizeUnknown = 1;
    u64 newSize = 0;
    if (!GetSize(&newSize)) return false;
    if (newSize != oldSize && !(m_sizeHandler && m_sizeHandler->OnSizeChanged(&oldSize, &newSize))) return false;
    if (done) *done = written;
    return true;
}

template <class Strategy>
bool CFileContentDecoratorHashValidation::ReadChecked(Strategy& strategy, CMD5& digest, u64 offset, void* buffer,
                                                      u64 count, u64* done) const {
    COffsetRange range = RequestRange(offset, count);
    if (!m_hashStore || !m_partition.IsWholeBlock(range) || !buffer) return false;
    if (m_hashStore->HasDigest(offset)) {
        if (!ReadWholeRange(strategy, range, buffer)) return false;
        digest.Init();
        digest.Update(static_cast<const u8*>(buffer), LowWord(count));
        if (!m_hashStore->VerifyDigest(offset, digest.GetDigest(), kDigestLength, LowWord(count))) {
            Report();
            return false;
        }
    } else {
        if (m_strict) return false;
        memset(buffer, 0, static_cast<size_t>(count));
    }
    if (done) *done = count;
    return true;
}

bool CFileContentDecoratorHashValidation::Read(u64 offset, void* buffer, u64 count, u64* done) {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst strategy(Impl());
    return ReadChecked(strategy, m_digest, offset, buffer, count, done);
}

bool CFileContentDecoratorHashValidation::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const strategy(Impl());
    CMD5 digest;
    return ReadChecked(strategy, digest, offset, buffer, count, done);
}
