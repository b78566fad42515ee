/*
 * Reads and writes a caller's buffer in place, neither copying nor freeing it, with one position
 * that a successful transfer advances and a failed one leaves alone.
 */
#include "codecs/unpack/buf_unp.h"

#include <cstring>

BufUnp::BufUnp(u8* buffer, u32 size) : m_buffer(buffer) {
    limit = size;
    if (!buffer) valid = 0;
}

bool BufUnp::Seek(u32 newPosition) {
    if (newPosition >= limit) return false;
    position = newPosition;
    return true;
}

bool BufUnp::Read(void* out, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        if (!out) return false;
        memcpy(out, m_buffer + position, length);
    }
    position += length;
    return true;
}

bool BufUnp::Write(const void* data, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        if (!data) return false;
        // The data may itself lie in this buffer and overlap the target, which memcpy would not
        // allow.
        memmove(m_buffer + position, data, length);
    }
    position += length;
    return true;
}
