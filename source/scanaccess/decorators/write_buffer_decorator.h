// The scanned-object face of a write buffer: size, read, write, set-size and
// commit go through a CFileContentDecoratorWriteBuffer over the inner object;
// the other operations flush or check the pending run before they forward.
#pragma once

#include "scanaccess/layers/wrap_file_content.h"
#include "scanaccess/layers/write_buffer_layer.h"

const u32 kStoreWriteBufferCapacity = 0x40000;

class CIScanObjectDecoratorWriteBuffer : public CScanObjectDecoratorWrapFileContent {
public:
    // The metadata decides the face's read path; the buffer itself has none
    // and so always counts as writable.
    CIScanObjectDecoratorWriteBuffer(IHostServices* host, IScanObject* inner, ItfVirtualScanObjectMetadata* metadata,
                                     u32 capacity = kStoreWriteBufferCapacity);
    ~CIScanObjectDecoratorWriteBuffer() override;

    // Flush, then forward; a failed flush drops the run, forwards nothing
    // and answers false.
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Rename(const char* name) override;
    bool Delete() override;
    // Prepared with flushing, then forwarded.
    CFileCache* GetFileCache() override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    // Prepared without flushing, then forwarded.
    bool HasProperties(u32 mask) override;
    bool GetName(const char** out) override;
    bool GetContainer(IContainer** out) override;
    bool GetMemoryImage(const void** data, u32* size) override;

    bool ReleaseBuffer(bool dropPending) { return m_buffer.ReleaseBuffer(dropPending); }
    CFileContentDecoratorWriteBuffer* Buffer() { return &m_buffer; }

private:
    CFileContentDecoratorWriteBuffer m_buffer;
};
