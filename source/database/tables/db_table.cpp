/*
 * Builds a table's index once and then answers lookups on it. Open creates the cell store, lets
 * the derived class fill cells and index items through Build, and sorts the items; Find then picks
 * a direct row, a binary search or a scan according to the column and index mode. Results are
 * answer objects, and one released answer is held in an atomic slot for reuse. Open must run
 * before Find, which returns null while there is no cell store.
 */
#include "database/tables/db_table.h"

#include <cstdlib>

#include "database/query/db_result_set.h"
#include "database/query/db_value_kind.h"

namespace {

// Compares instead of subtracting, since the difference of two i32 keys can overflow. Keys order
// as signed numbers, so 0xFFFFFFFF sorts as -1, ahead of 0; Find converts its key the same way.
int CompareItems(const void* a, const void* b) {
    i32 x = static_cast<const DBIndexItem*>(a)->key;
    i32 y = static_cast<const DBIndexItem*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Does not call Open: GetIndexCount and Build are pure virtual, so the derived part must exist
// first.
CDBTable::CDBTable(DBIndexMode mode, IHostServices* host, DBTableContext* context)
    : m_keyColumn(0),
      m_records(nullptr),
      m_mode(mode),
      m_items(nullptr),
      m_host(host),
      m_hostVersion(host ? host->GetVersionMajor() : 0),
      m_context(context),
      m_itemCount(0),
      m_summary(nullptr),
      m_summaryCount(0),
      m_spareAnswer(nullptr) {}

CDBTable::~CDBTable() {
    // The table owns the answer in the slot; deleting null does nothing when the slot is empty.
    delete __atomic_exchange_n(&m_spareAnswer, nullptr, __ATOMIC_ACQUIRE);
    delete m_records;
    EngineFree(m_items);
    EngineFree(m_summary);
}

// Defaults for a table that offers only its stored cells; derived classes override what they add.
bool CDBTable::HasExtraColumn(u32) { return false; }
bool CDBTable::GetExtraValue(u32, u32, u32, char*, addr_word*) { return false; }
bool CDBTable::DeriveValue(addr_word, u32, addr_word*) { return false; }
u32 CDBTable::GetSourceColumn() { return 0; }
bool CDBTable::IsGeneric() { return false; }

CDBResultSet* CDBTable::NewAnswer(u32 kind, u32 startRow, addr_word key) {
    // Emptying the slot in the same step that reads it means two threads cannot get the same
    // answer; the one that finds null allocates. Acquire pairs with the release in
    // KeepReleasedAnswer, so the releasing thread's writes are visible here.
    CDBResultSet* answer = __atomic_exchange_n(&m_spareAnswer, nullptr, __ATOMIC_ACQUIRE);
    if (!answer) return new CDBResultSet(this, static_cast<DBAnswerKind>(kind), startRow, key);
    answer->Restart(static_cast<DBAnswerKind>(kind), startRow, key);
    return answer;
}

bool CDBTable::KeepReleasedAnswer(CDBResultSet* answer) {
    CDBResultSet* none = nullptr;
    // Succeeds only on an empty slot, so a kept answer is not overwritten and leaked. On false the
    // caller still owns its answer.
    return __atomic_compare_exchange_n(&m_spareAnswer, &none, answer, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool CDBTable::Open(u32 count, const u32* columns, u32 keyColumn) {
    m_keyColumn = keyColumn;
    m_records = new CDBRecords(count, columns);
    if (!m_records) return FailWith(m_buildStatus, ERR_OUT_OF_MEMORY, false);
    u32 items = GetIndexCount();
    if (items != 0) {
        // At 8 bytes an item, more than 0x1FFFFFFF items would wrap the 32-bit size passed to the
        // allocator.
        if (items > 0xFFFFFFFFu / sizeof(DBIndexItem)) return FailWith(m_buildStatus, ERR_OUT_OF_MEMORY, false);
        m_items = static_cast<DBIndexItem*>(EngineAlloc(items * static_cast<u32>(sizeof(DBIndexItem))));
        if (!m_items) return FailWith(m_buildStatus, ERR_OUT_OF_MEMORY, false);
        // Gives each item a defined key for the sort, even one that Build leaves alone.
        for (u32 i = 0; i < items; ++i) m_items[i] = DBIndexItem{0, 0};
        m_itemCount = items;
    }
    if (!m_buildStatus.IsSet()) {
        Build();
        // Build may write items in whatever order it likes; the search relies on this sort.
        if (m_items) std::qsort(m_items, m_itemCount, sizeof(DBIndexItem), CompareItems);
        if (m_items && m_itemCount >= DB_INDEX_SUMMARY_MIN_ITEMS) {
            // Rounds up so that a short last run gets its own key: 1024 items give 64 keys, 1025
            // give 65. Failing to allocate them is no build error, as LastNotAbove then searches
            // the items directly.
            const u32 count = (m_itemCount - 1) / DB_INDEX_SUMMARY_STEP + 1;
            m_summary = static_cast<i32*>(EngineAlloc(count * static_cast<u32>(sizeof(i32))));
            if (m_summary) {
                for (u32 i = 0; i < count; ++i) m_summary[i] = m_items[i * DB_INDEX_SUMMARY_STEP].key;
                m_summaryCount = count;
            }
        }
    }
    return !m_buildStatus.IsSet();
}

CDBResultSet* CDBTable::Scan(u32 column, const addr_word* key) {
    CDBResultSet* answer = NewAnswer(DB_ANSWER_ROW_LIST, 0, 0);
    if (!answer) return nullptr;
    u32 kind = DBColumnKind(column);
    u32 rows = m_records->RowCount();
    for (u32 row = 0; row < rows; ++row) {
        bool add = key == nullptr || column == DB_COLUMN_ALL_ROWS;
        addr_word cell = 0;
        if (!add && m_records->Read(row, column, &cell)) add = CompareByKind(kind, cell, *key);
        if (add && !answer->AddRow(row)) break;
    }
    // Nothing found is reported as null, so an empty answer is given back rather than returned.
    if (!answer->HasRows()) {
        answer->Dispose();
        return nullptr;
    }
    return answer;
}

// Needs at least one item. The result may hold a different key, so the caller must compare it.
const DBIndexItem* CDBTable::LastNotAbove(i32 wanted) const {
    // Halving without branches. With a summary (small enough to stay in the
    // nearer caches), its last key not above the wanted one names the run of
    // items to search, whose lines are fetched at once: the item after the
    // run is above the wanted key. Without one, the places either half may
    // look at next are fetched ahead.
    const DBIndexItem* base = m_items;
    u32 length = m_itemCount;
    if (m_summary) {
        const i32* keys = m_summary;
        u32 count = m_summaryCount;
        // The candidate stays at keys[0] while the range shrinks by its lower half whichever way
        // the test goes: 5, 3, 2, 1. The number of steps thus depends only on the count.
        while (count > 1) {
            const u32 half = count / 2;
            keys = keys[half] <= wanted ? keys + half : keys;
            count -= half;
        }
        const u32 run = static_cast<u32>(keys - m_summary);
        base = m_items + run * DB_INDEX_SUMMARY_STEP;
        // Only the last run can be shorter than 16: with 1025 items, run 64 starts at item 1024
        // and has length 1.
        length = run + 1 < m_summaryCount ? DB_INDEX_SUMMARY_STEP : m_itemCount - run * DB_INDEX_SUMMARY_STEP;
        __builtin_prefetch(base + length / 2);
        __builtin_prefetch(base + length - 1);
        while (length > 1) {
            const u32 half = length / 2;
            base = base[half].key <= wanted ? base + half : base;
            length -= half;
        }
        return base;
    }
    while (length > 1) {
        const u32 half = length / 2;
        // The next range has length - half items and starts at base or base + half. For length 16
        // the next probe is therefore item 4 or item 12, and both are fetched.
        __builtin_prefetch(base + (length - half) / 2);
        __builtin_prefetch(base + half + (length - half) / 2);
        base = base[half].key <= wanted ? base + half : base;
        length -= half;
    }
    return base;
}

CDBResultSet* CDBTable::Find(u32 column, const addr_word* key) {
    if (!m_records) return nullptr;
    u32 rows = m_records->RowCount();
    if (column == DB_COLUMN_ALL_ROWS) {
        // Column 1 matches all rows whatever the key, unless it is itself the key column; then the
        // key is looked up by the index mode below.
        if (m_keyColumn != DB_COLUMN_ALL_ROWS && key != nullptr) return Scan(column, key);
    } else if (column != m_keyColumn) {
        // A column the table does not store gives an empty answer bound to no table, unlike the
        // null for no match. It is created directly, as NewAnswer would tie it to this table.
        if (!m_records->IsStored(column)) return new CDBResultSet(nullptr, DB_ANSWER_ROW_LIST, 0, 0);
        return Scan(column, key);
    }
    switch (m_mode) {
    case DB_INDEX_ROW_NUMBER:
        if (rows == 0) return nullptr;
        if (!key) return NewAnswer(DB_ANSWER_RANGE, 0, 0);
        // Compared at full width before the cast, so a wide key cannot be cut down to a valid row
        // number.
        if (*key >= rows) return nullptr;
        return NewAnswer(DB_ANSWER_RANGE, static_cast<u32>(*key), 0);
    case DB_INDEX_SORTED: {
        if (!key) return rows == 0 ? nullptr : NewAnswer(DB_ANSWER_RANGE, 0, 0);
        if (!m_items || m_itemCount == 0) return nullptr;
        // Sorted keys are 32-bit numbers; a wider word matches none.
        if (*key != static_cast<u32>(*key)) return nullptr;
        i32 wanted = static_cast<i32>(*key);
        const DBIndexItem* base = LastNotAbove(wanted);
        // The equality test is needed because LastNotAbove gives the nearest lower item, or the
        // first one when all keys are higher. The row test rejects an item pointing past the
        // stored rows.
        if (base->key != wanted || base->row >= rows) return nullptr;
        // The answer's first read is the row's key cell, most often far from
        // the last one read: its line is fetched while the answer is made.
        m_records->Prefetch(base->row, m_keyColumn);
        return NewAnswer(DB_ANSWER_KEY_RUN, base->row, *key);
    }
    default:
        return Scan(column, key);
    }
}
