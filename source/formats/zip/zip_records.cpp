/*
 * Parses, changes and writes the two header records of a ZIP member: the local header in front of
 * its data and its record in the central directory. Parsing takes a record from a ZipReadWindow
 * when that holds it whole and from the archive otherwise, then keeps the variable parts in one
 * m_buffer and publishes the facts in m_info. A change goes through ApplyInfo, with Save before it
 * and Restore or Forget after it, and the write methods put the result into the archive. Buffers
 * and names come from the heap or a ZipBlockPool, and a flag for each decides whether it is freed.
 */
#include "formats/zip/zip_records.h"

#include <cstdint>
#include <cstring>

#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_file.h"
#include "formats/zip/zip_handler.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/memory_manager_interface.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object.h"
#include "scanaccess/objects/scan_object_interface.h"

// A short read still answers true, so a caller that needs all the bytes must compare got with
// count too. A failed read gives a got of 0, whatever was transferred.
bool ZipReadAt(CFileCache* cache, IScanObject* archive, u64 offset, void* buffer, u64 count, u64* got) {
    u64 done = 0;
    bool ok = ReadFromCacheOrObject(cache, archive, offset, static_cast<u8*>(buffer), count, &done);
    if (done > count) done = count;
    if (got) *got = ok ? done : 0;
    return ok;
}

// A missing archive and a failed size query both answer 0, like an empty archive, so range checks
// built on the result refuse any offset.
u64 ZipArchiveSize(IScanObject* archive) {
    u64 size = 0;
    if (!archive || !archive->GetSize(&size)) return 0;
    return size;
}

// An empty write succeeds before the archive is even looked at. Otherwise only a write of the full
// count is a success.
bool ZipWriteAt(IScanObject* archive, u64 offset, const void* buffer, u64 count) {
    if (count == 0) return true;
    if (!archive) return false;
    u64 done = 0;
    if (!archive->Write(offset, buffer, count, &done)) return false;
    return done == count;
}

#if defined(__SANITIZE_ADDRESS__)
#define ZIP_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIP_POOL_POISONS 1
#endif
#endif

#ifdef ZIP_POOL_POISONS
#include <sanitizer/asan_interface.h>
#define ZIP_POOL_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define ZIP_POOL_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define ZIP_POOL_POISON(at, size) ((void)(at), (void)(size))
#define ZIP_POOL_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace {

const u32 kPoolChunk = 4096;
// Pieces above a quarter of a chunk come from the heap: a chunk left for a
// fresh one wastes less than that.
const u32 kPoolLargest = kPoolChunk / 4;
#ifdef ZIP_POOL_POISONS
// The gap between two pieces stays poisoned, so a run over the end of one piece is reported
// instead of reaching its neighbour.
const u32 kPoolGap = 8;
#else
const u32 kPoolGap = 0;
#endif

}  // namespace

// Hands out pieces from the front of the newest chunk. A size of 13 is rounded to 16, which keeps
// the next piece 8-aligned. Null means a size of 0, one above 1024 or no memory; the callers here
// then turn to the heap. Pieces are not freed singly, only by Rollback or Release.
void* ZipBlockPool::Take(u32 size) {
    if (size == 0 || size > kPoolLargest) return nullptr;
    const u32 rounded = (size + 7u) & ~7u;
    const u32 step = rounded + kPoolGap;
    // Compared with the rounded size and not with step, since the last piece of a chunk needs no
    // gap behind it. What is left of the old chunk is given up.
    if (m_left < rounded) {
        void* block = EngineAlloc(kPoolChunk);
        if (!block) return nullptr;
        Chunk* chunk = static_cast<Chunk*>(block);
        chunk->next = m_chunks;
        m_chunks = chunk;
        // Pieces start 8-aligned after the link.
        const uintptr_t base = reinterpret_cast<uintptr_t>(block);
        const uintptr_t first = (base + sizeof(Chunk) + 7u) & ~static_cast<uintptr_t>(7u);
        m_next = reinterpret_cast<u8*>(first);
        // The link and the alignment are taken off the chunk: with an 8-byte link in an 8-aligned
        // block, 4088 bytes remain.
        m_left = kPoolChunk - static_cast<u32>(first - base);
        ZIP_POOL_POISON(m_next, m_left);
    }
    u8* piece = m_next;
    ZIP_POOL_UNPOISON(piece, size);
    // When nothing would remain behind this piece and its gap, the chunk is marked full, so m_next
    // is not moved to or past its end.
    if (m_left > step) {
        m_next += step;
        m_left -= step;
    } else {
        m_left = 0;
    }
    return piece;
}

// Chunks are linked newest first, so freeing from the head down to the mark's chunk undoes what
// was taken since the mark. Pieces handed out after it become invalid. A mark made while the pool
// was empty frees every chunk, and m_left then has to be 0 because mark.next points into none.
void ZipBlockPool::Rollback(const Mark& mark) {
    while (m_chunks && m_chunks != mark.chunk) {
        Chunk* chunk = m_chunks;
        // The block goes back to the heap unpoisoned, or its next user would be reported for
        // touching it.
        ZIP_POOL_UNPOISON(chunk, kPoolChunk);
        m_chunks = chunk->next;
        EngineFree(chunk);
    }
    m_next = mark.next;
    m_left = m_chunks ? mark.left : 0;
    if (m_left) ZIP_POOL_POISON(m_next, m_left);
}

// Runs no destructors: objects placed in the pool must have been destroyed before. The pool can be
// used again, as an m_left of 0 makes the next Take fetch a chunk.
void ZipBlockPool::Release() {
    while (m_chunks) {
        Chunk* chunk = m_chunks;
        ZIP_POOL_UNPOISON(chunk, kPoolChunk);
        m_chunks = chunk->next;
        EngineFree(chunk);
    }
    m_next = nullptr;
    m_left = 0;
}

// ---------------------------------------------------------------------------

ZipReadWindow::ZipReadWindow(u32 capacity)
    : m_cache(nullptr), m_archive(nullptr), m_data(nullptr), m_capacity(capacity), m_length(0), m_start(0),
      m_archiveSize(0), m_generation(0) {}

ZipReadWindow::~ZipReadWindow() { EngineFree(m_data); }

// The bytes held belong to the previous archive, so the window is emptied; the buffer itself is
// kept for the next Fill.
void ZipReadWindow::Bind(CFileCache* cache, IScanObject* archive) {
    m_cache = cache;
    m_archive = archive;
    m_length = 0;
}

