/*
 * Forwards each scanned-object operation to the inner object and returns false, or null for the
 * file cache, when there is none. Error calls and interface queries are answered by the layer
 * itself, and a failure of the inner object is not copied into m_error here. The two free
 * functions at the end serve layers that open the backing file themselves: GetScanObjectPath
 * builds its path and CreateHostComponent makes a host component.
 */
#include "scanaccess/decorators/scan_object_decorator.h"

#include "runtime/component/create_component.h"
#include "scanaccess/containers/container_interface.h"

CIScanObjectDecorator::CIScanObjectDecorator(IHostServices* host, IScanObject* inner)
    : CZULCmdTarget(host), CDecoratorPtrHolderImplT<IScanObject>(inner) {
    // Paired with the Release in the destructor, so the inner object stays alive for the layer
    // even if the caller drops its own reference.
    if (m_inner) m_inner->AddRef();
}

CIScanObjectDecorator::~CIScanObjectDecorator() {
    if (m_inner) m_inner->Release();
    m_inner = nullptr;
}

u32 CIScanObjectDecorator::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    // The face handed out is the layer's own, so a caller who queries an interface does not slip
    // past the decorator.
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_SCAN_OBJECT) return HandOut(ScanObjectInterface(), out);
    return Refuse(out);
}

ErrorRecord* CIScanObjectDecorator::ClearError() {
    m_error.Clear();
    return &m_error;
}

CFileCache* CIScanObjectDecorator::GetFileCache() { return m_inner ? m_inner->GetFileCache() : nullptr; }
bool CIScanObjectDecorator::HasProperties(u32 mask) { return m_inner && m_inner->HasProperties(mask); }
bool CIScanObjectDecorator::GetName(const char** out) { return m_inner && m_inner->GetName(out); }
bool CIScanObjectDecorator::GetSize(u64* out) { return m_inner && m_inner->GetSize(out); }
bool CIScanObjectDecorator::Read(u64 offset, void* buffer, u64 count, u64* done) {
    return m_inner && m_inner->Read(offset, buffer, count, done);
}
bool CIScanObjectDecorator::OpenWrite() { return m_inner && m_inner->OpenWrite(); }
bool CIScanObjectDecorator::CloseWrite() { return m_inner && m_inner->CloseWrite(); }
bool CIScanObjectDecorator::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    return m_inner && m_inner->Write(offset, buffer, count, done);
}
bool CIScanObjectDecorator::SetSize(u64 size) { return m_inner && m_inner->SetSize(size); }
bool CIScanObjectDecorator::Rename(const char* name) { return m_inner && m_inner->Rename(name); }
bool CIScanObjectDecorator::Delete() { return m_inner && m_inner->Delete(); }
bool CIScanObjectDecorator::Commit() { return m_inner && m_inner->Commit(); }
bool CIScanObjectDecorator::GetContainer(IContainer** out) { return m_inner && m_inner->GetContainer(out); }
bool CIScanObjectDecorator::GetRootObject(IScanObject** out) { return m_inner && m_inner->GetRootObject(out); }
bool CIScanObjectDecorator::GetFileObject(IScanObject** out) { return m_inner && m_inner->GetFileObject(out); }
bool CIScanObjectDecorator::GetParent(IScanObject** out) { return m_inner && m_inner->GetParent(out); }
bool CIScanObjectDecorator::GetMemoryImage(const void** data, u32* size) {
    return m_inner && m_inner->GetMemoryImage(data, size);
}

bool GetScanObjectPath(IScanObject* object, TSFilename* out) {
    if (!out) return false;
    IContainer* container = nullptr;
    const char* directory = nullptr;
    const char* name = nullptr;
    // The order matters: the directory is set before the name is appended, and the chain stops at
    // the first failing step. Container /data with object x.bin gives /data/x.bin.
    bool ok = object && object->GetContainer(&container) && container && container->GetName(&directory) &&
              directory && *directory && out->SetPath(directory) && object->GetName(&name) && name && out->AppendComponent(name) &&
              out->Length() != 0;
    // A step that fails after SetPath would leave the directory alone in out, which a caller could
    // take for the file.
    if (!ok) out->SetPath("");
    return ok;
}

u32 CreateHostComponent(void** out, u32 classId, u32 interfaceId, IHostServices* host, IClassRegistry* registry) {
    if (!out) return RESULT_NO_INTERFACE;
    *out = nullptr;
    u32 result = CreateComponent(out, classId, interfaceId, host, registry);
    if (result != RESULT_OK) {
        // The reference has to go before the pointer is cleared, or nobody could release it any
        // more.
        if (*out) static_cast<IUnknownCIM*>(*out)->Release();
        *out = nullptr;
    }
    return result;
}
