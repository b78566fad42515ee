// The NT headers of a PE image: eleven named fields and the sixteen data
// directories, each field readable from the copy taken at load, from the
// scanned object or from its page cache, and writable to the copy or to the
// object. PE32 and PE32+ differ only in a table of field places and two
// numbers.
#pragma once

#include "formats/pe/pe_field_codec.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CFileCache;

enum PEHeaderField : u32 {
    PE_FIELD_SIGNATURE = 0,
    PE_FIELD_NUMBER_OF_SECTIONS = 1,
    PE_FIELD_SIZE_OF_OPTIONAL_HEADER = 2,
    PE_FIELD_CHARACTERISTICS = 3,
    PE_FIELD_ADDRESS_OF_ENTRY_POINT = 4,
    PE_FIELD_IMAGE_BASE = 5,
    PE_FIELD_SECTION_ALIGNMENT = 6,
    PE_FIELD_FILE_ALIGNMENT = 7,
    PE_FIELD_SIZE_OF_IMAGE = 8,
    PE_FIELD_SIZE_OF_HEADERS = 9,
    PE_FIELD_NUMBER_OF_RVA_AND_SIZES = 10,
    PE_FIELD_COUNT = 11,
};

// Where a field is read from or written to.
enum PEFieldAccess : u32 {
    PE_ACCESS_CACHED = 0,  // the copy taken at load
    PE_ACCESS_OBJECT = 1,  // the scanned object
    PE_ACCESS_CACHE = 2,   // the object's page cache (read only)
};

// Size class and offset from the start of the NT headers.
struct PEFieldDescriptor {
    u32 sizeClass;
    u32 offset;
};

const u32 PE_DIRECTORY_COUNT = 16;

class CPEHeader : public MemoryBase {
public:
    ~CPEHeader() override {}
    CPEHeader(const CPEHeader&) = delete;
    CPEHeader& operator=(const CPEHeader&) = delete;

    virtual PEFieldDescriptor GetFieldDescriptor(u32 index) = 0;  // slot 2

    bool IsValid() const { return m_valid; }
    u64 ExtendedHeaderOffset() const { return m_lfanew; }

    // 0 for an index outside 0..10, another mode, or a failed read.
    u64 GetField(u32 index, u32 mode);
    u16 GetField16(u32 index, u32 mode) { return static_cast<u16>(GetField(index, mode)); }
    u32 GetField32(u32 index, u32 mode) { return static_cast<u32>(GetField(index, mode)); }
    bool SetField(const u64* value, u32 index, u32 mode);
    bool SetField32(u32 value, u32 index, u32 mode);
    bool SetField16(u16 value, u32 index, u32 mode);
    // out[0] the cached Size, out[1] the cached VirtualAddress; false and out
    // untouched for an index outside 0..15.
    bool GetDirectory(u32 index, u32 out[2]) const;
    // Zeroes in the file every directory that overlaps [rvaStart, rvaEnd);
    // the cached directories stay as they are.
    bool ClearDirectoriesInRange(u32 rvaStart, u32 rvaEnd);

protected:
    CPEHeader(IScanObject* object, u64 lfanew, u32 headerSize, u16 directoryOffset);
    // Reads the header through the page cache; magic 0 accepts any
    // optional-header magic. Leaves the header not valid on failure.
    void Load(const PEFieldDescriptor* table, u16 magic);

private:
    u64 m_lfanew;
    u32 m_headerSize;
    IScanObject* m_object;
    CFileCache* m_cache;
    u16 m_directoryOffset;
    u32 m_directories[PE_DIRECTORY_COUNT][2];  // Size, VirtualAddress
    u64 m_fields[PE_FIELD_COUNT];
    bool m_valid;
};

// PE32: 248 header bytes, data directories at 120, any magic.
class CPE32Header : public CPEHeader {
public:
    CPE32Header(IScanObject* object, u64 lfanew);
    PEFieldDescriptor GetFieldDescriptor(u32 index) override;
};

// PE32+: 264 header bytes, data directories at 136, magic 0x20B.
class CPE32PlusHeader : public CPEHeader {
public:
    CPE32PlusHeader(IScanObject* object, u64 lfanew);
    PEFieldDescriptor GetFieldDescriptor(u32 index) override;
};
