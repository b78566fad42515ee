/*
 * Builds an in-memory view of a PE image's header and section table and edits the image in place.
 * Attach comes first: it finds the header, loads the sections into two parallel arrays, parsed
 * rows and raw 40-byte headers, and works out the entry point's file offset. Lookups and address
 * conversions then use the rows, while edits go to the object and to the in-memory copies. The
 * last row may be stretched to SizeOfImage and so differ from the file, which is why edits of a
 * virtual size start from the raw header.
 */
#include "formats/pe/pe_handler.h"

#include <cstring>

#include "formats/pe/pe_header.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 LFANEW_OFFSET = 60;
const u32 MOVE_BUFFER_SIZE = 1024;
// Offsets inside a 40-byte section header.
const u32 SECTION_VIRTUAL_SIZE = 8;
const u32 SECTION_VIRTUAL_ADDRESS = 12;
const u32 SECTION_RAW_SIZE = 16;
const u32 SECTION_RAW_POINTER = 20;
const u32 SECTION_CHARACTERISTICS = 36;

// Little-endian: bytes 00 10 40 00 give 0x00401000. The top byte is cast first because shifting
// 0x80 or more by 24 would overflow a signed int.
u32 LoadU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void StoreU32(u8* p, u32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// Rounds up to a multiple of the alignment; an exact multiple stays.
u64 AlignUp(u64 value, u32 alignment) {
    // The division below needs a nonzero alignment. The sum is 64-bit, so 0xFFFFFFFF aligned to
    // 0x1000 gives 0x100000000 instead of wrapping to 0.
    if (alignment == 0) return value;
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

CPEHandler::CPEHandler()
    : m_object(nullptr),
      m_cache(nullptr),
      m_lfanew(0),
      m_header(nullptr),
      m_rawSections(nullptr),
      m_sections(nullptr),
      m_entryOffset(0),
      m_loadedSections(0) {}

CPEHandler::~CPEHandler() {
    FreeSections();
    delete m_header;
}

void CPEHandler::FreeSections() {
    EngineFree(m_rawSections);
    EngineFree(m_sections);
    m_rawSections = nullptr;
    m_sections = nullptr;
    m_loadedSections = 0;
}

bool CPEHandler::Attach(IScanObject* object) {
    // Nothing of an earlier attach survives a failed one.
    FreeSections();
    delete m_header;
    m_header = nullptr;
    m_entryOffset = 0;
    // Kept even when a step below fails, so Reload can try the same object again.
    m_object = object;
    m_cache = object ? object->GetFileCache() : nullptr;
    if (!m_cache) return false;
    u64 size = 0;
    if (!object->GetSize(&size)) return false;

    u8 bytes[4];
    u64 got = 0;
    if (!m_cache->Read(LFANEW_OFFSET, bytes, 4, &got) || got != 4) return false;
    m_lfanew = LoadU32(bytes);
    if (m_lfanew >= size) return false;

    if (!LoadHeader() || !LoadSections()) return false;

    // The entry point's section: the raw section with the greatest start at
    // or below the entry point; the first one wins among equal starts.
    u32 entry = m_header->GetField32(PE_FIELD_ADDRESS_OF_ENTRY_POINT, PE_ACCESS_CACHED);
    const PESectionRecord* best = nullptr;
    for (u32 i = 0; i < GetSectionCount(); ++i) {
        const PESectionRecord& row = m_sections[i];
        if (row.SizeOfRawData == 0 || row.VirtualAddress == 0 || row.VirtualAddress > entry) continue;
        if (!best || row.VirtualAddress > best->VirtualAddress) best = &row;
    }
    // Entry 0x1234 in a section at RVA 0x1000 with raw data at 0x400 gives 0x634. With no fitting
    // section the RVA itself serves as the offset.
    m_entryOffset = best ? entry - best->VirtualAddress + best->PointerToRawData : entry;
    return true;
}

// Frees the rows and the header and builds them anew, so pointers from GetSection or Header are
// dead afterwards.
bool CPEHandler::Reload() { return m_object ? Attach(m_object) : false; }

// PE32+ must be tried first: its class insists on the optional header magic, while CPE32Header
// takes any and would read a PE32+ header with the wrong offsets. On failure m_header ends up
// null, which the getters test for.
bool CPEHandler::LoadHeader() {
    delete m_header;
    m_header = new CPE32PlusHeader(m_object, m_lfanew);
    if (m_header && m_header->IsValid()) return true;
    delete m_header;
    m_header = new CPE32Header(m_object, m_lfanew);
    if (m_header && m_header->IsValid()) return true;
    delete m_header;
    m_header = nullptr;
    return false;
}

bool CPEHandler::LoadSections() {
    FreeSections();
    u32 count = m_header->GetField16(PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_CACHED);
    if (count == 0) return true;
    // The whole table must lie inside the object before anything is
    // allocated for it; its offsets must stay 32-bit.
    u64 tableOffset = static_cast<u64>(m_lfanew) + 24 +
                      m_header->GetField16(PE_FIELD_SIZE_OF_OPTIONAL_HEADER, PE_ACCESS_CACHED);
    // The section count is a 16-bit field, so the table is at most 65535 * 40 = 2621400 bytes and
    // the 32-bit casts below lose nothing.
    u64 tableBytes = static_cast<u64>(count) * PE_SECTION_HEADER_SIZE;
    if (tableOffset + tableBytes > m_cache->ObjectSize() || tableOffset + tableBytes > 0xFFFFFFFFull) return false;

    m_sections = static_cast<PESectionRecord*>(EngineAlloc(count * sizeof(PESectionRecord)));
    m_rawSections = static_cast<u8*>(EngineAlloc(static_cast<u32>(tableBytes)));
    if (!m_sections || !m_rawSections) {
        FreeSections();
        return false;
    }
    u64 got = 0;
    if (!m_cache->Read(tableOffset, m_rawSections, tableBytes, &got) || got != tableBytes) {
        FreeSections();
        return false;
    }
    m_loadedSections = count;
    for (u32 i = 0; i < count; ++i) {
        const u8* raw = m_rawSections + i * PE_SECTION_HEADER_SIZE;
        PESectionRecord& row = m_sections[i];
        memcpy(row.Name, raw, 8);
        row.VirtualSize = LoadU32(raw + SECTION_VIRTUAL_SIZE);
        row.VirtualAddress = LoadU32(raw + SECTION_VIRTUAL_ADDRESS);
        row.SizeOfRawData = LoadU32(raw + SECTION_RAW_SIZE);
        row.PointerToRawData = LoadU32(raw + SECTION_RAW_POINTER);
        row.Characteristics = LoadU32(raw + SECTION_CHARACTERISTICS);
        row.EffectiveVirtualSize = row.VirtualSize;
    }

    // Gap limit: a section followed by a gap before the next one covers at
    // most its size rounded up to the next file or section alignment step,
    // and never reaches into the next section. The tests are on 32-bit
    // wrapping sums read as signed, computed without signed overflow.
    u32 sectionAlignment = m_header->GetField32(PE_FIELD_SECTION_ALIGNMENT, PE_ACCESS_CACHED);
    u32 fileAlignment = m_header->GetField32(PE_FIELD_FILE_ALIGNMENT, PE_ACCESS_CACHED);
    if (sectionAlignment != 0 && fileAlignment != 0 && count >= 2) {
        for (u32 i = 0; i + 1 < count; ++i) {
            PESectionRecord& row = m_sections[i];
            u32 size = row.VirtualSize;
            u32 address = row.VirtualAddress;
            u32 next = m_sections[i + 1].VirtualAddress;
            if (static_cast<i32>(next - size - address) <= 0) continue;
            // Unlike AlignUp this adds a whole step to an exact multiple. With alignments 0x200
            // and 0x1000 a size of 0x234 gives 0x400 and 0x1000, so 0x400 is used; a size of 0x400
            // gives 0x600.
            u32 byFile = size + fileAlignment - size % fileAlignment;
            u32 bySection = size + sectionAlignment - size % sectionAlignment;
            u32 limited = byFile < bySection ? byFile : bySection;
            // For a section at 0x1000 of size 0x100 with the next at 0x1180, a limit of 0x200
            // would end at 0x1200, so the effective size becomes 0x180.
            row.EffectiveVirtualSize = static_cast<i32>(address + limited - next) <= 0 ? limited : next - address;
        }
    }

    StretchLastSection();
    return true;
}

void CPEHandler::StretchLastSection() {
    // The last section reaches to SizeOfImage, in the table only.
    const u32 count = GetSectionCount();
    if (count == 0) return;
    PESectionRecord& last = m_sections[count - 1];
    u32 sizeOfImage = m_header->GetField32(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHED);
    // A last section at 0x5000 of size 0x800 in an image of 0x6000 becomes 0x1000 long. The sum is
    // 64-bit so a huge VirtualSize cannot wrap and look short.
    if (static_cast<u64>(last.VirtualSize) + last.VirtualAddress < sizeOfImage) {
        last.VirtualSize = sizeOfImage - last.VirtualAddress;
        last.EffectiveVirtualSize = last.VirtualSize;
    }
}

u32 CPEHandler::GetEntryPointRVA() {
    return m_header ? m_header->GetField32(PE_FIELD_ADDRESS_OF_ENTRY_POINT, PE_ACCESS_CACHE) : 0;
}

// Changes the file only. The decoded header field and the offset from GetEntryPointOffset keep
// their values from the attach until Reload.
bool CPEHandler::SetEntryPointRVA(u32 rva) {
    return m_header ? m_header->SetField32(rva, PE_FIELD_ADDRESS_OF_ENTRY_POINT, PE_ACCESS_OBJECT) : false;
}

u32 CPEHandler::GetDirectoryCount() {
    return m_header ? m_header->GetField32(PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_CACHED) : 0;
}

// GetDirectory delivers the size first and the RVA second. It checks the index against the fixed
// directory table, not against the header's own count from GetDirectoryCount.
u32 CPEHandler::GetDirectorySize(u32 index) {
    u32 entry[2];
    return m_header && m_header->GetDirectory(index, entry) ? entry[0] : 0;
}

u32 CPEHandler::GetDirectoryRVA(u32 index) {
    u32 entry[2];
    return m_header && m_header->GetDirectory(index, entry) ? entry[1] : 0;
}

u64 CPEHandler::GetImageBase() { return m_header ? m_header->GetField(PE_FIELD_IMAGE_BASE, PE_ACCESS_CACHED) : 0; }

u32 CPEHandler::ImageBaseLow() { return static_cast<u32>(GetImageBase()); }

u32 CPEHandler::GetSizeOfImage() {
    return m_header ? m_header->GetField32(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHED) : 0;
}

u32 CPEHandler::GetSectionAlignment() {
    return m_header ? m_header->GetField32(PE_FIELD_SECTION_ALIGNMENT, PE_ACCESS_CACHED) : 0;
}

// The smaller count bounds the row accesses. DeleteSectionHeader lowers only the cached header
// field, while m_loadedSections keeps the size the arrays were loaded with, so a larger field
// value cannot lead past them.
u32 CPEHandler::GetSectionCount() {
    if (!m_header) return 0;
    u32 count = m_header->GetField16(PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_CACHED);
    return count < m_loadedSections ? count : m_loadedSections;
}

u32 CPEHandler::GetSectionTableOffset() {
    if (!m_header) return 0;
    // The 24 bytes are the 4-byte signature and the 20-byte file header. With m_lfanew 0x80 and an
    // optional header of 0xE0 bytes the table starts at 0x178.
    return m_lfanew + 24 + m_header->GetField16(PE_FIELD_SIZE_OF_OPTIONAL_HEADER, PE_ACCESS_CACHED);
}

u32 CPEHandler::GetSectionHeaderOffset(u32 index) {
    return GetSectionTableOffset() + PE_SECTION_HEADER_SIZE * index;
}

// Returns 0 both for the first section and when there are none. Among equal raw offsets the lowest
// index wins.
u32 CPEHandler::GetLastRawSection() {
    u32 best = 0;
    for (u32 i = 1; i < GetSectionCount(); ++i)
        if (m_sections[i].PointerToRawData > m_sections[best].PointerToRawData) best = i;
    return best;
}

// Uses the effective size, so the gap limit of LoadSections decides where a section ends. Among
// overlapping sections the one with the highest start wins, and the later row among equal starts.
i32 CPEHandler::FindSectionByRVA(u32 rva) {
    i32 found = -1;
    for (u32 i = 0; i < GetSectionCount(); ++i) {
        const PESectionRecord& row = m_sections[i];
        if (rva < row.VirtualAddress || rva >= static_cast<u32>(row.VirtualAddress + row.EffectiveVirtualSize))
            continue;
        if (found < 0 || row.VirtualAddress >= m_sections[found].VirtualAddress) found = static_cast<i32>(i);
    }
    return found;
}

i32 CPEHandler::FindSectionByOffset(u32 offset) {
    i32 found = -1;
    for (u32 i = 0; i < GetSectionCount(); ++i) {
        const PESectionRecord& row = m_sections[i];
        if (offset < row.PointerToRawData ||
            offset >= static_cast<u32>(row.PointerToRawData + row.SizeOfRawData))
            continue;
        if (found < 0 || row.PointerToRawData >= m_sections[found].PointerToRawData) found = static_cast<i32>(i);
    }
    return found;
}

// Sections that share the start of the given one do not count as next. RemoveSectionRange takes
// the result as the end of the section's raw data, and -1 as the end of the file.
i32 CPEHandler::NextSectionByRawOffset(i32 index) {
    if (!InRange(index)) return -1;
    u32 start = m_sections[index].PointerToRawData;
    i32 found = -1;
    for (u32 i = 0; i < GetSectionCount(); ++i) {
        u32 pointer = m_sections[i].PointerToRawData;
        if (pointer > start && (found < 0 || pointer < m_sections[found].PointerToRawData)) found = static_cast<i32>(i);
    }
    return found;
}

const PESectionRecord* CPEHandler::GetSection(i32 index) { return InRange(index) ? &m_sections[index] : nullptr; }

u32 CPEHandler::GetSectionVirtualSize(i32 index) { return InRange(index) ? m_sections[index].VirtualSize : 0; }

u32 CPEHandler::GetSectionRVA(i32 index) { return InRange(index) ? m_sections[index].VirtualAddress : 0; }

u32 CPEHandler::GetSectionRawSize(i32 index) { return InRange(index) ? m_sections[index].SizeOfRawData : 0; }

u32 CPEHandler::GetSectionRawOffset(i32 index) { return InRange(index) ? m_sections[index].PointerToRawData : 0; }

// The cached value may hold flags set without a write; otherwise the header in the file is read. A
// bad index or failed read gives 0, just like a section without flags.
u32 CPEHandler::GetSectionCharacteristics(i32 index, bool cached) {
    if (!InRange(index)) return 0;
    if (cached) return m_sections[index].Characteristics;
    u8 bytes[4];
    u64 got = 0;
    u64 position = static_cast<u64>(GetSectionHeaderOffset(static_cast<u32>(index))) + SECTION_CHARACTERISTICS;
    if (!m_cache->Read(position, bytes, 4, &got) || got != 4) return 0;
    return LoadU32(bytes);
}

bool CPEHandler::WriteHeaderField(i32 index, u32 field, u32 value) {
    u8 bytes[4];
    StoreU32(bytes, value);
    u64 done = 0;
    u64 position = static_cast<u64>(GetSectionHeaderOffset(static_cast<u32>(index))) + field;
    return m_object->Write(position, bytes, 4, &done) && done == 4;
}

u32 CPEHandler::StoredVirtualSize(i32 index) const {
    return LoadU32(m_rawSections + static_cast<u32>(index) * PE_SECTION_HEADER_SIZE + SECTION_VIRTUAL_SIZE);
}

// Starts from the raw header, not the row: a last section stored as 0x800 but stretched to 0x1000,
// lowered by 0x300, is written as 0x500, not 0xD00.
bool CPEHandler::DecrementVirtualSize(i32 index, u32 decrement) {
    const u32 value = StoredVirtualSize(index) - decrement;
    m_sections[index].VirtualSize = value;
    if (!WriteHeaderField(index, SECTION_VIRTUAL_SIZE, value)) return false;
    StoreU32(m_rawSections + static_cast<u32>(index) * PE_SECTION_HEADER_SIZE + SECTION_VIRTUAL_SIZE, value);
    if (static_cast<u32>(index) + 1 == GetSectionCount()) RestretchLastSection();
    return true;
}

// StretchLastSection can only enlarge, so the row first drops to its stored size; otherwise it
// would keep reaching to an older, larger SizeOfImage.
void CPEHandler::RestretchLastSection() {
    const u32 count = GetSectionCount();
    if (count == 0) return;
    PESectionRecord& last = m_sections[count - 1];
    last.VirtualSize = StoredVirtualSize(static_cast<i32>(count - 1));
    last.EffectiveVirtualSize = last.VirtualSize;
    StretchLastSection();
}

bool CPEHandler::SetSectionCharacteristics(i32 index, u32 value, bool write) {
    if (!InRange(index)) return false;
    m_sections[index].Characteristics = value;
    if (!write) return true;
    StoreU32(m_rawSections + index * PE_SECTION_HEADER_SIZE + SECTION_CHARACTERISTICS, value);
    return WriteHeaderField(index, SECTION_CHARACTERISTICS, value);
}

// With base 0x400000 and a section at RVA 0x1000 with raw data at 0x400, 0x401234 gives 0x634. An
// address below the base comes back unchanged and one in no section as its RVA, so the result does
// not tell a miss.
u32 CPEHandler::VAToOffset(u32 va) {
    u32 base = ImageBaseLow();
    if (va < base) return va;
    u32 rva = va - base;
    i32 index = FindSectionByRVA(rva);
    if (index < 0) return rva;
    return rva - m_sections[index].VirtualAddress + m_sections[index].PointerToRawData;
}

// The reverse of VAToOffset, but searched by raw extent: 0x634 gives 0x401234 with the same
// section. An offset in no section maps one to one above the base.
u32 CPEHandler::OffsetToVA(u32 offset) {
    u32 base = ImageBaseLow();
    i32 index = FindSectionByOffset(offset);
    if (index < 0) return offset + base;
    return offset + base + m_sections[index].VirtualAddress - m_sections[index].PointerToRawData;
}

// Adds the sections' virtual sizes and the header size, each rounded up to the section alignment:
// sizes 0x1234 and 0x200 with headers of 0x400 at alignment 0x1000 give 0x2000 + 0x1000 + 0x1000 =
// 0x4000.
bool CPEHandler::UpdateSizeOfImage() {
    if (!m_header) return false;
    u32 alignment = m_header->GetField32(PE_FIELD_SECTION_ALIGNMENT, PE_ACCESS_CACHE);
    u64 sum = 0;
    for (u32 i = 0; i < GetSectionCount(); ++i) {
        u8 bytes[4];
        u64 done = 0;
        u64 position = static_cast<u64>(GetSectionHeaderOffset(i)) + SECTION_VIRTUAL_SIZE;
        // Read from the file because the last row's VirtualSize may be stretched to the old
        // SizeOfImage, which would distort the sum.
        if (!m_object->Read(position, bytes, 4, &done) || done != 4) return false;
        sum += AlignUp(LoadU32(bytes), alignment);
    }
    sum += AlignUp(m_header->GetField32(PE_FIELD_SIZE_OF_HEADERS, PE_ACCESS_CACHED), alignment);
    u32 sizeOfImage = static_cast<u32>(sum);
    if (!m_header->SetField32(sizeOfImage, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT)) return false;
    m_header->SetField32(sizeOfImage, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHED);
    return true;
}

// Needs a destination below the source. Going upward, each write ends before the next byte to be
// read, so overlapping ranges come through intact. Pieces moved before a failure stay moved.
bool CPEHandler::MoveDown(u64 from, u64 end, u64 to, u8* buffer) {
    while (from < end) {
        u64 want = end - from < MOVE_BUFFER_SIZE ? end - from : MOVE_BUFFER_SIZE;
        u64 got = 0;
        if (!m_cache->Read(from, buffer, want, &got) || got != want) return false;
        u64 done = 0;
        if (!m_object->Write(to, buffer, got, &done) || done != got) return false;
        from += got;
        to += got;
    }
    return true;
}

// Takes length bytes off the end of a section's raw data and pulls later sections down. Start
// 0x400, next section at 0x1000, offset 0x650, file alignment 0x200 and no length given: length
// becomes 0x800, bytes 0x650 to 0x800 are zeroed, data from 0x1000 moves to 0x800 and the raw size
// becomes 0x400. With whole set, the section and its header go. A failure midway leaves the
// earlier changes in place.
bool CPEHandler::RemoveSectionRange(i32 section, u32 offset, u32 length, u32 virtualDecrement, bool whole,
                                    bool fixImageSize) {
    if (!InRange(section) || !m_header) return false;
    i32 next = NextSectionByRawOffset(section);
    u64 size = 0;
    if (!m_object->GetSize(&size)) return false;
    bool changed = false;
    PESectionRecord* row = &m_sections[section];

    // Defaults: cut from the offset to the next section (aligned down to the
    // file alignment) or to the end of the file.
    if (length == 0 && virtualDecrement == 0 && offset != 0 && !whole) {
        if (next < 0) {
            length = static_cast<u32>(size - offset);
        } else {
            u32 fileAlignment = m_header->GetField32(PE_FIELD_FILE_ALIGNMENT, PE_ACCESS_CACHED);
            // The mask rounds down to a multiple of a power-of-two alignment, so later raw offsets
            // keep theirs: 0x9B0 & 0xFFFFFE00 = 0x800.
            length = (m_sections[next].PointerToRawData - offset) & (0u - fileAlignment);
        }
        virtualDecrement = StoredVirtualSize(section) - (offset - row->PointerToRawData);
        changed = true;
    }

    // Nothing to cut from the file, only a virtual size to lower. The changed flag comes from the
    // defaults above or from deleting the header, so explicit arguments that keep the section
    // leave SizeOfImage alone even with fixImageSize.
    if (length == 0 && !whole) {
        if (virtualDecrement != 0 && !DecrementVirtualSize(section, virtualDecrement)) return false;
        return FinishSizeOfImage(changed && fixImageSize, virtualDecrement != 0 ? section : -1);
    }

    // The section's raw data runs from its start to the next section's start
    // or to the end of the file; the cut must lie inside it.
    // Raw data that begins inside the headers cannot be cut: the headers
    // written below would go with it.
    u64 start = row->PointerToRawData;
    u64 end = next < 0 ? size : m_sections[next].PointerToRawData;
    u64 headersEnd = static_cast<u64>(GetSectionTableOffset()) + u64(PE_SECTION_HEADER_SIZE) * GetSectionCount();
    if (start < headersEnd || start > size || end > size || end < start || end - start > 0xFFFFFFFFull)
        return false;
    u64 span = end - start;
    u64 keep = 0;
    if (whole) {
        offset = static_cast<u32>(start);
        length = static_cast<u32>(span);
    } else {
        if (offset < start || length > span) return false;
        keep = span - length;
    }
    u32 base = ImageBaseLow();
    // Converted before any row changes, since OffsetToVA depends on the raw offsets and sizes
    // altered below.
    u32 vaFirst = OffsetToVA(offset);
    u32 vaLast = OffsetToVA(static_cast<u32>(start + span - 1));

    u8* buffer = static_cast<u8*>(EngineAlloc(MOVE_BUFFER_SIZE));
    if (!buffer) return false;
    bool ok = true;
    bool decremented = false;
    if (next >= 0) {
        u64 destination = start + keep;
        if (offset < destination) {
            // Zero what stays of the section after the offset; a write that
            // falls short ends the zeroing.
            memset(buffer, 0, MOVE_BUFFER_SIZE);
            u64 at = offset;
            while (at < destination) {
                u64 piece = destination - at < MOVE_BUFFER_SIZE ? destination - at : MOVE_BUFFER_SIZE;
                u64 done = 0;
                if (!m_object->Write(at, buffer, piece, &done) || done != piece) break;
                at += piece;
            }
        }
        // A move that falls short fails before the file is cut, so no data
        // past the section is lost.
        if (length != 0) ok = MoveDown(destination + length, size, destination, buffer);
    }
    // The file shrinks only after the move succeeded. The directory range runs from the offset to
    // the section's old raw end, exclusive, hence the + 1.
    ok = ok && m_object->SetSize(size - length) &&
         m_header->ClearDirectoriesInRange(vaFirst - base, vaLast - base + 1);
    // Later data moved down by length, so its raw offsets must too. This precedes
    // DeleteSectionHeader, which copies headers within the file and so carries the new offsets
    // along.
    for (u32 i = 0; ok && i < GetSectionCount(); ++i) {
        if (m_sections[i].PointerToRawData <= start) continue;
        m_sections[i].PointerToRawData -= length;
        ok = WriteHeaderField(static_cast<i32>(i), SECTION_RAW_POINTER, m_sections[i].PointerToRawData);
    }
    if (ok) {
        // A cut that leaves no raw data removes the section header as well; virtualDecrement then
        // goes unused.
        if (whole || keep == 0) {
            ok = DeleteSectionHeader(section);
            changed = true;
        } else {
            row->SizeOfRawData = static_cast<u32>(keep);
            decremented = true;
            ok = DecrementVirtualSize(section, virtualDecrement) &&
                 WriteHeaderField(section, SECTION_RAW_SIZE, row->SizeOfRawData);
        }
    }
    EngineFree(buffer);
    if (!ok) return false;
    return FinishSizeOfImage(changed && fixImageSize, decremented ? section : -1);
}

// DecrementVirtualSize stretched the row to the SizeOfImage of that moment, so once that value is
// recomputed the row has to be fitted again.
bool CPEHandler::FinishSizeOfImage(bool update, i32 decremented) {
    if (!update) return true;
    if (!UpdateSizeOfImage()) return false;
    // A decremented last row follows the new SizeOfImage, as a load would.
    if (decremented >= 0 && static_cast<u32>(decremented) + 1 == GetSectionCount()) RestretchLastSection();
    return true;
}

bool CPEHandler::DeleteSectionHeader(i32 index) {
    u32 count = GetSectionCount();
    if (count == 0 || !InRange(index)) return false;
    u32 last = count - 1;
    // Rows and raw headers move up together, so a later header write keeps
    // each section's own relocation and line-number fields.
    for (u32 i = static_cast<u32>(index); i < last; ++i) {
        m_sections[i] = m_sections[i + 1];
        memcpy(m_rawSections + i * PE_SECTION_HEADER_SIZE, m_rawSections + (i + 1) * PE_SECTION_HEADER_SIZE,
               PE_SECTION_HEADER_SIZE);
    }
    memset(&m_sections[last], 0, sizeof(PESectionRecord));
    memset(m_rawSections + last * PE_SECTION_HEADER_SIZE, 0, PE_SECTION_HEADER_SIZE);
    // Lowers GetSectionCount at once, so the cleared last row is out of reach even if a file write
    // below fails.
    m_header->SetField16(static_cast<u16>(last), PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_CACHED);
    if (!m_header->SetField16(static_cast<u16>(last), PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_OBJECT)) return false;

    u8 slot[PE_SECTION_HEADER_SIZE];
    u64 done = 0;
    // Goes upward so that each header is read before its slot is overwritten. The old last slot is
    // zeroed after the loop.
    for (u32 i = static_cast<u32>(index); i < last; ++i) {
        u64 to = static_cast<u64>(GetSectionHeaderOffset(i));
        if (!m_object->Read(to + PE_SECTION_HEADER_SIZE, slot, PE_SECTION_HEADER_SIZE, &done) ||
            done != PE_SECTION_HEADER_SIZE)
            return false;
        if (!m_object->Write(to, slot, PE_SECTION_HEADER_SIZE, &done) || done != PE_SECTION_HEADER_SIZE)
            return false;
    }
    memset(slot, 0, sizeof(slot));
    return m_object->Write(GetSectionHeaderOffset(last), slot, PE_SECTION_HEADER_SIZE, &done) &&
           done == PE_SECTION_HEADER_SIZE;
}

// Bytes 24 to 35 of the header have no field in the row and keep what the raw copy holds.
bool CPEHandler::WriteSectionHeader(i32 index, const PESectionRecord* row) {
    if (!m_rawSections || !row || !InRange(index)) return false;
    u8* raw = m_rawSections + index * PE_SECTION_HEADER_SIZE;
    memcpy(raw, row->Name, 8);
    StoreU32(raw + SECTION_VIRTUAL_SIZE, row->VirtualSize);
    StoreU32(raw + SECTION_VIRTUAL_ADDRESS, row->VirtualAddress);
    StoreU32(raw + SECTION_RAW_SIZE, row->SizeOfRawData);
    StoreU32(raw + SECTION_RAW_POINTER, row->PointerToRawData);
    StoreU32(raw + SECTION_CHARACTERISTICS, row->Characteristics);
    u64 done = 0;
    return m_object->Write(GetSectionHeaderOffset(static_cast<u32>(index)), raw, PE_SECTION_HEADER_SIZE, &done) &&
           done == PE_SECTION_HEADER_SIZE;
}
