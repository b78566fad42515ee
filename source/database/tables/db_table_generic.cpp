#include "database/tables/db_table_generic.h"

#include "database/query/db_records.h"
#include "database/query/query_interfaces.h"
#include "runtime/memory/host_allocator.h"

CDBTableGeneric::CDBTableGeneric(DBTableContext* context, CDBNames* names, const u8* record, u32 available,
                                 IHostServices* host)
    : CDBTableDriver(DB_INDEX_SCAN_ALT, host, context, names),
      m_decoder(host, context, record, available),
      m_encodings(nullptr),
      m_columnIds(nullptr),
      m_recordColumns(0),
      m_tableColumns(0),
      m_derivedIndex(-1),
      m_rowCount(0),
      m_itemCount(0),
      m_skipped(0) {
    bool skipped = false;
    if (!m_decoder.ReadHeader(&m_tableId, &skipped)) {
        if (skipped) m_skipped = 1;
        else m_buildStatus.CopyFrom(m_decoder.Fault());
        return;
    }
    u32 count = 0;
    if (!m_decoder.ReadU32(&count)) {
        m_buildStatus.CopyFrom(m_decoder.Fault());
        return;
    }
    // Each descriptor takes 8 bytes of the record: a count the record cannot
    // hold is refused before anything is allocated for it.
    if (count == 0 || static_cast<u64>(count) * 8 > m_decoder.RecordEnd()) {
        m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
        return;
    }
    m_encodings = static_cast<u32*>(EngineAlloc((count + 1) * 4));
    m_columnIds = static_cast<u32*>(EngineAlloc((count + 1) * 4));
    if (!m_encodings || !m_columnIds) {
        m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
        return;
    }
    if (!m_decoder.ReadColumns(count, &m_tableColumns, m_columnIds, m_encodings) ||
        !m_decoder.ReadU32(&m_rowCount)) {
        m_buildStatus.CopyFrom(m_decoder.Fault());
        return;
    }
    m_recordColumns = count;
    for (u32 i = 0; i < m_tableColumns; ++i)
        if (m_columnIds[i] == DB_COLUMN_DRIVER_ID) m_derivedIndex = static_cast<i32>(i);

    // Every row's cells must lie below the cell limit, and the index can
    // have no more items than key runs: at most one a row.
    m_mode = m_decoder.IndexMode();
    m_itemCount = m_decoder.IndexItemCount();
    if (static_cast<u64>(m_rowCount) * m_tableColumns > static_cast<u64>(DB_CELL_INDEX_LIMIT) + 1 ||
        (m_mode == DB_INDEX_SORTED && m_itemCount > m_rowCount)) {
        m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
        return;
    }
    Open(m_tableColumns, m_columnIds, m_columnIds[0]);
}

CDBTableGeneric::~CDBTableGeneric() {
    // The cell store refers to the column list: it goes first.
    delete m_records;
    m_records = nullptr;
    EngineFree(m_encodings);
    EngineFree(m_columnIds);
}

u32 CDBTableGeneric::GetIndexCount() { return m_mode == DB_INDEX_SORTED ? m_itemCount : 0; }

u32 CDBTableGeneric::GetSourceColumn() {
    bool generic = false;
    for (u32 i = 0; i < m_recordColumns; ++i) {
        if (m_columnIds[i] == DB_COLUMN_DRIVER_ENTRY) return DB_COLUMN_DRIVER_ENTRY;
        if (m_columnIds[i] == DB_COLUMN_GENERIC_SOURCE) generic = true;
    }
    return generic ? u32{DB_COLUMN_GENERIC_SOURCE} : 0u;
}

bool CDBTableGeneric::DeriveValue(addr_word entry, u32 column, addr_word* out) {
    // Only the source columns hold driver entries; any other column's value
    // is the record's own number.
    if (GetSourceColumn() == 0) return false;
    return CDBTableDriver::DeriveValue(entry, column, out);
}

void CDBTableGeneric::Build() {
    const bool addsDriverId = m_derivedIndex >= 0 && static_cast<u32>(m_derivedIndex) >= m_recordColumns;
    const u32 source = GetSourceColumn();
    u32 items = 0;
    for (u32 r = 0; r < m_rowCount; ++r) {
        if (!m_records->BeginRow(r)) break;
        for (u32 j = 0; j < m_recordColumns; ++j) {
            addr_word value = 0;
            if (!m_decoder.ReadValue(m_columnIds, &value, m_encodings)) {
                if (m_decoder.Fault().IsSet()) {
                    m_buildStatus.CopyFrom(m_decoder.Fault());
                    return;
                }
                continue;
            }
            m_records->Write(m_columnIds[j], value);
            if (m_mode != DB_INDEX_SORTED || m_columnIds[j] != m_keyColumn) continue;
            // Each run of equal keys is indexed by its first row.
            if (items != 0 && m_items[items - 1].key == static_cast<i32>(value)) continue;
            if (items == m_itemCount || !m_items) {
                m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
                return;
            }
            m_items[items++] = DBIndexItem{static_cast<i32>(value), r};
        }
        if (addsDriverId) {
            addr_word entry = 0;
            m_records->Read(r, source, &entry);
            m_records->Write(DB_COLUMN_DRIVER_ID, entry != 0 && m_names ? DriverIdOf(entry) : 0);
        }
    }
    // The rows must fill the record exactly, and every index item must have
    // been given a key run.
    if (m_decoder.Position() != m_decoder.RecordEnd() || items != GetIndexCount()) {
        m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
        return;
    }
    m_records->Seal();
}
