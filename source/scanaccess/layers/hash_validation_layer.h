// A content layer that keeps an MD5 digest of every whole block written
// through it in a digest store and checks each block read against it. A
// mismatch is reported to the observer once per failed read. Only whole,
// aligned blocks pass.
#pragma once

#include "codecs/digests/md5.h"
#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/partition_blocks.h"
#include "scanaccess/layers/validation_interfaces.h"

class CFileContentDecoratorHashValidation : public CFileContentDecoratorImplT<ItfFileContent>,
                                            protected CPartitionBlocksHelperHolder,
                                            public CValidatorSubjectSingleObserverImpl,
                                            public MemoryBase {
public:
    static const u32 kDigestLength = 16;

    // With `strict` a block that has no digest cannot be read; otherwise it
    // reads as zeros.
    CFileContentDecoratorHashValidation(ItfFileContent* inner, u64 blockSize, ItfIndexedValidationDataStore* hashStore,
                                        ItfFileSizeChangeHandlerStrategy* sizeHandler, u8 strict,
                                        ItfValidatorObserver* observer);
    ~CFileContentDecoratorHashValidation() override;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool GetSize(u64* out) override;
    bool SetSize(u64 size) override;

private:
    template <class Strategy>
    bool ReadChecked(Strategy& strategy, CMD5& digest, u64 offset, void* buffer, u64 count, u64* done) const;
    // Notifying is the one thing a const read does to the layer: it tells
    // the observer, whose state is not the layer's.
    void Report() const { const_cast<CFileContentDecoratorHashValidation*>(this)->NotifyObservers(); }

    ItfIndexedValidationDataStore* m_hashStore;
    ItfFileSizeChangeHandlerStrategy* m_sizeHandler;
    u8 m_sizeUnknown;
    u64 m_cachedSize;
    CMD5 m_digest;
    u8 m_strict;
    // The digest of a block of zeros of m_zeroLength bytes (0: none yet): a
    // content grown past its end writes such blocks one after another.
    u8 m_zeroDigest[kDigestLength];
    u32 m_zeroLength = 0;
};
