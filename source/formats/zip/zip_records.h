// ZIP records as the structure handler reads them: the entry record a host
// sees (ZIPEntryInfo), the entry interface (IZIPEntry), and the entry classes
// holding one local file header (CLFHEntry) or one central-directory record
// (CCDEntry) each, with the extra-field helpers they share.
#pragma once

#include <cstddef>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/file_cache.h"

class CFileCache;
class CZIPFile;
class CZIPHandler;
class IScanObject;
struct EngineContext;

enum ZIPSignature : u32 {
    ZIP_SIG_LOCAL = 0x04034B50,
    ZIP_SIG_CENTRAL = 0x02014B50,
    ZIP_SIG_END = 0x06054B50,
    ZIP_SIG_ZIP64_END = 0x06064B50,
    ZIP_SIG_LOCATOR = 0x07064B50,
    ZIP_SIG_DESCRIPTOR = 0x08074B50,
    ZIP_SIG_PK00 = 0x30304B50,
};

enum : u16 {
    ZIP_FLAG_ENCRYPTED = 0x1,
    ZIP_FLAG_DESCRIPTOR = 0x8,
    ZIP_EXTRA_ZIP64 = 1,
};

const u32 ZIP_LOCAL_FIXED = 30;
const u32 ZIP_CENTRAL_FIXED = 46;
const u32 ZIP_END_FIXED = 22;
const u32 ZIP_ZIP64_END_FIXED = 56;
const u32 ZIP_LOCATOR_SIZE = 20;
const u64 ZIP_LARGEST_SIGNED = 0x7FFFFFFFFFFFFFFFull;
// A member whose stated size cannot be right (below its compressed size)
// learns its size by decoding to the stream's end, but never past this: a
// few hundred bytes of some methods decode to gigabytes.
const u64 ZIP_UNSTATED_SIZE_CEILING = 0x7FFFFFFF;

// The entry as the host sees it (i386 layout, 32 bytes).
struct ZIPEntryInfo {
    u16 flags;
    u16 method;
    u64 compressedSize;
    u64 uncompressedSize;
    u32 crc;
    const char* name;  // zero-terminated copy owned by the entry
    u16 nameLength;
    u16 extraLength;
};

// Plain interface: the operations first, the destructors at slots 4 and 5.
class IZIPEntry {
public:
    virtual IScanObject* OpenMember(const ZIPEntryInfo* info) = 0;  // slot 0
    virtual u32 IsCentral() = 0;                                    // slot 1
    virtual const ZIPEntryInfo* GetInfo() = 0;                      // slot 2
    virtual const ZIPEntryInfo* GetLocalInfo() = 0;                 // slot 3
    virtual ~IZIPEntry() {}                                         // slots 4, 5
};

// Little-endian field access.
inline u16 ZipU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 ZipU32(const u8* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24; }
inline u64 ZipU64(const u8* p) { return static_cast<u64>(ZipU32(p)) | static_cast<u64>(ZipU32(p + 4)) << 32; }
// A stored 64-bit value with its top bit set stands for the largest signed one.
inline u64 ZipClampU64(u64 value) { return value > ZIP_LARGEST_SIGNED ? ZIP_LARGEST_SIGNED : value; }

