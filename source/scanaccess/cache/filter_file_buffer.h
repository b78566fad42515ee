// A buffered byte view whose reads can be folded to ASCII upper case.
#pragma once

#include "scanaccess/cache/file_buffer.h"

enum FilterFlagBits : u16 {
    FILTER_UPPER_CASE = 0x1,
};

class FilterFileBuffer : public FileBuffer {
public:
    FilterFileBuffer(IScanObject* viewed, ITypeIdentify* types, const char* name, bool noCache)
        : FileBuffer(viewed, types, name, noCache), filterFlags(0), filterReserved(0) {}
    ~FilterFileBuffer() override {}

    // Replaces the whole word instead of adding bits, so a caller must pass every flag it wants
    // kept.
    void SetFilterFlags(u16 flags) { filterFlags = flags; }
    void ClearFilterFlags() { filterFlags = 0; }
    // Tested anew on each read: a flag change affects later reads, while bytes already copied out
    // keep their case.
    bool FoldsCase() const { return (filterFlags & FILTER_UPPER_CASE) != 0; }

    u32 Read(u64 offset, void* destination, u32 length);
    u32 ReadManaged(u64 offset, CManagedBuffer* buffer, u32 length);
    u8 GetByte(u64 offset, u32* errorFlags);

    // Zero from construction, so a new view returns bytes unfolded until SetFilterFlags.
    u16 filterFlags;
    u16 filterReserved;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HOST_LAYOUT_ASSERT(offsetof(FilterFileBuffer, filterFlags) == 8288, "FilterFileBuffer layout");
// 8288 + 2 + 2 = 8292: the two u16 fields end the object with no padding after them.
HOST_LAYOUT_ASSERT(sizeof(FilterFileBuffer) == 8292, "FilterFileBuffer layout");
#pragma GCC diagnostic pop
