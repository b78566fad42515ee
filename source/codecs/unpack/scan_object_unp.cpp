/*
 * Reads and writes a window of a scanned object as a byte stream. Seek only moves the position;
 * Read and Write add the base to it, and advance it only once the object reports the whole length
 * moved.
 */
#include "codecs/unpack/scan_object_unp.h"

#include "scanaccess/objects/scan_object_interface.h"

ScanObjectUnp::ScanObjectUnp(IScanObject* object, u32 base, u32 size)
    : m_object(object), m_base(base), m_size(size) {
    limit = size;
    if (!object) valid = 0;
}

bool ScanObjectUnp::Seek(u32 newPosition) {
    u32 at = m_base + newPosition;
    // A sum past 32 bits wraps below the base: 0xFFFFFF00 + 0x200 gives 0x100.
    if (at < m_base || newPosition >= m_size) return false;
    position = newPosition;
    return true;
}

bool ScanObjectUnp::Read(void* out, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        u64 done = 0;
        if (!out || !m_object->Read(static_cast<u64>(m_base) + position, out, length, &done) || done != length)
            return false;
    }
    position += length;
    return true;
}

bool ScanObjectUnp::Write(const void* data, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        u64 done = 0;
        if (!data || !m_object->Write(static_cast<u64>(m_base) + position, data, length, &done) ||
            done != length)
            return false;
    }
    position += length;
    return true;
}
