/*
 * Decides anew on each call, so a stack that turns read-only switches paths at the next one.
 * Without metadata, reads take the ordinary path.
 */
#include "scanaccess/layers/read_only_router.h"

bool CFileContentDecoratorReadOnlyRouter::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!m_inner) return false;
    if (IsReadOnly()) return m_inner->ReadConst(offset, buffer, count, done);
    return m_inner->Read(offset, buffer, count, done);
}

bool CFileContentDecoratorReadOnlyRouter::GetSize(u64* out) {
    if (!out || !HasMetadata()) return false;
    if (IsReadOnly()) return GetMetadata()->GetSize(out);
    return m_inner && m_inner->GetSize(out);
}
