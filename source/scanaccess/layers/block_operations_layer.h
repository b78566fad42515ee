// A content layer that accepts reads and writes of any offset and length and
// turns them into whole, aligned block transfers beneath (read-modify-write
// for partial blocks). The logical size lives in the metadata object when
// there is one; the size beneath is always a whole number of blocks.
//
// Growing the content, by a write past the end or by SetSize, makes every
// byte between the old end and the new data read as zeros: the tail of the
// old last block is zeroed and the blocks in the gap are written as zero
// blocks, so every block beneath was written through this layer.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/partition_blocks.h"
#include "scanaccess/layers/virtual_metadata.h"

class CFileContentDecoratorBufferOperationsToBlockOperations : public CFileContentDecoratorImplT<ItfFileContent>,
                                                              protected CPartitionBlocksHelperHolder,
                                                              protected CVirtualScanObjectMetadataUserHelper,
                                                              public MemoryBase {
public:
    CFileContentDecoratorBufferOperationsToBlockOperations(ItfFileContent* inner, u64 blockSize,
                                                           ItfVirtualScanObjectMetadata* metadata);
    ~CFileContentDecoratorBufferOperationsToBlockOperations() override;

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool GetSize(u64* out) override;
    bool SetSize(u64 size) override;

private:
    template <class Strategy>
    bool ReadBlocks(Strategy& strategy, CPartitionBlocksHelper& scratch, u64 offset, void* buffer, u64 count,
                    u64* done) const;
    // Fills the layer's buffer with the block as it stands beneath, its bytes
    // from `end` (the logical end) on zeroed; all zeros when the block lies
    // past `end` or past the content beneath.
    bool LoadForUpdate(const COffsetRange& block, u64 end);
    bool WriteBlock(const COffsetRange& block, const void* bytes);
    // Makes [from, to) read as zeros.
    bool ZeroFrom(i64 from, i64 to);
};