// Reads through the archive's page cache (or the archive when it has none);
// false on a failed read, `got` holds what came.
bool ZipReadAt(CFileCache* cache, IScanObject* archive, u64 offset, void* buffer, u64 count, u64* got);
// The archive's size, 0 when it cannot be had.
u64 ZipArchiveSize(IScanObject* archive);
// Writes all of buffer at offset; false when the archive takes fewer bytes.
bool ZipWriteAt(IScanObject* archive, u64 offset, const void* buffer, u64 count);
// A size or offset from here on needs a Zip64 field.
inline bool ZipNeeds64(u64 value) { return value >= 0xFFFFFFFFull; }
// The 32-bit field of a value: the marker when it needs Zip64.
inline u32 ZipField32(u64 value) { return ZipNeeds64(value) ? 0xFFFFFFFFu : static_cast<u32>(value); }
inline void ZipPut16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void ZipPut32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void ZipPut64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Hands out the small pieces a walk keeps (entries, their header bytes and
// names) from 4 KB chunks, and gives the chunks back all at once. A piece it
// does not take (null: too large, or no chunk to be had) comes from the heap.
// Under AddressSanitizer everything between pieces stays poisoned, with a gap
// after each, so that an overrun is still caught.
class ZipBlockPool {
public:
    ZipBlockPool() : m_chunks(nullptr), m_next(nullptr), m_left(0) {}
    ~ZipBlockPool() { Release(); }
    ZipBlockPool(const ZipBlockPool&) = delete;
    ZipBlockPool& operator=(const ZipBlockPool&) = delete;

    // size bytes aligned to 8, or null.
    void* Take(u32 size);
    // Every chunk back to the heap: no piece may be used afterwards.
    void Release();
    // Where the next piece would come from; Rollback gives back every piece
    // taken since (the pieces of an entry that failed to parse).
    struct Mark {
        void* chunk;
        u8* next;
        u32 left;
    };
    Mark Here() const {
        Mark mark = {m_chunks, m_next, m_left};
        return mark;
    }
    void Rollback(const Mark& mark);

private:
    struct Chunk {
        Chunk* next;
    };
    Chunk* m_chunks;
    u8* m_next;
    u32 m_left;
};

// A copy of a stretch of the archive that headers are parsed out of, kept
// while the reads stay inside it and the cache keeps its bytes. A stretch
// of `capacity` bytes is read from the first offset asked for outside it.
class ZipReadWindow {
public:
    explicit ZipReadWindow(u32 capacity);
    ~ZipReadWindow();
    ZipReadWindow(const ZipReadWindow&) = delete;
    ZipReadWindow& operator=(const ZipReadWindow&) = delete;

    // Forgets what is held; reads go to this archive from here on.
    void Bind(CFileCache* cache, IScanObject* archive);
    void Forget() { m_length = 0; }
    // The count bytes at offset, or null when the archive does not hold them
    // all, they are more than the capacity, or a read fails.
    const u8* Get(u64 offset, u32 count) {
        if (m_length && offset >= m_start && offset - m_start <= m_length && m_length - (offset - m_start) >= count &&
            (!m_cache || m_cache->Generation() == m_generation))
            return m_data + (offset - m_start);
        return Fill(offset, count);
    }
    // The archive's size when the held stretch was read.
    u64 ArchiveSize() const { return m_archiveSize; }

private:
    const u8* Fill(u64 offset, u32 count);

    CFileCache* m_cache;
    IScanObject* m_archive;
    u8* m_data;
    u32 m_capacity;
    u32 m_length;
    u64 m_start;
    u64 m_archiveSize;
    u32 m_generation;
};

// The values of a central record's Zip64 field (in the extra field given)
// that stand for the 32-bit ones reading all ones, in the order uncompressed
// size, compressed size, local offset.
void ZipReadCentralZip64(const u8* extra, u32 extraLength, u64* uncompressed, u64* compressed, u64* localOffset);

// Flags, method, CRC, sizes and lengths of the central record whose fixed
// part is `fixed` and whose name and extra field (`extraLength` of it, as
// much as the archive holds) follow at `variable`, with the Zip64 values
// taken, and its recorded local offset. The name points into `variable` and
// is not zero-terminated.
void ZipCentralFacts(const u8* fixed, const u8* variable, u16 nameLength, u16 extraLength, ZIPEntryInfo* info,
                     u64* localOffset);

// One central record as the archive holds it: its fixed part, then its name,
// extra field and comment, the last two cut to what the archive holds. The
// rules are those of CCDEntry::Parse, which reads its record through a view.
class ZipCentralView {
public:
    ZipCentralView();
    ~ZipCentralView();
    ZipCentralView(const ZipCentralView&) = delete;
    ZipCentralView& operator=(const ZipCentralView&) = delete;

    // False at the end records (no damage) and on a bad or short record
    // (damage marked unless lenient). A record the window holds whole is
    // taken from it; anything else is read into the view's own buffer. The
    // bytes stay until the next Read or a read through the window.
    bool Read(CFileCache* cache, IScanObject* archive, u64 offset, bool lenient, ZipReadWindow* window);
    // Bytes the record takes in the archive.
    u64 Size() const { return ZIP_CENTRAL_FIXED + static_cast<u64>(nameLength) + extraLength + commentLength; }
    // ZipCentralFacts of the record.
    void Facts(ZIPEntryInfo* info, u64* localOffset) const;

    u8 fixed[ZIP_CENTRAL_FIXED];
    const u8* variable;  // name, extra field, comment
    u16 nameLength, extraLength, commentLength;
    u8 damaged;
    u8 windowed;  // the bytes are the window's

private:
    u8* m_owned;
};

class CZIPEntry : public MemoryBase {
public:
    class XZIPEntry : public IZIPEntry {
    public:
        explicit XZIPEntry(CZIPEntry* outer) : m_outer(outer) {}
        IScanObject* OpenMember(const ZIPEntryInfo* info) override { return m_outer->OpenMember(info); }
        u32 IsCentral() override { return m_outer->IsCentral(); }
        const ZIPEntryInfo* GetInfo() override { return m_outer->GetInfo(); }
        const ZIPEntryInfo* GetLocalInfo() override { return m_outer->GetLocalInfo(); }

    private:
        CZIPEntry* m_outer;
    };

    CZIPEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache);
    ~CZIPEntry() override;
    CZIPEntry(const CZIPEntry&) = delete;
    CZIPEntry& operator=(const CZIPEntry&) = delete;

    // An entry whose object, header bytes and name come from the pool when
    // it has room (the heap otherwise); null without memory. Such an entry
    // goes through Destroy, and before the pool is released.
    template <class T, class... Args>
    static T* Make(ZipBlockPool* pool, Args... args) {
        void* place = pool ? pool->Take(sizeof(T)) : nullptr;
        T* entry = place ? new (place) T(args...) : new T(args...);
        if (entry) {
            CZIPEntry* base = entry;
            base->m_pool = pool;
            base->m_inPool = place != nullptr;
        }
        return entry;
    }
    // Ends an entry made by Make (or by new).
    void Destroy();

    virtual u64 GetOffset() const = 0;
    virtual u32 IsCentral() = 0;
    virtual const ZIPEntryInfo* GetInfo() = 0;
    virtual const ZIPEntryInfo* GetLocalInfo() = 0;
    // Takes flags, method, sizes, CRC and name from info; date and time when
    // date is not 0. False when a buffer cannot be had (entry unchanged).
    virtual bool ApplyInfo(const ZIPEntryInfo* info, u16 date, u16 time) = 0;
    // The header moved by delta; an opened member moves its data with it.
    virtual void Relocate(u64 delta);
    virtual u64 HeaderSize() const = 0;
    virtual void SetOffset(u64 offset) = 0;

    IZIPEntry* Interface() { return &m_xZIPEntry; }
    IScanObject* OpenMember(const ZIPEntryInfo* info);
    // The member object died (its last reference went).
    void DropMember(CZIPFile* member);
    CZIPFile* Member() const { return m_member; }
    CZIPHandler* Handler() const { return m_handler; }
    // Asked by the member before it is opened for writing, and its way back
    // into the archive (both null: the member goes).
    bool CanReplace();
    bool ReplaceMember(IScanObject* data, const ZIPEntryInfo* info);

    // Offset of the extra record {u16 id, u16 size, data} with this id.
    static bool FindExtraField(const u8* block, u32 length, u16 id, u32* position);
    // Cuts the record out; the bytes removed (0 when not found).
    static u32 RemoveExtraField(u8* block, u32 length, u16 id);

protected:
    // The header fields a replacement changes (a local header leaves the
    // central record's own ones at 0).
    struct HeaderFields {
        u16 versionMadeBy, versionNeeded, flags, method, time, date;
        u32 crc;
        u64 compressedSize, uncompressedSize;
        u16 nameLength, extraLength, commentLength;
        u8 zip64;
    };
    // A replacement may be undone: one record of what it changes, made
    // before it starts: the header fields, the old buffer, the entry record
    // and, when the name changed, the old name copy.
    struct Saved {
        u8* buffer;
        char* nameCopy;
        u8 namePooled;
        ZIPEntryInfo info;
        HeaderFields fields;
    };

    bool ReadAt(u64 offset, void* buffer, u64 count, u64* got);
    bool WriteAt(u64 offset, const void* buffer, u64 count) { return ZipWriteAt(m_archive, offset, buffer, count); }
    // Starts an undo record: a copy of the record's buffer, the header fields
    // and the entry record; false without memory.
    bool SaveBuffer(const u8* buffer, u32 length, const HeaderFields& fields);
    // Ends the undo record by putting it back: frees the current buffer and
    // answers the saved one; the saved fields go to `fields`.
    u8* RestoreSaved(u8* current, HeaderFields* fields);
    // Ends the undo record, keeping the changes.
    void ForgetSaved();
    // Keeps the name copy for an undo when one is being recorded.
    void RetireNameCopy();
    // Zero-terminated copy of name into m_nameCopy, from the pool when asked
    // and there is one; false without memory.
    bool CopyName(const u8* name, u16 length, bool pooled = false);
    // The header buffer: a new one of size bytes (from the pool when asked),
    // and the old one given back.
    u8* NewBuffer(u32 size, bool pooled);
    void DropBuffer(u8* buffer);

    CZIPHandler* m_handler;
    EngineContext* m_context;
    IScanObject* m_archive;
    CFileCache* m_cache;
    XZIPEntry m_xZIPEntry;
    CZIPFile* m_member;
    char* m_nameCopy;
    ZIPEntryInfo m_info;
    Saved* m_saved;
    ZipBlockPool* m_pool;
    // Which pieces are the pool's (given back with it, not one by one).
    u8 m_inPool, m_bufferPooled, m_namePooled;
};

