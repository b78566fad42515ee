// The query engine of one loaded set: one table per fixed table id and a
// paged array of generic tables decoded from the content. Queries go to the
// fixed table of an id, else to the first generic table carrying it.
#pragma once

#include "database/query/db_records.h"
#include "database/tables/db_table.h"
#include "database/query/query_interfaces.h"
#include "runtime/component/error_record.h"
#include "runtime/host/host_services.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CDBResultSet;
class CDBTableDriver;
class SectionStore;

enum : u32 {
    DB_FIXED_TABLE_COUNT = 19,
    DB_GENERIC_PER_PAGE = 4096,
    DB_GENERIC_PAGES = 4096,
    DB_GENERIC_INDEX_LIMIT = 0xFFFFFF,  // highest slot of the generic-table array
};

class CDB5000 : public MemoryBase {
public:
    // Builds nothing: every table pointer null, no generic tables. With
    // `infoOnly` only the information record is built later.
    CDB5000(DBTableContext* context, IHostServices* host, IDatabase* database, bool infoOnly);
    ~CDB5000() override;
    CDB5000(const CDB5000&) = delete;
    CDB5000& operator=(const CDB5000&) = delete;

    // Builds every table of the set in order; the engine status then holds
    // the first failure.
    void BuildTables();

    // Records the unique ids of the drivers of table 8 in the store's
    // driver-id lists (db_uid_walk.cpp); run before BuildGenericTables.
    void CollectUniqueIds();
    // Decodes the tables of find section 13 (db_generic_tables.cpp); the
    // first malformed record becomes the engine status and ends the build.
    void BuildGenericTables();

    // The rows of table `id` whose value in `column` equals *key (every row
    // without a key); null when the table does not exist or nothing was found.
    CDBResultSet* QueryTable(u32 id, u32 column, const addr_word* key);
    // QueryTable behind the contract of IDatabase::Query: false with *out
    // null when nothing was found, false for a null `out`.
    bool Query(u32 id, u32 column, const addr_word* key, IResultSet** out);

    // Takes ownership of `table` as the fixed table `id` (a table already
    // there is destroyed). A null table stands for one that could not be
    // allocated: ERR_OUT_OF_MEMORY. A set build status becomes the engine
    // status unless that already holds a failure, or `takeStatus` is false.
    // True while building may go on. An id without a fixed table destroys
    // the table and answers false.
    bool AdoptTable(u32 id, CDBTable* table, bool takeStatus = true);
    // Takes ownership of `table` as the next generic table. False, with the
    // table destroyed and the reason in the array's record, when its slot
    // cannot be reached.
    bool AddGenericTable(CDBTableDriver* table);

    // The fixed table of `id`, or null.
    CDBTable* FixedTable(u32 id);
    // Generic table `index` (0 to GenericCount() - 1), or null.
    CDBTableDriver* GenericTable(u32 index);
    u32 GenericCount() const { return m_genericCount; }
    bool IsInformationOnly() const { return m_infoOnly != 0; }
    const ErrorRecord& Status() const { return m_status; }
    const ErrorRecord& GenericStatus() const { return m_genericStatus; }
    DBTableContext* Context() { return m_context; }
    IDatabase* Database() { return m_database; }
    IHostServices* Host() { return m_host; }

private:
    // Index into m_tables of a fixed table id, or -1.
    static i32 FixedSlot(u32 id);
    // The generic-table slot `index`, allocating its page when `create`; the
    // scratch slot (with the failure noted) when it cannot be reached; null
    // for a page never allocated when !create.
    CDBTableDriver** GenericSlot(u32 index, bool create);
    void DestroyFixed(u32 id);
    // Defaults key 7 with value 1 in its first row selects the flat quick
    // tables.
    bool UsesFlatQuicks();

    CDBTable* m_tables[DB_FIXED_TABLE_COUNT];  // ids 0, 11, 12, 13, 9, 10, 8, 2, 7, 6, 3, 4, 14, 15, 16, 20, 21, 22, 23
    u32 m_genericCount;
    ErrorRecord m_genericStatus;
    CDBTableDriver* m_scratchSlot;
    CDBTableDriver** m_genericPages[DB_GENERIC_PAGES];
    SectionStore* m_genericSource;  // section 13 of the find database, owned
    ErrorRecord m_status;
    IDatabase* m_database;
    IHostServices* m_host;
    u8 m_infoOnly;
    DBTableContext* m_context;
};
