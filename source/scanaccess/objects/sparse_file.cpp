/*
 * Holds a file in memory and spends blocks only on ranges that received nonzero data. An offset
 * splits into a top index, a table index and a position inside a block; a missing table or block
 * reads as zeros. Write creates tables and blocks as needed under a byte limit, and FreeAll
 * returns them when the last reference goes. Content can be written until the first CloseWrite,
 * after which Write refuses.
 */
#include "scanaccess/objects/sparse_file.h"

#include <cstring>

CSparseFile::CSparseFile(u32 size, u8 tableBits, u8 blockBits)
    : m_blockBits(0), m_tableBits(0), m_blockShift(0), m_tableShift(0), m_blockSize(0),
      m_tableEntries(0), m_tableSpan(0), m_blockMask(0), m_tableMask(0), m_topEntries(0),
      m_refCount(0), m_readOnly(0), m_size(size), m_topTable(nullptr),
      m_allocationLimit(0x800000), m_allocatedBytes(0) {
    SetGeometry(tableBits, blockBits);
}

CSparseFile::~CSparseFile() {
    FreeAll();
}

// Works out shifts and masks from the two bit counts. With tableBits 10 and blockBits 12 a block
// has 4096 bytes and a table spans 2^22 bytes (4 MiB); a 10 MiB file then gets 2 + 1 = 3 top
// entries. Every path ends in AddRef, so the creator holds one reference even after a failure and
// must look at the error record.
void CSparseFile::SetGeometry(u8 tableBits, u8 blockBits) {
    m_refCount = 0;
    m_readOnly = 0;
    m_name.SetPath("");
    // A table must cover less than the 32-bit offset range.
    if (static_cast<u32>(tableBits) + blockBits >= 32) {
        m_error.SetError(ERR_PARAMETER);
        AddRef();
        return;
    }
    m_blockBits = blockBits;
    m_tableBits = tableBits;
    m_blockShift = blockBits;
    m_tableShift = static_cast<u32>(tableBits) + blockBits;
    m_blockSize = 1u << blockBits;
    m_tableEntries = 1u << tableBits;
    m_tableSpan = 1u << m_tableShift;
    m_blockMask = m_blockSize - 1;
    m_tableMask = m_tableEntries - 1;
    m_topEntries = static_cast<u32>(m_size >> m_tableShift) + 1;
    u64 topBytes = static_cast<u64>(m_topEntries) * sizeof(u8**);
    if (topBytes <= 0xFFFFFFFFull)
        m_topTable = static_cast<u8***>(EngineAlloc(static_cast<u32>(topBytes)));
    if (m_topTable) memset(m_topTable, 0, static_cast<size_t>(topBytes));
    else m_error.SetError(ERR_OUT_OF_MEMORY);
    AddRef();
}

// Counts tables and blocks against the limit; a request that would reach it exactly is refused as
// well. The top table is allocated directly and is not counted.
void* CSparseFile::AllocateCounted(u64 bytes) {
    // The limit is below 2^32, so whatever passes it has a 32-bit size.
    if (bytes + m_allocatedBytes < m_allocationLimit) {
        void* block = EngineAlloc(static_cast<u32>(bytes));
        if (block) {
            m_allocatedBytes += static_cast<u32>(bytes);
            return block;
        }
    }
    m_error.SetError(ERR_OUT_OF_MEMORY);
    return nullptr;
}

// Walks the top table by m_topEntries, which SetSize leaves alone, so blocks beyond a reduced size
// are released too. The null top table afterwards makes Read and Write transfer nothing.
void CSparseFile::FreeAll() {
    if (m_topTable) {
        for (u32 top = 0; top < m_topEntries; ++top) {
            u8** table = m_topTable[top];
            if (!table) continue;
            for (u32 i = 0; i < m_tableEntries; ++i) {
                if (!table[i]) continue;
                memset(table[i], 0, m_blockSize);
                EngineFree(table[i]);
            }
            EngineFree(table);
        }
        EngineFree(m_topTable);
        m_topTable = nullptr;
    }
    m_allocatedBytes = 0;
}