class CCDEntry;

class CLFHEntry : public CZIPEntry {
public:
    CLFHEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache, u64 offset,
              u8 stopAtDescriptor);
    ~CLFHEntry() override;

    u64 GetOffset() const override { return m_offset; }
    u32 IsCentral() override { return 0; }
    const ZIPEntryInfo* GetInfo() override { return &m_info; }
    const ZIPEntryInfo* GetLocalInfo() override { return &m_info; }
    bool ApplyInfo(const ZIPEntryInfo* info, u16 date, u16 time) override;
    u64 HeaderSize() const override { return ZIP_LOCAL_FIXED + static_cast<u64>(m_nameLength) + m_extraLength; }
    void SetOffset(u64 offset) override { m_offset = offset; }

    // With a window the header is read through it, and the entry's pieces
    // come from its pool.
    bool Parse(bool lenient, ZipReadWindow* window = nullptr);
    // Header, data and descriptor.
    u64 Extent() const;
    bool IsDirectory() const;
    bool HasDescriptor() const { return (m_flags & ZIP_FLAG_DESCRIPTOR) != 0; }
    u16 Flags() const { return m_flags; }
    bool UsesZip64() const { return m_zip64 != 0; }
    bool HasDescriptorSignature() const { return m_descriptorSignature != 0; }
    u64 CompressedSize() const { return m_compressedSize; }

    // Header at the entry's offset, the data object's whole content behind it,
    // then the descriptor when the sizes follow the data.
    bool WriteLocal(IScanObject* data);

    // Undo of ApplyInfo: Save before it, then Restore or Forget. Save is
    // false without memory (nothing changed).
    bool Save();
    void Restore();
    void Forget();

