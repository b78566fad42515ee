// The cell store of one query table: rows of address-word cells, one per
// stored column, in pages of 4096 cells (16 KB in the product) allocated
// (zeroed) on first write.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

enum : u32 {
    DB_COLUMN_COUNT = 86,          // column ids 0 to 85
    DB_CELLS_PER_PAGE = 4096,
    DB_CELL_PAGES = 4096,
    DB_CELL_INDEX_LIMIT = 0xFFFFFF,  // highest cell index
};

class CDBRecords : public MemoryBase {
public:
    // `columns` (count ids) is not copied and must outlive the store.
    CDBRecords(u32 count, const u32* columns);
    ~CDBRecords() override;
    CDBRecords(const CDBRecords&) = delete;
    CDBRecords& operator=(const CDBRecords&) = delete;

    // Makes `row` the row being written. False, with nothing changed, when the
    // store is sealed or the row's cells would lie past the cell limit
    // (ERR_CALLER_DENIED in the cell-store record).
    bool BeginRow(u32 row);
    // Writes the current row's cell of `column`; nothing for a column that is
    // not stored, a sealed store or a page that cannot be allocated.
    void Write(u32 column, addr_word value);
    // The cell of (`row`, `column`). False for a column that is not stored
    // and for a cell past the limit (ERR_CALLER_DENIED in the cell-store
    // record); a cell never written reads as 0.
    bool Read(u32 row, u32 column, addr_word* out);
    // Starts fetching the cache line of (`row`, `column`) for a read soon
    // after; nothing for a cell that is not stored or never written.
    void Prefetch(u32 row, u32 column) const {
        const i32 position = Position(column);
        if (position < 0) return;
        const u64 index = static_cast<u64>(row) * m_columnCount + static_cast<u32>(position);
        if (index > DB_CELL_INDEX_LIMIT) return;
        const addr_word* page = m_pages[index / DB_CELLS_PER_PAGE];
        if (page) __builtin_prefetch(page + index % DB_CELLS_PER_PAGE);
    }
    bool IsStored(u32 column) const { return Position(column) >= 0; }
    i32 Position(u32 column) const { return column < DB_COLUMN_COUNT ? m_positions[column] : -1; }
    void Seal() { m_sealed = 1; }
    bool IsSealed() const { return m_sealed != 0; }
    u32 RowCount() const { return m_rowCount; }
    u32 ColumnCount() const { return m_columnCount; }
    const ErrorRecord& Status() const { return m_status; }
    const ErrorRecord& CellStatus() const { return m_cellStatus; }

private:
    // The cell at `index`, allocating its page when `create`; the scratch cell
    // (with the failure noted) when it cannot be reached, null for a page
    // never written when !create.
    addr_word* Cell(u64 index, bool create);

    ErrorRecord m_status;
    const u32* m_columns;
    i32 m_positions[DB_COLUMN_COUNT];
    u32 m_columnCount;
    ErrorRecord m_cellStatus;
    addr_word m_scratch;
    addr_word* m_pages[DB_CELL_PAGES];
    u32 m_rowCount;
    u32 m_currentRow;
    u8 m_sealed;
};
