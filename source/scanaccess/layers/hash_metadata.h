// The per-block digest store of a decorator stack: one digest per block,
// ordered by the block's content offset (compared as a signed number), with
// a byte form that a backing file keeps between runs:
//   u32 entry count n, u32 digest length d, u32 block length,
//   then n entries of u64 block offset and d digest bytes, ascending.
// Every entry holds exactly the recorded digest length.
#pragma once

#include "runtime/memory/checked_array.h"
#include "runtime/types.h"
#include "scanaccess/layers/validation_interfaces.h"

class CTempFileDecoratorStackHashMetadata : public ItfIndexedValidationDataStore,
                                           public ItfFileSizeChangeHandlerStrategy {
public:
    static const u32 kHeaderBytes = 12;

    CTempFileDecoratorStackHashMetadata() : m_count(0), m_digestLength(0), m_blockLength(0) {}
    CTempFileDecoratorStackHashMetadata(const CTempFileDecoratorStackHashMetadata&) = delete;
    CTempFileDecoratorStackHashMetadata& operator=(const CTempFileDecoratorStackHashMetadata&) = delete;

    bool StoreDigest(u64 blockOffset, const u8* digest, u32 digestLength, u32 blockLength) override;
    bool VerifyDigest(u64 blockOffset, const u8* digest, u32 digestLength, u32 blockLength) override;
    bool HasDigest(u64 blockOffset) override;
    bool RemoveDigest(u64 blockOffset) override;
    bool OnSizeChanged(const u64* oldSize, const u64* newSize) override;

    bool MatchesLayout(u32 digestLength, u32 blockLength) const {
        return digestLength == m_digestLength && blockLength == m_blockLength;
    }
    void Clear();
    // Appends the byte form to `out`; false when it cannot grow.
    bool Serialize(TCheckedArray<u8>* out) const;
    bool Deserialize(const u8* data, u64 length);
    static bool CheckSerializedSize(u32 blockCount, u64 size);

    u32 Count() const { return m_count; }
    u32 DigestLength() const { return m_digestLength; }
    u32 BlockLength() const { return m_blockLength; }
    // The digest stored for a block; null when there is none or digests are
    // empty.
    const u8* FindDigest(u64 blockOffset) const;

private:
    bool Find(u64 blockOffset, u32* index) const;
    // Index of the first entry whose offset is not below `offset`.
    u32 LowerBound(i64 offset) const;
    // Inserts or replaces; the digest has the recorded length.
    bool Put(i64 offset, const u8* digest);
    static i64 EntryOffset(const u8* entries, u64 entryBytes, u32 index);
    // Joins serialised entries in any order to those held.
    bool MergeUnordered(const u8* entries, u64 entryBytes, u32 count);

    TCheckedArray<i64> m_offsets;
    TCheckedArray<u8> m_digests;  // m_count * m_digestLength bytes, in entry order
    u32 m_count;
    u32 m_digestLength;
    u32 m_blockLength;
};
