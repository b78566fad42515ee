/*
 * Parses the header and program headers of a 32-bit ELF object and translates between virtual
 * addresses and file offsets. The constructor runs the whole parse: Parse checks the magic, class
 * and byte order, ConvertHeader decodes the fields, and LoadProgramHeaders fills the table and
 * gives the final status. The lookups work on that table alone, so after a failed parse they find
 * nothing and the translations return 0. The byte order must be settled before any field after the
 * magic is decoded through Read16 or Read32.
 */
#include "formats/elf/elf_handler.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 ELF_HEADER_SIZE = 52;
// The file bytes 7F 45 4C 46 read as a little-endian word.
const u32 ELF_MAGIC = 0x464C457F;
const u32 PROGRAM_HEADER_SIZE = 32;

}  // namespace

CELFHandler::CELFHandler(IScanObject* object)
    : m_object(object),
      m_cache(nullptr),
      m_status(ELF_STATUS_NOT_PARSED),
      m_class(0),
      m_bigEndian(0),
      m_entryComputed(false),
      m_entryOffset(0),
      m_header(),
      m_programHeaders(nullptr),
      m_programHeaderCount(0) {
    Parse();
}

// Only the record table is owned; the object and its cache are left alone.
CELFHandler::~CELFHandler() { EngineFree(m_programHeaders); }

u16 CELFHandler::Read16(const u8* p) const {
    return m_bigEndian ? static_cast<u16>((p[0] << 8) | p[1]) : static_cast<u16>(p[0] | (p[1] << 8));
}

u32 CELFHandler::Read32(const u8* p) const {
    if (m_bigEndian) return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}

// Each return that sets no status leaves ELF_STATUS_NOT_PARSED from the constructor, which covers
// a missing cache, a short header and a wrong magic.
void CELFHandler::Parse() {
    m_cache = m_object ? m_object->GetFileCache() : nullptr;
    if (!m_cache) return;
    u8 raw[ELF_HEADER_SIZE];
    u64 got = 0;
    if (!m_cache->Read(0, raw, ELF_HEADER_SIZE, &got) || got != ELF_HEADER_SIZE) return;
    if (Read32(raw) != ELF_MAGIC) return;  // still little-endian here

    switch (raw[4]) {
        case 1: m_class = 32; break;
        case 2:
            m_class = 64;
            // A 64-bit file is told apart from an invalid class byte only by m_class, 64 against
            // 0; both get this status.
            m_status = ELF_STATUS_NOT_CLASS32;
            return;
        default:
            m_status = ELF_STATUS_NOT_CLASS32;
            return;
    }
    switch (raw[5]) {
        case 1: m_bigEndian = 0; break;
        case 2: m_bigEndian = 1; break;
        default: {
            // No byte-order mark: e_type and e_machine read little-endian are
            // small in a little-endian file and large in a big-endian one.
            u16 type = static_cast<u16>(raw[16] | (raw[17] << 8));
            u16 machine = static_cast<u16>(raw[18] | (raw[19] << 8));
            // A type of 2 stored big-endian is the bytes 00 02 and reads as 0x0200 here. If only
            // one of the two values is large, the order stays undecided and the parse stops.
            if (type <= 0xFF && machine <= 0xFF) {
                m_bigEndian = 0;
            } else if (type > 0xFF && machine > 0xFF) {
                m_bigEndian = 1;
            } else {
                return;
            }
        }
    }
    ConvertHeader(raw);
    m_status = LoadProgramHeaders();
}

// The offsets are those of the 32-bit layout; the four version bytes at 20 are skipped.
void CELFHandler::ConvertHeader(const u8* raw) {
    memcpy(m_header.e_ident, raw, 16);
    m_header.e_type = Read16(raw + 16);
    m_header.e_machine = Read16(raw + 18);
    m_header.e_entry = Read32(raw + 24);
    m_header.e_phoff = Read32(raw + 28);
    m_header.e_shoff = Read32(raw + 32);
    m_header.e_flags = Read32(raw + 36);
    m_header.e_ehsize = Read16(raw + 40);
    m_header.e_phentsize = Read16(raw + 42);
    m_header.e_phnum = Read16(raw + 44);
    m_header.e_shentsize = Read16(raw + 46);
    m_header.e_shnum = Read16(raw + 48);
    m_header.e_shstrndx = Read16(raw + 50);
}

