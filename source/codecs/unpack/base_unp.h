// The byte streams the unpacker codecs read and write. Every stream keeps a
// 32-bit position inside [start, limit); reads and writes are all or nothing
// in the sense each storage defines.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class BaseUnp : public MemoryBase {
public:
    BaseUnp() : valid(1), start(0), limit(0), position(0) {}
    ~BaseUnp() override {}  // slots 0, 1

    virtual bool Seek(u32 newPosition);                    // slot 2
    virtual bool Read(void* buffer, u32 length);           // slot 3
    virtual bool Write(const void* data, u32 length);      // slot 4
    virtual bool IsOutputFull();                           // slot 5
    virtual u32 GetPosition() { return position; }        // slot 6
    virtual u32 GetStart() { return start; }              // slot 7
    virtual u32 GetLimit() { return limit; }              // slot 8
    virtual bool ShrinkLimit(u32 newLimit);                // slot 9

    bool WriteU8(u8 value);
    bool WriteU16(u16 value);
    bool WriteU32(u32 value);

    bool IsValid() const { return valid != 0; }

protected:
    // False when position + length wraps or passes the limit.
    bool CheckRange(u32 length) const {
        u32 end = position + length;
        return end >= position && end <= limit;
    }

    u32 valid;
    u32 start;
    u32 limit;
    u32 position;
};

enum BaseUnpSlot : unsigned {
    UNP_SLOT_SEEK = 2,
    UNP_SLOT_READ = 3,
    UNP_SLOT_WRITE = 4,
    UNP_SLOT_IS_OUTPUT_FULL = 5,
    UNP_SLOT_GET_POSITION = 6,
    UNP_SLOT_GET_START = 7,
    UNP_SLOT_GET_LIMIT = 8,
    UNP_SLOT_SHRINK_LIMIT = 9,
};
