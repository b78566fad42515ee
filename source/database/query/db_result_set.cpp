/*
 * Walks the rows a query found and reads their values through the owning table's cell store. A
 * range and a key run are walked by row number, a row list by its linked nodes. The walk position
 * runs one step ahead of the current row, so GetValue and GetExtraValue still see the row that
 * First or Next just gave. Release frees the list and then offers the object back to its table, so
 * it must not be used afterwards.
 */
#include "database/query/db_result_set.h"

#include "database/tables/db_table.h"
#include "database/query/db_value_kind.h"

CDBResultSet::CDBResultSet(CDBTable* table, DBAnswerKind kind, u32 startRow, addr_word key)
    : m_face(this),
      m_head(nullptr),
      m_tail(nullptr),
      m_cursor(nullptr),
      m_currentRow(startRow),
      m_walk(startRow),
      m_table(table),
      m_startRow(startRow),
      m_kind(kind),
      m_key(key),
      m_end(0) {
    m_scratch[0] = 0;
}

CDBResultSet::~CDBResultSet() { FreeRows(); }

void CDBResultSet::FreeRows() {
    Node* node = m_head;
    while (node) {
        Node* next = node->next;
        EngineFree(node);
        node = next;
    }
    m_head = m_tail = m_cursor = nullptr;
}

void CDBResultSet::Restart(DBAnswerKind kind, u32 startRow, addr_word key) {
    FreeRows();
    m_currentRow = startRow;
    m_walk = startRow;
    m_startRow = startRow;
    m_kind = kind;
    m_key = key;
    m_end = 0;
    m_scratch[0] = 0;
}

void CDBResultSet::Dispose() {
    FreeRows();
    // The answer is deleted only when there is no table or the table declines to keep it. The
    // nodes are freed before that, so a kept answer holds no rows.
    if (!m_table || !m_table->KeepReleasedAnswer(this)) delete this;
}

bool CDBResultSet::AddRow(u32 row) {
    Node* node = static_cast<Node*>(EngineAlloc(sizeof(Node)));
    if (!node) return false;
    node->row = row;
    node->next = nullptr;
    if (m_tail) {
        m_tail->next = node;
    } else {
        m_head = node;
        // Lets GetValue read the first listed row before any call of First or Next.
        m_currentRow = row;
    }
    m_tail = node;
    return true;
}

bool CDBResultSet::MoveFirst(u32 column, addr_word* out) {
    m_end = 0;
    if (!m_table) return false;
    switch (m_kind) {
    case DB_ANSWER_RANGE:
    case DB_ANSWER_KEY_RUN:
        m_walk = m_startRow;
        break;
    case DB_ANSWER_ROW_LIST:
        m_cursor = m_head;
        break;
    default:
        m_end = 1;
        return false;
    }
    return MoveNext(column, out);
}

// An unstored column fails before the walk moves, so the same row can be asked for again with
// another column.
bool CDBResultSet::MoveNext(u32 column, addr_word* out) {
    if (m_end || !m_table) return false;
    CDBRecords* records = m_table->Records();
    if (!records || !records->IsStored(column)) return false;
    u32 rows = records->RowCount();
    if (m_kind == DB_ANSWER_ROW_LIST) {
        if (!m_cursor) {
            m_end = 1;
            return false;
        }
        m_currentRow = m_cursor->row;
        m_cursor = m_cursor->next;
        return records->Read(m_currentRow, column, out);
    }
    if (m_walk >= rows) return false;
    if (m_kind == DB_ANSWER_KEY_RUN) {
        addr_word cell = 0;
        // The run ends at the first cell that differs, so rows with equal keys must be adjacent:
        // if rows 5 to 7 hold the key, row 8 ends the walk.
        if (!records->Read(m_walk, m_table->KeyColumn(), &cell) || cell != m_key) {
            m_end = 1;
            return false;
        }
    } else if (m_kind != DB_ANSWER_RANGE) {
        return false;
    }
    m_currentRow = m_walk;
    if (!records->Read(m_currentRow, column, out)) return false;
    if (++m_walk >= rows) m_end = 1;
    return true;
}

bool CDBResultSet::GetValue(u32 column, addr_word* out) {
    // Extra columns need a second key and are refused here. A stored column is read directly, and
    // any other is derived by the table from the current row's source column.
    if (!m_table || m_table->HasExtraColumn(column)) return false;
    CDBRecords* records = m_table->Records();
    if (!records) return false;
    if (records->IsStored(column)) return records->Read(m_currentRow, column, out);
    addr_word source = 0;
    if (!records->Read(m_currentRow, m_table->GetSourceColumn(), &source)) return false;
    return m_table->DeriveValue(source, column, out);
}

bool CDBResultSet::GetExtraValue(u32 column, u32 key, addr_word* out) {
    if (!m_table || !m_table->HasExtraColumn(column)) return false;
    return m_table->GetExtraValue(column, key, m_currentRow, m_scratch, out);
}

// Searches by walking this answer from its first row, so its own current row moves. A search
// without a match still returns an answer, with an empty list; null means no key, no first row or
// no new answer.
CDBResultSet* CDBResultSet::Select(u32 column, const addr_word* key) {
    CDBResultSet* answer = m_table ? m_table->NewAnswer(DB_ANSWER_ROW_LIST, 0, 0) : new CDBResultSet(nullptr, DB_ANSWER_ROW_LIST, 0, 0);
    if (!answer) return nullptr;
    addr_word value = 0;
    if (!key || !MoveFirst(column, &value)) {
        answer->Dispose();
        return nullptr;
    }
    u32 kind = DBColumnKind(column);
    do {
        if (CompareByKind(kind, value, *key) && !answer->AddRow(m_currentRow)) break;
    } while (MoveNext(column, &value));
    return answer;
}

CDBResultSet* CDBResultSet::Clone() {
    CDBResultSet* answer = m_table ? m_table->NewAnswer(DB_ANSWER_ROW_LIST, 0, 0) : new CDBResultSet(nullptr, DB_ANSWER_ROW_LIST, 0, 0);
    // Only the current row is carried over, not the list: GetValue works on the clone, while First
    // and Next find no row.
    if (answer) answer->m_currentRow = m_currentRow;
    return answer;
}

bool CDBResultSet::XResultSet::Select(u32 column, const addr_word* key, IResultSet** out) {
    if (!out) return false;
    CDBResultSet* answer = m_owner->Select(column, key);
    *out = answer ? answer->Face() : nullptr;
    return answer != nullptr;
}

bool CDBResultSet::XResultSet::Clone(IResultSet** out) {
    if (!out) return false;
    CDBResultSet* answer = m_owner->Clone();
    *out = answer ? answer->Face() : nullptr;
    return answer != nullptr;
}
