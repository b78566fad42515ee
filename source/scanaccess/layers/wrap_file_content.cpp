/*
 * Links the bottom of a content chain back to the object this decorator wraps. The forwarder keeps
 * only a pointer to its owner and asks for Inner() on each call, so it holds no copy that could go
 * stale. A null inner object makes each call answer false.
 */
#include "scanaccess/layers/wrap_file_content.h"

bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::Read(u64 offset, void* buffer, u64 count,
                                                                          u64* done) {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->Read(offset, buffer, count, done);
}

// The inner object is reached through the same Read as above, so a const read has no separate path
// from here down.
bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::ReadConst(u64 offset, void* buffer, u64 count,
                                                                               u64* done) const {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->Read(offset, buffer, count, done);
}

bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::Write(u64 offset, const void* buffer, u64 count,
                                                                           u64* done) {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->Write(offset, buffer, count, done);
}

bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::Commit() {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->Commit();
}

bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::GetSize(u64* out) {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->GetSize(out);
}

bool CScanObjectDecoratorWrapFileContent::CForwardToOuterScanObject::SetSize(u64 size) {
    IScanObject* inner = m_owner->Inner();
    return inner && inner->SetSize(size);
}

// The base starts with null content because the layers need the forwarder, which is built after
// it. The forwarder merely stores `this` during construction.
CScanObjectDecoratorWrapFileContent::CScanObjectDecoratorWrapFileContent(IHostServices* host, IScanObject* inner,
                                                                         ItfVirtualScanObjectMetadata* metadata)
    : CFileContentToIScanObjectAdapter(nullptr, host, inner, metadata), m_forwarder(this) {}

CScanObjectDecoratorWrapFileContent::CScanObjectDecoratorWrapFileContent(IHostServices* host, IScanObject* inner,
                                                                         u8 defaultWritable)
    : CFileContentToIScanObjectAdapter(nullptr, host, inner, defaultWritable), m_forwarder(this) {}

// Members are destroyed after this body, so the content is cleared while the forwarder beneath it
// still exists.
CScanObjectDecoratorWrapFileContent::~CScanObjectDecoratorWrapFileContent() { ClearContent(); }
