// The extended header of a DAT file: its copy, descrambling, the signature
// over its records area and the records themselves; and the definitions
// record a caller takes away.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostCryptoProvider;

class CDATExtHdr : public MemoryBase {
public:
    struct ExtRecord : public MemoryBase {
        u32 id;
        u32 length;
        const u8* data;  // inside the header's copy
    };

    // Copies `length` bytes (nothing when length is 0); a failed allocation
    // sets the error flag.
    CDATExtHdr(const u8* data, u32 length, IHostCryptoProvider* crypto);
    ~CDATExtHdr() override;

    // Descrambles the copy, checks the head, verifies the signature block over
    // the records area and splits the records. False sets the error flag.
    bool ParseExtHeader();
    // The first record of that id.
    bool FindExtRecord(u32 id, const u8** data, u32* length) const;

    bool HasError() const { return m_error != 0; }
    u32 Length() const { return m_length; }
    u32 RecordCount() const { return m_recordCount; }
    const ExtRecord* Record(u32 index) const { return index < m_recordCount ? m_records[index] : nullptr; }

    // The signature check shared with the content signature: the block's
    // signing key is certified by the root and signs `digest`.
    static bool CheckSignature(IHostCryptoProvider* crypto, const u8* block, u32 blockLength, const u8* digest);

private:
    bool DigestRecords(u8 digest[20]) const;
    bool AppendRecord(u32 id, u32 length, const u8* data);

    u8 m_error;
    u8* m_copy;
    u32 m_length;
    const u8* m_block;
    u32 m_blockLength;
    ExtRecord** m_records;
    u32 m_recordCount;
    u32 m_recordCapacity;
    IHostCryptoProvider* m_crypto;
};

// A copy of the definitions record, owned by whoever asked for it.
class CDATExtHdrDef : public MemoryBase {
public:
    // Copies when both data and length are nonzero; a failed allocation sets
    // the error flag and the length 0.
    CDATExtHdrDef(const u8* data, u32 length);
    ~CDATExtHdrDef() override;

    bool HasError() const { return m_error != 0; }
    const u8* Data() const { return m_data; }
    u32 Length() const { return m_length; }

private:
    u8 m_error;
    u8* m_data;
    u32 m_length;
};
