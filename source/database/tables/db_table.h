// The base of every query table: a cell store, an optional sorted index over
// the key column and a build status. Tables are built once, by their
// constructor through Open, and are read-only afterwards.
#pragma once

#include "database/query/db_records.h"
#include "runtime/component/error_record.h"
#include "runtime/host/host_services.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class DBStore;
class CDBResultSet;

// What a loaded set hands to its engine and every table.
struct DBTableContext {
    DBStore* store;
    u8* driverCode;             // section 6 of the find database (driver ids are cached in it)
    const u8* repairCode;       // section 15 of the repair database, or null
    u8* nameItems;              // section 14 of the names database
    const u16* samplingEntries; // 16-bit entries of section 1 of the find database
    u32 samplingFirst;          // first byte of that section
    u32 samplingCount;          // its second byte: the number of entries
    // Lengths of the three sections above, the bounds of every offset taken
    // from the content.
    u32 driverCodeLength;
    u32 repairCodeLength;
    u32 nameItemsLength;
};
HOST_LAYOUT_ASSERT(sizeof(DBTableContext) == 40, "DBTableContext layout");

// How the key column is looked up.
enum DBIndexMode : u32 {
    DB_INDEX_ROW_NUMBER = 0,  // the key is a row number
    DB_INDEX_SCAN = 1,        // no index: the key column is scanned
    DB_INDEX_SORTED = 2,      // sorted {key, first row} items
    DB_INDEX_SCAN_ALT = 3,    // no index, as 1
};

enum : u32 {
    DB_INDEX_SUMMARY_STEP = 16,
    DB_INDEX_SUMMARY_MIN_ITEMS = 1024,
};

struct DBIndexItem {
    i32 key;
    u32 row;
};
static_assert(sizeof(DBIndexItem) == 8, "DBIndexItem layout");

class CDBTable : public MemoryBase {
public:
    CDBTable(DBIndexMode mode, IHostServices* host, DBTableContext* context);
    ~CDBTable() override;
    CDBTable(const CDBTable&) = delete;
    CDBTable& operator=(const CDBTable&) = delete;

    virtual bool HasExtraColumn(u32 column);
    virtual bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out);
    virtual bool DeriveValue(addr_word source, u32 column, addr_word* out);
    virtual u32 GetSourceColumn();
    virtual bool IsGeneric();
    virtual u32 GetIndexCount() = 0;
    virtual void Build() = 0;

    // Creates the cell store and the index items, then builds and sorts the
    // index. True when the build status is unset afterwards.
    bool Open(u32 count, const u32* columns, u32 keyColumn);
    // The rows whose cell in `column` equals *key (every row without a key
    // or for column 1); null when nothing was found.
    CDBResultSet* Find(u32 column, const addr_word* key);
    // An answer over this table: the one released last when it is kept,
    // else a new one; null without memory.
    CDBResultSet* NewAnswer(u32 kind, u32 startRow, addr_word key);
    // Takes a released answer of this table (its row list already freed) to
    // serve the next query; false when one is kept already (the caller then
    // destroys it).
    bool KeepReleasedAnswer(CDBResultSet* answer);

    CDBRecords* Records() { return m_records; }
    u32 KeyColumn() const { return m_keyColumn; }
    DBIndexMode IndexMode() const { return m_mode; }
    DBIndexItem* IndexItems() { return m_items; }
    const ErrorRecord& BuildStatus() const { return m_buildStatus; }

protected:
    u32 m_keyColumn;
    CDBRecords* m_records;
    DBIndexMode m_mode;
    DBIndexItem* m_items;
    ErrorRecord m_buildStatus;
    IHostServices* m_host;
    u32 m_hostVersion;
    DBTableContext* m_context;

private:
    CDBResultSet* Scan(u32 column, const addr_word* key);
    // The last index item whose key is not above `wanted` (the first item
    // when none is).
    const DBIndexItem* LastNotAbove(i32 wanted) const;
    u32 m_itemCount;
    // The key of every DB_INDEX_SUMMARY_STEP-th index item, searched first so
    // that a lookup ends in one short run of items; null for few items or
    // without memory (the items are then searched whole).
    i32* m_summary;
    u32 m_summaryCount;
    // One released answer kept for the next query (exchanged atomically:
    // queries may come from several threads).
    CDBResultSet* m_spareAnswer;
};
