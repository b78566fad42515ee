/*
 * Builds and owns what a loaded set keeps from its database files. Build clears any partial
 * result, copies the extra drivers section, then makes the chunk stores record by record and
 * lastly the driver cache from the chunks of block record 3. The find database must still be
 * attached for Build and for LoadFindSection; after ForgetDatabases only what was already copied
 * can be served. A failed Build leaves the store marked unbuilt, so a later call starts over.
 */
#include "database/manager/db_store.h"

#include <string.h>

#include "database/manager/db_extra.h"
#include "database/manager/db_image.h"
#include "database/md5/db_populate.h"
#include "database/manager/db_sections.h"
#include "database/md5/md5_token_rewrite.h"
#include "runtime/memory/host_allocator.h"

namespace {

// Block records of the chunk stores, in build order.
const u32 kChunkRecords[kDBStoreChunkRecords] = {3, 4, 5, 10};
const u32 kQuickRecord = 2;
const u32 kExtraDriversSection = 16;
const u32 kFirstSectionType = 4;
const u32 kLastSectionType = 10;
// Find section of each on-demand type 5 to 10.
const u32 kFindSectionOfType[6] = {8, 9, 7, 0, 11, 12};

// Assembles the value low byte first, whatever the alignment of the pointer: bytes 1, 2, 0, 0 give
// 513.
u32 Load32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

}  // namespace

// --------------------------------------------------------------- CDriverIDList

CDriverIDList::~CDriverIDList() {
    // The chain is released block by block, without recursion.
    CDriverIDList* next = m_next;
    // A block's destructor deletes whatever chain it still holds, so each block is unlinked before
    // its own delete. Otherwise a long chain would nest one destructor call per block.
    m_next = nullptr;
    while (next != nullptr) {
        CDriverIDList* after = next->m_next;
        next->m_next = nullptr;
        delete next;
        next = after;
    }
}

bool CDriverIDList::Add(const u8* record, u32 id) {
    // The first block remembers the tail, so an append does not walk the chain. The 101st pair
    // finds the block full and opens a second one.
    CDriverIDList* block = m_last != nullptr ? m_last : this;
    if (block->m_used >= kDriverIdPairs) {
        CDriverIDList* next = new CDriverIDList();
        if (next == nullptr) return false;
        block->m_next = next;
        m_last = next;
        block = next;
    }
    block->m_pairs[block->m_used++] = {record, id};
    return true;
}

