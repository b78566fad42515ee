/*
 * Moves bytes through a file buffer at absolute offsets: start, position and limit count from the
 * beginning of the file, not of the window. The position advances only after a full transfer.
 */
#include "codecs/unpack/file_unp.h"

#include "scanaccess/cache/file_buffer.h"

FileUnp::FileUnp(FileBuffer* file, u32 offset, u32 size) : m_file(file) {
    start = offset;
    position = offset;
    limit = offset + size;
    // A limit below the offset means the sum wrapped: 0xFFFFFFF0 plus 0x20 gives 0x10.
    if (!file || limit < offset) valid = 0;
}

bool FileUnp::Seek(u32 newPosition) {
    if (!valid || !m_file->Seek(newPosition)) return false;
    position = newPosition;
    return true;
}

bool FileUnp::Read(void* out, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        if (!out || m_file->Read(position, out, length) != length) return false;
    }
    position += length;
    return true;
}

bool FileUnp::Write(const void* data, u32 length) {
    if (!valid || !CheckRange(length)) return false;
    if (length) {
        if (!data || m_file->Write(position, data, length) != length) return false;
    }
    position += length;
    return true;
}
