/*
 * Checks that a file is a Palm OS resource database and records where its 'code' resources start.
 * The constructor does all the reading, header first and then the resource list, and marks the
 * object ready only when both pass and a code resource was found. Later lookups search the
 * collected table without touching the file.
 */
#include "machine/analyser/palm_resource.h"

#include "scanaccess/cache/file_buffer.h"

namespace {

u32 BigDword(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

u16 BigWord(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

bool Printable(const u8* p) {
    for (u32 i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

const u16 kResourceDatabase = 0x0001;

}  // namespace

PalmResource::PalmResource(FileBuffer* file) : m_file(file), m_code(), m_count(0), m_ready(0) {
    if (m_file && ReadHeader() && ReadResourceList() && m_count > 0) m_ready = 1;
}

u32 PalmResource::GetCodeOffset(u16 id) const {
    // A list rejected partway leaves entries in m_code, so this flag, not m_count, decides whether
    // they may be used.
    if (!m_ready) return 0;
    for (u32 i = 0; i < m_count; ++i)
        if (m_code[i].id == id) return m_code[i].offset;
    return 0;
}

bool PalmResource::ReadHeader() {
    u8 header[PALM_HEADER_SIZE];
    if (m_file->size < PALM_HEADER_SIZE || m_file->Read(0, header, PALM_HEADER_SIZE) != PALM_HEADER_SIZE) return false;
    if (!(BigWord(header + 32) & kResourceDatabase)) return false;
    if (BigDword(header + 52) > m_file->size || BigDword(header + 56) > m_file->size) return false;
    return Printable(header + 60) && Printable(header + 64);
}

bool PalmResource::ReadResourceList() {
    const u64 list = PALM_HEADER_SIZE;
    u8 head[PALM_LIST_HEADER_SIZE];
    if (m_file->Read(list, head, sizeof head) != sizeof head) return false;
    // A database continued in a further list is not accepted.
    if (BigDword(head) != 0) return false;
    const u32 entries = BigWord(head + 4);
    // Resource data must start past the list itself: with 3 entries, at 72 + 6 + 30 = 108 or
    // later.
    u64 lowest = list + PALM_LIST_HEADER_SIZE + static_cast<u64>(PALM_ENTRY_SIZE) * entries;
    for (u32 i = 0; i < entries; ++i) {
        u8 entry[PALM_ENTRY_SIZE];
        const u64 at = list + PALM_LIST_HEADER_SIZE + static_cast<u64>(PALM_ENTRY_SIZE) * i;
        if (m_file->Read(at, entry, sizeof entry) != sizeof entry) return false;
        const u32 offset = BigDword(entry + 6);
        if (offset > m_file->size || offset < lowest) return false;
        // Each offset becomes the floor for the next, so offsets may repeat but never go down.
        lowest = offset;
        // Code resources after the 32nd are not stored, though their offsets are still checked.
        if (BigDword(entry) == PALM_TYPE_CODE && m_count < PALM_CODE_LIMIT) {
            m_code[m_count].id = BigWord(entry + 4);
            m_code[m_count].offset = offset;
            ++m_count;
        }
    }
    return true;
}