u32 CELFHandler::LoadProgramHeaders() {
    if (m_programHeaders) return ELF_STATUS_PARSED;
    // Without a table the status stays not parsed, although m_header is already filled in.
    if (m_header.e_phoff == 0) return ELF_STATUS_NOT_PARSED;
    u32 count = m_header.e_phnum;
    // An empty table still has to start inside the object.
    if (count == 0)
        return m_header.e_phoff < m_cache->ObjectSize() ? ELF_STATUS_PARSED : ELF_STATUS_BAD_PROGRAM_HEADERS;
    // Records are taken every 32 bytes: smaller entries would reach past the
    // table. The whole table must lie inside the object; only the bytes the
    // records use are read.
    if (m_header.e_phentsize < PROGRAM_HEADER_SIZE) return ELF_STATUS_BAD_PROGRAM_HEADERS;
    // 64-bit arithmetic keeps offset plus size from wrapping: 0xFFFFFFF0 plus 64 would come out as
    // 0x30 in 32 bits and pass the check.
    u64 tableBytes = static_cast<u64>(m_header.e_phentsize) * count;
    if (static_cast<u64>(m_header.e_phoff) + tableBytes > m_cache->ObjectSize()) return ELF_STATUS_BAD_PROGRAM_HEADERS;

    // The count comes from a 16-bit field, so this is at most 65535 * 32 = 2097120 and cannot
    // overflow.
    u32 bytes = count * PROGRAM_HEADER_SIZE;
    u8* buffer = static_cast<u8*>(EngineAlloc(bytes));
    ELFProgramHeader* records = static_cast<ELFProgramHeader*>(EngineAlloc(count * sizeof(ELFProgramHeader)));
    if (!buffer || !records) {
        EngineFree(buffer);
        EngineFree(records);
        return ELF_STATUS_NO_MEMORY;
    }
    u64 got = 0;
    // A partial read counts as a bad table, so no record is built from bytes that were not filled.
    if (!m_cache->Read(m_header.e_phoff, buffer, bytes, &got) || got != bytes) {
        EngineFree(buffer);
        EngineFree(records);
        return ELF_STATUS_BAD_PROGRAM_HEADERS;
    }
    for (u32 i = 0; i < count; ++i) {
        const u8* raw = buffer + PROGRAM_HEADER_SIZE * i;
        ELFProgramHeader& record = records[i];
        record.p_type = Read32(raw);
        record.p_offset = Read32(raw + 4);
        record.p_vaddr = Read32(raw + 8);
        record.p_paddr = Read32(raw + 12);
        record.p_filesz = Read32(raw + 16);
        record.p_memsz = Read32(raw + 20);
        record.p_flags = Read32(raw + 24);
        record.p_align = Read32(raw + 28);
    }
    EngineFree(buffer);
    // The members are set only after every record is converted; on each failure path they stay
    // null and 0, and the lookups loop over nothing.
    m_programHeaders = records;
    m_programHeaderCount = count;
    return ELF_STATUS_PARSED;
}

// The first matching segment in table order wins if ranges overlap. The range uses the size in
// memory, while FindByOffset uses the size in the file.
u32 CELFHandler::FindByAddress(u32 vaddr) const {
    for (u32 i = 0; i < m_programHeaderCount; ++i) {
        const ELFProgramHeader& h = m_programHeaders[i];
        if (h.p_vaddr <= vaddr && vaddr < static_cast<u32>(h.p_vaddr + h.p_memsz)) return i;
    }
    return NOT_FOUND;
}

u32 CELFHandler::FindByOffset(u32 offset) const {
    for (u32 i = 0; i < m_programHeaderCount; ++i) {
        const ELFProgramHeader& h = m_programHeaders[i];
        if (h.p_offset <= offset && offset < static_cast<u32>(h.p_offset + h.p_filesz)) return i;
    }
    return NOT_FOUND;
}

u32 CELFHandler::AddressToOffset(u32 vaddr) {
    u32 index = FindByAddress(vaddr);
    if (index == NOT_FOUND) return 0;
    // With p_vaddr 0x8048000 and p_offset 0x1000, address 0x8048120 gives 0x1120.
    return vaddr - m_programHeaders[index].p_vaddr + m_programHeaders[index].p_offset;
}

u32 CELFHandler::OffsetToAddress(u32 offset) {
    u32 index = FindByOffset(offset);
    // 0 stands for not found, but it is also the proper answer for an offset mapped to address 0.
    if (index == NOT_FOUND) return 0;
    return offset - m_programHeaders[index].p_offset + m_programHeaders[index].p_vaddr;
}

u32 CELFHandler::GetEntryPointOffset() {
    // A separate flag is needed because 0 is a possible result; a failed lookup is remembered too
    // and not repeated.
    if (!m_entryComputed) {
        m_entryOffset = AddressToOffset(m_header.e_entry);
        m_entryComputed = true;
    }
    return m_entryOffset;
}
