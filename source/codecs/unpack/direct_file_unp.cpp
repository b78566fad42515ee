/*
 * Maps stream positions onto an engine file by adding the window's base. The file is moved to the
 * mapped place before a non-empty transfer, so its own cursor need not survive between calls.
 */
#include "codecs/unpack/direct_file_unp.h"

#include "scanaccess/containers/engine_file.h"

DirectFileUnp::DirectFileUnp(File* file, u32 base, u32 size) : m_base(base), m_size(size), m_file(file) {
    limit = size;
}

bool DirectFileUnp::Seek(u32 newPosition) {
    u32 at = m_base + newPosition;
    // The sum can wrap: base 0xFFFFFFF0 with position 0x20 gives 0x10, which is below the base and
    // refused.
    if (!m_file || at < m_base || newPosition >= m_size) return false;
    if (!m_file->Seek(at)) return false;
    position = newPosition;
    return true;
}

bool DirectFileUnp::SeekFile() {
    u32 at = m_base + position;
    return at >= m_base && m_file->Seek(at);
}

bool DirectFileUnp::Read(void* out, u32 length) {
    if (!m_file || !CheckRange(length)) return false;
    if (length) {
        if (!out || !SeekFile() || m_file->Read(out, length) != length) return false;
    }
    position += length;
    return true;
}

bool DirectFileUnp::Write(const void* data, u32 length) {
    if (!m_file || !CheckRange(length)) return false;
    if (length) {
        if (!data || !SeekFile() || m_file->Write(data, length) != length) return false;
    }
    position += length;
    return true;
}
