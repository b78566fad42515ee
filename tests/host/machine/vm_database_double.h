// A database double for the signature machine: tables of rows, each row a set
// of column values (numbers, or pointers to text and bytes the double keeps),
// with extra values by column and key. Query answers the rows of a table
// whose value in the column equals the key, every row of the table without a
// key or for column 1, the rows that hold the column otherwise. Helpers fill
// the subroutine table (16, code in column 49) and the names table (9: driver
// id in column 5, text and length in 14 and 15, variants in extra columns 16
// and 17). Queries, reads and live cursors are counted; queries can be
// refused and a read can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/query/query_interfaces.h"

namespace testhost {

class VmDatabaseDouble : public IDatabase {
public:
    VmDatabaseDouble() = default;
    ~VmDatabaseDouble() override {}
    VmDatabaseDouble(const VmDatabaseDouble&) = delete;
    VmDatabaseDouble& operator=(const VmDatabaseDouble&) = delete;

    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32) override { return 1; }
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override;

    // A new empty row of the table; answers its index in the table.
    u32 AddRow(u32 table);
    VmDatabaseDouble& Set(u32 table, u32 row, u32 column, addr_word value);
    // The double keeps the bytes; the column holds their address.
    VmDatabaseDouble& SetBytes(u32 table, u32 row, u32 column, const std::vector<u8>& bytes);
    VmDatabaseDouble& SetText(u32 table, u32 row, u32 column, const std::string& text);
    VmDatabaseDouble& SetExtra(u32 table, u32 row, u32 column, u32 key, addr_word value);
    VmDatabaseDouble& SetExtraText(u32 table, u32 row, u32 column, u32 key, const std::string& text);
    void ClearTable(u32 table) { m_tables.erase(table); }
    // Keys of this column are length-prefixed texts compared by content.
    VmDatabaseDouble& CountedTextKey(u32 column) {
        m_countedTextColumns.insert(column);
        return *this;
    }

    // Table 16: a subroutine row with this code; answers its function id.
    u32 AddFunction(const std::vector<u8>& code);
    // The code's address as the row holds it.
    const u8* FunctionCode(u32 id) const;
    // Table 9: a name row for the driver id (text in 14, its length in 15).
    VmDatabaseDouble& AddName(u32 driverId, const std::string& name);
    // Variant text of a name row (extra columns 16 and 17 keyed by variant).
    VmDatabaseDouble& AddNameVariant(u32 driverId, u32 variantId, const std::string& text);

    VmDatabaseDouble& RefuseQueries(bool on) {
        m_refuse = on;
        return *this;
    }
    // The n-th row read (First, Next or GetValue) from now on fails, counted
    // from 0; -1 never fails.
    VmDatabaseDouble& FailReadAt(long n) {
        m_failAt = n < 0 ? -1 : m_reads + n;
        return *this;
    }

    int Queries() const { return m_queries; }
    long Reads() const { return m_reads; }
    int LiveCursors() const { return m_live; }
    // (table, column) of each query, in order.
    const std::vector<std::pair<u32, u32>>& QueryLog() const { return m_log; }

private:
    class Cursor;
    struct Row {
        std::map<u32, addr_word> values;
        std::map<std::pair<u32, addr_word>, addr_word> extras;
    };
    bool CountRead();
    bool SameCountedText(u32 column, addr_word held, addr_word key) const;
    addr_word Keep(const std::vector<u8>& bytes);

    std::map<u32, std::vector<Row>> m_tables;
    std::vector<std::unique_ptr<std::vector<u8>>> m_storage;
    std::set<u32> m_countedTextColumns;
    bool m_refuse = false;
    long m_failAt = -1;
    long m_reads = 0;
    int m_queries = 0;
    int m_live = 0;
    std::vector<std::pair<u32, u32>> m_log;
};

}  // namespace testhost
