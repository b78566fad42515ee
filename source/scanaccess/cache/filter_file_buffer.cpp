/*
 * Reads go through FileBuffer first and are then folded through g_upperCaseTable while
 * FILTER_UPPER_CASE is set, except managed reads, which only mark the buffer.
 */
#include "scanaccess/cache/filter_file_buffer.h"

#include "scanaccess/cache/managed_buffer.h"

u32 FilterFileBuffer::Read(u64 offset, void* destination, u32 length) {
    u32 count = FileBuffer::Read(offset, destination, length);
    if (FoldsCase()) {
        u8* bytes = static_cast<u8*>(destination);
        // Stops at count, so a short read folds just the bytes it reported.
        for (u32 i = 0; i < count; ++i) bytes[i] = g_upperCaseTable[bytes[i]];
    }
    return count;
}

u32 FilterFileBuffer::ReadManaged(u64 offset, CManagedBuffer* buffer, u32 length) {
    u32 count = FileBuffer::ReadManaged(offset, buffer, length);
    // Marked even when count is 0; no path here clears the mark.
    if (FoldsCase() && buffer) buffer->SetUpperCase(true);
    return count;
}

u8 FilterFileBuffer::GetByte(u64 offset, u32* errorFlags) {
    u8 value = FileBuffer::GetByte(offset, errorFlags);
    return FoldsCase() ? g_upperCaseTable[value] : value;
}
