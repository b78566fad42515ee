// A content layer that XORs every byte with a repeating key: the byte at
// offset o is masked with key[o mod key length]. The key is copied in; the
// copy is zeroed before it is freed.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/partition_blocks.h"

class CFileContentDecoratorObfuscationSimple : public CFileContentDecoratorImplT<ItfFileContent>,
                                              protected CPartitionBlocksHelperHolder,
                                              public MemoryBase {
public:
    // Without a key, with length 0 or when the copy cannot be allocated the
    // layer has no key and refuses every non-empty transfer.
    CFileContentDecoratorObfuscationSimple(ItfFileContent* inner, const u8* key, u32 keyLength, u64 blockSize);
    ~CFileContentDecoratorObfuscationSimple() override;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;

    bool Apply(i64 offset, const u8* source, u32 count, u8* destination) const;
    bool HasKey() const { return m_key != nullptr; }
    // The layer's own block buffer, the scratch of writes that fit it.
    const CPartitionBlocksHelper& Scratch() const { return m_partition; }

private:
    template <class Strategy>
    bool ReadMasked(Strategy& strategy, u64 offset, void* buffer, u64 count, u64* done) const;

    u8* m_key;
    u32 m_keyLength;
    // The key repeated from position 0 over m_keyRunChunk + m_keyLength
    // bytes (m_keyRunChunk a multiple of the key length of at least 4096), so
    // that a run of bytes is masked against one stretch of it; null without
    // one (bytes are then masked one by one).
    u8* m_keyRun;
    u32 m_keyRunChunk;
};
