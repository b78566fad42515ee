// The scanned-object face of the masking layer: size, read, write, set-size
// and commit go through a CFileContentDecoratorObfuscationSimple over the
// inner object, so every byte is unmasked or masked at its own offset. Built
// without metadata and treated as writable.
#pragma once

#include "scanaccess/layers/obfuscation_layer.h"
#include "scanaccess/layers/wrap_file_content.h"

class CIScanObjectDecoratorObfuscationSimple : public CScanObjectDecoratorWrapFileContent {
public:
    // The key is copied into the layer (and zeroed there when it goes).
    CIScanObjectDecoratorObfuscationSimple(IHostServices* host, IScanObject* inner, const u8* key, u32 keyLength,
                                           u64 blockSize);
    ~CIScanObjectDecoratorObfuscationSimple() override;

    bool HasKey() const { return m_mask.HasKey(); }

private:
    CFileContentDecoratorObfuscationSimple m_mask;
};
