/*
 * Rebuilds a PE32 file from a gzip member stored in its own resources. Construction does the
 * finding: header fields, then the resource tree, then the member's file offset and size, with a
 * ready flag set only when all of it succeeded. Restore depends on that flag, unpacks the member
 * into a separate copy and writes the copy over the file from offset 0. Offsets inside the
 * resource tree are relative to its root.
 */
#include "machine/repair/rem_exp.h"

#include "formats/gzip/gzip_file.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/little_endian.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/file_to_iscan.h"
#include "scanaccess/objects/virtual_file.h"

namespace {

const u32 kPEBits = TYPE_BIT_PE | TYPE_BIT_PE_LIBRARY;
const u32 kSubdirectory = 0x80000000;
const u16 kPE32Magic = 0x10B;
const u32 kSectionHeaderSize = 40;
const u32 kDirectoryHeaderSize = 16;
const u32 kEntrySize = 8;
const u64 kFileSpace = 0x100000000ull;

}  // namespace

RemExp::RemExp(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state)
    : m_analyser(analyser),
      m_file(analyser ? analyser->Object() : nullptr),
      m_context(context),
      m_state(state),
      m_copy(nullptr),
      m_gzip(nullptr),
      m_sectionCount(0),
      m_sectionTable(0),
      m_resourceRoot(0),
      m_resourceRva(0),
      m_resourceSize(0),
      m_dataOffset(0),
      m_dataSize(0),
      m_ready(0),
      m_visited(nullptr),
      m_visitedCount(0),
      m_entryBudget(0) {
    if (!m_file || !(m_file->typeCode & kPEBits)) return;
    if (ReadPEHeader() && LocateResource(REM_EXP_RESOURCE_ID)) m_ready = 1;
}

RemExp::~RemExp() {
    delete m_copy;
    delete m_gzip;
}

bool RemExp::ReadU16(u64 offset, u16* out) {
    u8 bytes[2];
    // Comparing the offset first keeps the subtraction from wrapping. In a 100-byte file a
    // two-byte read at 98 passes and one at 99 fails.
    if (!m_file || offset > m_file->size || m_file->size - offset < sizeof bytes) return false;
    if (m_file->FileBuffer::Read(offset, bytes, sizeof bytes) != sizeof bytes) return false;
    *out = LoadLE16(bytes);
    return true;
}

bool RemExp::ReadU32(u64 offset, u32* out) {
    u8 bytes[4];
    if (!m_file || offset > m_file->size || m_file->size - offset < sizeof bytes) return false;
    if (m_file->FileBuffer::Read(offset, bytes, sizeof bytes) != sizeof bytes) return false;
    *out = LoadLE32(bytes);
    return true;
}

bool RemExp::ReadPEHeader() {
    u32 header = 0;
    u16 optionalSize = 0, magic = 0;
    if (!ReadU32(60, &header) || !ReadU16(header + 6ull, &m_sectionCount) || !ReadU16(header + 20ull, &optionalSize))
        return false;
    // The resource entry is read where a PE32 optional header keeps it; a
    // PE32+ header holds another directory there.
    if (!ReadU16(header + 24ull, &magic) || magic != kPE32Magic) return false;
    m_sectionTable = header + 24ull + optionalSize;
    // 136 is the 24 bytes before the optional header, the 96 up to its directory table and two
    // 8-byte entries ahead of the resource one.
    if (!ReadU32(header + 136ull, &m_resourceRva) || !ReadU32(header + 140ull, &m_resourceSize)) return false;
    return m_resourceRva != 0 && m_resourceSize != 0;
}

// With a section at 0x1000, 0x500 long and raw data at 0x400, 0x1234 becomes 0x234 + 0x400 =
// 0x634. An address found in no section comes back unchanged.
u64 RemExp::RvaToOffset(u32 rva) {
    for (u32 i = 0; i < m_sectionCount; ++i) {
        u64 at = m_sectionTable + static_cast<u64>(i) * kSectionHeaderSize;
        u32 virtualSize = 0, virtualAddress = 0, raw = 0;
        if (!ReadU32(at + 8, &virtualSize) || !ReadU32(at + 12, &virtualAddress) || !ReadU32(at + 20, &raw)) break;
        if (virtualAddress <= rva && rva < static_cast<u64>(virtualAddress) + virtualSize)
            return static_cast<u64>(rva) - virtualAddress + raw;
    }
    return rva;
}

bool RemExp::LocateResource(u32 id) {
    if (!m_file) return false;
    m_resourceRoot = RvaToOffset(m_resourceRva);
    if (m_resourceRoot >= m_file->size) return false;
    u32 entry = 0;
    if (!FindResourceData(id, 0, &entry)) return false;
    // The data entry lies relative to the resource root, but the address it holds is relative to
    // the image and needs mapping again.
    u32 rva = 0, size = 0;
    if (!ReadU32(m_resourceRoot + entry, &rva) || !ReadU32(m_resourceRoot + entry + 4, &size)) return false;
    u64 offset = RvaToOffset(rva);
    // The member is read through 32-bit offsets and must lie in the file.
    u64 end = offset + size;
    if (size == 0 || end > m_file->size || end >= kFileSpace) return false;
    m_dataOffset = static_cast<u32>(offset);
    m_dataSize = size;
    return true;
}

