// The in-memory database of one loaded signature set. Load opens the set's
// find, names, repair and extra databases from their content streams,
// cross-checks them, copies what the tables need into the set store and a
// few section copies, starts the MD5 database's population and builds the
// query engine; afterwards the database files are gone and the set answers
// queries through its IDatabase.
#pragma once

#include "database/query/query_interfaces.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IHostServices;
class IDBPopulate;
class CDATExtHdrDef;
class CDBTable;
class CDB5000;
class DBStore;
class FindDatabase;
class GenericDatabase;
class NamesDatabase;
class RepairDatabase;
class ExtraDatabase;
struct DBTableContext;

// Orders signed 32-bit keys ascending (qsort form); the first word of an
// index item is its key, so index items sort with it too.
int CompareInt32(const void* a, const void* b);

enum : u32 {
    DB_BUFFER_DATABASES = 4,         // find, names, repair, extra
    DB_PRODUCT_LIST_BUFFER = 259,    // working copy of a product-list text
    DB_PRODUCT_LIST_NEWER = 5299,    // engine versions above this are the newer ones
};

class CDBBuffer : public MemoryBase {
public:
    class XDatabase : public IDatabase {
    public:
        explicit XDatabase(CDBBuffer* owner) : m_owner(owner) {}
        ~XDatabase() override {}
        ErrorRecord GetStatus(u16 index) override;
        u32 GetColumnKind(u32 column) override;
        bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override;

    private:
        CDBBuffer* m_owner;
    };

    CDBBuffer();
    ~CDBBuffer() override;
    CDBBuffer(const CDBBuffer&) = delete;
    CDBBuffer& operator=(const CDBBuffer&) = delete;

    // Loads the set once. The streams are read only during the call; a null
    // names, repair or extra stream is a missing file. Answers the first
    // failure (unset when the set loaded); the per-file records stay
    // available through GetStatus.
    ErrorRecord Load(IScanObject* find, IScanObject* names, IScanObject* repair, IScanObject* extra,
                     IHostServices* host, IDBPopulate* populate, bool unsignedSet,
                     const CDATExtHdrDef* definitions);

    IDatabase* Database() { return &m_xDatabase; }
    // The load status of database 0 find, 1 names, 2 repair, 3 extra.
    const ErrorRecord& FileStatus(u32 index) const { return m_status[index < DB_BUFFER_DATABASES ? index : 0]; }
    CDB5000* Engine() const { return m_engine; }

    // The record of a database load status (0 gives an unset record).
    static ErrorRecord MapDatabaseStatus(u32 status);
    // Whether the MD5 database is to keep its records in persistent storage:
    // decided by the product lists of the defaults (rows 23 to 28 for an
    // engine above 5299, 29 to 34 otherwise).
    static bool SelectProductList(CDBTable* defaults, u16 productId, IHostServices* host);

private:
    void OpenDatabases(IScanObject* find, IScanObject* names, IScanObject* repair, IScanObject* extra,
                       bool unsignedSet);
    void CheckDatabases();
    void BuildStore(const CDATExtHdrDef* definitions);
    void CopySamplingEntries();
    // Copies a whole section of `database` into an engine buffer; false
    // (with the result set) when it cannot. No section leaves *out null.
    bool CopySection(GenericDatabase* database, u32 index, bool positionIsAfter, u8** out, u32* length);
    void BuildEngine();
    void ReleaseDatabases();
    void Fail(u32 code) {
        if (!m_result.IsSet()) m_result.SetError(code);
    }

    XDatabase m_xDatabase;
    FindDatabase* m_find;
    NamesDatabase* m_names;
    RepairDatabase* m_repair;
    ExtraDatabase* m_extra;
    DBStore* m_store;
    u8* m_nameItems;
    u32 m_nameItemsLength;
    u8* m_driverCode;
    u32 m_driverCodeLength;
    u8* m_repairCode;
    u32 m_repairCodeLength;
    u16* m_samplingEntries;
    u32 m_samplingFirst;
    u32 m_samplingCount;
    ErrorRecord m_status[DB_BUFFER_DATABASES];
    ErrorRecord m_result;
    DBTableContext* m_context;
    CDB5000* m_engine;
    IDBPopulate* m_populate;
    IHostServices* m_host;
};
