/*
 * Backs a scan object with a growable byte vector and lets tests refuse or shorten transfers at
 * chosen offsets. Reads work at any time, but Write and SetSize need OpenWrite first and record an
 * error without it. After a change they go through AfterChange, which keeps an enabled page cache
 * in step with the content. Parent links lead from an object to its root and to the nearest object
 * that stands for a file.
 */
#include "host/objects/memory_scan_object.h"

#include <cstdlib>
#include <cstring>

namespace testhost {

void* MemoryScanObject::operator new(size_t size) { return malloc(size); }
void MemoryScanObject::operator delete(void* block) { free(block); }

MemoryScanObject::MemoryScanObject(std::vector<u8> content, const char* name)
    : CScanObject(&m_record), m_content(std::move(content)) {
    if (name) SetName(name);
}

MemoryScanObject::~MemoryScanObject() {}

u32 MemoryScanObject::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_SCAN_OBJECT) {
        *out = ScanObjectInterface();
        AddRef();
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 MemoryScanObject::Release() {
    if (m_refCount == 0) return 0;
    // The local outlives the object, which may be deleted on the next line.
    u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

void MemoryScanObject::SetName(const char* name) {
    // Keeps an empty name apart from no name: GetName succeeds for "" and fails after a null.
    m_hasName = name != nullptr;
    m_name = name ? name : "";
}

bool MemoryScanObject::GetName(const char** out) {
    // The caller gets a pointer into m_name, which holds until the name is next set.
    if (!out || !m_hasName) return false;
    *out = m_name.c_str();
    return true;
}

bool MemoryScanObject::GetSize(u64* out) {
    if (!out) return false;
    *out = m_content.size();
    return true;
}

void MemoryScanObject::ClearFaults() {
    m_refuseRead.clear();
    m_shortRead.clear();
    m_refuseWrite.clear();
    m_shortWrite.clear();
    m_refuseAllReads = false;
}

bool MemoryScanObject::ApplyFaults(const std::set<u64>& refuse, const std::set<u64>& shortAt, u64 offset,
                                   u64* count) {
    // The end saturates instead of wrapping, so a read with the largest count from offset 10 still
    // covers every fault from 10 up to the end of the content.
    u64 end = *count > ~0ull - offset ? ~0ull : offset + *count;
    auto refused = refuse.lower_bound(offset);
    // A refused offset anywhere in the requested range fails the transfer, even behind a short
    // one.
    if (refused != refuse.end() && *refused < end) return false;
    auto cut = shortAt.lower_bound(offset);
    // A short offset equal to the start leaves a count of 0, and the transfer then succeeds with
    // nothing done.
    if (cut != shortAt.end() && *cut < end) *count = *cut - offset;
    return true;
}

bool MemoryScanObject::Read(u64 offset, void* buffer, u64 count, u64* done) {
    ++m_reads;
    if (done) *done = 0;
    // The hook sees the requested range before any check, so it also runs for reads that fail.
    // Content or faults it changes take effect in this same read, because both are looked at
    // afterwards.
    if (m_readHook) m_readHook(offset, count);
    if (!done || (!buffer && count)) return false;
    if (m_refuseAllReads || !ApplyFaults(m_refuseRead, m_shortRead, offset, &count)) return false;
    u64 size = m_content.size();
    // Reading at or past the end is a success with 0 bytes done, and this return also keeps the
    // subtraction below from wrapping.
    if (offset >= size) return true;
    if (count > size - offset) count = size - offset;
    if (count) memcpy(buffer, m_content.data() + offset, static_cast<size_t>(count));
    *done = count;
    // Adds the bytes delivered, not those asked for, while m_reads counts failed calls too.
    m_bytesRead += count;
    return true;
}

bool MemoryScanObject::OpenWrite() {
    m_openForWrite = true;
    return true;
}

bool MemoryScanObject::CloseWrite() {
    m_openForWrite = false;
    return true;
}

void MemoryScanObject::AfterChange() {
    if (!m_invalidateOnWrite || !m_cache.IsEnabled()) return;
    // Pages cached before the change would hold old bytes, and the cache has to learn the new
    // length because a write or resize may have moved the end.
    m_cache.Invalidate();
    m_cache.SetObjectSize(m_content.size());
}

bool MemoryScanObject::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!m_openForWrite) {
        m_record.SetError(ERR_OPERATION_FAILED);
        return false;
    }
    // Testing count against the limit first keeps the subtraction from wrapping, and comparing
    // offset with the difference avoids an overflowing sum. With a limit of 100 and a count of 40,
    // the highest offset accepted is 60. The full requested count is measured, before any short
    // fault cuts it.
    if (!done || (!buffer && count) || count > m_growthLimit || offset > m_growthLimit - count) return false;
    if (!ApplyFaults(m_refuseWrite, m_shortWrite, offset, &count)) return false;
    // A write beyond the end fills the gap with zeros.
    if (offset + count > m_content.size()) m_content.resize(static_cast<size_t>(offset + count));
    if (count) memcpy(m_content.data() + offset, buffer, static_cast<size_t>(count));
    *done = count;
    AfterChange();
    return true;
}

bool MemoryScanObject::SetSize(u64 size) {
    if (!m_openForWrite) {
        m_record.SetError(ERR_OPERATION_FAILED);
        return false;
    }
    if (size > m_growthLimit) return false;
    m_content.resize(static_cast<size_t>(size));
    AfterChange();
    return true;
}

bool MemoryScanObject::Rename(const char* name) {
    if (!name) return false;
    SetName(name);
    return true;
}

bool MemoryScanObject::Delete() {
    m_deleted = true;
    return true;
}

bool MemoryScanObject::Commit() {
    ++m_commits;
    return true;
}

bool MemoryScanObject::GetContainer(IContainer** out) {
    // The container is handed out without a new reference, so the caller has none to release.
    if (!out) return false;
    *out = m_container;
    return m_container != nullptr;
}

bool MemoryScanObject::GetParent(IScanObject** out) {
    if (!out) return false;
    *out = m_parent;
    return m_parent != nullptr;
}

bool MemoryScanObject::GetRootObject(IScanObject** out) {
    if (!out) return false;
    IScanObject* object = ScanObjectInterface();
    IScanObject* parent = nullptr;
    // Climbs until an object reports no parent; one without a parent is its own root. The bound of
    // 1000 steps ends the walk even if the parent links form a loop.
    for (int depth = 0; depth < 1000 && object->GetParent(&parent) && parent; ++depth) object = parent;
    *out = object;
    return true;
}

bool MemoryScanObject::GetFileObject(IScanObject** out) {
    if (!out) return false;
    *out = nullptr;
    if (m_isFile) {
        *out = ScanObjectInterface();
        return true;
    }
    // An object that is no file passes the question to its parent, so the nearest file above
    // answers. Without one, out stays null and the result is false.
    return m_parent ? m_parent->GetFileObject(out) : false;
}

bool MemoryScanObject::GetMemoryImage(const void** data, u32* size) {
    // The image is the live vector storage, not a copy, so a write or resize that reallocates it
    // makes the pointer stale.
    if (!data || !size || !m_memoryImage) return false;
    *data = m_content.data();
    *size = static_cast<u32>(m_content.size());
    return true;
}

}  // namespace testhost