// Loads as much from offset on as the capacity and the archive allow, and fails if that is less
// than count. With a capacity of 2048, an archive of 10000 bytes and an offset of 9000, it reads
// 1000 bytes. The length is cleared first, so each failure leaves an empty window and not stale
// bytes. Pointers given out earlier are overwritten by a refill.
const u8* ZipReadWindow::Fill(u64 offset, u32 count) {
    m_length = 0;
    if (count > m_capacity || !m_archive) return nullptr;
    if (!m_data) {
        m_data = static_cast<u8*>(EngineAlloc(m_capacity));
        if (!m_data) return nullptr;
    }
    const u64 size = ZipArchiveSize(m_archive);
    // Written as a subtraction after the offset check, because offset + count could wrap.
    if (offset >= size || size - offset < count) return nullptr;
    const u64 want = size - offset < m_capacity ? size - offset : m_capacity;
    const u32 generation = m_cache ? m_cache->Generation() : 0;
    u64 got = 0;
    if (!ZipReadAt(m_cache, m_archive, offset, m_data, want, &got) || got < count) return nullptr;
    // A read that emptied the cache under itself leaves nothing to keep.
    if (m_cache && m_cache->Generation() != generation) return nullptr;
    m_start = offset;
    m_length = static_cast<u32>(got);
    m_archiveSize = size;
    m_generation = generation;
    return m_data;
}

// The Zip64 record of a central record holds 8-byte values only for the fields that read all ones,
// packed in this order. If only the local offset reads 0xFFFFFFFF, its value is therefore the
// first one in the record and not the third. Fields for which the record has no room left stay all
// ones.
void ZipReadCentralZip64(const u8* extra, u32 extraLength, u64* uncompressed, u64* compressed, u64* localOffset) {
    u32 at = 0;
    if (!CZIPEntry::FindExtraField(extra, extraLength, ZIP_EXTRA_ZIP64, &at)) return;
    u32 size = ZipU16(extra + at + 2);
    if (size < 8) return;
    const u8* data = extra + at + 4;
    u32 used = 0;
    u64* fields[3] = {uncompressed, compressed, localOffset};
    for (u64* field : fields) {
        if (*field != 0xFFFFFFFF) continue;
        // used grows in steps of 8 and only after this check, so it never passes size and the
        // subtraction cannot wrap.
        if (size - used < 8) break;
        *field = ZipClampU64(ZipU64(data + used));
        used += 8;
    }
}

ZipCentralView::ZipCentralView()
    : variable(nullptr), nameLength(0), extraLength(0), commentLength(0), damaged(0), windowed(0), m_owned(nullptr) {
    memset(fixed, 0, sizeof(fixed));
}

ZipCentralView::~ZipCentralView() { EngineFree(m_owned); }

// After true, variable points into the window (windowed set), where it holds only until the window
// is refilled, or into m_owned, which lives as long as the view. An end record gives false with
// damaged unset, while an unreadable or wrongly signed record gives false with damaged set.
// Lenient only lifts the signature check; a fixed part that is not there in full still fails.
bool ZipCentralView::Read(CFileCache* cache, IScanObject* archive, u64 offset, bool lenient, ZipReadWindow* window) {
    variable = nullptr;
    damaged = 0;
    windowed = 0;
    // A whole record the window holds is taken from it; anything else (the
    // end records, a damaged or clipped record) is read the long way.
    const u8* whole = window ? window->Get(offset, ZIP_CENTRAL_FIXED) : nullptr;
    if (whole && ZipU32(whole) == ZIP_SIG_CENTRAL) {
        const u32 length = static_cast<u32>(ZipU16(whole + 28)) + ZipU16(whole + 30) + ZipU16(whole + 32);
        // Asked for again with the full length, since the first answer vouches only for the fixed
        // part and a refill may move the bytes. Every read below must go through the new pointer.
        whole = window->Get(offset, ZIP_CENTRAL_FIXED + length);
        if (whole) {
            memcpy(fixed, whole, ZIP_CENTRAL_FIXED);
            nameLength = ZipU16(whole + 28);
            extraLength = ZipU16(whole + 30);
            commentLength = ZipU16(whole + 32);
            variable = whole + ZIP_CENTRAL_FIXED;
            windowed = 1;
            return true;
        }
    }
    u64 got = 0;
    bool ok = ZipReadAt(cache, archive, offset, fixed, sizeof(fixed), &got);
    if (ok && got >= 4) {
        u32 signature = ZipU32(fixed);
        // An end record is the regular end of the directory, even for a lenient reader, and so is
        // not damage.
        if (signature == ZIP_SIG_END || signature == ZIP_SIG_ZIP64_END) return false;
        if (signature != ZIP_SIG_CENTRAL && !lenient) {
            damaged = 1;
            return false;
        }
    } else if (!lenient) {
        damaged = 1;
        return false;
    }
    if (!ok || got < ZIP_CENTRAL_FIXED) {
        damaged = 1;
        return false;
    }
    nameLength = ZipU16(fixed + 28);
    extraLength = ZipU16(fixed + 30);
    commentLength = ZipU16(fixed + 32);

    // What the archive holds after the fixed part bounds the buffer.
    u64 length = static_cast<u64>(nameLength) + extraLength + commentLength;
    u64 archiveSize = ZipArchiveSize(archive);
    u64 after = archiveSize > offset + ZIP_CENTRAL_FIXED ? archiveSize - offset - ZIP_CENTRAL_FIXED : 0;
    u64 want = length + 1 < after ? length + 1 : after;
    EngineFree(m_owned);
    m_owned = static_cast<u8*>(EngineAlloc(static_cast<u32>(want + 1)));
    if (!m_owned) return false;
    got = 0;
    if (want && !ZipReadAt(cache, archive, offset + ZIP_CENTRAL_FIXED, m_owned, want, &got)) got = 0;
    // The name must be there in full, but the extra field and comment may be cut. With a name of
    // 8, an extra field of 20 and 18 bytes read, 10 remain: extraLength becomes 10, the comment is
    // dropped and the record counts as damaged.
    if (got < nameLength) return false;
    u64 rest = got - nameLength;
    if (rest < extraLength) {
        extraLength = static_cast<u16>(rest);
        commentLength = 0;
        damaged = 1;
    } else if (rest - extraLength < commentLength) {
        commentLength = static_cast<u16>(rest - extraLength);
        damaged = 1;
    }
    variable = m_owned;
    return true;
}

// info->name points straight into variable: it is not terminated there and lasts only as long as
// those bytes do. A caller that keeps it has to copy it.
void ZipCentralFacts(const u8* fixed, const u8* variable, u16 nameLength, u16 extraLength, ZIPEntryInfo* info,
                     u64* localOffset) {
    u64 compressed = ZipU32(fixed + 20);
    u64 uncompressed = ZipU32(fixed + 24);
    u64 offset = ZipU32(fixed + 42);
    if (extraLength &&
        (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF || offset == 0xFFFFFFFF || ZipU16(fixed + 34) == 0xFFFF))
        ZipReadCentralZip64(variable + nameLength, extraLength, &uncompressed, &compressed, &offset);
    info->flags = ZipU16(fixed + 8);
    info->method = ZipU16(fixed + 10);
    info->compressedSize = compressed;
    info->uncompressedSize = uncompressed;
    info->crc = ZipU32(fixed + 16);
    info->name = reinterpret_cast<const char*>(variable);
    info->nameLength = nameLength;
    info->extraLength = extraLength;
    if (localOffset) *localOffset = offset;
}

