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
    ClearContent();
}

bool CIScanObjectDecoratorWriteBuffer::OpenWrite() { return m_buffer.Flush() && CIScanObjectDecorator::OpenWrite(); }

bool CIScanObjectDecoratorWriteBuffer::CloseWrite() { return m_buffer.Flush() && CIScanObjectDecorator::CloseWrite(); }

bool CIScanObjectDecoratorWriteBuffer::Rename(const char* name) {
    return m_buffer.Flush() && CIScanObjectDecorator::Rename(name);
}

bool CIScanObjectDecoratorWriteBuffer::Delete() { return m_buffer.Flush() && CIScanObjectDecorator::Delete(); }

CFileCache* CIScanObjectDecoratorWriteBuffer::GetFileCache() {
    return m_buffer.Prepare(true) ? CIScanObjectDecorator::GetFileCache() : nullptr;
}

bool CIScanObjectDecoratorWriteBuffer::GetRootObject(IScanObject** out) {
    return m_buffer.Prepare(true) && CIScanObjectDecorator::GetRootObject(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetFileObject(IScanObject** out) {
    return m_buffer.Prepare(true) && CIScanObjectDecorator::GetFileObject(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetParent(IScanObject** out) {
    return m_buffer.Prepare(true) && CIScanObjectDecorator::GetParent(out);
}

bool CIScanObjectDecoratorWriteBuffer::HasProperties(u32 mask) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::HasProperties(mask);
}

bool CIScanObjectDecoratorWriteBuffer::GetName(const char** out) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::GetName(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetContainer(IContainer** out) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::GetContainer(out);
}

bool CIScanObjectDecoratorWriteBuffer::GetMemoryImage(const void** data, u32* size) {
    return m_buffer.Prepare(false) && CIScanObjectDecorator::GetMemoryImage(data, size);
}
