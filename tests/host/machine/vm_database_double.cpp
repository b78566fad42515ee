/*
 * Keeps tables in memory as rows of column values, plus extra values found by column and key. A
 * query collects pointers to the matching rows into a cursor, which can then be read, narrowed or
 * cloned; the rows must stay in place while it lives. Cursors report back to the database object,
 * which counts the live ones and the reads, so that a test can spot an unreleased cursor or make a
 * chosen read fail.
 */
#include "host/machine/vm_database_double.h"

#include <cstring>

#include <cstdint>

namespace testhost {

// A position in a fixed list of rows. A position equal to the number of rows means past the end,
// where reads and Clone fail.
class VmDatabaseDouble::Cursor : public IResultSet {
public:
    Cursor(VmDatabaseDouble* owner, std::vector<const Row*> rows) : m_owner(owner), m_rows(std::move(rows)) {
        ++m_owner->m_live;
    }
    ~Cursor() override { --m_owner->m_live; }

    bool First(u32 column, addr_word* out) override {
        m_at = 0;
        return Read(column, out);
    }
    // The position moves even when the read then fails, so false can mean the end, a row without
    // this column or a read chosen to fail.
    bool Next(u32 column, addr_word* out) override {
        if (m_at < m_rows.size()) ++m_at;
        return Read(column, out);
    }
    bool GetValue(u32 column, addr_word* out) override { return Read(column, out); }
    bool GetExtraValue(u32 column, addr_word key, addr_word* out) override {
        // The order matters: a call past the end is refused before it is counted, whereas a
        // missing value still uses up a read.
        if (m_at >= m_rows.size() || !m_owner->CountRead()) return false;
        auto found = m_rows[m_at]->extras.find({column, key});
        if (found == m_rows[m_at]->extras.end()) return false;
        if (out) *out = found->second;
        return true;
    }
    // Searches the cursor's whole list, wherever its position is, and compares plain words only. A
    // null key matches nothing here, unlike in Query.
    bool Select(u32 column, const addr_word* key, IResultSet** out) override {
        if (!out) return false;
        *out = nullptr;
        std::vector<const Row*> rows;
        for (const Row* row : m_rows) {
            auto found = row->values.find(column);
            if (found != row->values.end() && key && found->second == *key) rows.push_back(row);
        }
        if (rows.empty()) return false;
        *out = new Cursor(m_owner, std::move(rows));
        return true;
    }
    bool Clone(IResultSet** out) override {
        if (!out) return false;
        *out = nullptr;
        // The clone holds just the current row, so its first Next reaches the end.
        if (m_at >= m_rows.size()) return false;
        *out = new Cursor(m_owner, {m_rows[m_at]});
        return true;
    }
    // The caller owns the cursors it gets from Query, Select and Clone and ends each one here; the
    // pointer is dead afterwards.
    void Release() override { delete this; }

private:
    bool Read(u32 column, addr_word* out) {
        if (m_at >= m_rows.size() || !m_owner->CountRead()) return false;
        auto found = m_rows[m_at]->values.find(column);
        if (found == m_rows[m_at]->values.end()) return false;
        if (out) *out = found->second;
        return true;
    }

