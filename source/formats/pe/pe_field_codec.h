// One field of a PE image's NT headers, read or written at its place in the
// file: through the scanned object or through its page cache. The header
// class builds a codec for each uncached field access.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CFileCache;

// Width of a field: class 0 eight bytes, 1 four, 2 two; any other class has
// no bytes and decodes to 0.
enum PEFieldSizeClass : u32 {
    PE_FIELD_SIZE_8 = 0,
    PE_FIELD_SIZE_4 = 1,
    PE_FIELD_SIZE_2 = 2,
};

u32 PEFieldByteCount(u32 sizeClass);
// Little-endian value of a field's bytes, zero-extended.
u64 PEFieldDecode(u32 sizeClass, const u8* bytes);
// The value's low bytes by size class, little-endian.
void PEFieldEncode(u32 sizeClass, u64 value, u8* bytes);

class CPEFieldCodec : public MemoryBase {
public:
    // fieldOffset counts from baseOffset, the start of the NT headers.
    CPEFieldCodec(u32 sizeClass, u32 fieldOffset, u64 baseOffset)
        : m_sizeClass(sizeClass), m_fieldOffset(fieldOffset), m_baseOffset(baseOffset) {}

    // The field's value; 0 when it cannot be read whole.
    virtual u64 Read() = 0;             // slot 2
    // Writes the field; true only when every byte was written.
    virtual bool Write(u64 value) = 0;  // slot 3

protected:
    u64 Position() const { return m_baseOffset + m_fieldOffset; }

    u32 m_sizeClass;
    u32 m_fieldOffset;
    u64 m_baseOffset;
};

// Reads and writes through the scanned object.
class CPEFieldCodecObject : public CPEFieldCodec {
public:
    CPEFieldCodecObject(IScanObject* object, u32 sizeClass, u32 fieldOffset, u64 baseOffset)
        : CPEFieldCodec(sizeClass, fieldOffset, baseOffset), m_object(object) {}
    u64 Read() override;
    bool Write(u64 value) override;

private:
    IScanObject* m_object;
};

// Reads through the page cache; it cannot write.
class CPEFieldCodecCache : public CPEFieldCodec {
public:
    CPEFieldCodecCache(CFileCache* cache, u32 sizeClass, u32 fieldOffset, u64 baseOffset)
        : CPEFieldCodec(sizeClass, fieldOffset, baseOffset), m_cache(cache) {}
    u64 Read() override;
    bool Write(u64) override { return false; }

private:
    CFileCache* m_cache;
};