void ZipCentralView::Facts(ZIPEntryInfo* info, u64* localOffset) const {
    ZipCentralFacts(fixed, variable, nameLength, extraLength, info, localOffset);
}

namespace {

// Version needed by an entry with these sizes (and local offset).
u16 VersionNeeded(bool zip64, u16 method) {
    // ZIP states versions times ten: 4.5 brought Zip64, 2.0 deflate, and 1.0 is enough for stored
    // data. Every method other than 0 gets 20 here.
    if (zip64) return 45;
    return method == 0 ? 10 : 20;
}

bool Needs64(u64 value) { return ZipNeeds64(value); }

void Put16(u8* p, u16 v) { ZipPut16(p, v); }
void Put64(u8* p, u64 v) { ZipPut64(p, v); }

// An empty block still gets one byte, so null can only mean that memory ran out.
u8* Duplicate(const u8* block, u32 length) {
    u8* copy = static_cast<u8*>(EngineAlloc(length ? length : 1));
    if (copy && length) memcpy(copy, block, length);
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------

CZIPEntry::CZIPEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache)
    : m_handler(handler), m_context(context), m_archive(archive), m_cache(cache), m_xZIPEntry(this),
      m_member(nullptr), m_nameCopy(nullptr), m_saved(nullptr), m_pool(nullptr), m_inPool(0), m_bufferPooled(0),
      m_namePooled(0) {
    memset(&m_info, 0, sizeof(m_info));
}

CZIPEntry::~CZIPEntry() {
    // The entry outlives no member: a member still referenced dies with it.
    if (m_member) {
        CZIPFile* member = m_member;
        // Cleared before the call, so that nothing reached from Destroy finds the dying member
        // through this entry.
        m_member = nullptr;
        member->Destroy();
    }
    if (!m_namePooled) EngineFree(m_nameCopy);
    ForgetSaved();
}

// Only an entry made on the heap may be deleted; one in the pool has just its destructor run,
// which still frees its heap buffers. Either way the entry must not be touched afterwards.
void CZIPEntry::Destroy() {
    if (!m_inPool) {
        delete this;
        return;
    }
    // The pool keeps the bytes until it is released.
    this->~CZIPEntry();
}

// m_bufferPooled describes a single buffer, so the old one has to go through DropBuffer before a
// new one is requested. The pool refuses more than 1024 bytes, and such a buffer comes from the
// heap even when pooled is asked for.
u8* CZIPEntry::NewBuffer(u32 size, bool pooled) {
    u8* buffer = pooled && m_pool ? static_cast<u8*>(m_pool->Take(size)) : nullptr;
    if (buffer) {
        m_bufferPooled = 1;
        return buffer;
    }
    m_bufferPooled = 0;
    return static_cast<u8*>(EngineAlloc(size));
}

// Leaves the caller's pointer as it is, so the caller must overwrite it. The flag ends at 0, which
// is right for a heap buffer stored next, as both ApplyInfo methods do.
void CZIPEntry::DropBuffer(u8* buffer) {
    if (!m_bufferPooled) EngineFree(buffer);
    m_bufferPooled = 0;
}

bool CZIPEntry::ReadAt(u64 offset, void* buffer, u64 count, u64* got) {
    return ZipReadAt(m_cache, m_archive, offset, buffer, count, got);
}

// The new copy is complete before the old one is retired, so running out of memory leaves the
// entry's name unchanged. The size is computed in 32 bits because a length of 65535 plus the
// terminator does not fit in 16.
bool CZIPEntry::CopyName(const u8* name, u16 length, bool pooled) {
    const u32 size = static_cast<u32>(length) + 1;
    char* copy = pooled && m_pool ? static_cast<char*>(m_pool->Take(size)) : nullptr;
    const bool fromPool = copy != nullptr;
    if (!copy) copy = static_cast<char*>(EngineAlloc(size));
    if (!copy) return false;
    if (length) memcpy(copy, name, length);
    copy[length] = 0;
    RetireNameCopy();
    m_nameCopy = copy;
    m_namePooled = fromPool ? 1 : 0;
    m_info.name = copy;
    m_info.nameLength = length;
    return true;
}

// While an undo is held, the first copy retired is the one Restore has to bring back, as the saved
// info points to it. Copies retired after that are intermediate names, and those from the heap are
// freed.
void CZIPEntry::RetireNameCopy() {
    // The old copy stays for an undo (a member may still name itself by it).
    if (m_saved && !m_saved->nameCopy) {
        m_saved->nameCopy = m_nameCopy;
        m_saved->namePooled = m_namePooled;
    } else if (!m_namePooled) {
        EngineFree(m_nameCopy);
    }
    m_nameCopy = nullptr;
    m_namePooled = 0;
}

// A null nameCopy records that the name has not been replaced since the save. m_saved is set last,
// so a failure leaves no half-made undo.
bool CZIPEntry::SaveBuffer(const u8* buffer, u32 length, const HeaderFields& fields) {
    Saved* saved = static_cast<Saved*>(EngineAlloc(sizeof(Saved)));
    if (!saved) return false;
    saved->buffer = Duplicate(buffer, length);
    if (!saved->buffer) {
        EngineFree(saved);
        return false;
    }
    saved->nameCopy = nullptr;
    saved->namePooled = 0;
    saved->info = m_info;
    saved->fields = fields;
    m_saved = saved;
    return true;
}

// Needs a saved state. The buffer handed back is the heap duplicate made by SaveBuffer, which fits
// the flag DropBuffer has just cleared, and it now belongs to the caller.
u8* CZIPEntry::RestoreSaved(u8* current, HeaderFields* fields) {
    DropBuffer(current);
    u8* buffer = m_saved->buffer;
    // Without a retired copy the current name is still the saved one and must not be freed.
    if (m_saved->nameCopy) {
        if (!m_namePooled) EngineFree(m_nameCopy);
        m_nameCopy = m_saved->nameCopy;
        m_namePooled = m_saved->namePooled;
    }
    m_info = m_saved->info;
    *fields = m_saved->fields;
    EngineFree(m_saved);
    m_saved = nullptr;
    return buffer;
}

// Gives up the undo once a change is final. The name freed here is the one from before the change,
// not the current one.
void CZIPEntry::ForgetSaved() {
    if (!m_saved) return;
    EngineFree(m_saved->buffer);
    if (!m_saved->namePooled) EngineFree(m_saved->nameCopy);
    EngineFree(m_saved);
    m_saved = nullptr;
}

// Unsigned addition wraps, so a delta of 2^64 - 100 moves the entry down by 100. An open member
// has to move along, since it was opened with an absolute data offset.
void CZIPEntry::Relocate(u64 delta) {
    SetOffset(GetOffset() + delta);
    if (m_member) m_member->Relocate(delta);
}

// An entry has at most one member at a time: a second call adds a reference to it and ignores
// info. Without info the entry's own facts are used.
IScanObject* CZIPEntry::OpenMember(const ZIPEntryInfo* info) {
    if (m_member) {
        m_member->AddRef();
        return m_member;
    }
    if (!info) info = GetInfo();
    const ZIPEntryInfo* localInfo = nullptr;
    u64 dataOffset = 0;
    // The local header's name and extra field may differ in length from the central ones, so the
    // data's start is taken from the local entry. A header at 1000 with a name of 8 and an extra
    // field of 4 puts the data at 1000 + 30 + 12 = 1042.
    if (IsCentral()) {
        CLFHEntry* local = m_handler ? m_handler->FindLocal(GetOffset()) : nullptr;
        if (local) {
            dataOffset = local->GetOffset() + local->HeaderSize();
            localInfo = local->GetInfo();
        }
    } else {
        dataOffset = GetOffset() + HeaderSize();
        localInfo = GetInfo();
    }
    (void)localInfo;
    ZIPEntryInfo use = *info;
    // The name always comes from the entry: it lives as long as the member.
    use.name = GetInfo()->name;
    use.nameLength = GetInfo()->nameLength;
    // Only this copy is changed; the entry goes on reporting the method found in the archive.
    if (m_handler && m_handler->IsStoredMethod(use.method)) use.method = 0;
    CZIPFile* member = new CZIPFile(m_context, this);
    if (!member) return nullptr;
    m_member = member;
    bool noTrailer = m_handler ? m_handler->NoTrailer() : true;
    if (!member->Open(m_archive, dataOffset, &use, noTrailer)) {
        // Without this the next call would hand out the member that failed to open.
        m_member = nullptr;
        member->Destroy();
        return nullptr;
    }
    return member;
}

bool CZIPEntry::CanReplace() { return m_handler && m_handler->CanReplace(this); }

bool CZIPEntry::ReplaceMember(IScanObject* data, const ZIPEntryInfo* info) {
    return m_handler && m_handler->ReplaceMember(this, data, info);
}

void CZIPEntry::DropMember(CZIPFile* member) {
    if (member && member == m_member) m_member = nullptr;
    if (member) member->Destroy();
}

// An extra field is a row of records, each with a 2-byte id, a 2-byte size and its data. A record
// of 4 data bytes at 0 puts the next one at 8. A record that claims more than is left ends the
// search with false, even if it has the wanted id, so after true the stated size can be read in
// full. That check also keeps at from passing length.
bool CZIPEntry::FindExtraField(const u8* block, u32 length, u16 id, u32* position) {
    if (!block) return false;
    u32 at = 0;
    while (length - at >= 4) {
        u16 recordId = ZipU16(block + at);
        u32 size = ZipU16(block + at + 2);
        if (size > length - at - 4) return false;
        if (recordId == id) {
            if (position) *position = at;
            return true;
        }
        at += 4 + size;
    }
    return false;
}

// Returns the number of bytes taken out, which the caller has to subtract from its length. With a
// length of 40 and a record of 16 data bytes at 4, the 16 bytes from 24 on move down to 4 and 20
// is returned. Only the first record with this id goes.
u32 CZIPEntry::RemoveExtraField(u8* block, u32 length, u16 id) {
    u32 at = 0;
    if (!FindExtraField(block, length, id, &at)) return 0;
    u32 recordEnd = at + 4 + ZipU16(block + at + 2);
    if (recordEnd >= length) return length - at;
    memmove(block + at, block + recordEnd, length - recordEnd);
    return recordEnd - at;
}

// ---------------------------------------------------------------------------

CLFHEntry::CLFHEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache,
                     u64 offset, u8 stopAtDescriptor)
    : CZIPEntry(handler, context, archive, cache), m_zip64(0), m_descriptorSignature(0),
      m_stopAtDescriptor(stopAtDescriptor), m_versionNeeded(0), m_flags(0), m_method(0), m_time(0), m_date(0),
      m_nameLength(0), m_extraLength(0), m_crc(0), m_compressedSize(0), m_uncompressedSize(0), m_offset(offset),
      m_buffer(nullptr) {}

