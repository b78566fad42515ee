/*
 * Serves one sampling row from a map of column to value. Query accepts only a keyless request for
 * all rows of the sampling table and hands out a cursor, which reads the owner's map at each call
 * instead of keeping a copy. The cursor raises the owner's live count when built and lowers it
 * when released, so a test can find leaked cursors; the database must outlive them.
 */
#include "host/identify/test_sampling_database.h"

namespace testhost {

class TestSamplingDatabase::Cursor : public IResultSet {
public:
    explicit Cursor(TestSamplingDatabase* owner) : m_owner(owner) { ++m_owner->m_live; }
    ~Cursor() override { --m_owner->m_live; }
    // Query already stands on the only row, so First just reads the column and Next reports the
    // end.
    bool First(u32 column, addr_word* out) override { return GetValue(column, out); }
    bool Next(u32, addr_word*) override { return false; }
    bool GetValue(u32 column, addr_word* out) override {
        // A removed column fails here and leaves *out untouched.
        auto found = m_owner->m_columns.find(column);
        if (found == m_owner->m_columns.end() || !out) return false;
        *out = found->second;
        return true;
    }
    bool GetExtraValue(u32, addr_word, addr_word*) override { return false; }
    bool Select(u32, const addr_word*, IResultSet** out) override {
        if (out) *out = nullptr;
        return false;
    }
    bool Clone(IResultSet** out) override {
        if (out) *out = nullptr;
        return false;
    }
    // Not reference counted: a single Release ends the cursor.
    void Release() override { delete this; }

private:
    TestSamplingDatabase* m_owner;
};

u32 TestSamplingDatabase::GetColumnKind(u32 column) {
    switch (column) {
    case DB_COLUMN_SAMPLE_ROWS:
    case DB_COLUMN_SAMPLE_COLUMNS:
        return 1;
    case DB_COLUMN_SAMPLE_BLOCKS:
        return 2;
    case DB_COLUMN_SAMPLE_POINTS:
        return 5;
    default:
        return 0;
    }
}

bool TestSamplingDatabase::Query(u32 table, u32 column, const addr_word* key, IResultSet** out) {
    // Refused queries count too.
    ++m_queries;
    if (!out) return false;
    *out = nullptr;
    if (m_refuse || table != DB_TABLE_ENTRY_SAMPLING || column != DB_COLUMN_ALL_ROWS || key) return false;
    *out = new Cursor(this);
    return true;
}

TestSamplingDatabase& TestSamplingDatabase::Set(u32 rows, u32 columns, u32 blocks,
                                                std::vector<std::pair<u8, u8>> points) {
    m_columns.clear();
    m_columns[DB_COLUMN_SAMPLE_ROWS] = rows;
    m_columns[DB_COLUMN_SAMPLE_COLUMNS] = columns;
    m_columns[DB_COLUMN_SAMPLE_BLOCKS] = blocks;
    m_points.clear();
    // Flattened to block, position, block, position. With 3 columns and the single point (0, 1)
    // the list becomes 0, 1 and four 0xFF bytes; pairs beyond the column count are cut off.
    for (auto& point : points) {
        m_points.push_back(point.first);
        m_points.push_back(point.second);
    }
    // The list always holds one pair per column.
    m_points.resize(2 * static_cast<size_t>(columns), 0xFF);
    // The column holds the address of m_points, so it is set after the resize, which may move the
    // bytes. Without points the column stays absent.
    if (!points.empty())
        m_columns[DB_COLUMN_SAMPLE_POINTS] = AddressWord(m_points.data());
    return *this;
}

}  // namespace testhost
