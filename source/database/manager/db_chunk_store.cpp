/*
 * Copies section and chunk data into engine blocks that the stores own and free in their
 * destructors. Each constructor does the whole load, so the status is settled before the object is
 * first used, and a failure shows in the status and not in a return value. ChunkStore either reads
 * the chunk straight into its block or passes it through the caller's work area for the MD5 token
 * rewrite, then copies the result out. Quicks builds on that copy: Parse walks it once and leaves
 * per-group pointers into it, which stay valid as long as the store lives.
 */
#include "database/manager/db_chunk_store.h"

#include <string.h>

#include "database/manager/db_image.h"
#include "database/md5/db_populate.h"
#include "database/manager/db_sections.h"
#include "database/md5/md5_token_rewrite.h"
#include "runtime/memory/host_allocator.h"

namespace {

enum : u16 { kRewrittenChunkType = 3 };

// An engine block of `length` bytes followed by the zero tail (zeroed);
// null when it cannot be had.
u8* AllocateCopy(u32 length) {
    // The sum is taken in 64 bits so that it cannot wrap to a small block. A length of 0xFFFFFBFF
    // still fits, as the total is 0xFFFFFFFF; 0xFFFFFC00 is refused.
    if (static_cast<u64>(length) + kDBStoreZeroTail > 0xFFFFFFFFu) return nullptr;
    u8* copy = static_cast<u8*>(EngineAlloc(length + kDBStoreZeroTail));
    // Just the tail is cleared here; the first `length` bytes hold nothing defined until the
    // caller fills them.
    if (copy != nullptr) memset(copy + length, 0, kDBStoreZeroTail);
    return copy;
}

// Engine copy of `length` bytes, with the zero tail.
u8* CopyOf(const u8* bytes, u32 length) {
    u8* copy = AllocateCopy(length);
    // An empty copy is still a real block holding the tail, and `bytes` is not touched in that
    // case.
    if (copy != nullptr && length != 0) memcpy(copy, bytes, length);
    return copy;
}

}  // namespace

// ---------------------------------------------------------------- SectionStore

SectionStore::SectionStore(DBSection* section, u32 tag)
    : m_status(DB_STORE_READ_FAILED), m_data(nullptr), m_length(0), m_word12(0), m_word14(0), m_tag(tag) {
    if (section == nullptr) return;
    // Length and words are taken before any step that can fail, so a store that is not good still
    // reports them.
    m_length = section->GetLength();
    m_word12 = static_cast<u16>(section->GetWord12());
    m_word14 = static_cast<u16>(section->GetWord14());
    if (!SectionBytesPresent(section)) return;
    m_data = AllocateCopy(m_length);
    if (m_data == nullptr) {
        m_status = DB_STORE_NO_MEMORY;
        return;
    }
    // After a failed read the block stays in m_data, perhaps partly filled, until the destructor
    // frees it. Callers must go by the status, not by a non-null Data().
    if (!section->Seek(0) || !section->Read(m_data, m_length, false)) return;
    m_status = DB_STORE_OK;
}

SectionStore::SectionStore(const u8* bytes, u32 length, u16 word14, u16 word12, u32 tag)
    : m_status(DB_STORE_NO_MEMORY), m_data(nullptr), m_length(length), m_word12(word12), m_word14(word14),
      m_tag(tag) {
    m_data = CopyOf(bytes, length);
    if (m_data != nullptr) m_status = DB_STORE_OK;
}

SectionStore::~SectionStore() { EngineFree(m_data); }

// ------------------------------------------------------------------ ChunkStore

ChunkStore::ChunkStore(DBChunkedSection* chunk, IDBPopulate* populate, Md5RewriteArea* area)
    : m_status(DB_STORE_READ_FAILED), m_data(nullptr), m_length(0), m_type(0), m_word(0) {
    if (chunk == nullptr || chunk->ChunkLength() == 0) return;
    // Type and word are set before the read, while m_length stays 0 until there is data to
    // describe, so End() equals Data() on a failed read.
    m_type = chunk->ChunkKind();
    m_word = chunk->ChunkWord();
    const u32 length = chunk->ChunkDataLength();
    const bool rewrite = m_type == kRewrittenChunkType && populate != nullptr && area != nullptr &&
                         populate->IsReady();
    if (!rewrite) {
        m_data = AllocateCopy(length);
        if (m_data == nullptr) {
            m_status = DB_STORE_NO_MEMORY;
            return;
        }
        if (!chunk->ReadChunk(m_data)) return;
        m_length = static_cast<u16>(length);
        m_status = DB_STORE_OK;
        return;
    }
    // The work area sets the limit for a rewritten chunk: one larger than its input buffer is
    // reported as a read failure and leaves no data.
    if (length > sizeof(area->input) || !chunk->ReadChunk(area->input)) return;
    OpenBlockList blocks(area->blocks, kOpenBlockLimit);
    u32 written = 0;
    const bool whole = RewriteMd5Tokens(area->input, length, area->output, &written, &blocks, populate);
    // The rewritten length can differ from the chunk's, so the block is sized from `written`.
    // Copying it out also frees the area for the next chunk.
    m_data = CopyOf(area->output, written);
    if (m_data == nullptr) {
        m_status = DB_STORE_NO_MEMORY;
        return;
    }
    m_length = static_cast<u16>(written);
    // A token running past the chunk's end leaves the copy unusable.
    m_status = whole ? DB_STORE_OK : DB_STORE_READ_FAILED;
}

