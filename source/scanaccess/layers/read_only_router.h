// A content layer that picks the read path and the size source from the
// metadata's writable state: once read-only, reads take the const path and
// the size is the metadata's logical size.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/layers/virtual_metadata.h"

class CFileContentDecoratorReadOnlyRouter : public CFileContentDecoratorT<ItfFileContent>,
                                           protected CVirtualScanObjectMetadataUserHelper,
                                           public MemoryBase {
public:
    CFileContentDecoratorReadOnlyRouter(ItfFileContent* inner, ItfVirtualScanObjectMetadata* metadata)
        : CFileContentDecoratorT<ItfFileContent>(inner), CVirtualScanObjectMetadataUserHelper(metadata) {}

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    // Without metadata there is no size to give.
    bool GetSize(u64* out) override;
};
