// The public-key checks of DAT files: signature items and the three-item
// signature block, and the two-level chain (the library's root key certifies
// the signing key carried in a block; the signing key signs digests).
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostCryptoProvider;
class IHostServices;
class NormalDatabase;
class DBStore;

// Flags of CDBDatSignature::GetSignatureFlags.
enum DatSignatureFlags : u32 {
    DAT_SIGNED_FIND_HEADER = 0x01,
    DAT_SIGNED_NAMES_HEADER = 0x02,
    DAT_SIGNED_REPAIR_HEADER = 0x04,
    DAT_DRIVERS_NOT_FAILING = 0x08,
    DAT_DRIVERS_SIGNED = 0x10,
    DAT_KEY_CERTIFIED = 0x20,
};

// Writes the library's root key blob (140 bytes) and check value (128 bytes)
// in the clear; the caller wipes them.
void UnmaskRootKeyBlob(u8 out[140]);
void UnmaskRootCheckValue(u8 out[128]);

// One DatSignatureItem.
class CZULDSF : public MemoryBase {
public:
    CZULDSF() : m_error(0), m_item(nullptr), m_length(0) {}
    // A type other than 0xBB or 0xDD, or a length above `available`, is an
    // error; pointer and length are recorded either way.
    bool Parse(const u8* data, u32 available);

    bool HasError() const { return m_error != 0; }
    const u8* Item() const { return m_item; }
    u32 Length() const { return m_length; }
    // The payload at item offset 12; null unless the item holds `size`
    // payload bytes.
    const u8* Payload(u32 size) const;

private:
    u8 m_error;
    const u8* m_item;
    u32 m_length;
};

// The three items of a signature block: key, certificate, signature.
class CDATExtHdrHash : public MemoryBase {
public:
    CDATExtHdrHash(const u8* block, u32 length);
    // All three items parse and their lengths add up to the block length.
    bool ParseItems();
    bool HasError() const { return m_error != 0; }
    const CZULDSF& KeyItem() const { return m_items[0]; }
    const CZULDSF& CertificateItem() const { return m_items[1]; }
    const CZULDSF& SignatureItem() const { return m_items[2]; }

private:
    u8 m_error;
    const u8* m_block;
    u32 m_length;
    CZULDSF m_items[3];
};

class CDBDat : public MemoryBase {};

class CDBDatSignature : public CDBDat {
public:
    // The DAT form: a block of a DAT file, no set store.
    CDBDatSignature(IHostCryptoProvider* crypto, const u8* block, u32 length);
    // The set form: besides the block's key, the database headers of the
    // set and its signed extra driver records are checked.
    CDBDatSignature(IHostServices* host, DBStore* store, const u8* block, u32 length);
    ~CDBDatSignature() override;

    bool IsReady() const { return m_ready != 0; }
    // 0x20 when the block's key item is certified by the root key; 0 when the
    // object is not ready or the block holds no key and certificate item.
    u32 GetSignatureFlags();
    // The key blob imports, the signature yields a digest and it equals `digest`.
    bool VerifyDigestSignature(const u8* keyBlob, const u8* signature, const u8* digest);
    // A database header's signature (item at image offset 95) over the
    // database digest, under `keyBlob`.
    bool VerifyDatabaseHeader(NormalDatabase* database, const u8* keyBlob);
    // The key blob certified by the last GetSignatureFlags; null before.
    const u8* CertifiedKey() const { return m_certifiedKey; }
    // 0x08 when no extra driver record carries a failing signature, with 0x10
    // when at least one is signed; 0 when one fails or the section is missing.
    u32 VerifyDriverSignatures(const u8* keyBlob);
    // The record at the cursor (an item token): 24 when its signature
    // verifies, 16 when not, 8 without a signature. Leaves the cursor where
    // the record's walk stopped.
    u32 VerifyDriverRecord(u32 sectionLength, const u8* keyBlob);

private:
    void Prepare();
    bool CheckKeyCertificate(const u8* blob, const u8* certificate, const u8* issuer);
    // The flags of the set form, under the certified key.
    u32 SetFlags(const u8* keyBlob);

    u32 m_flags;
    DBStore* m_store;
    const u8* m_block;
    u32 m_length;
    u8* m_rootBlob;
    u8 m_ready;
    IHostCryptoProvider* m_crypto;
    const u8* m_certifiedKey;
    const u8* m_cursor;
    const u8* m_recordStart;
    const u8* m_sectionStart;
};
