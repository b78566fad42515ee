// The set store: what one loaded set keeps of its database files after they
// are released. Chunks of detection data (MD5 digest tokens rewritten to ids
// filed with the MD5 database), the quick-match records, section copies
// loaded on demand, the unique driver-id lists and the driver cache.
#pragma once

#include "database/manager/db_chunk_store.h"
#include "database/manager/driver_cache.h"
#include "database/manager/driver_tokens.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostServices;
class IDBPopulate;
class FindDatabase;
class NamesDatabase;
class RepairDatabase;
class ExtraDatabase;
class QuickLUT;
class DBStore;
struct Md5RewriteArea;

// The chunks built from one block record of the find database.
struct CHUNK_STORAGE {
    Quicks** quicks;      // quick-match records (block record 3 only)
    ChunkStore** stores;  // the chunks
    u16 built;            // entries built in the current pass
    u16 total;            // entries built in all
};

// Section store types of SectionByType.
enum SectionStoreType : u32 {
    SECTION_EXTRA_DRIVERS = 4,  // extra database section 16, copied by Build
    SECTION_FIND_8 = 5,         // the others are find sections loaded on demand
    SECTION_FIND_9 = 6,
    SECTION_FIND_7 = 7,
    SECTION_FIND_0 = 8,
    SECTION_FIND_11 = 9,
    SECTION_FIND_12 = 10,
};

enum DBStoreBuildResult : u32 {
    DB_STORE_BUILD_FAILED = 0,
    DB_STORE_BUILT = 1,
    DB_STORE_BUILD_FAILED_FIRST = 2,
};

enum : u32 {
    kDBStoreChunkRecords = 4,
    kDriverIdPairs = 100,
};

// Unique driver ids met in the driver records, in blocks of 100 pairs.
class CDriverIDList : public MemoryBase {
public:
    struct Pair {
        const u8* record;
        u32 id;
    };

    CDriverIDList() : m_next(nullptr), m_last(nullptr), m_used(0) {}
    ~CDriverIDList() override;
    CDriverIDList(const CDriverIDList&) = delete;
    CDriverIDList& operator=(const CDriverIDList&) = delete;

    // Appends to the last block of the chain; false when a further block
    // cannot be allocated. Called on the first block.
    bool Add(const u8* record, u32 id);

    const CDriverIDList* Next() const { return m_next; }
    u32 Used() const { return m_used; }
    const Pair& At(u32 index) const { return m_pairs[index]; }

private:
    CDriverIDList* m_next;
    // In the first block: the chain's last block (null while it is itself).
    CDriverIDList* m_last;
    Pair m_pairs[kDriverIdPairs];
    u32 m_used;
};

// The first record of `id` in the list and the blocks chained to it.
bool FindDriverId(const CDriverIDList* list, u32 id, const u8** out);

// Records the unique-id tokens of one driver record in the store's lists.
class CUIDFinder : public CDriverWalker {
public:
    CUIDFinder(DBStore* store, const u8* record) : m_record(record), m_cursor(nullptr), m_store(store) {}
    void Visit(u32 code, const u8* token, u32 length) override;

private:
    const u8* m_record;
    const u8* m_cursor;
    DBStore* m_store;
};

class DBStore : public MemoryBase {
public:
    DBStore(IHostServices* host, FindDatabase* find, NamesDatabase* names, RepairDatabase* repair,
            ExtraDatabase* extra, IDBPopulate* populate);
    ~DBStore() override;
    DBStore(const DBStore&) = delete;
    DBStore& operator=(const DBStore&) = delete;

    // 1 when built (also when already built); 0 or 2 on failure.
    u32 Build();
    // Loads an on-demand find section (types 5 to 10): 1 when the store
    // exists afterwards, or the find database is unusable, or the section is
    // absent; 2 when it cannot be copied.
    u32 LoadFindSection(u32 type);
    // The section store of a type, null when none is held.
    SectionStore* SectionByType(u32 type) const;

    FindDatabase* Find() const { return m_find; }
    NamesDatabase* Names() const { return m_names; }
    RepairDatabase* Repair() const { return m_repair; }
    ExtraDatabase* Extra() const { return m_extra; }
    // The databases are released by the loader after the build; the store
    // forgets them then.
    void ForgetDatabases();

    const QuickLUT* Lut() const { return m_lut; }
    // The chunks of block record 3, 4, 5 or 10 (null for any other).
    const CHUNK_STORAGE* ChunksOf(u32 blockRecord) const;
    // The chunk store whose data hold `p`, null when none does.
    const ChunkStore* ChunkHolding(const u8* p) const;
    CDriverIDList* IdList(u32 which) const { return which < 2 ? m_idLists[which] : nullptr; }
    CDriverCache& DriverCache() { return m_cache; }
    void ReleaseDriverCache() { m_cache.Release(); }
    bool IsBuilt() const { return m_built != 0; }

    // The unique-id walk over one driver record, bounded by `end`.
    void CollectUniqueIds(const u8* record, const u8* end);

private:
    void Clear();
    void ReleaseEntry(CHUNK_STORAGE& storage, u32 index);
    u32 BuildRecord(u32 slot, Md5RewriteArea* area);

    CDriverCache m_cache;
    FindDatabase* m_find;
    NamesDatabase* m_names;
    RepairDatabase* m_repair;
    ExtraDatabase* m_extra;
    CHUNK_STORAGE m_chunks[kDBStoreChunkRecords];
    u32 m_chunkSlots[kDBStoreChunkRecords];  // pointer-array sizes
    QuickLUT* m_lut;
    SectionStore* m_sections[7];
    u32 m_firstBuild;
    u32 m_built;
    CDriverIDList* m_idLists[2];
    IDBPopulate* m_populate;
};

// The section store of `type` in `store`, null for a type without one.
SectionStore* SectionByType(const DBStore* store, u32 type);