// This runs before the base destructor, while m_bufferPooled can still tell whether the buffer may
// be freed.
CLFHEntry::~CLFHEntry() { DropBuffer(m_buffer); }

bool CLFHEntry::Parse(bool lenient, ZipReadWindow* window) {
    // Name and extra field, and the byte after them: a header with nothing
    // behind it is no member. Through the window when it holds them all; a
    // header it cannot give whole is read the long way.
    const u8* head = window ? window->Get(m_offset, ZIP_LOCAL_FIXED) : nullptr;
    if (head) {
        const u32 variable = static_cast<u32>(ZipU16(head + 26)) + ZipU16(head + 28);
        head = window->Get(m_offset, ZIP_LOCAL_FIXED + variable + 1);
    }
    // The order matters: ParseFixed sets the two lengths that ParseVariable measures the bytes by.
    if (head) return ParseFixed(head, lenient) && ParseVariable(head + ZIP_LOCAL_FIXED, window->ArchiveSize());
    u8 fixed[ZIP_LOCAL_FIXED];
    u64 got = 0;
    if (!ReadAt(m_offset, fixed, sizeof(fixed), &got) || got != sizeof(fixed)) return false;
    if (!ParseFixed(fixed, lenient)) return false;

    u64 variable = static_cast<u64>(m_nameLength) + m_extraLength;
    u64 archiveSize = ZipArchiveSize(m_archive);
    if (m_offset > archiveSize || archiveSize - m_offset < ZIP_LOCAL_FIXED + variable + 1) return false;
    DropBuffer(m_buffer);
    m_buffer = NewBuffer(static_cast<u32>(variable + 1), false);
    if (!m_buffer) return false;
    got = 0;
    if (!ReadAt(m_offset + ZIP_LOCAL_FIXED, m_buffer, variable + 1, &got) || got != variable + 1) return false;
    // The null tells ParseVariable that m_buffer is already filled, and it keeps the name copy out
    // of the pool as well.
    return ParseVariable(nullptr, archiveSize);
}

// The fixed part's fields, read through one pointer (the window's bytes or
// a copy of them).
bool CLFHEntry::ParseFixed(const u8* from, bool lenient) {
    const u32 signature = ZipU32(from);
    // Refused even when lenient, as a central record is where the local headers have come to an
    // end.
    if (signature == ZIP_SIG_CENTRAL) return false;
    if (signature != ZIP_SIG_LOCAL && !lenient) return false;
    m_versionNeeded = ZipU16(from + 4);
    m_flags = ZipU16(from + 6);
    m_method = ZipU16(from + 8);
    m_time = ZipU16(from + 10);
    m_date = ZipU16(from + 12);
    m_crc = ZipU32(from + 14);
    m_compressedSize = ZipU32(from + 18);
    m_uncompressedSize = ZipU32(from + 22);
    m_nameLength = ZipU16(from + 26);
    m_extraLength = ZipU16(from + 28);
    return true;
}

