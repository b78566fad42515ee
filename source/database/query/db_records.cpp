/*
 * Keeps a table's cells in one linear index, row times column count plus the column's position,
 * cut into pages allocated on first write. A builder opens a row with BeginRow, fills it with
 * Write and finally seals the store, after which both refuse to act. Read works before and after
 * sealing.
 */
#include "database/query/db_records.h"

#include <cstring>

CDBRecords::CDBRecords(u32 count, const u32* columns)
    : m_columns(columns), m_columnCount(count), m_scratch(0), m_rowCount(0), m_currentRow(0), m_sealed(0) {
    for (u32 i = 0; i < DB_COLUMN_COUNT; ++i) m_positions[i] = -1;
    for (u32 i = 0; i < count; ++i) {
        u32 column = m_columns[i];
        // An id listed twice keeps its first position, and an id of 86 or more gets none.
        if (column < DB_COLUMN_COUNT && m_positions[column] < 0) m_positions[column] = static_cast<i32>(i);
    }
    for (u32 i = 0; i < DB_CELL_PAGES; ++i) m_pages[i] = nullptr;
}

CDBRecords::~CDBRecords() {
    for (u32 i = 0; i < DB_CELL_PAGES; ++i) EngineFree(m_pages[i]);
}

addr_word* CDBRecords::Cell(u64 index, bool create) {
    // The limit is 4096 * 4096 - 1, so the page number below stays within 0 to 4095.
    if (index > DB_CELL_INDEX_LIMIT) {
        m_cellStatus.SetError(ERR_CALLER_DENIED);
        return &m_scratch;
    }
    u32 page = static_cast<u32>(index / DB_CELLS_PER_PAGE);
    if (!m_pages[page]) {
        if (!create) return nullptr;
        void* block = EngineAlloc(DB_CELLS_PER_PAGE * sizeof(addr_word));
        if (!block) {
            m_cellStatus.SetError(ERR_OUT_OF_MEMORY);
            return &m_scratch;
        }
        std::memset(block, 0, DB_CELLS_PER_PAGE * sizeof(addr_word));
        m_pages[page] = static_cast<addr_word*>(block);
    }
    return &m_pages[page][index % DB_CELLS_PER_PAGE];
}

bool CDBRecords::BeginRow(u32 row) {
    if (m_sealed) return false;
    // Computed in 64 bits so that the product cannot wrap. With 4 columns, row 4194303 ends at
    // cell 16777215, the last one allowed.
    u64 last = (static_cast<u64>(row) + 1) * m_columnCount;
    if (m_columnCount != 0 && last - 1 > DB_CELL_INDEX_LIMIT) {
        m_cellStatus.SetError(ERR_CALLER_DENIED);
        return false;
    }
    m_currentRow = row;
    if (row + 1 > m_rowCount) m_rowCount = row + 1;
    return true;
}

void CDBRecords::Write(u32 column, addr_word value) {
    i32 position = Position(column);
    if (m_sealed || position < 0) return;
    addr_word* cell = Cell(static_cast<u64>(m_currentRow) * m_columnCount + static_cast<u32>(position), true);
    // A value whose cell cannot be reached is dropped, which keeps the shared scratch cell at 0.
    if (cell != &m_scratch) *cell = value;
}

bool CDBRecords::Read(u32 row, u32 column, addr_word* out) {
    i32 position = Position(column);
    if (position < 0) return false;
    addr_word* cell = Cell(static_cast<u64>(row) * m_columnCount + static_cast<u32>(position), false);
    if (cell == &m_scratch) return false;
    *out = cell ? *cell : 0;
    return true;
}