ChunkStore::~ChunkStore() { EngineFree(m_data); }

// ---------------------------------------------------------------------- Quicks

Quicks::Quicks(DBChunkedSection* chunk, const QuickLUT* lut)
    : ChunkStore(chunk, nullptr, nullptr), m_lut(lut), m_groups(0), m_entries(0), m_lengths(nullptr),
      m_first(nullptr), m_second(nullptr) {
    // A failed chunk copy or a missing table leaves zero groups, so the accessors answer null and
    // Parse is not reached.
    if (m_status != DB_STORE_OK || lut == nullptr) return;
    m_groups = lut->GroupCount();
    m_entries = lut->EntriesPerGroup();
    if (m_groups == 0) return;
    const u32 bytes = m_groups * static_cast<u32>(sizeof(const u16*));
    m_lengths = static_cast<const u16**>(EngineAlloc(bytes));
    m_first = static_cast<const u16**>(EngineAlloc(bytes));
    m_second = static_cast<const u16**>(EngineAlloc(bytes));
    // Blocks that were obtained before another failed are kept in their members and released by
    // the destructor.
    if (m_lengths == nullptr || m_first == nullptr || m_second == nullptr) {
        m_status = DB_STORE_NO_MEMORY;
        return;
    }
    // The pointers must be null before Parse runs, since it skips empty groups and stops at the
    // first bad one, and null is how the accessors report both.
    memset(m_lengths, 0, bytes);
    memset(m_first, 0, bytes);
    memset(m_second, 0, bytes);
    Parse();
}

Quicks::~Quicks() {
    EngineFree(m_lengths);
    EngineFree(m_first);
    EngineFree(m_second);
}

// With 2 entries per group and list bytes 03 00 01 00, the list takes 4 bytes and names 4 entries,
// so sum is 8 bytes. First starts at offset 4, Second at 12, and the next group's list at 20.
void Quicks::Parse() {
    // Offsets and sums in 32 bits; every list and array must lie inside the
    // chunk. The chunk copy is 2-byte readable at any even offset it holds.
    u32 offset = 0;
    for (u32 g = 0; g < m_groups; ++g) {
        const u32 listBytes = 2 * m_entries;
        if (offset + listBytes > m_length) {
            m_status = DB_STORE_READ_FAILED;
            return;
        }
        const u8* list = m_data + offset;
        m_lengths[g] = reinterpret_cast<const u16*>(list);
        u32 sum = 0;
        for (u32 e = 0; e < m_entries; ++e) sum += 2u * static_cast<u32>(list[2 * e] | (list[2 * e + 1] << 8));
        offset += listBytes;
        // An empty group has no arrays, so the next list follows directly and both pointers stay
        // null.
        if (sum == 0) continue;
        if (static_cast<u64>(offset) + 2ull * sum > m_length) {
            m_status = DB_STORE_READ_FAILED;
            return;
        }
        m_first[g] = reinterpret_cast<const u16*>(m_data + offset);
        m_second[g] = reinterpret_cast<const u16*>(m_data + offset + sum);
        offset += 2 * sum;
    }
}

// Adds the lengths unscaled, so the result counts entries where Parse counts bytes: lengths 3 and
// 1 give 4 here and 8 there.
u32 Quicks::GroupEntries(u32 group) const {
    const u16* lengths = Lengths(group);
    if (lengths == nullptr) return 0;
    const u8* bytes = reinterpret_cast<const u8*>(lengths);
    u32 sum = 0;
    for (u32 e = 0; e < m_entries; ++e) sum += static_cast<u32>(bytes[2 * e] | (bytes[2 * e + 1] << 8));
    return sum;
}
