// A growable in-memory scanned object. It has no reference count: its owner
// deletes it, and Release deletes it at once.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"
#include "scanaccess/objects/plain_scan_object.h"

class CTmpMemory : public TTempScanObject<CTmpMemory> {
public:
    // initialCapacity 0 means 32768; the capacity never exceeds maximumSize.
    CTmpMemory(u32 initialCapacity, u32 maximumSize);
    // Takes a copy of the source's whole content (below 4 GiB). The creator
    // tests the error record after either constructor.
    explicit CTmpMemory(IScanObject* source);
    ~CTmpMemory() override;

    u32 Release() override;
    u32 AddRef() override;

    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char* name) override;
    bool Delete() override;
    bool Commit() override;

    u32 Capacity() const { return m_capacity; }
    u32 Maximum() const { return m_maximum; }

private:
    friend class TPlainScanObject<CTmpMemory>;

    // Zeroes the bytes between the current size and newEnd (inside the capacity)
    // so that growing never presents bytes left from before a shrink.
    void ClearGrowth(u64 newEnd);
    // Makes room for `end` bytes: at least doubles the capacity (up to the
    // maximum), so that content written piece by piece is copied a bounded
    // number of times.
    bool Reserve(u64 end);

    ErrorRecord m_error;
    u8* m_buffer;
    u32 m_capacity;
    u64 m_size;
    u32 m_maximum;
};