private:
    HeaderFields GetFields() const;
    void SetFields(const HeaderFields& f);
    // The parse after the fixed part: the name and extra field (with the
    // byte after them) in variable; false without memory.
    bool ParseVariable(const u8* variable, u64 archiveSize);
    // The fixed part at `from`: false when it is no local header.
    bool ParseFixed(const u8* from, bool lenient);
    void ReadZip64Extra();
    // The entry record of this header's central record (its name left out).
    bool CentralInfo(ZIPEntryInfo* info) const;
    bool ResolveDescriptorSizes();
    void ResolveCompressedSize();
    void BuildInfo(bool withName, bool pooled = false);
    bool WriteHeader();
    bool CopyData(IScanObject* data, u64 at, u64* written);
    bool WriteDescriptor(u64 at);

    // Smallest first: they fill the base's tail, and every walked header
    // is kept.
    u8 m_zip64;
    u8 m_descriptorSignature;
    u8 m_stopAtDescriptor;
    u16 m_versionNeeded, m_flags, m_method, m_time, m_date;
    u16 m_nameLength, m_extraLength;
    u32 m_crc;
    u64 m_compressedSize, m_uncompressedSize;
    u64 m_offset;
    u8* m_buffer;  // name, then extra field
};

class CCDEntry : public CZIPEntry {
public:
    CCDEntry(CZIPHandler* handler, EngineContext* context, IScanObject* archive, CFileCache* cache);
    ~CCDEntry() override;

