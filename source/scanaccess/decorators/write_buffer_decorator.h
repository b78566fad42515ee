// The scanned-object face of a write buffer: size, read, write, set-size and
// commit go through a CFileContentDecoratorWriteBuffer over the inner object;
// the other operations flush or check the pending run before they forward.
// The buffer's kept size of the inner object is forgotten at each end of a
// write session (OpenWrite, CloseWrite), on Rename and Delete, and whenever
// an object is handed out through which the file may be changed.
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

    // Flush, forget the kept size, then forward; a failed flush drops the
    // run, forwards nothing and answers false.
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Rename(const char* name) override;
    bool Delete() override;
    // Prepared with flushing, then forwarded; the kept size is forgotten.
    CFileCache* GetFileCache() override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    // Prepared without flushing, then forwarded; GetContainer forgets the
    // kept size.
    bool HasProperties(u32 mask) override;
    bool GetName(const char** out) override;
    bool GetContainer(IContainer** out) override;
    bool GetMemoryImage(const void** data, u32* size) override;

    bool ReleaseBuffer(bool dropPending) { return m_buffer.ReleaseBuffer(dropPending); }
    // For the owner, after it changed the inner object past this layer.
    void ForgetSize() { m_buffer.ForgetSize(); }
    CFileContentDecoratorWriteBuffer* Buffer() { return &m_buffer; }

private:
    bool FlushAndForget();
    bool PrepareAndForget(bool flush);

    CFileContentDecoratorWriteBuffer m_buffer;
};
