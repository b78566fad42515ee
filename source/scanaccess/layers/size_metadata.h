// The logical size and writable state of a decorator stack. Once read-only it
// never becomes writable again.
#pragma once

#include "scanaccess/layers/virtual_metadata.h"

class CTempFileDecoratorStackSizeMetadata : public ItfVirtualScanObjectMetadata {
public:
    CTempFileDecoratorStackSizeMetadata() : m_size(0), m_writable(1) {}

    bool GetSize(u64* out) override;
    bool SetSize(const u64* size) override;
    bool IsWritable() override { return m_writable != 0; }
    bool SetWritable(bool writable) override;

    // Size 0, writable.
    void Reset() {
        m_size = 0;
        m_writable = 1;
    }

private:
    u64 m_size;
    u8 m_writable;
};
