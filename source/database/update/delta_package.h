// Increment packages: the reader that checks one package (magic, masked key,
// digest of the plaintext), deciphers it into memory, unpacks its payload
// (bzip2 or raw deflate) and positions the payload at the difference stream
// of one DAT file or at one offset table.
//
//   package    0: 24-byte magic   24: masked key (20)   44: ciphertext (CBC,
//              chain 0, multiple of 8 bytes)
//   plaintext  0: u32 0xAFEE   4: u16 payload offset   7: u32 source version
//              11: u32 target version   15: packing (low nibble) and kind
//              (high nibble)   16: set type (low nibble)   17: u32 unpacked
//              size   21: byte c   22: c x u32 section list
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IHostCryptoProvider;
class CDATBlowfish;

enum : u32 {
    kDeltaMagicSize = 24,
    kDeltaKeyOffset = 24,
    kDeltaCipherOffset = 44,
    kDeltaPlainHeaderSize = 22,
    kDeltaPlainSignature = 0xAFEE,
    kDeltaPiece = 1024,
    kDeltaSectionHeaderSize = 27,
    kDeltaSectionEntrySize = 5,
    kDeltaBzip2Piece = 5000,
    // Bound of every size a package declares (payload, images, tables).
    kDeltaSizeLimit = 256u * 1024u * 1024u,
};

enum DeltaKind : u32 {
    DELTA_KIND_NONE = 0,
    DELTA_KIND_DATABASE = 1,  // database differences
    DELTA_KIND_BYTES = 2,     // byte differences
};

enum DeltaPacking : u32 {
    DELTA_PACKING_BZIP2 = 0,
    DELTA_PACKING_DEFLATE = 1,
};

// The 24 bytes that begin every package; the caller wipes them.
void BuildDeltaMagic(u8 out[24]);

class CDelta : public MemoryBase {
public:
    CDelta(IScanObject* package, IHostCryptoProvider* crypto);
    ~CDelta() override {}

    virtual bool SelectSection(u16 fileKind) = 0;                         // slot 2
    virtual bool SelectTable(u32 table) = 0;                              // slot 3
    virtual bool ReadAt(u64 offset, u8* buffer, u64 count, u64* done) = 0;  // slot 4
    virtual bool Open() = 0;                                              // slot 5

    u32 Kind() const { return m_kind; }
    bool IsOpened() const { return m_opened != 0; }
    u16 SetType() const { return m_setType; }
    u32 SourceVersion() const { return m_sourceVersion; }
    u32 TargetVersion() const { return m_targetVersion; }
    u32 TargetSize() const { return m_targetSize; }
    const u8* Digest() const { return m_digest; }
    bool HasDigest() const { return m_digestPresent != 0; }
    u64 Position() const { return m_position; }
    void SetPosition(u64 position) { m_position = position; }
    ErrorRecord& Error() { return m_error; }

protected:
    IScanObject* m_package;
    IHostCryptoProvider* m_crypto;
    ErrorRecord m_error;
    u32 m_kind;
    u32 m_opened;
    u16 m_setType;
    u32 m_sourceVersion;
    u32 m_targetVersion;
    u32 m_targetSize;
    u8 m_digest[20];
    u8 m_digestPresent;
    u64 m_position;
};

class CDeltaGen : public CDelta {
public:
    CDeltaGen(IScanObject* package, IHostCryptoProvider* crypto);
    ~CDeltaGen() override;
    CDeltaGen(const CDeltaGen&) = delete;
    CDeltaGen& operator=(const CDeltaGen&) = delete;

    bool SelectSection(u16 fileKind) override;
    bool SelectTable(u32 table) override;
    bool ReadAt(u64 offset, u8* buffer, u64 count, u64* done) override;
    bool Open() override;

    // Reads at the payload position, which advances by the bytes read; 0 on
    // failure (the position stays).
    u32 Read(u8* buffer, u32 count);

    u16 PayloadOffset() const { return m_payloadOffset; }
    u32 UnpackedSize() const { return m_unpackedSize; }
    u8 SectionListCount() const { return m_listCount; }
    u8 SectionTableCount() const { return m_sectionCount; }
    // The unpacked payload (null before a successful open).
    IScanObject* Payload() const { return m_payload; }

private:
    bool CheckDigest(u64 packageSize);
    bool Decipher(u64 packageSize);
    bool ReadPlainHeader();
    bool Unpack();
    bool UnpackBzip2();
    bool UnpackDeflate();
    bool ReadSectionTable();
    // The offset of the first section-table entry with `id`.
    bool FindSection(u8 id, u32* offset) const;
    void ReleaseWorkObjects();

    u16 m_payloadOffset;
    u16 m_packing;  // bytes 15 and 16 of the plain header
    u32 m_unpackedSize;
    u32 m_sectionList[255];
    u8 m_listCount;
    IScanObject* m_plaintext;
    IScanObject* m_payload;
    CDATBlowfish* m_cipher;
    u8 m_sectionCount;
    u8* m_sectionTable;
    u8 m_key[20];
};
