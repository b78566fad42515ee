// The state a decorator stack shares between its layers: the logical content
// size and whether the content may still be written; and the mix-in through
// which a layer reaches it and makes the stack read-only.
#pragma once

#include "runtime/types.h"

class ItfVirtualScanObjectMetadata {
public:
    virtual bool GetSize(u64* out) = 0;          // slot 0
    virtual bool SetSize(const u64* size) = 0;   // slot 1
    virtual bool IsWritable() = 0;               // slot 2
    virtual bool SetWritable(bool writable) = 0; // slot 3

protected:
    ~ItfVirtualScanObjectMetadata() {}
};

class CVirtualScanObjectMetadataUserHelper {
public:
    explicit CVirtualScanObjectMetadataUserHelper(ItfVirtualScanObjectMetadata* metadata) : m_metadata(metadata) {}

    // Asked before the stack turns read-only; a false answer keeps it writable.
    virtual bool OnBeforeReadOnly() { return true; }  // slot 0

    bool HasMetadata() const { return m_metadata != nullptr; }
    ItfVirtualScanObjectMetadata* GetMetadata() const { return m_metadata; }
    bool IsWritable() const { return m_metadata && m_metadata->IsWritable(); }
    bool IsReadOnly() const { return m_metadata && !m_metadata->IsWritable(); }
    bool IsWritableOr(bool fallback) const { return m_metadata ? m_metadata->IsWritable() : fallback; }
    bool PrepareReadOnly(bool* wasWritable);
    // Only the way to read-only exists: asking for writable answers false.
    bool SetWritable(bool writable);
    bool MakeReadOnly() { return SetWritable(false); }
    bool CanBecomeWritable() const { return false; }

protected:
    virtual ~CVirtualScanObjectMetadataUserHelper() {}

private:
    ItfVirtualScanObjectMetadata* m_metadata;
};
