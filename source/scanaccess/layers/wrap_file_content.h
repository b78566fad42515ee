// A content chain inserted as one scanned-object layer: the chain's bottom is
// a forwarder into this decorator's own inner object. A derived class builds
// its layers over Forwarder() and hands the outermost to SetContent.
#pragma once

#include "scanaccess/decorators/content_scan_object_adapter.h"

class CScanObjectDecoratorWrapFileContent : public CFileContentToIScanObjectAdapter {
public:
    class CForwardToOuterScanObject : public ItfFileContent {
    public:
        explicit CForwardToOuterScanObject(CScanObjectDecoratorWrapFileContent* owner) : m_owner(owner) {}

        bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
        bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
        bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
        bool Commit() override;
        bool GetSize(u64* out) override;
        bool SetSize(u64 size) override;

    private:
        CScanObjectDecoratorWrapFileContent* m_owner;
    };

    CScanObjectDecoratorWrapFileContent(IHostServices* host, IScanObject* inner, ItfVirtualScanObjectMetadata* metadata);
    CScanObjectDecoratorWrapFileContent(IHostServices* host, IScanObject* inner, u8 defaultWritable);
    ~CScanObjectDecoratorWrapFileContent() override;

    ItfFileContent* Forwarder() { return &m_forwarder; }

private:
    CForwardToOuterScanObject m_forwarder;
};