// Settles the sizes in a fixed order: the Zip64 field, then the central record where the header is
// not enough, then the cut to the archive's end. m_info is built last so that it shows the final
// values.
bool CLFHEntry::ParseVariable(const u8* variable, u64 archiveSize) {
    const u32 length = static_cast<u32>(m_nameLength) + m_extraLength + 1;
    if (variable) {
        DropBuffer(m_buffer);
        m_buffer = NewBuffer(length, true);
        if (!m_buffer) return false;
        memcpy(m_buffer, variable, length);
    }
    // length counts the byte behind the header, which is already data, so 1 is taken off. A header
    // at 0 with a name of 5 and no extra field has a length of 6 and its data at 35.
    const u64 dataStart = m_offset + ZIP_LOCAL_FIXED + length - 1;
    const u64 follows = archiveSize > dataStart ? archiveSize - dataStart : 0;
    bool unsound = false;
    if (m_compressedSize == 0xFFFFFFFF || m_uncompressedSize == 0xFFFFFFFF) {
        bool compressedInField = m_compressedSize == 0xFFFFFFFF;
        ReadZip64Extra();
        // A compressed size from the Zip64 field that cannot be right: 0
        // beside a nonzero size (no member of some bytes packs into none),
        // a value its writer never filled in; or one past the end of the
        // archive, as from a field that declares room for both sizes but
        // holds only the compressed one, the next record's head read as it.
        unsound = compressedInField &&
                  ((m_compressedSize == 0 && m_uncompressedSize != 0) || m_compressedSize > follows);
    }
    if (HasDescriptor()) {
        if (!ResolveDescriptorSizes()) return false;
    } else if (unsound) {
        ResolveCompressedSize();
    }

    // A size of 500 with 300 bytes left in the archive becomes 300, which keeps the member inside
    // the archive.
    if (m_compressedSize > follows) m_compressedSize = follows;
    BuildInfo(true, variable != nullptr);
    // BuildInfo returns nothing, so a missing name copy is how its failed allocation is noticed.
    return m_nameCopy != nullptr;
}

// Works differently from the central reader: with 16 bytes or more both sizes have fixed places,
// so the compressed one is at 8 even if the uncompressed field was not all ones. With 8 to 15
// bytes there is a single value, which goes to the first size that reads all ones.
void CLFHEntry::ReadZip64Extra() {
    u32 at = 0;
    const u8* extra = m_buffer + m_nameLength;
    if (!FindExtraField(extra, m_extraLength, ZIP_EXTRA_ZIP64, &at)) return;
    u32 size = ZipU16(extra + at + 2);
    const u8* data = extra + at + 4;
    if (size >= 16) {
        // Both sizes, as a local header should hold them.
        if (m_uncompressedSize == 0xFFFFFFFF) m_uncompressedSize = ZipClampU64(ZipU64(data));
        if (m_compressedSize == 0xFFFFFFFF) m_compressedSize = ZipClampU64(ZipU64(data + 8));
    } else if (size >= 8) {
        // Some writers give only the sizes that read all ones, in order.
        if (m_uncompressedSize == 0xFFFFFFFF)
            m_uncompressedSize = ZipClampU64(ZipU64(data));
        else if (m_compressedSize == 0xFFFFFFFF)
            m_compressedSize = ZipClampU64(ZipU64(data));
    }
    // Set by the record's presence, whatever it holds. It makes the descriptor's sizes 8 bytes
    // wide in Extent and WriteDescriptor.
    m_zip64 = 1;
}

// The central record of this header: the primary directory's, or the
// secondary's when the primary is inconsistent.
bool CLFHEntry::CentralInfo(ZIPEntryInfo* info) const {
    if (!m_handler) return false;
    CZCDHandler* primary = m_handler->GetPrimaryDirectory();
    if (!primary) return false;
    if (primary->FindRecordInfo(m_offset, info)) return true;
    // A consistent primary directory has the last word: a header it does not list has no central
    // record.
    if (!primary->IsInconsistent()) return false;
    CZCDHandler* secondary = m_handler->GetSecondaryDirectory();
    return secondary && secondary->FindRecordInfo(m_offset, info);
}

// The header of such an entry need not hold its sizes, so they come from the central record;
// without one the parse fails, as the end of the data is unknown. When the walk is to stop at such
// an entry, the header's values stay as they are.
bool CLFHEntry::ResolveDescriptorSizes() {
    if (m_stopAtDescriptor) return true;
    ZIPEntryInfo info;
    if (!CentralInfo(&info)) return false;
    m_compressedSize = info.compressedSize;
    m_uncompressedSize = info.uncompressedSize;
    m_crc = info.crc;
    if (Needs64(m_compressedSize) || Needs64(m_uncompressedSize)) m_zip64 = 1;
    u64 descriptor = m_offset + HeaderSize() + m_compressedSize;
    u8 head[4];
    u64 got = 0;
    // The descriptor's signature is optional, so it is looked for right behind the data and
    // remembered for Extent. The first test catches a sum that wrapped.
    if (descriptor >= m_offset && ReadAt(descriptor, head, 4, &got) && got == 4 && ZipU32(head) == ZIP_SIG_DESCRIPTOR)
        m_descriptorSignature = 1;
    return true;
}

// The compressed size the Zip64 field could not give comes from the central
// record, when the directory holds one for this header with the same method
// and uncompressed size; otherwise it stays as read (cut to the archive's end).
void CLFHEntry::ResolveCompressedSize() {
    ZIPEntryInfo info;
    if (!CentralInfo(&info)) return;
    if (info.method != m_method || info.uncompressedSize != m_uncompressedSize) return;
    m_compressedSize = info.compressedSize;
}

void CLFHEntry::BuildInfo(bool withName, bool pooled) {
    m_info.flags = m_flags;
    m_info.method = m_method;
    m_info.compressedSize = m_compressedSize;
    m_info.uncompressedSize = m_uncompressedSize;
    m_info.crc = m_crc;
    m_info.extraLength = m_extraLength;
    if (withName) CopyName(m_buffer, m_nameLength, pooled);
}

// The bytes from the header to the end of the descriptor. With a header of 40 and 100 bytes of
// data, a signed descriptor makes it 40 + 100 + 12 + 4 = 156, or 164 with Zip64 sizes. The figures
// must match what WriteDescriptor writes.
u64 CLFHEntry::Extent() const {
    u64 extent = HeaderSize() + m_compressedSize;
    if (HasDescriptor()) extent += (m_zip64 ? 20 : 12) + (m_descriptorSignature ? 4 : 0);
    return extent;
}

// A member without data whose name ends in a separator, or in a separator followed by one or two
// dots: "a/", "a/." and "a/.." count, while "." and ".." alone do not. Both slashes are taken as
// separators.
bool CLFHEntry::IsDirectory() const {
    if (m_compressedSize != 0 || m_nameLength == 0 || !m_buffer) return false;
    const u8* name = m_buffer;
    u32 n = m_nameLength;
    auto separator = [&](u32 fromEnd) { return fromEnd <= n && (name[n - fromEnd] == '/' || name[n - fromEnd] == '\\'); };
    if (separator(1)) return true;
    if (name[n - 1] != '.') return false;
    if (separator(2)) return true;
    return n >= 2 && name[n - 2] == '.' && separator(3);
}

