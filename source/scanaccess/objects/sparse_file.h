// A scanned object of fixed maximum size whose content lives in small blocks
// allocated only where non-zero bytes are written; the rest reads as zeros.
// Reference counted: the creator holds the first reference.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/text/sfilename.h"
#include "runtime/types.h"
#include "scanaccess/objects/plain_scan_object.h"

class CSparseFile : public TTempScanObject<CSparseFile> {
public:
    // The unpacker output history passes 7 and 8: 128-entry tables of 256-byte
    // blocks. The creator tests the error record for ERR_OUT_OF_MEMORY.
    CSparseFile(u32 size, u8 tableBits, u8 blockBits);
    ~CSparseFile() override;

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

    virtual u32 GetRefCount();  // slot 27

    // Bytes of second-level tables and blocks the object may take; the output
    // history of the unpackers lifts it with 0xFFFFFFFF.
    void SetAllocationLimit(u32 limit) { m_allocationLimit = limit; }
    u32 AllocationLimit() const { return m_allocationLimit; }
    u32 AllocatedBytes() const { return m_allocatedBytes; }

private:
    friend class TPlainScanObject<CSparseFile>;

    void SetGeometry(u8 tableBits, u8 blockBits);
    void* AllocateCounted(u64 bytes);
    void FreeAll();

    u32 m_blockBits;
    u32 m_tableBits;
    u32 m_blockShift;
    u32 m_tableShift;
    u32 m_blockSize;
    u32 m_tableEntries;
    u32 m_tableSpan;
    u32 m_blockMask;
    u32 m_tableMask;
    u32 m_topEntries;
    u32 m_refCount;
    TSFilename m_name;  // empty until the first rename
    u8 m_readOnly;
    u64 m_size;
    ErrorRecord m_error;
    u8*** m_topTable;
    u32 m_allocationLimit;
    u32 m_allocatedBytes;
};
