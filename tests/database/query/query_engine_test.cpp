// The query engine over a small test table filled from vectors: cell store
// limits, lookups by index mode, and the cursor operations.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "database/query/db_records.h"
#include "database/query/db_result_set.h"
#include "database/tables/db_table.h"
#include "host/services/test_allocator.h"

namespace query_engine_test {

namespace {

using Rows = std::vector<std::vector<addr_word>>;

// Columns 2 (key), 3 and 4 stored; column 5 derived from column 4 (value +
// 1000); column 10 extra (row * 100 + key).
class VectorTable : public CDBTable {
public:
    VectorTable(DBIndexMode mode, u32 keyColumn, Rows rows)
        : CDBTable(mode, nullptr, nullptr), m_rows(std::move(rows)) {
        Open(3, kColumns, keyColumn);
    }
    bool HasExtraColumn(u32 column) override { return column == 10; }
    bool GetExtraValue(u32, u32 key, u32 row, char*, addr_word* out) override {
        *out = row * 100 + key;
        return true;
    }
    bool DeriveValue(addr_word source, u32 column, addr_word* out) override {
        if (column != 5) return false;
        *out = source + 1000;
        return true;
    }
    u32 GetSourceColumn() override { return 4; }
    u32 GetIndexCount() override {
        if (m_mode != DB_INDEX_SORTED) return 0;
        std::map<u32, u32> keys;
        for (const auto& row : m_rows) keys[row[0]] = 0;
        return static_cast<u32>(keys.size());
    }
    void Build() override {
        u32 item = 0;
        for (u32 r = 0; r < m_rows.size(); ++r) {
            m_records->BeginRow(r);
            for (addr_word c = 0; c < 3; ++c) m_records->Write(kColumns[c], m_rows[r][c]);
            if (m_items && (r == 0 || m_rows[r][0] != m_rows[r - 1][0])) m_items[item++] = {static_cast<i32>(m_rows[r][0]), r};
        }
        m_records->Seal();
    }

    static const u32 kColumns[3];

private:
    Rows m_rows;
};
const u32 VectorTable::kColumns[3] = {2, 3, 4};

class QueryEngine : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scope{&allocator};