// The new name and extra field are built aside and the fields are changed only after the last step
// that can fail, so false leaves the entry as it was. A date of 0 keeps both the old date and the
// old time. To be able to undo a success, Save has to be called first.
bool CLFHEntry::ApplyInfo(const ZIPEntryInfo* info, u16 date, u16 time) {
    if (!info) return false;
    bool zip64 = Needs64(info->compressedSize) || Needs64(info->uncompressedSize);
    // New name, then the extra field without its Zip64 record, then a fresh
    // one when the sizes need it.
    u16 nameLength = m_nameLength;
    const u8* name = m_buffer;
    bool renamed = info->name && (info->nameLength != m_nameLength || memcmp(info->name, m_buffer, m_nameLength) != 0);
    if (renamed) {
        nameLength = info->nameLength;
        name = reinterpret_cast<const u8*>(info->name);
    }
    u32 extraLength = m_extraLength;
    // Room for one Zip64 record, 4 bytes of head and two sizes of 8, plus the terminator.
    u8* built = static_cast<u8*>(EngineAlloc(static_cast<u32>(nameLength) + extraLength + 20 + 1));
    if (!built) return false;
    memcpy(built, name, nameLength);
    if (extraLength) memcpy(built + nameLength, m_buffer + m_nameLength, extraLength);
    extraLength -= RemoveExtraField(built + nameLength, extraLength, ZIP_EXTRA_ZIP64);
    if (zip64) {
        // The header states the extra field's length in 16 bits, so with the new record at most
        // 65515 other bytes fit.
        if (extraLength + 20 > 0xFFFF) {
            EngineFree(built);
            return false;
        }
        u8* record = built + nameLength + extraLength;
        Put16(record, ZIP_EXTRA_ZIP64);
        Put16(record + 2, 16);
        bool streamed = (info->flags & ZIP_FLAG_DESCRIPTOR) != 0;
        // With a descriptor the sizes are stated behind the data, so the header's record holds
        // zeros.
        Put64(record + 4, streamed ? 0 : info->uncompressedSize);
        Put64(record + 12, streamed ? 0 : info->compressedSize);
        extraLength += 20;
    }
    built[nameLength + extraLength] = 0;
    if (renamed && !CopyName(built, nameLength)) {
        EngineFree(built);
        return false;
    }
    DropBuffer(m_buffer);
    m_buffer = built;
    m_nameLength = nameLength;
    m_extraLength = static_cast<u16>(extraLength);
    m_zip64 = zip64 ? 1 : 0;
    m_flags = info->flags;
    m_method = info->method;
    m_compressedSize = info->compressedSize;
    m_uncompressedSize = info->uncompressedSize;
    m_crc = info->crc;
    if (date) {
        m_date = date;
        m_time = time;
    }
    m_versionNeeded = VersionNeeded(zip64, m_method);
    BuildInfo(false);
    return true;
}

// The structure is shared with the central record, so the fields a local header lacks are 0. The
// offset is not part of it: Restore does not move an entry back.
CZIPEntry::HeaderFields CLFHEntry::GetFields() const {
    HeaderFields f = {0, m_versionNeeded, m_flags, m_method, m_time, m_date, m_crc, m_compressedSize,
                      m_uncompressedSize, m_nameLength, m_extraLength, 0, m_zip64};
    return f;
}

void CLFHEntry::SetFields(const HeaderFields& f) {
    m_versionNeeded = f.versionNeeded;
    m_flags = f.flags;
    m_method = f.method;
    m_time = f.time;
    m_date = f.date;
    m_crc = f.crc;
    m_compressedSize = f.compressedSize;
    m_uncompressedSize = f.uncompressedSize;
    m_nameLength = f.nameLength;
    m_extraLength = f.extraLength;
    m_zip64 = f.zip64;
}

// The first save wins. Later calls keep it, so Restore goes back to the state before the whole
// series of changes.
bool CLFHEntry::Save() {
    if (m_saved) return true;
    return SaveBuffer(m_buffer, static_cast<u32>(m_nameLength) + m_extraLength + 1, GetFields());
}

void CLFHEntry::Restore() {
    if (!m_saved) return;
    HeaderFields fields;
    // The buffer and the lengths that divide it belong together, so both are put back before
    // anything reads the header again.
    m_buffer = RestoreSaved(m_buffer, &fields);
    SetFields(fields);
}

void CLFHEntry::Forget() { ForgetSaved(); }

// With m_zip64 set the fixed sizes are all ones, so m_buffer must hold a Zip64 record, as
// ApplyInfo makes sure.
bool CLFHEntry::WriteHeader() {
    u8 fixed[ZIP_LOCAL_FIXED];
    ZipPut32(fixed, ZIP_SIG_LOCAL);
    ZipPut16(fixed + 4, m_versionNeeded);
    ZipPut16(fixed + 6, m_flags);
    ZipPut16(fixed + 8, m_method);
    ZipPut16(fixed + 10, m_time);
    ZipPut16(fixed + 12, m_date);
    u32 compressed, uncompressed;
    if (HasDescriptor()) {
        ZipPut32(fixed + 14, 0);
        compressed = uncompressed = m_zip64 ? 0xFFFFFFFFu : 0;
    } else {
        ZipPut32(fixed + 14, m_crc);
        // With a Zip64 field both sizes come from it.
        compressed = m_zip64 ? 0xFFFFFFFFu : ZipField32(m_compressedSize);
        uncompressed = m_zip64 ? 0xFFFFFFFFu : ZipField32(m_uncompressedSize);
    }
    ZipPut32(fixed + 18, compressed);
    ZipPut32(fixed + 22, uncompressed);
    ZipPut16(fixed + 26, m_nameLength);
    ZipPut16(fixed + 28, m_extraLength);
    if (!WriteAt(m_offset, fixed, sizeof(fixed))) return false;
    return WriteAt(m_offset + ZIP_LOCAL_FIXED, m_buffer, static_cast<u64>(m_nameLength) + m_extraLength);
}

// An empty source is a success with nothing written. Otherwise the copy goes in pieces of 32 KB,
// so 70000 bytes take two full ones and one of 4464. written is set only after a full copy, and a
// failure can leave part of the data in the archive.
bool CLFHEntry::CopyData(IScanObject* data, u64 at, u64* written) {
    *written = 0;
    u64 total = 0;
    if (!data || !data->GetSize(&total)) return false;
    if (total == 0) return true;
    IMemoryManager* memory = m_context ? m_context->memoryManager : nullptr;
    const u32 piece = 0x8000;
    u8* buffer = static_cast<u8*>(memory ? memory->Allocate(piece) : EngineAlloc(piece));
    if (!buffer) return false;
    bool ok = true;
    for (u64 position = 0; position < total;) {
        u64 n = total - position < piece ? total - position : piece;
        u64 got = 0;
        if (!data->Read(position, buffer, n, &got) || got != n || !WriteAt(at + position, buffer, n)) {
            ok = false;
            break;
        }
        position += n;
    }
    // The buffer must go back to the allocator it came from; m_context decides which that was.
    if (memory)
        memory->Free(buffer);
    else
        EngineFree(buffer);
    if (ok) *written = total;
    return ok;
}

