/*
 * Turns the stack read-only: OnBeforeReadOnly runs while the metadata still says writable, and the
 * metadata changes only if it agrees.
 */
#include "scanaccess/layers/virtual_metadata.h"

bool CVirtualScanObjectMetadataUserHelper::PrepareReadOnly(bool* wasWritable) {
    bool writable = IsWritable();
    if (wasWritable) *wasWritable = writable;
    return writable ? OnBeforeReadOnly() : true;
}

bool CVirtualScanObjectMetadataUserHelper::SetWritable(bool writable) {
    if (!m_metadata) return false;
    if (writable) return CanBecomeWritable();
    bool wasWritable = false;
    if (!PrepareReadOnly(&wasWritable)) return false;
    // Already read-only, so the hook was not run again.
    if (!wasWritable) return true;
    return m_metadata->SetWritable(false);
}