    // Every value of `column` the cursor gives, First then Next.
    static std::vector<addr_word> Walk(IResultSet* cursor, u32 column) {
        std::vector<addr_word> values;
        addr_word value = 0;
        for (bool ok = cursor->First(column, &value); ok; ok = cursor->Next(column, &value)) values.push_back(value);
        return values;
    }
    IResultSet* Query(CDBTable& table, u32 column, const addr_word* key) {
        CDBResultSet* answer = table.Find(column, key);
        return answer ? answer->Face() : nullptr;
    }
};

// Keys 1, 3, 3, 3, 5 (sorted by build order), column 3 = row * 10, column 4 = row.
Rows KeyedRows() { return {{1, 0, 0}, {3, 10, 1}, {3, 20, 2}, {3, 30, 3}, {5, 40, 4}}; }

TEST_F(QueryEngine, RowNumberLookups) {
    VectorTable table(DB_INDEX_ROW_NUMBER, 12, {{7, 0, 0}, {8, 10, 1}, {9, 20, 2}});
    addr_word key = 3;
    EXPECT_EQ(Query(table, 12, &key), nullptr);
    key = 2;
    IResultSet* last = Query(table, 12, &key);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Walk(last, 3), (std::vector<addr_word>{20}));
    last->Release();
    IResultSet* all = Query(table, 12, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(Walk(all, 2), (std::vector<addr_word>{7, 8, 9}));
    // The walk can be repeated.
    EXPECT_EQ(Walk(all, 4), (std::vector<addr_word>{0, 1, 2}));
    all->Release();
    // The cell store, its one page and the one released cursor the table
    // keeps for its next query: the other cursor was freed.
    EXPECT_EQ(allocator.LiveBlocks(), 3);
}

TEST_F(QueryEngine, SortedKeyRunsAndScans) {
    VectorTable table(DB_INDEX_SORTED, 2, KeyedRows());
    struct Case {
        u32 column;
        bool hasKey;
        addr_word key;
        bool found;
        std::vector<addr_word> column4;
    } cases[] = {
        {2, true, 3, true, {1, 2, 3}},  // key run stops at the next key
        {2, true, 1, true, {0}},
        {2, true, 5, true, {4}},
        {2, true, 4, false, {}},
        {2, true, 0xFFFFFFFF, false, {}},
        {2, false, 0, true, {0, 1, 2, 3, 4}},
        {1, false, 0, true, {0, 1, 2, 3, 4}},
        {1, true, 99, true, {0, 1, 2, 3, 4}},
        {3, true, 0x12340014, true, {2}},  // scan, column 3 compared on 16 bits
        {3, true, 0x15, false, {}},
        {4, true, 3, true, {3}},
    };
    for (const Case& c : cases) {
        IResultSet* cursor = Query(table, c.column, c.hasKey ? &c.key : nullptr);
        EXPECT_EQ(cursor != nullptr, c.found) << "column " << c.column << " key " << c.key;
        if (!cursor) continue;
        EXPECT_EQ(Walk(cursor, 4), c.column4) << "column " << c.column << " key " << c.key;
        addr_word value = 0;
        EXPECT_FALSE(cursor->Next(4, &value));
        cursor->Release();
    }
    // A column the table does not store: a cursor without rows.
    addr_word key = 1;
    IResultSet* none = Query(table, 40, &key);
    ASSERT_NE(none, nullptr);
    addr_word value = 0;
    EXPECT_FALSE(none->First(40, &value));
    EXPECT_FALSE(none->GetValue(2, &value));
    none->Release();
}

// Thousands of keys (negative ones first as the index orders them, runs of
// one to three rows a key, the last run of index items short): every key
// present answers its rows, every key between, below or above them none.
TEST_F(QueryEngine, ManySortedKeysAnswerTheirRuns) {
    Rows rows;
    std::vector<i32> keys;
    const u32 distinct = 3001;
    for (u32 k = 0; k < distinct; ++k) {
        const i32 key = static_cast<i32>(k * 7) - 10000;  // spaced: misses lie between
        keys.push_back(key);
        for (u32 copy = 0; copy <= k % 3; ++copy)
            rows.push_back({static_cast<addr_word>(static_cast<u32>(key)), copy, rows.size()});
    }
    VectorTable table(DB_INDEX_SORTED, 2, rows);
    auto expected = [&](i32 key) {
        std::vector<addr_word> found;
        for (const auto& row : rows)
            if (row[0] == static_cast<addr_word>(static_cast<u32>(key))) found.push_back(row[2]);
        return found;
    };
    std::vector<i32> probes = {keys.front() - 1, keys.back() + 1, keys.back(), keys.front(), INT32_MIN, INT32_MAX};
    for (u32 k = 0; k < distinct; ++k) {
        probes.push_back(keys[k]);
        probes.push_back(keys[k] + 3);
    }
    for (i32 probe : probes) {
        const addr_word key = static_cast<u32>(probe);
        IResultSet* cursor = Query(table, 2, &key);
        std::vector<addr_word> want = expected(probe);
        ASSERT_EQ(cursor != nullptr, !want.empty()) << probe;
        if (!cursor) continue;
        EXPECT_EQ(Walk(cursor, 4), want) << probe;
        cursor->Release();
    }
}

TEST_F(QueryEngine, FirstNextAndValues) {
    VectorTable table(DB_INDEX_SORTED, 2, KeyedRows());
    IResultSet* cursor = Query(table, 2, nullptr);
    ASSERT_NE(cursor, nullptr);
    addr_word value = 0;
    ASSERT_TRUE(cursor->First(2, &value));
    ASSERT_TRUE(cursor->Next(3, &value));
    EXPECT_EQ(value, 10u);
    EXPECT_TRUE(cursor->GetValue(4, &value));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(cursor->GetValue(5, &value));  // derived from column 4
    EXPECT_EQ(value, 1001u);
    EXPECT_FALSE(cursor->GetValue(6, &value));  // neither stored nor derived
    EXPECT_FALSE(cursor->GetValue(10, &value));  // extra column
    EXPECT_TRUE(cursor->GetExtraValue(10, 7, &value));
    EXPECT_EQ(value, 107u);
    EXPECT_FALSE(cursor->GetExtraValue(4, 7, &value));
    EXPECT_FALSE(cursor->Next(40, &value));  // column not stored
    EXPECT_TRUE(cursor->First(4, &value));  // rewinds
    EXPECT_EQ(value, 0u);
    cursor->Release();
}

// A released cursor serves the next query of its table as a new one: its
// rows, walk and end are those of the new answer. Live cursors are never
// shared, and a table keeps one released cursor at most.
TEST_F(QueryEngine, ReleasedCursorServesTheNextQuery) {
    VectorTable table(DB_INDEX_SORTED, 2, KeyedRows());
    VectorTable other(DB_INDEX_SORTED, 2, KeyedRows());
    addr_word key = 40;
    IResultSet* scan = Query(table, 3, &key);  // a row list, walked to its end
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(Walk(scan, 4), (std::vector<addr_word>{4}));
    const long withList = allocator.LiveBlocks();
    scan->Release();
    EXPECT_EQ(allocator.LiveBlocks(), withList - 1);  // its row node is freed, the cursor kept
    key = 3;
    IResultSet* run = Query(table, 2, &key);
    EXPECT_EQ(run, scan);
    EXPECT_EQ(Walk(run, 4), (std::vector<addr_word>{1, 2, 3}));
    IResultSet* second = Query(table, 2, &key);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, run);
    EXPECT_EQ(Walk(second, 3), (std::vector<addr_word>{10, 20, 30}));
    IResultSet* elsewhere = Query(other, 2, nullptr);
    ASSERT_NE(elsewhere, nullptr);
    const long live = allocator.LiveBlocks();
    run->Release();
    second->Release();  // one kept already: this one is freed
    elsewhere->Release();
    EXPECT_EQ(allocator.LiveBlocks(), live - 1);
    addr_word value = 0;
    IResultSet* all = Query(table, 2, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(all->First(4, &value));
    EXPECT_EQ(value, 0u);
    all->Release();
}

TEST_F(QueryEngine, SelectConsumesItsSource) {
    VectorTable table(DB_INDEX_SORTED, 2, KeyedRows());
    IResultSet* source = Query(table, 1, nullptr);
    ASSERT_NE(source, nullptr);
    addr_word key = 3;
    IResultSet* selected = nullptr;
    ASSERT_TRUE(source->Select(2, &key, &selected));
    ASSERT_NE(selected, nullptr);
    addr_word value = 0;
    EXPECT_FALSE(source->Next(2, &value));  // left past its end
    EXPECT_EQ(Walk(selected, 3), (std::vector<addr_word>{10, 20, 30}));
    addr_word none = 2;
    IResultSet* empty = nullptr;
    ASSERT_TRUE(selected->Select(2, &none, &empty));  // rows, none matching
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->First(2, &value));
    // A source without rows gives no cursor.
    IResultSet* nothing = reinterpret_cast<IResultSet*>(1);
    EXPECT_FALSE(empty->Select(2, &none, &nothing));
    EXPECT_EQ(nothing, nullptr);
    empty->Release();
    selected->Release();
    source->Release();
}