bool FindDriverId(const CDriverIDList* list, u32 id, const u8** out) {
    // Blocks and pairs are visited in the order they were added, so the earliest record wins when
    // an id occurs twice.
    for (const CDriverIDList* block = list; block != nullptr; block = block->Next()) {
        for (u32 i = 0; i < block->Used(); ++i) {
            if (block->At(i).id != id) continue;
            if (out != nullptr) *out = block->At(i).record;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------------ CUIDFinder

void CUIDFinder::Visit(u32 code, const u8* token, u32 length) {
    m_cursor = token;
    // The id is the u32 at token offset 4; a token too short to hold it
    // records nothing.
    if (length < 8) return;
    CDriverIDList* list = nullptr;
    if (code == DRIVER_TOKEN_UNIQUE_ID)
        list = m_store->IdList(0);
    else if (code == DRIVER_TOKEN_UNIQUE_ID2)
        list = m_store->IdList(1);
    if (list != nullptr) list->Add(m_record, Load32(token + 4));
}

// --------------------------------------------------------------------- DBStore

DBStore::DBStore(IHostServices* host, FindDatabase* find, NamesDatabase* names, RepairDatabase* repair,
                 ExtraDatabase* extra, IDBPopulate* populate)
    : m_cache(host), m_find(find), m_names(names), m_repair(repair), m_extra(extra), m_lut(nullptr),
      m_firstBuild(1), m_built(0), m_populate(populate) {
    memset(m_chunks, 0, sizeof(m_chunks));
    memset(m_chunkSlots, 0, sizeof(m_chunkSlots));
    memset(m_sections, 0, sizeof(m_sections));
    m_idLists[0] = new CDriverIDList();
    m_idLists[1] = new CDriverIDList();
    if (find != nullptr) {
        m_lut = new QuickLUT(find);
        // An incomplete table is dropped at once; the null pointer later makes Build answer 2
        // instead of matching against partial data.
        if (m_lut != nullptr && m_lut->Incomplete()) {
            delete m_lut;
            m_lut = nullptr;
        }
    }
}

DBStore::~DBStore() {
    // Clear spares the sections of types 8 and 10, so the loop after it has to delete what is
    // left.
    Clear();
    for (SectionStore*& section : m_sections) {
        delete section;
        section = nullptr;
    }
    delete m_lut;
    delete m_idLists[0];
    delete m_idLists[1];
}

// Detaches without deleting, as the store does not own the databases. Afterwards LoadFindSection
// answers 1 without loading anything new, and Build fails unless it has already succeeded.
void DBStore::ForgetDatabases() {
    m_find = nullptr;
    m_names = nullptr;
    m_repair = nullptr;
    m_extra = nullptr;
}

SectionStore* DBStore::SectionByType(u32 type) const {
    if (type < kFirstSectionType || type > kLastSectionType) return nullptr;
    return m_sections[type - kFirstSectionType];
}

SectionStore* SectionByType(const DBStore* store, u32 type) {
    return store != nullptr ? store->SectionByType(type) : nullptr;
}

u32 DBStore::LoadFindSection(u32 type) {
    // Type 4 comes from the extra database through Build, so it is only reported here: 1 when
    // held, 2 when not. Types outside 4 to 10 also give 2.
    if (type <= kFirstSectionType || type > kLastSectionType) return SectionByType(type) ? 1 : 2;
    SectionStore*& slot = m_sections[type - kFirstSectionType];
    if (slot != nullptr) return 1;
    // An answer of 1 does not promise a store; callers have to ask SectionByType for it.
    if (m_find == nullptr || m_find->GetStatus() != DB_STATUS_OK) return 1;
    // The table starts at type 5: type 5 gives index 0 and section 8, type 10 gives index 5 and
    // section 12.
    DBSection* section = m_find->OpenSection(kFindSectionOfType[type - kFirstSectionType - 1]);
    if (section == nullptr) return 1;
    SectionStore* store = new SectionStore(section, SECTION_TAG_FIND);
    m_find->CloseSection(section);
    if (store == nullptr || !store->IsGood()) {
        delete store;
        return 2;
    }
    slot = store;
    return 1;
}

const CHUNK_STORAGE* DBStore::ChunksOf(u32 blockRecord) const {
    for (u32 i = 0; i < kDBStoreChunkRecords; ++i)
        if (kChunkRecords[i] == blockRecord) return &m_chunks[i];
    return nullptr;
}

const ChunkStore* DBStore::ChunkHolding(const u8* p) const {
    for (const CHUNK_STORAGE& storage : m_chunks) {
        if (storage.stores == nullptr) continue;
        // Entries below the built count are complete; later slots may still be null.
        for (u32 i = 0; i < storage.built; ++i) {
            const ChunkStore* chunk = storage.stores[i];
            // The end is exclusive, so a pointer just past one chunk's data is not taken to lie in
            // it.
            if (chunk != nullptr && p >= chunk->Data() && p < chunk->End()) return chunk;
        }
    }
    return nullptr;
}

void DBStore::CollectUniqueIds(const u8* record, const u8* end) {
    if (record == nullptr || end == nullptr || record >= end) return;
    CUIDFinder finder(this, record);
    finder.Walk(record, end);
}

// Pointers are nulled after deletion, so an entry can be released again, as happens when Clear
// runs after a failed BuildRecord.
void DBStore::ReleaseEntry(CHUNK_STORAGE& storage, u32 index) {
    if (storage.quicks != nullptr) {
        delete storage.quicks[index];
        storage.quicks[index] = nullptr;
    }
    if (storage.stores != nullptr) {
        delete storage.stores[index];
        storage.stores[index] = nullptr;
    }
}

void DBStore::Clear() {
    for (u32 i = 0; i < kDBStoreChunkRecords; ++i) {
        CHUNK_STORAGE& storage = m_chunks[i];
        // The slot count is used rather than the built count. It is set only once both arrays are
        // allocated and zeroed, so after a failed allocation no entry is touched.
        for (u32 e = 0; e < m_chunkSlots[i]; ++e) ReleaseEntry(storage, e);
        EngineFree(storage.quicks);
        EngineFree(storage.stores);
        storage.quicks = nullptr;
        storage.stores = nullptr;
        storage.built = 0;
        // The first-build flag stays set until a build succeeds, so a retry after a failure starts
        // again at entry 0.
        if (m_firstBuild) storage.total = 0;
        m_chunkSlots[i] = 0;
    }
    // The on-demand stores of types 8 and 10 outlive a rebuild.
    static const u32 kClearedTypes[5] = {4, 5, 6, 7, 9};
    for (u32 type : kClearedTypes) {
        delete m_sections[type - kFirstSectionType];
        m_sections[type - kFirstSectionType] = nullptr;
    }
}

u32 DBStore::BuildRecord(u32 slot, Md5RewriteArea* area) {
    const u32 record = kChunkRecords[slot];
    CHUNK_STORAGE& storage = m_chunks[slot];
    const u32 n = m_find->GetChunkCount(record);
    // A record without chunks is no failure; its arrays stay null.
    if (n == 0) return DB_STORE_BUILT;
    const u32 bytes = n * static_cast<u32>(sizeof(void*));
    storage.quicks = static_cast<Quicks**>(EngineAlloc(bytes));
    storage.stores = static_cast<ChunkStore**>(EngineAlloc(bytes));
    if (storage.quicks == nullptr || storage.stores == nullptr) return DB_STORE_BUILD_FAILED_FIRST;
    memset(storage.quicks, 0, bytes);
    memset(storage.stores, 0, bytes);
    m_chunkSlots[slot] = n;

    u32 quickPosition = 0;
    u32 position = 0;
    // Starts at 0 in practice, since Clear resets the total before every build up to the first
    // success.
    for (u32 e = storage.total; e < n; ++e) {
        // Result 2 marks a failure at the very first chunk of record 3 or in the set-up; a failure
        // at any later chunk gives 0.
        const u32 failure = (record == 3 && e == 0) ? DB_STORE_BUILD_FAILED_FIRST : DB_STORE_BUILD_FAILED;
        // Chunk e of record 3 is paired by index with chunk e of the quick-match record. An entry
        // counts only when both halves are good, and each record advances through its own
        // position.
        if (record == 3) {
            DBChunkedSection* chunk = m_find->OpenChunkAt(kQuickRecord, &quickPosition);
            Quicks* quicks = nullptr;
            if (chunk != nullptr && chunk->ChunkLength() != 0) quicks = new Quicks(chunk, m_lut);
            m_find->CloseChunk(chunk);
            storage.quicks[e] = quicks;
            if (quicks == nullptr || !quicks->IsGood()) {
                ReleaseEntry(storage, e);
                return failure;
            }
        }
        DBChunkedSection* chunk = m_find->OpenChunkAt(record, &position);
        ChunkStore* store = nullptr;
        if (chunk != nullptr && chunk->ChunkLength() != 0) store = new ChunkStore(chunk, m_populate, area);
        m_find->CloseChunk(chunk);
        storage.stores[e] = store;
        if (store == nullptr || !store->IsGood()) {
            ReleaseEntry(storage, e);
            return failure;
        }
        // Counted only after the whole entry is good, so ChunkHolding does not meet a half-built
        // one.
        ++storage.built;
        ++storage.total;
    }
    return DB_STORE_BUILT;
}

u32 DBStore::Build() {
    if (m_built) return DB_STORE_BUILT;
    Clear();
    if (m_lut == nullptr || m_find == nullptr) return DB_STORE_BUILD_FAILED_FIRST;
    // A missing or unusable extra database is skipped, but a usable one without the drivers
    // section fails the build. This follows Clear, which would delete the copy.
    if (m_firstBuild && m_extra != nullptr && m_extra->GetStatus() == DB_STATUS_OK) {
        DBSection* section = m_extra->OpenSection(kExtraDriversSection);
        if (section == nullptr) return DB_STORE_BUILD_FAILED_FIRST;
        SectionStore* store = new SectionStore(section, SECTION_TAG_EXTRA_DRIVERS);
        m_extra->CloseSection(section);
        if (store == nullptr || !store->IsGood()) {
            delete store;
            return DB_STORE_BUILD_FAILED_FIRST;
        }
        m_sections[SECTION_EXTRA_DRIVERS - kFirstSectionType] = store;
    }

    // The rewrite's work areas serve every chunk of this build.
    Md5RewriteArea* area = nullptr;
    // Without a ready MD5 population face the area stays null, and the chunk stores are built with
    // that null.
    if (m_populate != nullptr && m_populate->IsReady()) {
        area = static_cast<Md5RewriteArea*>(EngineAlloc(sizeof(Md5RewriteArea)));
        if (area == nullptr) return DB_STORE_BUILD_FAILED_FIRST;
    }
    u32 result = DB_STORE_BUILT;
    for (u32 slot = 0; slot < kDBStoreChunkRecords && result == DB_STORE_BUILT; ++slot)
        result = BuildRecord(slot, area);
    // Freed before the result is tested, so the failure path releases it too.
    EngineFree(area);
    // A failed build leaves the store to be built again from the start.
    if (result != DB_STORE_BUILT) return result;
    // The cache draws on the finished chunks of record 3, so it comes last. Both flags change only
    // after it succeeds; if it fails, the next Build clears the chunks and repeats everything.
    if (!m_cache.Build(m_chunks[0], this)) return DB_STORE_BUILD_FAILED_FIRST;
    m_firstBuild = 0;
    m_built = 1;
    return DB_STORE_BUILT;
}
