/*
 * Holds plain values: SetSize is accepted even after the stack is read-only, and repeating
 * SetWritable(false) succeeds.
 */
#include "scanaccess/layers/size_metadata.h"

bool CTempFileDecoratorStackSizeMetadata::GetSize(u64* out) {
    if (!out) return false;
    *out = m_size;
    return true;
}

bool CTempFileDecoratorStackSizeMetadata::SetSize(const u64* size) {
    if (!size) return false;
    m_size = *size;
    return true;
}

bool CTempFileDecoratorStackSizeMetadata::SetWritable(bool writable) {
    if (writable && !m_writable) return false;
    m_writable = writable ? 1 : 0;
    return true;
}