    VmDatabaseDouble* m_owner;
    std::vector<const Row*> m_rows;
    size_t m_at = 0;
};

// Counts from zero and fails a single read: with the count at 0 and m_failAt at 2, the third read
// fails and the fourth succeeds.
bool VmDatabaseDouble::CountRead() {
    long read = m_reads++;
    return read != m_failAt;
}

// Treats both words as addresses of a length byte followed by that many bytes, so equal texts at
// different addresses match. The column test comes first because words in other columns may not be
// addresses.
bool VmDatabaseDouble::SameCountedText(u32 column, addr_word held, addr_word key) const {
    if (!m_countedTextColumns.count(column) || !held || !key) return false;
    const u8* a = WordAddress<const u8>(held);
    const u8* b = WordAddress<const u8>(key);
    return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0;
}

bool VmDatabaseDouble::Query(u32 table, u32 column, const addr_word* key, IResultSet** out) {
    // Counted and logged before any refusal, so failed queries show up too.
    ++m_queries;
    m_log.push_back({table, column});
    if (!out) return false;
    *out = nullptr;
    if (m_refuse) return false;
    auto found = m_tables.find(table);
    if (found == m_tables.end()) return false;
    std::vector<const Row*> rows;
    for (const Row& row : found->second) {
        if (column == DB_COLUMN_ALL_ROWS) {
            rows.push_back(&row);
            continue;
        }
        auto value = row.values.find(column);
        if (value == row.values.end()) continue;
        // Without a key, having the column is enough to match.
        if (!key || value->second == *key || SameCountedText(column, value->second, *key)) rows.push_back(&row);
    }
    // No match is reported as a failure with a null result, not as an empty cursor.
    if (rows.empty()) return false;
    *out = new Cursor(this, std::move(rows));
    return true;
}

u32 VmDatabaseDouble::AddRow(u32 table) {
    auto& rows = m_tables[table];
    rows.emplace_back();
    return static_cast<u32>(rows.size() - 1);
}

VmDatabaseDouble& VmDatabaseDouble::Set(u32 table, u32 row, u32 column, addr_word value) {
    auto& rows = m_tables[table];
    // Missing rows up to this one are created empty: setting row 3 of an empty table makes rows 0
    // to 3.
    if (row >= rows.size()) rows.resize(row + 1);
    rows[row].values[column] = value;
    return *this;
}

// Copies the bytes into a block of its own on the heap, so the address handed out stays valid when
// more values are kept.
addr_word VmDatabaseDouble::Keep(const std::vector<u8>& bytes) {
    m_storage.push_back(std::make_unique<std::vector<u8>>(bytes));
    // Never empty, so every kept value has an address of its own.
    if (m_storage.back()->empty()) m_storage.back()->push_back(0);
    return AddressWord(m_storage.back()->data());
}

VmDatabaseDouble& VmDatabaseDouble::SetBytes(u32 table, u32 row, u32 column, const std::vector<u8>& bytes) {
    return Set(table, row, column, Keep(bytes));
}

VmDatabaseDouble& VmDatabaseDouble::SetText(u32 table, u32 row, u32 column, const std::string& text) {
    std::vector<u8> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Set(table, row, column, Keep(bytes));
}

VmDatabaseDouble& VmDatabaseDouble::SetExtra(u32 table, u32 row, u32 column, u32 key, addr_word value) {
    auto& rows = m_tables[table];
    if (row >= rows.size()) rows.resize(row + 1);
    rows[row].extras[{column, key}] = value;
    return *this;
}

VmDatabaseDouble& VmDatabaseDouble::SetExtraText(u32 table, u32 row, u32 column, u32 key, const std::string& text) {
    std::vector<u8> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return SetExtra(table, row, column, key, Keep(bytes));
}

// The row index returned is the id that FunctionCode expects; both use column 49 for the code.
u32 VmDatabaseDouble::AddFunction(const std::vector<u8>& code) {
    u32 row = AddRow(DB_TABLE_FUNCTIONS);
    SetBytes(DB_TABLE_FUNCTIONS, row, 49, code);
    return row;
}

const u8* VmDatabaseDouble::FunctionCode(u32 id) const {
    auto found = m_tables.find(DB_TABLE_FUNCTIONS);
    if (found == m_tables.end() || id >= found->second.size()) return nullptr;
    auto value = found->second[id].values.find(49);
    if (value == found->second[id].values.end()) return nullptr;
    return WordAddress<const u8>(value->second);
}

// Adds a new row on each call, so one id can have several names. The stored length leaves out the
// closing zero: "abc" gives 3.
VmDatabaseDouble& VmDatabaseDouble::AddName(u32 driverId, const std::string& name) {
    u32 row = AddRow(DB_TABLE_NAMES);
    Set(DB_TABLE_NAMES, row, DB_COLUMN_DRIVER_ID, driverId);
    SetText(DB_TABLE_NAMES, row, DB_COLUMN_NAME_TEXT, name);
    return Set(DB_TABLE_NAMES, row, DB_COLUMN_NAME_LENGTH, static_cast<u32>(name.size()));
}

// Needs AddName first, since an unknown id changes nothing. When several rows share the id, each
// of them gets the variant.
VmDatabaseDouble& VmDatabaseDouble::AddNameVariant(u32 driverId, u32 variantId, const std::string& text) {
    auto found = m_tables.find(DB_TABLE_NAMES);
    if (found == m_tables.end()) return *this;
    for (u32 row = 0; row < found->second.size(); ++row) {
        auto id = found->second[row].values.find(DB_COLUMN_DRIVER_ID);
        if (id == found->second[row].values.end() || id->second != driverId) continue;
        SetExtraText(DB_TABLE_NAMES, row, DB_COLUMN_NAME_VARIANT_TEXT, variantId, text);
        SetExtra(DB_TABLE_NAMES, row, DB_COLUMN_NAME_VARIANT_LENGTH, variantId, static_cast<u32>(text.size()));
    }
    return *this;
}

}  // namespace testhost
