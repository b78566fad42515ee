// The answer of a query table: a row range, a run of rows with one key, or a
// list of rows. Handed out through IResultSet and destroyed by its Release.
#pragma once

#include "database/query/query_interfaces.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CDBTable;

enum DBAnswerKind : u32 {
    DB_ANSWER_RANGE = 0,     // from the start row to the last row
    DB_ANSWER_KEY_RUN = 2,   // from the start row while the key column equals the key
    DB_ANSWER_ROW_LIST = 3,  // the rows of the list
};

enum : u32 { DB_RESULT_SCRATCH_SIZE = 4096 };

class CDBResultSet : public MemoryBase {
public:
    // `table` null makes an answer without rows.
    CDBResultSet(CDBTable* table, DBAnswerKind kind, u32 startRow, addr_word key);
    ~CDBResultSet() override;
    CDBResultSet(const CDBResultSet&) = delete;
    CDBResultSet& operator=(const CDBResultSet&) = delete;

    IResultSet* Face() { return &m_face; }
    // Starts the answer again as a new one of the same table: no rows
    // listed, nothing walked.
    void Restart(DBAnswerKind kind, u32 startRow, addr_word key);
    // Release: the answer goes back to its table for the next query, or is
    // destroyed.
    void Dispose();

    bool MoveFirst(u32 column, addr_word* out);
    bool MoveNext(u32 column, addr_word* out);
    bool GetValue(u32 column, addr_word* out);
    bool GetExtraValue(u32 column, u32 key, addr_word* out);
    CDBResultSet* Select(u32 column, const addr_word* key);
    CDBResultSet* Clone();
    // Appends a row to the list; the first also becomes the current row.
    bool AddRow(u32 row);
    bool HasRows() const { return m_head != nullptr; }

private:
    struct Node {
        u32 row;
        Node* next;
    };

    void FreeRows();

    class XResultSet : public IResultSet {
    public:
        explicit XResultSet(CDBResultSet* owner) : m_owner(owner) {}
        bool First(u32 column, addr_word* out) override { return m_owner->MoveFirst(column, out); }
        bool Next(u32 column, addr_word* out) override { return m_owner->MoveNext(column, out); }
        bool GetValue(u32 column, addr_word* out) override { return m_owner->GetValue(column, out); }
        bool GetExtraValue(u32 column, addr_word key, addr_word* out) override {
            // The second key of an extra column is a number (an index).
            return m_owner->GetExtraValue(column, static_cast<u32>(key), out);
        }
        bool Select(u32 column, const addr_word* key, IResultSet** out) override;
        bool Clone(IResultSet** out) override;
        void Release() override { m_owner->Dispose(); }
        ~XResultSet() override {}

    private:
        CDBResultSet* m_owner;
    };

    XResultSet m_face;
    Node* m_head;
    Node* m_tail;
    Node* m_cursor;
    u32 m_currentRow;
    u32 m_walk;
    CDBTable* m_table;
    u32 m_startRow;
    DBAnswerKind m_kind;
    addr_word m_key;
    u32 m_end;
    char m_scratch[DB_RESULT_SCRATCH_SIZE];
};
