/*
 * Builds and owns a set of database tables and routes queries to them. Fixed tables lie in slots
 * found by id; generic ones lie in pages allocated when first needed, up to an index limit.
 * BuildTables creates the fixed tables in an order that lets later ones use earlier ones, and goes
 * on to the generic tables only while m_status holds no error. Query passes through QueryTable,
 * which tries the fixed slot first and then searches the generic tables by id.
 */
#include "database/query/db_engine.h"

#include "database/manager/db_chunk_store.h"
#include "database/tables/db_config_tables.h"
#include "database/tables/db_driver_tables.h"
#include "database/tables/db_extra_scan.h"
#include "database/tables/db_info_record.h"
#include "database/tables/db_names.h"
#include "database/tables/db_quick_search.h"
#include "database/tables/db_section_tables.h"
#include "database/manager/db_store.h"
#include "database/query/db_result_set.h"
#include "database/tables/db_table_driver.h"

namespace {

// The order in which the fixed tables are destroyed.
const u32 kReleaseOrder[DB_FIXED_TABLE_COUNT] = {16, 15, 14, 3, 4, 0, 11, 12, 13, 9, 10, 8, 22, 23, 7, 2, 6, 20, 21};

// Slot of each fixed table id below 24, or -1; the slots hold ids 0, 11, 12,
// 13, 9, 10, 8, 2, 7, 6, 3, 4, 14, 15, 16, 20, 21, 22, 23 in this order.
const i8 kSlotOfId[24] = {0, -1, 7, 10, 11, -1, 9, 8, 6, 4, 5, 1, 2, 3, 12, 13, 14, -1, -1, -1, 15, 16, 17, 18};

}  // namespace

CDB5000::CDB5000(DBTableContext* context, IHostServices* host, IDatabase* database, bool infoOnly)
    : m_genericCount(0),
      m_scratchSlot(nullptr),
      m_genericSource(nullptr),
      m_database(database),
      m_host(host),
      m_infoOnly(infoOnly ? 1 : 0),
      m_context(context) {
    for (u32 i = 0; i < DB_FIXED_TABLE_COUNT; ++i) m_tables[i] = nullptr;
    for (u32 i = 0; i < DB_GENERIC_PAGES; ++i) m_genericPages[i] = nullptr;
}

CDB5000::~CDB5000() {
    // The search tables go before the tables they were built on: 10 before 8, and 22 before 23.
    for (u32 id : kReleaseOrder) DestroyFixed(id);
    delete m_genericSource;
    for (u32 i = 0; i < m_genericCount; ++i) {
        CDBTableDriver** slot = GenericSlot(i, false);
        if (slot && slot != &m_scratchSlot) delete *slot;
    }
    for (u32 i = 0; i < DB_GENERIC_PAGES; ++i) EngineFree(m_genericPages[i]);
}

// Id 9 gives slot 4, while 5 and 24 both give -1. The entries are single bytes, so sizeof is also
// the number of ids covered.
i32 CDB5000::FixedSlot(u32 id) {
    return id < sizeof(kSlotOfId) ? kSlotOfId[id] : -1;
}

void CDB5000::DestroyFixed(u32 id) {
    i32 slot = FixedSlot(id);
    if (slot < 0) return;
    delete m_tables[slot];
    m_tables[slot] = nullptr;
}

CDBTable* CDB5000::FixedTable(u32 id) {
    i32 slot = FixedSlot(id);
    return slot < 0 ? nullptr : m_tables[slot];
}

// Has three outcomes: a real slot, null when the page does not exist and `create` is false, or the
// scratch slot after an error, which is noted in m_genericStatus. Callers must compare with the
// scratch slot before they store or delete through the result.
CDBTableDriver** CDB5000::GenericSlot(u32 index, bool create) {
    if (index > DB_GENERIC_INDEX_LIMIT) {
        m_genericStatus.SetError(ERR_CALLER_DENIED);
        return &m_scratchSlot;
    }
    u32 page = index / DB_GENERIC_PER_PAGE;
    if (!m_genericPages[page]) {
        if (!create) return nullptr;
        void* block = EngineAlloc(DB_GENERIC_PER_PAGE * static_cast<u32>(sizeof(CDBTableDriver*)));
        if (!block) {
            m_genericStatus.SetError(ERR_OUT_OF_MEMORY);
            return &m_scratchSlot;
        }
        CDBTableDriver** slots = static_cast<CDBTableDriver**>(block);
        for (u32 i = 0; i < DB_GENERIC_PER_PAGE; ++i) slots[i] = nullptr;
        m_genericPages[page] = slots;
    }
    return &m_genericPages[page][index % DB_GENERIC_PER_PAGE];
}

CDBTableDriver* CDB5000::GenericTable(u32 index) {
    if (index >= m_genericCount) return nullptr;
    CDBTableDriver** slot = GenericSlot(index, false);
    return slot && slot != &m_scratchSlot ? *slot : nullptr;
}

