/*
 * Hands content calls unchanged to the scanned object; each answers false when the adapter was
 * built over null.
 */
#include "scanaccess/layers/scan_object_content_adapter.h"

// The destructor gives back the reference taken here. Copying is deleted because a copied pointer
// would be released twice for one AddRef.
CIScanObjectToFileContentAdapter::CIScanObjectToFileContentAdapter(IScanObject* object) : m_object(object) {
    if (m_object) m_object->AddRef();
}

CIScanObjectToFileContentAdapter::~CIScanObjectToFileContentAdapter() {
    if (m_object) m_object->Release();
}

bool CIScanObjectToFileContentAdapter::Read(u64 offset, void* buffer, u64 count, u64* done) {
    return m_object && m_object->Read(offset, buffer, count, done);
}

// Const covers the pointer member, not the object behind it, so the ordinary Read can be called.
bool CIScanObjectToFileContentAdapter::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    return m_object && m_object->Read(offset, buffer, count, done);
}

bool CIScanObjectToFileContentAdapter::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    return m_object && m_object->Write(offset, buffer, count, done);
}

bool CIScanObjectToFileContentAdapter::Commit() { return m_object && m_object->Commit(); }

bool CIScanObjectToFileContentAdapter::GetSize(u64* out) { return m_object && m_object->GetSize(out); }

bool CIScanObjectToFileContentAdapter::SetSize(u64 size) { return m_object && m_object->SetSize(size); }
