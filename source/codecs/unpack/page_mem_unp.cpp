/*
 * Adds a stream position to a paged storage that it creates and deletes itself. The limit starts
 * at the full capacity, but the storage knows how far bytes exist, so a read within the limit
 * still fails beyond the written extent.
 */
#include "codecs/unpack/page_mem_unp.h"

#include "codecs/unpack/page_mem_storage.h"

PageMemUnp::PageMemUnp(u32 pageSize, u32 pageCount) : m_storage(nullptr) {
    u64 capacity = static_cast<u64>(pageSize) * pageCount;
    limit = static_cast<u32>(capacity);
    if (capacity > 0xFFFFFFFFull) {
        valid = 0;
        return;
    }
    m_storage = new PageMemStorage(pageSize, pageCount);
    if (!m_storage || !m_storage->IsValid()) valid = 0;
}

PageMemUnp::~PageMemUnp() { delete m_storage; }

bool PageMemUnp::Seek(u32 newPosition) {
    if (!valid || !m_storage->Locate(newPosition)) return false;
    position = newPosition;
    return true;
}

bool PageMemUnp::Read(void* out, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (!m_storage->Read(position, out, length)) return false;
    position += length;
    return true;
}

bool PageMemUnp::Write(const void* data, u32 length) {
    if (!valid || !m_storage->Write(position, data, length)) return false;
    position += length;
    // The limit may have been lowered by ShrinkLimit; a write past it raises it to the new end.
    if (position > limit) limit = position;
    return true;
}
