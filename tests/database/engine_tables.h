// Query tables filled from vectors for the engine tests: any column list,
// index mode and key column, an optional table id (for generic tables), a
// build failure on request and a log of destructions.
#pragma once

#include <vector>

#include "database/query/db_engine.h"
#include "database/tables/db_table_driver.h"
#include "database/query/db_value_kind.h"

namespace dbtest {

using Rows = std::vector<std::vector<addr_word>>;  // cells: numbers or addresses

struct TableSpec {
    u32 id = 0;
    DBIndexMode mode = DB_INDEX_ROW_NUMBER;
    std::vector<u32> columns;
    u32 keyColumn = 0;
    Rows rows;
    bool open = true;           // false: no cell store at all
    u32 failWith = 0xFFFFFFFF;  // a code to leave in the build status
    std::vector<u32>* destroyed = nullptr;  // receives `id` when destroyed
};

class RowTable : public CDBTableDriver {
public:
    explicit RowTable(TableSpec spec) : CDBTableDriver(spec.mode, nullptr, nullptr, nullptr), m_spec(std::move(spec)) {
        m_tableId = m_spec.id;
        if (m_spec.open) Open(static_cast<u32>(m_spec.columns.size()), m_spec.columns.data(), m_spec.keyColumn);
    }
    ~RowTable() override {
        if (m_spec.destroyed) m_spec.destroyed->push_back(m_spec.id);
    }
    bool IsGeneric() override { return true; }
    u32 GetIndexCount() override {
        if (m_mode != DB_INDEX_SORTED) return 0;
        u32 runs = 0;
        for (u32 r = 0; r < m_spec.rows.size(); ++r) runs += r == 0 || KeyOf(r) != KeyOf(r - 1);
        return runs;
    }
    void Build() override {
        if (m_spec.failWith != 0xFFFFFFFF) {
            m_buildStatus.SetError(m_spec.failWith);
            return;
        }
        u32 item = 0;
        for (u32 r = 0; r < m_spec.rows.size(); ++r) {
            m_records->BeginRow(r);
            for (u32 c = 0; c < m_spec.columns.size(); ++c) m_records->Write(m_spec.columns[c], m_spec.rows[r][c]);
            if (m_items && (r == 0 || KeyOf(r) != KeyOf(r - 1))) m_items[item++] = {static_cast<i32>(KeyOf(r)), r};
        }
        m_records->Seal();
    }

private:
    addr_word KeyOf(u32 row) const {
        for (u32 c = 0; c < m_spec.columns.size(); ++c) {
            if (m_spec.columns[c] == m_spec.keyColumn) return m_spec.rows[row][c];
        }
        return 0;
    }
protected:
    TableSpec m_spec;
};

// A row-number table of one stored column: row r holds values[r].
inline RowTable* MakeTable(u32 id, u32 column, std::vector<u32> values, std::vector<u32>* destroyed = nullptr) {
    TableSpec spec;
    spec.id = id;
    spec.columns = {column};
    spec.keyColumn = 12;
    for (u32 v : values) spec.rows.push_back({v});
    spec.destroyed = destroyed;
    return new RowTable(std::move(spec));
}

// The IDatabase a loaded set gives over its engine.
class EngineDatabase : public IDatabase {
public:
    explicit EngineDatabase(CDB5000* engine) : m_engine(engine) {}
    virtual ~EngineDatabase() {}
    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32 column) override { return DBColumnKind(column); }
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override {
        return m_engine->Query(table, column, key, out);
    }

private:
    CDB5000* m_engine;
};

}  // namespace dbtest
