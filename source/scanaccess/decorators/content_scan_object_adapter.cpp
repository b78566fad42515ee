/*
 * Splits the work between two targets: size, content and commit calls go to the chain top in
 * m_content, the rest falls through to the decorator base. Without a chain top those calls return
 * false and do not fall back to the inner object. The top comes from the constructor or later from
 * SetContent.
 */
#include "scanaccess/decorators/content_scan_object_adapter.h"

CFileContentToIScanObjectAdapter::CFileContentToIScanObjectAdapter(ItfFileContent* content, IHostServices* host,
                                                                   IScanObject* inner,
                                                                   ItfVirtualScanObjectMetadata* metadata)
    : CIScanObjectDecorator(host, inner),
      CVirtualScanObjectMetadataUserHelper(metadata),
      m_content(content),
      m_defaultWritable(0) {}

CFileContentToIScanObjectAdapter::CFileContentToIScanObjectAdapter(ItfFileContent* content, IHostServices* host,
                                                                   IScanObject* inner, u8 defaultWritable)
    : CIScanObjectDecorator(host, inner),
      CVirtualScanObjectMetadataUserHelper(nullptr),
      m_content(content),
      m_defaultWritable(defaultWritable) {}

bool CFileContentToIScanObjectAdapter::GetSize(u64* out) { return m_content && m_content->GetSize(out); }

bool CFileContentToIScanObjectAdapter::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!m_content) return false;
    // Asked again on each read, so a change of the metadata's state switches the path from the
    // next read on.
    if (IsWritableOr(m_defaultWritable != 0)) return m_content->Read(offset, buffer, count, done);
    return m_content->ReadConst(offset, buffer, count, done);
}

bool CFileContentToIScanObjectAdapter::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    return m_content && m_content->Write(offset, buffer, count, done);
}

bool CFileContentToIScanObjectAdapter::SetSize(u64 size) { return m_content && m_content->SetSize(size); }

bool CFileContentToIScanObjectAdapter::Commit() { return m_content && m_content->Commit(); }

bool CFileContentToIScanObjectAdapter::SetContent(ItfFileContent* top) {
    // A second top is refused, so ClearContent has to come first when one is replaced.
    if (m_content || !top) return false;
    m_content = top;
    return true;
}