    u64 GetOffset() const override { return m_base + m_localOffset; }
    u32 IsCentral() override { return m_state; }
    const ZIPEntryInfo* GetInfo() override { return &m_info; }
    const ZIPEntryInfo* GetLocalInfo() override;
    bool ApplyInfo(const ZIPEntryInfo* info, u16 date, u16 time) override;
    u64 HeaderSize() const override {
        return ZIP_CENTRAL_FIXED + static_cast<u64>(m_nameLength) + m_extraLength + m_commentLength;
    }
    void SetOffset(u64 offset) override { m_localOffset = offset - m_base; }

    // False at the end records (no damage) and on a bad record (damage
    // marked unless lenient); a clipped extra field or comment marks damage.
    // With a window the record is read through it, and the entry's pieces
    // come from its pool.
    bool Parse(u64 offset, bool lenient, ZipReadWindow* window = nullptr);
    void SetBase(u64 base) { m_base = base; }
    u64 Base() const { return m_base; }
    void SetState(u32 state) { m_state = state; }
    void MarkRemoved() { m_removed = 1; }
    bool IsRemoved() const { return m_removed != 0; }
    bool IsDamaged() const { return m_damaged != 0; }
    u64 RelativeOffset() const { return m_localOffset; }
    void Unremove() { m_removed = 0; }

    // The record at offset (relative local offset, Zip64 field rebuilt as the
    // values need it). A removed record writes nothing. With `keepUndo` a
    // record whose extra field changes saves itself first.
    bool Write(u64 offset, bool keepUndo);
    // The same in two steps: Prepare rebuilds the extra field, Render puts
    // the HeaderSize() bytes of the record into out.
    bool Prepare(bool keepUndo);
    void Render(u8* out) const;

    bool Save();
    void Restore();
    void Forget();
    bool IsSaved() const { return m_saved != nullptr; }

private:
    HeaderFields GetFields() const;
    void SetFields(const HeaderFields& f);
    // The fixed part's fields.
    void ReadFixed(const u8* fixed);
    void ReadZip64Extra();
    void BuildInfo(bool withName, bool pooled = false);
    // Rebuilds the extra field: the Zip64 record dropped, and a new one
    // appended when the values need it. False without memory or room.
    bool RebuildZip64Extra(bool keepUndo);

    u16 m_versionMadeBy, m_versionNeeded, m_flags, m_method, m_time, m_date;
    u32 m_crc;
    u64 m_compressedSize, m_uncompressedSize;
    u16 m_nameLength, m_extraLength, m_commentLength, m_diskStart, m_internalAttributes;
    u32 m_externalAttributes;
    u64 m_localOffset;
    u8* m_buffer;  // name, extra field, comment
    u32 m_state;
    u8 m_removed;
    u8 m_damaged;
    u64 m_base;
};

HOST_LAYOUT_ASSERT(sizeof(ZIPEntryInfo) == 32, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, compressedSize) == 4, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, uncompressedSize) == 12, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, crc) == 20, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, name) == 24, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, nameLength) == 28, "ZIPEntryInfo layout");
HOST_LAYOUT_ASSERT(offsetof(ZIPEntryInfo, extraLength) == 30, "ZIPEntryInfo layout");