TEST_F(QueryEngine, CloneKeepsTheCurrentRow) {
    Rows rows;
    for (u32 r = 0; r < 8; ++r) rows.push_back({r, r * 10, r});
    VectorTable table(DB_INDEX_ROW_NUMBER, 2, rows);
    addr_word key = 5;
    IResultSet* cursor = Query(table, 2, &key);
    ASSERT_NE(cursor, nullptr);
    addr_word value = 0;
    ASSERT_TRUE(cursor->First(2, &value));
    IResultSet* clone = nullptr;
    ASSERT_TRUE(cursor->Clone(&clone));
    cursor->Release();
    EXPECT_TRUE(clone->GetValue(3, &value));
    EXPECT_EQ(value, 50u);
    EXPECT_TRUE(clone->GetExtraValue(10, 1, &value));
    EXPECT_EQ(value, 501u);
    EXPECT_FALSE(clone->First(2, &value));
    EXPECT_FALSE(clone->Next(2, &value));
    clone->Release();
}

TEST_F(QueryEngine, NoMemoryForTheCursor) {
    VectorTable table(DB_INDEX_SORTED, 2, KeyedRows());
    allocator.RefuseAfter(0);
    addr_word key = 3;
    EXPECT_EQ(table.Find(2, &key), nullptr);
    EXPECT_EQ(table.Find(3, &key), nullptr);
    allocator.RefuseAfter(-1);
}

TEST_F(QueryEngine, CellLimit) {
    const u32 columns[2] = {2, 4};
    CDBRecords* records = new CDBRecords(2, columns);
    ASSERT_NE(records, nullptr);
    ASSERT_TRUE(records->BeginRow(8388607));  // cells 0xFFFFFE and 0xFFFFFF
    records->Write(2, 11);
    records->Write(4, 22);
    records->Write(7, 33);  // not stored
    addr_word value = 0;
    EXPECT_TRUE(records->Read(8388607, 4, &value));
    EXPECT_EQ(value, 22u);
    EXPECT_TRUE(records->Read(0, 2, &value));  // never written: page zeroed or absent
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(records->CellStatus().IsSet());
    EXPECT_EQ(records->RowCount(), 8388608u);
    EXPECT_FALSE(records->BeginRow(8388608));
    EXPECT_TRUE(records->CellStatus().IsSet());
    EXPECT_EQ(records->CellStatus().code, u32{ERR_CALLER_DENIED});
    EXPECT_EQ(records->RowCount(), 8388608u);
    EXPECT_FALSE(records->Read(8388608, 2, &value));
    EXPECT_FALSE(records->Read(0xFFFFFFFF, 4, &value));
    EXPECT_FALSE(records->Status().IsSet());
    records->Seal();
    EXPECT_FALSE(records->BeginRow(0));
    delete records;
}

TEST_F(QueryEngine, UnreachablePageLosesTheValueOnly) {
    const u32 columns[1] = {2};
    CDBRecords* records = new CDBRecords(1, columns);
    ASSERT_NE(records, nullptr);
    allocator.RefuseAfter(0);
    ASSERT_TRUE(records->BeginRow(0));
    records->Write(2, 5);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(records->CellStatus().code, u32{ERR_OUT_OF_MEMORY});
    EXPECT_FALSE(records->Status().IsSet());
    records->Write(2, 6);
    addr_word value = 0;
    EXPECT_TRUE(records->Read(0, 2, &value));
    EXPECT_EQ(value, 6u);
    delete records;
}

}  // namespace

}  // namespace query_engine_test
