// The layer that turns a decorator stack read-only: every changing operation
// reaches the inner object only while the stack's metadata says writable.
// The stack's owner makes it read-only through MakeReadOnly, which succeeds
// only when this layer's size can still be had.
#pragma once

#include "scanaccess/decorators/scan_object_decorator.h"
#include "scanaccess/layers/virtual_metadata.h"

class CIScanObjectDecoratorReadOnlyManager : public CIScanObjectDecorator, public CVirtualScanObjectMetadataUserHelper {
public:
    CIScanObjectDecoratorReadOnlyManager(IHostServices* host, IScanObject* inner, ItfVirtualScanObjectMetadata* metadata)
        : CIScanObjectDecorator(host, inner), CVirtualScanObjectMetadataUserHelper(metadata) {}

    u32 GetClassId() override { return CLASS_DECORATOR_READ_ONLY_MANAGER; }
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char* name) override;
    bool Delete() override;
    bool Commit() override;

    bool OnBeforeReadOnly() override;
};
