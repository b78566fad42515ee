// The top of a content chain: a scanned-object decorator (class 99) whose
// size, read, write, set-size and commit run on an ItfFileContent chain while
// every other operation goes to its inner scanned object. Reads take the
// chain's Read while the object is writable and its ReadConst otherwise;
// writable is the metadata's state, or the default given without metadata.
// The chain is neither counted nor owned.
#pragma once

#include "scanaccess/layers/file_content.h"
#include "scanaccess/decorators/scan_object_decorator.h"
#include "scanaccess/layers/virtual_metadata.h"

class CFileContentToIScanObjectAdapter : public CIScanObjectDecorator, protected CVirtualScanObjectMetadataUserHelper {
public:
    CFileContentToIScanObjectAdapter(ItfFileContent* content, IHostServices* host, IScanObject* inner,
                                     ItfVirtualScanObjectMetadata* metadata);
    CFileContentToIScanObjectAdapter(ItfFileContent* content, IHostServices* host, IScanObject* inner,
                                     u8 defaultWritable);

    u32 GetClassId() override { return CLASS_DECORATOR_FILE_CONTENT; }
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Commit() override;

    // Sets the chain top only when none is set and `top` is given.
    bool SetContent(ItfFileContent* top);
    void ClearContent() { m_content = nullptr; }
    ItfFileContent* Content() const { return m_content; }

private:
    ItfFileContent* m_content;
    u8 m_defaultWritable;
};