u32 CSparseFile::Release() {
    // A count already at 0 is left there, since decrementing it would wrap around.
    if (m_refCount == 0) return 0;
    u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

u32 CSparseFile::AddRef() { return ++m_refCount; }

bool CSparseFile::GetName(const char** out) {
    if (!out) return false;
    *out = m_name.GetPath();
    return true;
}

bool CSparseFile::GetSize(u64* out) {
    if (!out) return false;
    *out = m_size;
    return true;
}

bool CSparseFile::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    // An offset equal to the size is accepted and reads 0 bytes; only one beyond it fails. A count
    // running past the end is shortened.
    if (offset > m_size) return false;
    if (count > m_size - offset) count = m_size - offset;
    if (count == 0 || !m_topTable || (offset >> m_tableShift) >= m_topEntries) return true;
    if (!buffer) return false;
    u8* out = static_cast<u8*>(buffer);
    u64 position = offset;
    u64 rest = count;
    while (rest > 0) {
        u64 top = position >> m_tableShift;
        if (top >= m_topEntries) break;
        u8** table = m_topTable[top];
        u64 piece;
        if (table) {
            u32 inBlock = static_cast<u32>(position) & m_blockMask;
            piece = m_blockSize - inBlock;
            if (piece > rest) piece = rest;
            const u8* block = table[static_cast<u32>(position >> m_blockShift) & m_tableMask];
            if (block) memcpy(out, block + inBlock, static_cast<size_t>(piece));
            else memset(out, 0, static_cast<size_t>(piece));
        } else {
            // A missing table is skipped in one step: at position 5 MiB with 4 MiB tables the
            // piece is up to 3 MiB of zeros.
            piece = m_tableSpan - (static_cast<u32>(position) & (m_tableSpan - 1));
            if (piece > rest) piece = rest;
            memset(out, 0, static_cast<size_t>(piece));
        }
        out += piece;
        position += piece;
        rest -= piece;
    }
    if (done) *done = count - rest;
    return true;
}

bool CSparseFile::OpenWrite() { return true; }

bool CSparseFile::CloseWrite() {
    m_readOnly = 1;
    return true;
}

bool CSparseFile::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (m_readOnly) return false;
    if (done) *done = 0;
    if (offset > m_size) return false;
    if (count > m_size - offset) count = m_size - offset;
    if (count == 0 || !m_topTable || (offset >> m_tableShift) >= m_topEntries) return true;
    if (!buffer) return false;
    const u8* in = static_cast<const u8*>(buffer);
    u64 position = offset;
    u64 written = 0;
    while (written < count) {
        u64 top = position >> m_tableShift;
        if (top >= m_topEntries) break;
        u32 inBlock = static_cast<u32>(position) & m_blockMask;
        // Each piece stops at a block border: offset 4100 with 4096-byte blocks has inBlock 4 and
        // takes at most 4092 bytes.
        u64 piece = m_blockSize - inBlock;
        if (piece > count - written) piece = count - written;
        u32 slot = static_cast<u32>(position >> m_blockShift) & m_tableMask;
        u8** table = m_topTable[top];
        u8* block = table ? table[slot] : nullptr;
        if (!block) {
            // Zeros aimed at a missing block need no memory, because the gap already reads as
            // zeros. They count as written all the same.
            bool allZero = true;
            for (u64 i = 0; i < piece; ++i) {
                if (in[i]) {
                    allZero = false;
                    break;
                }
            }
            if (!allZero) {
                if (!table) {
                    u64 tableBytes = static_cast<u64>(m_tableEntries) * sizeof(u8*);
                    table = static_cast<u8**>(AllocateCounted(tableBytes));
                    if (!table) break;
                    memset(table, 0, static_cast<size_t>(tableBytes));
                    m_topTable[top] = table;
                }
                block = static_cast<u8*>(AllocateCounted(m_blockSize));
                // A table made just before stays linked with empty slots, which read as zeros and
                // are freed by FreeAll.
                if (!block) break;
                memset(block, 0, m_blockSize);
                table[slot] = block;
            }
        }
        if (block) memcpy(block + inBlock, in, static_cast<size_t>(piece));
        in += piece;
        position += piece;
        written += piece;
    }
    // Running out of memory midway still returns true, so callers must compare done with count to
    // notice a short write.
    if (done) *done = written;
    return true;
}

// The size can only shrink; an equal or larger one is refused. Blocks past the new end stay
// allocated, but Read and Write no longer reach them.
bool CSparseFile::SetSize(u64 size) {
    if (size >= m_size) return false;
    m_size = size;
    return true;
}

bool CSparseFile::Rename(const char* name) {
    // Once a nonempty name is set, further renames are refused.
    if (m_name.Length() || !name) return false;
    if (!m_name.SetPath(name)) {
        m_name.SetPath("");
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

bool CSparseFile::Delete() { return true; }
bool CSparseFile::Commit() { return false; }
u32 CSparseFile::GetRefCount() { return m_refCount; }