// The largest form fills the record: 4 bytes of signature, 4 of CRC and two sizes of 8 make 24.
// The compressed size comes first, the reverse of the Zip64 record.
bool CLFHEntry::WriteDescriptor(u64 at) {
    u8 record[24];
    u32 length = 0;
    if (m_descriptorSignature) {
        ZipPut32(record, ZIP_SIG_DESCRIPTOR);
        length = 4;
    }
    ZipPut32(record + length, m_crc);
    length += 4;
    if (m_zip64) {
        ZipPut64(record + length, m_compressedSize);
        ZipPut64(record + length + 8, m_uncompressedSize);
        length += 16;
    } else {
        ZipPut32(record + length, static_cast<u32>(m_compressedSize));
        ZipPut32(record + length + 4, static_cast<u32>(m_uncompressedSize));
        length += 8;
    }
    return WriteAt(at, record, length);
}

// The fields must be final before this, because the data's place follows from the header's size. A
// failure halfway leaves the archive partly written, and undoing that is up to the caller.
bool CLFHEntry::WriteLocal(IScanObject* data) {
    if (!WriteHeader()) return false;
    u64 dataStart = m_offset + HeaderSize();
    u64 written = 0;
    if (!CopyData(data, dataStart, &written)) return false;
    // The entry's extent was worked out from the stated size.
    if (written != m_compressedSize) return false;
    if (HasDescriptor() && !WriteDescriptor(dataStart + written)) return false;
    return true;
}

// ---------------------------------------------------------------------------

CCDEntry::CCDEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache)
    : CZIPEntry(handler, context, archive, cache), m_versionMadeBy(0), m_versionNeeded(0), m_flags(0), m_method(0),
      m_time(0), m_date(0), m_crc(0), m_compressedSize(0), m_uncompressedSize(0), m_nameLength(0),
      m_extraLength(0), m_commentLength(0), m_diskStart(0), m_internalAttributes(0), m_externalAttributes(0),
      m_localOffset(0), m_buffer(nullptr), m_state(1), m_removed(0), m_damaged(0), m_base(0) {}

CCDEntry::~CCDEntry() { DropBuffer(m_buffer); }

const ZIPEntryInfo* CCDEntry::GetLocalInfo() {
    CLFHEntry* local = m_handler ? m_handler->FindLocal(GetOffset()) : nullptr;
    return local ? local->GetInfo() : nullptr;
}

void CCDEntry::ReadFixed(const u8* fixed) {
    m_versionMadeBy = ZipU16(fixed + 4);
    m_versionNeeded = ZipU16(fixed + 6);
    m_flags = ZipU16(fixed + 8);
    m_method = ZipU16(fixed + 10);
    m_time = ZipU16(fixed + 12);
    m_date = ZipU16(fixed + 14);
    m_crc = ZipU32(fixed + 16);
    m_compressedSize = ZipU32(fixed + 20);
    m_uncompressedSize = ZipU32(fixed + 24);
    m_nameLength = ZipU16(fixed + 28);
    m_extraLength = ZipU16(fixed + 30);
    m_commentLength = ZipU16(fixed + 32);
    m_diskStart = ZipU16(fixed + 34);
    m_internalAttributes = ZipU16(fixed + 36);
    m_externalAttributes = ZipU32(fixed + 38);
    m_localOffset = ZipU32(fixed + 42);
}

bool CCDEntry::Parse(u64 offset, bool lenient, ZipReadWindow* window) {
    ZipCentralView view;
    const bool read = view.Read(m_cache, m_archive, offset, lenient, window);
    // Noted before the result is looked at, so a damaged record is marked even when it could not
    // be read.
    if (view.damaged) m_damaged = 1;
    if (!read) return false;
    ReadFixed(view.fixed);
    // The view's lengths replace those of the fixed part: for a clipped record they are shorter,
    // and copying by the stated ones would run past the view's bytes.
    m_nameLength = view.nameLength;
    m_extraLength = view.extraLength;
    m_commentLength = view.commentLength;
    const u32 length = static_cast<u32>(m_nameLength) + m_extraLength + m_commentLength;
    // Pieces from the pool only for records parsed out of the window (those
    // of a directory being read).
    const bool pooled = view.windowed != 0;
    DropBuffer(m_buffer);
    m_buffer = NewBuffer(length + 1, pooled);
    if (!m_buffer) return false;
    // A copy is needed because the view, and any buffer it owns, ends with this function.
    if (length) memcpy(m_buffer, view.variable, length);
    m_buffer[length] = 0;
    if (m_compressedSize == 0xFFFFFFFF || m_uncompressedSize == 0xFFFFFFFF || m_localOffset == 0xFFFFFFFF ||
        m_diskStart == 0xFFFF)
        ReadZip64Extra();
    BuildInfo(true, pooled);
    return m_nameCopy != nullptr;
}

void CCDEntry::ReadZip64Extra() {
    ZipReadCentralZip64(m_buffer + m_nameLength, m_extraLength, &m_uncompressedSize, &m_compressedSize,
                        &m_localOffset);
}

void CCDEntry::BuildInfo(bool withName, bool pooled) {
    m_info.flags = m_flags;
    m_info.method = m_method;
    m_info.compressedSize = m_compressedSize;
    m_info.uncompressedSize = m_uncompressedSize;
    m_info.crc = m_crc;
    m_info.extraLength = m_extraLength;
    if (withName) CopyName(m_buffer, m_nameLength, pooled);
}

// Leaves the Zip64 record in the extra field alone, unlike the local header's version; Prepare
// rebuilds it before writing, when the local offset counts as well. The name is the only part that
// can fail and comes first, so false leaves the record unchanged.
bool CCDEntry::ApplyInfo(const ZIPEntryInfo* info, u16 date, u16 time) {
    if (!info) return false;
    if (info->name && (info->nameLength != m_nameLength || memcmp(info->name, m_buffer, m_nameLength) != 0)) {
        u32 tail = static_cast<u32>(m_extraLength) + m_commentLength;
        u8* built = static_cast<u8*>(EngineAlloc(static_cast<u32>(info->nameLength) + tail + 1));
        if (!built) return false;
        memcpy(built, info->name, info->nameLength);
        if (tail) memcpy(built + info->nameLength, m_buffer + m_nameLength, tail);
        built[info->nameLength + tail] = 0;
        if (!CopyName(built, info->nameLength)) {
            EngineFree(built);
            return false;
        }
        DropBuffer(m_buffer);
        m_buffer = built;
        m_nameLength = info->nameLength;
    }
    m_flags = info->flags;
    m_method = info->method;
    m_compressedSize = info->compressedSize;
    m_uncompressedSize = info->uncompressedSize;
    m_crc = info->crc;
    if (date) {
        m_date = date;
        m_time = time;
    }
    bool zip64 = Needs64(m_compressedSize) || Needs64(m_uncompressedSize) || Needs64(m_localOffset);
    m_versionNeeded = VersionNeeded(zip64, m_method);
    // The high byte tells the system the record was made on and is kept: 0x0314 with a needed
    // version of 45 becomes 0x032D.
    m_versionMadeBy = static_cast<u16>((m_versionMadeBy & 0xFF00) | (m_versionNeeded & 0xFF));
    BuildInfo(false);
    return true;
}

