// The signature-header layer: hides a header area at the start of the
// backing object (every offset and size is shifted by its length) and, in
// mode 2, writes the engine temporary-file signature into it before the
// first write; in mode 1 it checks the signature before the first read.
#pragma once

#include "scanaccess/decorators/scan_object_decorator.h"

class CScanObjectQuickSignatureHelperBase {};

// Writes or checks the signature of one object once: the written and
// verified flags are set by the first success and never cleared.
class CScanObjectQuickSignatureHelper : public CScanObjectQuickSignatureHelperBase, public MemoryBase {
public:
    // `object` is not counted; `headerLength` is kept as given.
    CScanObjectQuickSignatureHelper(IScanObject* object, u64 headerLength)
        : m_object(object), m_headerLength(headerLength), m_written(0), m_verified(0) {}
    virtual ~CScanObjectQuickSignatureHelper() {}

    // With a header length, the whole header area (signature, then zeros) is
    // written at offset 0; with none, the 31 signature bytes alone. True when
    // every byte was written; a failure is tried again next time.
    bool WriteSignature();
    bool VerifySignature();

    bool Written() const { return m_written != 0; }
    bool Verified() const { return m_verified != 0; }

private:
    IScanObject* m_object;
    u64 m_headerLength;
    u8 m_written;
    u8 m_verified;
};

enum QuickSignatureMode : u32 {
    QUICK_SIGNATURE_CHECK = 1,  // check the signature before reading
    QUICK_SIGNATURE_WRITE = 2,  // write the signature before writing
};

class CIScanObjectDecoratorEngineFilesQuickSignature : public CIScanObjectDecorator {
public:
    // The hidden length is `headerLength` raised to at least the signature's
    // 31 bytes; the helper writes exactly `headerLength` bytes (31 for 0).
    CIScanObjectDecoratorEngineFilesQuickSignature(IHostServices* host, IScanObject* inner, u32 modeBits,
                                                   u64 headerLength);

    u32 GetClassId() override { return CLASS_DECORATOR_QUICK_SIGNATURE; }
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;

    // Adds or removes the header length (removing clamps at 0); false for a
    // value or result with a negative high word.
    bool ShiftOffset(u64* value, bool add) const;
    bool WriteSignatureIfEnabled();
    bool CheckSignatureIfEnabled();

    u64 HeaderLength() const { return m_headerLength; }
    const CScanObjectQuickSignatureHelper& Helper() const { return m_helper; }

private:
    CScanObjectQuickSignatureHelper m_helper;
    u32 m_mode;
    u64 m_headerLength;
};
