// Opens one DAT file: header, magic, key and size block; the content digest
// over the whole body; the extended header and the content signature; then
// the stack of read views (decipher, decompress for a bzip2 body, content
// view).
#pragma once

#include "database/dat/dat_cipher.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IHostCryptoProvider;
class IClassRegistry;
class CDATDecrypt;
class CDATDecompress;
class CDAT5Cache;
class CDATExtHdr;
class CDATExtHdrDef;

// The fixed header of a DAT stream, read and checked on construction.
class CDATHeaderHandler : public MemoryBase {
public:
    explicit CDATHeaderHandler(IScanObject* stream);
    ~CDATHeaderHandler() override;

    bool IsValid() const { return m_valid != 0; }
    // The 20-byte body key (the expected content digest).
    void GetKey(u8 out[20]) const;
    const u8* GetSizeBlock() const { return m_sizeBlock; }
    u32 GetContentSize() const { return m_contentSize; }
    bool IsStored() const { return m_stored != 0; }
    u64 GetBodyOffset() const { return 61ull + m_extLength; }
    // The extended header's bytes as stored; false without one (the handler
    // stays valid) or when they cannot be read (the handler turns invalid).
    bool GetExtHeader(const u8** data, u32* length);

private:
    bool ReadDatHeader();

    u8 m_valid;
    CDATBlowfish m_cipher;
    IScanObject* m_stream;
    u8 m_extLoaded;
    u8* m_extHeader;
    u8 m_header[61];
    u8 m_sizeBlock[8];
    u32 m_stored;
    u32 m_contentSize;
    u32 m_extLength;
};

class CDAT5Translator : public MemoryBase {
public:
    // The largest body whose bytes, deciphered for the content digest, are
    // kept for the content view, so that the view need not decipher them
    // again.
    static constexpr u64 kHeldBodyLimit = 64ull << 20;

    CDAT5Translator(IHostCryptoProvider* crypto, IClassRegistry* registry);
    ~CDAT5Translator() override;

    bool Open(IScanObject* stream);
    // The content view, owned by the translator; null before a successful open.
    IScanObject* GetContentView();
    // A copy of the definitions record (the caller owns it), or null.
    CDATExtHdrDef* LoadDefinitions();
    // Checks the content signature (record 1) against `digest`.
    void VerifyDatSignature(const u8 digest[20]);

    bool IsSigned() const { return m_signed != 0; }
    bool IsStored() const { return m_stored != 0; }
    u32 GetContentSize() const { return m_contentSize; }
    ErrorRecord& Error() { return m_error; }
    CDATExtHdr* ExtHeader() const { return m_extHeader; }

private:
    bool OpenDat(IScanObject* stream);
    bool BuildContentView();

    u32 m_contentSize;
    CDATDecompress* m_decompress;
    CDATDecrypt* m_decrypt;
    CDATBlowfish* m_cipher;
    CDAT5Cache* m_cache;
    CDATExtHdr* m_extHeader;
    u8 m_signed;
    IHostCryptoProvider* m_crypto;
    IClassRegistry* m_registry;
    ErrorRecord m_error;
    u32 m_stored;
};