CZIPEntry::HeaderFields CCDEntry::GetFields() const {
    HeaderFields f = {m_versionMadeBy, m_versionNeeded, m_flags, m_method, m_time, m_date, m_crc, m_compressedSize,
                      m_uncompressedSize, m_nameLength, m_extraLength, m_commentLength, 0};
    return f;
}

void CCDEntry::SetFields(const HeaderFields& f) {
    m_versionMadeBy = f.versionMadeBy;
    m_versionNeeded = f.versionNeeded;
    m_flags = f.flags;
    m_method = f.method;
    m_time = f.time;
    m_date = f.date;
    m_crc = f.crc;
    m_compressedSize = f.compressedSize;
    m_uncompressedSize = f.uncompressedSize;
    m_nameLength = f.nameLength;
    m_extraLength = f.extraLength;
    m_commentLength = f.commentLength;
}

bool CCDEntry::Save() {
    if (m_saved) return true;
    return SaveBuffer(m_buffer, static_cast<u32>(m_nameLength) + m_extraLength + m_commentLength + 1, GetFields());
}

void CCDEntry::Restore() {
    if (!m_saved) return;
    HeaderFields fields;
    m_buffer = RestoreSaved(m_buffer, &fields);
    SetFields(fields);
}

void CCDEntry::Forget() { ForgetSaved(); }

// Brings the Zip64 record in line with the sizes and the local offset. It holds only the values
// that need 64 bits, in the order ZipReadCentralZip64 expects: an uncompressed size of 5 GB beside
// two small values gives one value and 12 bytes. With no such value an old record is just removed.
bool CCDEntry::RebuildZip64Extra(bool keepUndo) {
    u64 values[3] = {m_uncompressedSize, m_compressedSize, m_localOffset};
    u32 count = 0;
    for (u64 v : values)
        if (Needs64(v)) ++count;
    // Name, the extra field without its Zip64 record, the new record, comment.
    u32 extra = m_extraLength;
    u32 room = static_cast<u32>(m_nameLength) + extra + 4 + 24 + m_commentLength + 1;
    u8* built = static_cast<u8*>(EngineAlloc(room));
    if (!built) return false;
    memcpy(built, m_buffer, static_cast<u32>(m_nameLength) + extra);
    extra -= RemoveExtraField(built + m_nameLength, extra, ZIP_EXTRA_ZIP64);
    if (count) {
        u8* record = built + m_nameLength + extra;
        Put16(record, ZIP_EXTRA_ZIP64);
        Put16(record + 2, static_cast<u16>(8 * count));
        u32 at = 4;
        for (u64 v : values) {
            if (!Needs64(v)) continue;
            Put64(record + at, v);
            at += 8;
        }
        extra += at;
    }
    bool zip64 = count != 0;
    bool raiseVersion = zip64 && m_versionNeeded < 45;
    if (extra > 0xFFFF) {
        EngineFree(built);
        return false;
    }
    // Nothing changed, so neither an undo copy nor a new buffer is needed. Testing this before
    // Save spares untouched records the cost.
    if (!raiseVersion && extra == m_extraLength && memcmp(built + m_nameLength, m_buffer + m_nameLength, extra) == 0) {
        EngineFree(built);
        return true;
    }
    if (keepUndo && !Save()) {
        EngineFree(built);
        return false;
    }
    // The comment sits behind the extra field, so it is copied once the new length is known, and
    // before m_extraLength, which still locates it in the old buffer, is updated.
    if (m_commentLength) memcpy(built + m_nameLength + extra, m_buffer + m_nameLength + m_extraLength, m_commentLength);
    built[m_nameLength + extra + m_commentLength] = 0;
    DropBuffer(m_buffer);
    m_buffer = built;
    m_extraLength = static_cast<u16>(extra);
    if (raiseVersion) {
        m_versionNeeded = 45;
        m_versionMadeBy = static_cast<u16>((m_versionMadeBy & 0xFF00) | 45);
    }
    BuildInfo(false);
    return true;
}

// Can change the length of the extra field and with it the record's size, so it has to run before
// that size is used to lay out the directory.
bool CCDEntry::Prepare(bool keepUndo) { return m_removed || RebuildZip64Extra(keepUndo); }

// fixed must have room for the whole record, not just its fixed part. Prepare has to come first,
// as values beyond 32 bits are stated only in the Zip64 record it builds.
void CCDEntry::Render(u8* fixed) const {
    ZipPut32(fixed, ZIP_SIG_CENTRAL);
    ZipPut16(fixed + 4, m_versionMadeBy);
    ZipPut16(fixed + 6, m_versionNeeded);
    ZipPut16(fixed + 8, m_flags);
    ZipPut16(fixed + 10, m_method);
    ZipPut16(fixed + 12, m_time);
    ZipPut16(fixed + 14, m_date);
    ZipPut32(fixed + 16, m_crc);
    ZipPut32(fixed + 20, ZipField32(m_compressedSize));
    ZipPut32(fixed + 24, ZipField32(m_uncompressedSize));
    ZipPut16(fixed + 28, m_nameLength);
    ZipPut16(fixed + 30, m_extraLength);
    ZipPut16(fixed + 32, m_commentLength);
    ZipPut16(fixed + 34, m_diskStart);
    ZipPut16(fixed + 36, m_internalAttributes);
    ZipPut32(fixed + 38, m_externalAttributes);
    ZipPut32(fixed + 42, ZipField32(m_localOffset));
    u32 variable = static_cast<u32>(m_nameLength) + m_extraLength + m_commentLength;
    if (variable) memcpy(fixed + ZIP_CENTRAL_FIXED, m_buffer, variable);
}

// A removed record writes nothing and counts as a success. HeaderSize is asked for only after
// Prepare, which may have changed it.
bool CCDEntry::Write(u64 offset, bool keepUndo) {
    if (m_removed) return true;
    if (!Prepare(keepUndo)) return false;
    u64 size = HeaderSize();
    u8* image = static_cast<u8*>(EngineAlloc(static_cast<u32>(size)));
    if (!image) return false;
    Render(image);
    bool ok = WriteAt(offset, image, size);
    EngineFree(image);
    return ok;
}
