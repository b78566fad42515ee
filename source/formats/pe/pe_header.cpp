/*
 * Decodes a PE32 or PE32+ header into field values and data directories, and reads or writes
 * single fields later. Each subclass's constructor hands Load its own table of field sizes and
 * offsets, which keeps the shared code independent of the layout. The mode argument picks where a
 * field is accessed: the decoded copy, the file cache or the object. A write changes one place
 * only, so a caller that needs the decoded copy and the object to agree writes both.
 */
#include "formats/pe/pe_header.h"

#include <cstring>

#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Signature, file header and the fixed optional part take 120 bytes in PE32 and 136 in PE32+;
// sixteen 8-byte directories bring that to 248 and 264.
const u32 PE32_HEADER_SIZE = 248;
const u32 PE32PLUS_HEADER_SIZE = 264;
const u32 OPTIONAL_MAGIC_OFFSET = 24;
const u16 PE32PLUS_MAGIC = 0x20B;

const PEFieldDescriptor g_pe32Fields[PE_FIELD_COUNT] = {
    {PE_FIELD_SIZE_4, 0},  {PE_FIELD_SIZE_2, 6},  {PE_FIELD_SIZE_2, 20}, {PE_FIELD_SIZE_2, 22},
    {PE_FIELD_SIZE_4, 40}, {PE_FIELD_SIZE_4, 52}, {PE_FIELD_SIZE_4, 56}, {PE_FIELD_SIZE_4, 60},
    {PE_FIELD_SIZE_4, 80}, {PE_FIELD_SIZE_4, 84}, {PE_FIELD_SIZE_4, 116},
};

// Differs from the PE32 table in two rows: ImageBase is 8 bytes wide at 48 instead of 4 at 52, and
// the directory count sits at 132 instead of 116. Rows must keep the order of the field indices,
// which select them.
const PEFieldDescriptor g_pe32PlusFields[PE_FIELD_COUNT] = {
    {PE_FIELD_SIZE_4, 0},  {PE_FIELD_SIZE_2, 6},  {PE_FIELD_SIZE_2, 20}, {PE_FIELD_SIZE_2, 22},
    {PE_FIELD_SIZE_4, 40}, {PE_FIELD_SIZE_8, 48}, {PE_FIELD_SIZE_4, 56}, {PE_FIELD_SIZE_4, 60},
    {PE_FIELD_SIZE_4, 80}, {PE_FIELD_SIZE_4, 84}, {PE_FIELD_SIZE_4, 132},
};