bool RemExp::FindResourceData(u32 id, u32 directory, u32* out) {
    bool own = !m_visited;
    if (own) {
        m_visited = static_cast<u32*>(EngineAlloc(REM_EXP_DIRECTORY_LIMIT * sizeof(u32)));
        if (!m_visited) return false;
    }
    m_visitedCount = 0;
    m_entryBudget = REM_EXP_ENTRY_BUDGET;
    bool found = Walk(id, directory, 0, out);
    if (own) {
        EngineFree(m_visited);
        m_visited = nullptr;
    }
    return found;
}

// Also false when the list is full, so a tree that loops back on itself or has too many
// directories cannot keep the search going.
bool RemExp::Visit(u32 directory) {
    for (u32 i = 0; i < m_visitedCount; ++i)
        if (m_visited[i] == directory) return false;
    if (m_visitedCount == REM_EXP_DIRECTORY_LIMIT) return false;
    m_visited[m_visitedCount++] = directory;
    return true;
}

// The whole table must lie in the file: one named and two id entries need 16 + 3 * 8 = 40 bytes.
// `first` is relative to the resource root, like `directory`.
bool RemExp::DirectoryEntries(u32 directory, u32* first, u32* named, u32* count) {
    u16 namedCount = 0, ids = 0;
    u64 at = m_resourceRoot + directory;
    if (!ReadU16(at + 12, &namedCount) || !ReadU16(at + 14, &ids)) return false;
    u64 total = static_cast<u64>(namedCount) + ids;
    u64 end = at + kDirectoryHeaderSize + total * kEntrySize;
    if (end > m_file->size) return false;
    *first = directory + kDirectoryHeaderSize;  // below 2^31 + 16: no wrap
    *named = namedCount;
    *count = static_cast<u32>(total);
    return true;
}

bool RemExp::Walk(u32 id, u32 directory, u32 depth, u32* out) {
    if (depth >= REM_EXP_TREE_DEPTH || !Visit(directory)) return false;
    u32 first = 0, named = 0, count = 0;
    if (!DirectoryEntries(directory, &first, &named, &count)) return false;
    // Named entries come first in a directory, so starting at `named` leaves only those with
    // numeric ids.
    for (u32 i = named; i < count; ++i) {
        // One budget serves the whole recursion: once it is spent, the callers' loops stop at this
        // test too.
        if (m_entryBudget == 0) return false;
        --m_entryBudget;
        u64 entry = m_resourceRoot + first + static_cast<u64>(i) * kEntrySize;
        u32 name = 0, offset = 0;
        if (!ReadU32(entry, &name) || !ReadU32(entry + 4, &offset)) return false;
        // The id is compared at whatever level the walk has reached, and the first match settles
        // this directory even if Descend fails.
        if (name == id) return Descend(offset, depth, out);
        if ((offset & kSubdirectory) && Walk(id, offset & ~kSubdirectory, depth + 1, out)) return true;
    }
    return false;
}

// Takes the first entry of each directory below the match, named or not, until an offset has its
// high bit clear. Depth and the visited list carry on from Walk.
bool RemExp::Descend(u32 offset, u32 depth, u32* out) {
    while (offset & kSubdirectory) {
        u32 directory = offset & ~kSubdirectory;
        if (++depth >= REM_EXP_TREE_DEPTH || !Visit(directory)) return false;
        u32 first = 0, named = 0, count = 0;
        if (!DirectoryEntries(directory, &first, &named, &count) || count == 0) return false;
        if (!ReadU32(m_resourceRoot + first + 4, &offset)) return false;
    }
    *out = offset;
    return true;
}

bool RemExp::MakeCopy() {
    CFileToIScan* adapter = new CFileToIScan(m_gzip, false);
    if (!adapter) return false;
    m_copy = VirtualFile::CreateCopyOf(m_context, adapter, 0);
    delete adapter;
    return m_copy != nullptr;
}

// Later calls reuse the reader and copy of an earlier one. Only failing to make either is recorded
// in the state; other failures just return false.
bool RemExp::Restore() {
    if (!m_ready) return false;
    // Write mode first: entering it puts the view's cursor back to 0, and
    // the reader's input reads the view from its cursor.
    if (!m_file->BeginWrite()) return false;
    if (!m_gzip) {
        m_gzip = new GZIPFile(m_file, m_context, m_dataOffset, m_dataOffset + m_dataSize);
        if (!m_gzip) {
            if (m_state) m_state->repairStatus = RUN_STATUS_RECORD_FAILED;
            return false;
        }
    }
    if (m_gzip->GetStatus() != GZIP_STATUS_OK) return false;
    // The member's own length word decides the copy's size: a larger one is
    // refused before anything is decompressed.
    if (m_gzip->size > REM_EXP_COPY_LIMIT) return false;
    if (!m_copy && !MakeCopy()) {
        if (m_state) m_state->repairStatus = RUN_STATUS_RECORD_FAILED;
        return false;
    }
    if (m_copy->GetError()->IsSet()) return false;
    u64 size = 0;
    if (!m_copy->GetSize(&size)) return false;

    u64 written = 0;
    // The source is the copy, not the reader, since writing from offset 0 can overwrite the member
    // itself. Two and a half chunks take two full passes and a half one.
    while (written < size) {
        u32 want = size - written < REM_EXP_COPY_CHUNK ? static_cast<u32>(size - written) : REM_EXP_COPY_CHUNK;
        u64 got = 0;
        if (!m_copy->Read(written, m_buffer, want, &got) || got != want) return false;
        if (m_file->Write(written, m_buffer, want) != want) return false;
        written += want;
    }
    // Ends the file where the restored contents end; without this a longer file would keep its old
    // tail.
    return m_file->SetSize(written);
}