// Takes ownership of the table whatever the outcome. A table whose own build failed stays in its
// slot although the answer is false, so FixedTable still finds it. With takeStatus false that
// failure is kept out of m_status.
bool CDB5000::AdoptTable(u32 id, CDBTable* table, bool takeStatus) {
    i32 slot = FixedSlot(id);
    if (slot < 0) {
        delete table;
        return false;
    }
    delete m_tables[slot];
    m_tables[slot] = table;
    if (!table) {
        // Set even when takeStatus is false: an optional table that could not be allocated still
        // fails the set.
        if (!m_status.IsSet()) m_status.SetError(ERR_OUT_OF_MEMORY);
        return false;
    }
    if (!table->BuildStatus().IsSet()) return true;
    if (takeStatus && !m_status.IsSet()) m_status.CopyFrom(table->BuildStatus());
    return false;
}

// Owns the table from here on and deletes it when no slot can be had. The count rises only after
// the table is stored, so a failed addition leaves no gap.
bool CDB5000::AddGenericTable(CDBTableDriver* table) {
    if (!table) return false;
    CDBTableDriver** slot = GenericSlot(m_genericCount, true);
    if (slot == &m_scratchSlot) {
        delete table;
        return false;
    }
    *slot = table;
    ++m_genericCount;
    return true;
}

void CDB5000::BuildTables() {
    DBTableContext* context = m_context;
    IHostServices* host = m_host;
    if (!AdoptTable(0, new CDBInfoRecord(context, host)) || m_infoOnly) return;

    // The chain stops at the first failure, so no later table is created. Tables 9 and 21 must
    // stand before the block is entered: the names are passed to the tables built there, and
    // UsesFlatQuicks queries the defaults.
    if (AdoptTable(16, new CDBFunctions(context, host)) && AdoptTable(15, new CDBProductInfo(context, host)) &&
        AdoptTable(14, new CDBFeatureOff(context, host)) && AdoptTable(3, new CDBGFSOff(context, host)) &&
        AdoptTable(4, new CDBGFSIds(context, host)) && AdoptTable(6, new CDBExtensionList(context, host)) &&
        AdoptTable(11, new CDBExamineJC(context, host)) && AdoptTable(12, new CDBMicroC(context, host)) &&
        AdoptTable(13, new CDBTreeSearch(context, host)) && AdoptTable(9, new CDBNames(context, host)) &&
        AdoptTable(21, new CDBDefaults(context, host))) {
        CDBNames* names = static_cast<CDBNames*>(FixedTable(9));
        const bool flat = UsesFlatQuicks();
        bool building = flat ? AdoptTable(23, new CDBFlatQuicks(context, names, host))
                             : AdoptTable(8, new CDBQuicks(context, names, host));
        building = building && AdoptTable(7, new CDBNoQuickScan(context, names, host));
        building = building && AdoptTable(2, new CDBExtraScan(context, names, host));
        if (building) {
            building = flat ? AdoptTable(22, new CDBFlatQuickSearch(
                                                 context, static_cast<CDBFlatQuicks*>(FixedTable(23)), host))
                            : AdoptTable(10, new CDBQuickSearch(context, static_cast<CDBQuicks*>(FixedTable(8)), host));
        }
        // The verbs table is optional: its failure does not stop the set.
        if (building) AdoptTable(20, new CDBMicroCVerbs(context, host), false);
        if (!m_status.IsSet()) {
            CollectUniqueIds();
            BuildGenericTables();
        }
        if (!m_status.IsSet() && context && context->store) context->store->ReleaseDriverCache();
    }

    // Also reached after a failure above, since table 9 may already stand in its slot; it is null
    // when the chain ended before creating it.
    CDBNames* names = static_cast<CDBNames*>(FixedTable(9));
    if (names) {
        names->Seal();
        // A name marker lost while sealing loses the set's names.
        if (names->BuildStatus().IsSet() && !m_status.IsSet()) m_status.CopyFrom(names->BuildStatus());
    }
}

// A missing answer, an answer without a row or a value other than 1 all choose tables 8 and 10
// instead of 23 and 22.
bool CDB5000::UsesFlatQuicks() {
    const addr_word key = DB_DEFAULT_FLAT_QUICKS;
    CDBResultSet* answer = QueryTable(21, DB_COLUMN_DEFAULTS_KEY, &key);
    if (!answer) return false;
    addr_word value = 0;
    const bool flat = answer->MoveFirst(DB_COLUMN_DEFAULTS_VALUE, &value) && value == 1;
    answer->Face()->Release();
    return flat;
}

// A generic table is considered only when the id has no fixed table in place, and the first one
// with a matching id wins. The result set has to be released by whoever receives it, as
// UsesFlatQuicks does.
CDBResultSet* CDB5000::QueryTable(u32 id, u32 column, const addr_word* key) {
    CDBTable* table = FixedTable(id);
    if (!table) {
        for (u32 i = 0; i < m_genericCount; ++i) {
            CDBTableDriver* generic = GenericTable(i);
            if (generic && generic->TableId() == id) {
                table = generic;
                break;
            }
        }
    }
    return table ? table->Find(column, key) : nullptr;
}

bool CDB5000::Query(u32 id, u32 column, const addr_word* key, IResultSet** out) {
    if (!out) return false;
    CDBResultSet* answer = QueryTable(id, column, key);
    *out = answer ? answer->Face() : nullptr;
    return answer != nullptr;
}