u32 LoadU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void StoreU32(u8* p, u32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

CPEHeader::CPEHeader(IScanObject* object, u64 lfanew, u32 headerSize, u16 directoryOffset)
    : m_lfanew(lfanew),
      m_headerSize(headerSize),
      m_object(object),
      m_cache(object ? object->GetFileCache() : nullptr),
      m_directoryOffset(directoryOffset),
      m_directories(),
      m_fields(),
      m_valid(false) {}

void CPEHeader::Load(const PEFieldDescriptor* table, u16 magic) {
    m_valid = false;
    if (!m_cache) return;
    u8 magicBytes[2];
    u64 got = 0;
    if (!m_cache->Read(m_lfanew + OPTIONAL_MAGIC_OFFSET, magicBytes, 2, &got) || got != 2) return;
    if (magic != 0 && (magicBytes[0] | (magicBytes[1] << 8)) != magic) return;

    // A header cut short by the end of the file reads as zeros beyond it, as
    // a loader maps a short image.
    u8 header[PE32PLUS_HEADER_SIZE];
    memset(header, 0, sizeof(header));
    u32 size = m_headerSize <= sizeof(header) ? m_headerSize : sizeof(header);
    if (!m_cache->Read(m_lfanew, header, size, &got) || got == 0) return;

    for (u32 i = 0; i < PE_FIELD_COUNT; ++i) m_fields[i] = PEFieldDecode(table[i].sizeClass, header + table[i].offset);
    for (u32 i = 0; i < PE_DIRECTORY_COUNT; ++i) {
        const u8* entry = header + m_directoryOffset + 8 * i;
        // The file stores the RVA and then the size; here slot 0 gets the size and slot 1 the RVA,
        // the order GetDirectory hands out.
        m_directories[i][1] = LoadU32(entry);
        m_directories[i][0] = LoadU32(entry + 4);
    }
    m_valid = true;
}

u64 CPEHeader::GetField(u32 index, u32 mode) {
    if (index >= PE_FIELD_COUNT) return 0;
    if (mode == PE_ACCESS_CACHED) return m_fields[index];
    PEFieldDescriptor field = GetFieldDescriptor(index);
    if (mode == PE_ACCESS_OBJECT) return CPEFieldCodecObject(m_object, field.sizeClass, field.offset, m_lfanew).Read();
    if (mode == PE_ACCESS_CACHE) return CPEFieldCodecCache(m_cache, field.sizeClass, field.offset, m_lfanew).Read();
    return 0;
}

bool CPEHeader::SetField(const u64* value, u32 index, u32 mode) {
    if (!value || index >= PE_FIELD_COUNT) return false;
    if (mode == PE_ACCESS_CACHED) {
        m_fields[index] = *value;
        return true;
    }
    // PE_ACCESS_CACHE is a mode for reading only, so a write through it is refused.
    if (mode != PE_ACCESS_OBJECT) return false;
    PEFieldDescriptor field = GetFieldDescriptor(index);
    return CPEFieldCodecObject(m_object, field.sizeClass, field.offset, m_lfanew).Write(*value);
}

bool CPEHeader::SetField32(u32 value, u32 index, u32 mode) {
    u64 wide = value;
    return SetField(&wide, index, mode);
}

bool CPEHeader::SetField16(u16 value, u32 index, u32 mode) {
    u64 wide = value;
    return SetField(&wide, index, mode);
}

bool CPEHeader::GetDirectory(u32 index, u32 out[2]) const {
    if (index >= PE_DIRECTORY_COUNT || !out) return false;
    out[0] = m_directories[index][0];
    out[1] = m_directories[index][1];
    return true;
}

// Works on the table in the file and leaves m_directories as it is, so GetDirectory keeps
// returning the values from Load.
bool CPEHeader::ClearDirectoriesInRange(u32 rvaStart, u32 rvaEnd) {
    u32 count = GetField32(PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_OBJECT);
    if (count > PE_DIRECTORY_COUNT) count = PE_DIRECTORY_COUNT;
    if (count == 0) return true;
    if (!m_object) return false;
    u8 table[PE_DIRECTORY_COUNT * 8];
    u32 bytes = count * 8;
    u64 done = 0;
    u64 position = m_lfanew + m_directoryOffset;
    if (!m_object->Read(position, table, bytes, &done) || done != bytes) return false;
    bool changed = false;
    for (u32 i = 0; i < count; ++i) {
        u8* entry = table + 8 * i;
        u32 address = LoadU32(entry);
        u32 size = LoadU32(entry + 4);
        // Half-open overlap test: for the range 0x1250 to 0x2000 a directory at 0x1F00 of size
        // 0x200 is cleared and one at 0x2000 is not. An entry of two zeros never matches, as no
        // unsigned value is below 0.
        if (rvaStart < static_cast<u32>(address + size) && address < rvaEnd) {
            StoreU32(entry, 0);
            StoreU32(entry + 4, 0);
            changed = true;
        }
    }
    if (!changed) return true;
    return m_object->Write(position, table, bytes, &done) && done == bytes;
}

CPE32Header::CPE32Header(IScanObject* object, u64 lfanew) : CPEHeader(object, lfanew, PE32_HEADER_SIZE, 120) {
    // Magic 0 turns off the magic check, so this class accepts any optional header and cannot by
    // itself tell PE32 from PE32+.
    Load(g_pe32Fields, 0);
}

PEFieldDescriptor CPE32Header::GetFieldDescriptor(u32 index) {
    if (index >= PE_FIELD_COUNT) return PEFieldDescriptor{3, 0};
    return g_pe32Fields[index];
}

CPE32PlusHeader::CPE32PlusHeader(IScanObject* object, u64 lfanew)
    : CPEHeader(object, lfanew, PE32PLUS_HEADER_SIZE, 136) {
    Load(g_pe32PlusFields, PE32PLUS_MAGIC);
}

PEFieldDescriptor CPE32PlusHeader::GetFieldDescriptor(u32 index) {
    if (index >= PE_FIELD_COUNT) return PEFieldDescriptor{3, 0};
    return g_pe32PlusFields[index];
}
