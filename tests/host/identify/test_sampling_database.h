// A database double that serves the entry-point sampling table (table 11) as
// the loaded set builds it: one row holding columns 18 to 21, the cursor
// placed on that row by Query. Columns can be removed and the query refused;
// queries and live cursors are counted.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "database/query/query_interfaces.h"

namespace testhost {

class TestSamplingDatabase : public IDatabase {
public:
    TestSamplingDatabase() = default;
    ~TestSamplingDatabase() override {}
    TestSamplingDatabase(const TestSamplingDatabase&) = delete;
    TestSamplingDatabase& operator=(const TestSamplingDatabase&) = delete;

    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32 column) override;
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override;

    // rows x columns tables, chains of `blocks` blocks, and the sample
    // points as (block, position) pairs (column 21; none when empty).
    TestSamplingDatabase& Set(u32 rows, u32 columns, u32 blocks,
                              std::vector<std::pair<u8, u8>> points = {});
    TestSamplingDatabase& SetColumn(u32 column, addr_word value) {
        m_columns[column] = value;
        return *this;
    }
    TestSamplingDatabase& RemoveColumn(u32 column) {
        m_columns.erase(column);
        return *this;
    }
    TestSamplingDatabase& RefuseQueries(bool on) {
        m_refuse = on;
        return *this;
    }

    int Queries() const { return m_queries; }
    int LiveCursors() const { return m_live; }

private:
    class Cursor;
    std::map<u32, addr_word> m_columns;
    std::vector<u8> m_points;
    bool m_refuse = false;
    int m_queries = 0;
    int m_live = 0;
};

}  // namespace testhost
