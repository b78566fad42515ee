/*
 * Holds object content in one heap block that grows on demand up to a fixed maximum. The size
 * never passes the capacity, and the capacity never passes the maximum; Write, SetSize and Reserve
 * keep this order. A write past the capacity goes through SetSize to Reserve, which moves the
 * content to a larger block, while bytes exposed inside the present block are zeroed first by
 * ClearGrowth. A failed constructor leaves an error in the record, so creators must test it before
 * use.
 */
#include "scanaccess/objects/tmp_memory.h"

#include <cstring>

namespace {
const u32 kDefaultCapacity = 32768;
}

CTmpMemory::CTmpMemory(u32 initialCapacity, u32 maximumSize)
    : m_buffer(nullptr), m_capacity(0), m_size(0), m_maximum(maximumSize) {
    u32 capacity = initialCapacity ? initialCapacity : kDefaultCapacity;
    if (capacity > maximumSize) capacity = maximumSize;
    m_capacity = capacity;
    m_buffer = static_cast<u8*>(EngineAlloc(capacity));
    if (!m_buffer) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    memset(m_buffer, 0, capacity);
}

CTmpMemory::CTmpMemory(IScanObject* source)
    : m_buffer(nullptr), m_capacity(0), m_size(0), m_maximum(0) {
    u64 sourceSize = 0;
    if (!source || !source->GetSize(&sourceSize) || sourceSize == 0 ||
        sourceSize > 0xFFFFFFFFull) {
        m_error.SetError(ERR_PARAMETER);
        return;
    }
    u32 size = static_cast<u32>(sourceSize);
    // The maximum equals the size, so a copy can shrink and be rewritten but never grow past the
    // source's length.
    m_capacity = m_maximum = size;
    m_size = size;
    m_buffer = static_cast<u8*>(EngineAlloc(size));
    if (!m_buffer) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    memset(m_buffer, 0, size);
    u64 done = 0;
    if (!source->Read(0, m_buffer, size, &done)) {
        m_error.SetError(ERR_READ_FAILED);
        return;
    }
    // A short read lowers size, capacity and maximum to what arrived: 600 of 1000 bytes gives an
    // object of 600 that cannot grow back to 1000.
    if (done != size) {
        u32 count = done < size ? static_cast<u32>(done) : size;
        m_capacity = m_maximum = count;
        m_size = count;
    }
}

CTmpMemory::~CTmpMemory() {
    if (m_buffer) {
        memset(m_buffer, 0, m_capacity);
        EngineFree(m_buffer);
    }
}

u32 CTmpMemory::Release() {
    delete this;
    return 0;
}

u32 CTmpMemory::AddRef() { return 0; }

bool CTmpMemory::GetName(const char** out) {
    if (!out) return false;
    *out = "TMP";
    return true;
}

bool CTmpMemory::GetSize(u64* out) {
    if (!out) return false;
    *out = m_size;
    return true;
}

bool CTmpMemory::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!m_buffer) return false;
    if (offset >= m_size) {
        if (done) *done = 0;
        return true;
    }
    if (count > m_size - offset) count = m_size - offset;
    if (count && !buffer) return false;
    if (count) memcpy(buffer, m_buffer + offset, static_cast<size_t>(count));
    if (done) *done = count;
    return true;
}

bool CTmpMemory::OpenWrite() { return true; }

bool CTmpMemory::CloseWrite() { return true; }

void CTmpMemory::ClearGrowth(u64 newEnd) {
    if (newEnd > m_capacity) newEnd = m_capacity;
    // After a shrink from 100 to 10, a write at 50 clears bytes 10 to 49 here before they become
    // readable.
    if (newEnd > m_size) memset(m_buffer + m_size, 0, static_cast<size_t>(newEnd - m_size));
}

bool CTmpMemory::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (!m_buffer) return false;
    if (offset >= m_maximum) {
        if (done) *done = 0;
        return true;
    }
    if (count && !buffer) return false;
    // offset < maximum < 2^32: the sums below stay far from wrapping once the
    // count is held to what the object could ever take.
    if (count > m_maximum) count = static_cast<u64>(m_maximum) + 1;
    u64 end = offset + count;
    u64 length = count;
    // With capacity 32768, 2000 bytes at 32000 end at 34000 and need a larger block. If that
    // fails, the 768 bytes that still fit are written and reported as a short count with a true
    // result.
    if (end > m_capacity) {
        u64 targetEnd = end < m_maximum ? end : m_maximum;
        length = targetEnd - offset;
        if (!SetSize(targetEnd)) {
            if (offset >= m_capacity) {
                if (done) *done = 0;
                return true;
            }
            length = m_capacity - offset;
        }
    }
    ClearGrowth(offset);
    if (length) memcpy(m_buffer + offset, buffer, static_cast<size_t>(length));
    if (offset + length > m_size) m_size = offset + length;
    if (done) *done = length;
    return true;
}

bool CTmpMemory::Reserve(u64 end) {
    if (end <= m_capacity) return true;
    if (end > m_maximum) return false;
    // The 64-bit product cannot wrap for capacities of 2 GiB or more. Capacity 20 with maximum 30
    // and end 25 gives 30, not 40.
    u64 doubled = static_cast<u64>(m_capacity) * 2;
    u32 newCapacity = static_cast<u32>(doubled > end ? (doubled < m_maximum ? doubled : m_maximum) : end);
    // The old block stays in use until the new one is obtained, so a failed growth loses no
    // content.
    u8* grown = static_cast<u8*>(EngineAlloc(newCapacity));
    if (!grown) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return false;
    }
    memcpy(grown, m_buffer, static_cast<size_t>(m_size));
    memset(grown + m_size, 0, static_cast<size_t>(newCapacity - m_size));
    memset(m_buffer, 0, m_capacity);
    EngineFree(m_buffer);
    m_buffer = grown;
    m_capacity = newCapacity;
    return true;
}

bool CTmpMemory::SetSize(u64 size) {
    if (!m_buffer || size > m_maximum) return false;
    if (size > m_capacity) {
        if (!Reserve(size)) return false;
    } else {
        ClearGrowth(size);
    }
    m_size = size;
    return true;
}

bool CTmpMemory::Rename(const char*) { return false; }
bool CTmpMemory::Delete() { return true; }
bool CTmpMemory::Commit() { return false; }
