// Applies a byte-difference package: one byte difference per DAT file, each
// rebuilt image checked against the digest its section carries.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IHostCryptoProvider;
class CDATSetCache;
class CDeltaGen;

class CSmartUpdate : public MemoryBase {
public:
    explicit CSmartUpdate(IHostCryptoProvider* crypto);

    bool Run(CDATSetCache* oldSet, CDATSetCache* newSet, CDeltaGen* package);
    // The digest of the image's bytes from offset 48 equals `expected`;
    // otherwise ERR_DRIVER_FAILED (a failed read: false, no code).
    bool CheckDigest(IScanObject* image, const u8 expected[20]);
    ErrorRecord& Error() { return m_error; }

private:
    ErrorRecord m_error;
    CDATSetCache* m_old;
    CDATSetCache* m_new;
    CDeltaGen* m_package;
    IHostCryptoProvider* m_crypto;
};
