// A content layer that gathers consecutive and overlapping writes into one
// run in memory and writes the run beneath in one piece when a write, read,
// resize or commit needs it, or when the layer is destroyed.
//
// The size beneath is asked once and kept while only this layer changes it:
// it is forgotten whenever anything is written or resized beneath, after any
// failure beneath, and on ForgetSize, which the owner calls whenever another
// handle may have changed the content beneath.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/partition_blocks.h"
#include "scanaccess/layers/virtual_metadata.h"

class CFileContentDecoratorWriteBuffer : public CFileContentDecoratorT<ItfFileContent>,
                                        public MemoryBase,
                                        protected CPartitionBlocksHelperHolder,
                                        protected CVirtualScanObjectMetadataUserHelper {
public:
    // The layer is writable while its metadata says so, or always without
    // metadata.
    CFileContentDecoratorWriteBuffer(ItfFileContent* inner, u32 capacity, ItfVirtualScanObjectMetadata* metadata);
    ~CFileContentDecoratorWriteBuffer() override;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool Commit() override;
    bool GetSize(u64* out) override;
    bool SetSize(u64 size) override;

    // Writes the pending run beneath; true when nothing was pending or all of
    // it was written. The run is dropped either way.
    bool Flush();
    // The step before a read or a forwarded operation: a writable layer
    // flushes when asked to and succeeds otherwise; a read-only one succeeds
    // only with nothing pending.
    bool Prepare(bool flush);
    // Frees the buffer memory (allocated again on next use). A pending run is
    // dropped with `dropPending`; otherwise it makes the answer false and
    // nothing is freed.
    bool ReleaseBuffer(bool dropPending);

    // The next size question goes beneath again.
    void ForgetSize() { m_innerSizeKnown = false; }

    bool HasPending() const { return m_pending.IsValid(); }
    const COffsetRange& Pending() const { return m_pending; }
    bool HasBufferMemory() const { return m_partition.HasBuffer(); }

private:
    bool IsLayerWritable() const { return IsWritableOr(true); }
    bool Merge(const COffsetRange& range, const u8* source);
    // The size beneath, kept from the last time it was asked.
    bool InnerSize(u64* out);

    COffsetRange m_pending;
    u64 m_innerSize;
    bool m_innerSizeKnown;
};
