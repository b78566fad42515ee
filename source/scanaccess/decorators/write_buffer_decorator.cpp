/*
 * Content calls run through the adapter into m_buffer, which holds writes back as a pending run.
 * Calls that go around the buffer must settle it first: those that open or close a session,
 * rename, delete or hand out another scanned object or the file cache flush it, while the plain
 * queries and GetContainer only prepare it. When settling fails, the call is not forwarded and
 * returns false or null.
 */
#include "scanaccess/decorators/write_buffer_decorator.h"

CIScanObjectDecoratorWriteBuffer::CIScanObjectDecoratorWriteBuffer(IHostServices* host, IScanObject* inner,
                                                                   ItfVirtualScanObjectMetadata* metadata,
                                                                   u32 capacity)
    : CScanObjectDecoratorWrapFileContent(host, inner, metadata), m_buffer(Forwarder(), capacity, nullptr) {
    SetContent(&m_buffer);
}

CIScanObjectDecoratorWriteBuffer::~CIScanObjectDecoratorWriteBuffer() {
    // The buffer writes what is pending while the inner object is still held.
    m_buffer.Flush();
    // The base class outlives m_buffer, so its pointer is cleared before the member is destroyed.
    ClearContent();
}

bool CIScanObjectDecoratorWriteBuffer::FlushAndForget() {
    // The result is kept aside because the size is forgotten after a failed flush too.
    bool flushed = m_buffer.Flush();
    m_buffer.ForgetSize();
    return flushed;
}

bool CIScanObjectDecoratorWriteBuffer::PrepareAndForget(bool flush) {
    bool prepared = m_buffer.Prepare(flush);
    m_buffer.ForgetSize();
    return prepared;
}

// Between two write sessions another handle may have written the file.
bool CIScanObjectDecoratorWriteBuffer::OpenWrite() { return FlushAndForget() && CIScanObjectDecorator::OpenWrite(); }

// Pending bytes have to reach the inner object while its write session is still open.
bool CIScanObjectDecoratorWriteBuffer::CloseWrite() { return FlushAndForget() && CIScanObjectDecorator::CloseWrite(); }

bool CIScanObjectDecoratorWriteBuffer::Rename(const char* name) {
    return FlushAndForget() && CIScanObjectDecorator::Rename(name);
}

bool CIScanObjectDecoratorWriteBuffer::Delete() { return FlushAndForget() && CIScanObjectDecorator::Delete(); }

// The objects handed out here reach the file past this layer: whatever the
// caller does through them, the size is asked again.
CFileCache* CIScanObjectDecoratorWriteBuffer::GetFileCache() {
    return PrepareAndForget(true) ? CIScanObjectDecorator::GetFileCache() : nullptr;
}

bool CIScanObjectDecoratorWriteBuffer::GetRootObject(IScanObject** out) {
    return PrepareAndForget(true) && CIScanObjectDecorator::GetRootObject(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetFileObject(IScanObject** out) {
    return PrepareAndForget(true) && CIScanObjectDecorator::GetFileObject(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetParent(IScanObject** out) {
    return PrepareAndForget(true) && CIScanObjectDecorator::GetParent(out);
}

bool CIScanObjectDecoratorWriteBuffer::HasProperties(u32 mask) {
    // No object of the file is handed out here, so the kept size stays.
    return m_buffer.Prepare(false) && CIScanObjectDecorator::HasProperties(mask);
}

bool CIScanObjectDecoratorWriteBuffer::GetName(const char** out) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::GetName(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetContainer(IContainer** out) {
    // Prepared without flushing, yet the size is forgotten, because the file may be changed
    // through the container.
    return PrepareAndForget(false) && CIScanObjectDecorator::GetContainer(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetMemoryImage(const void** data, u32* size) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::GetMemoryImage(data, size);
}
