/*
 * Builds a table with one row for each pair of group and chunk, giving the address of that pair's
 * value array and the row at which its entries begin in the quick driver table. Rows run group by
 * group, and the index gives each group's first row. The sub-list count is not stored:
 * GetExtraValue finds the row's chunk through m_chunkOfRow and reads the length from the chunk's
 * lists on demand.
 */
#include "database/db_quick_search.h"

#include <cstdint>

#include "database/db_store.h"
#include "database/query_interfaces.h"

namespace {

const u32 kQuickSearchColumns[3] = {DB_COLUMN_QUICK_GROUP, DB_COLUMN_QUICK_ARRAY, DB_COLUMN_QUICK_FIRST_ROW};

u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// A missing context, store or quick list array gives null, which Build treats as zero chunks and
// GetExtraValue as no value.
const CHUNK_STORAGE* DriverChunks(DBTableContext* context) {
    if (!context || !context->store) return nullptr;
    const CHUNK_STORAGE* chunks = context->store->ChunksOf(3);
    return chunks && chunks->quicks ? chunks : nullptr;
}

}  // namespace

CDBQuickSearch::CDBQuickSearch(DBTableContext* context, CDBQuicks* quicks, IHostServices* host)
    : CDBTable(DB_INDEX_SORTED, host, context), m_chunkOfRow(nullptr), m_rowCount(0), m_quicks(quicks) {
    Open(3, kQuickSearchColumns, DB_COLUMN_QUICK_GROUP);
}

CDBQuickSearch::~CDBQuickSearch() { EngineFree(m_chunkOfRow); }

u32 CDBQuickSearch::GetIndexCount() { return m_context ? m_context->samplingFirst : 0; }

bool CDBQuickSearch::HasExtraColumn(u32 column) { return column == DB_COLUMN_QUICK_SUBLIST_COUNT; }

void CDBQuickSearch::Build() {
    const CHUNK_STORAGE* chunks = DriverChunks(m_context);
    u32 groups = m_items ? GetIndexCount() : 0;
    u32 chunkCount = chunks ? chunks->built : 0;
    u64 rows = static_cast<u64>(groups) * chunkCount;
    if (rows == 0) {
        m_records->Seal();
        return;
    }
    // The product is formed in 64 bits and limited so that four bytes per row still fit a u32:
    // 0x3FFFFFFF * 4 is 0xFFFFFFFC.
    if (rows > 0x3FFFFFFF || !(m_chunkOfRow = static_cast<u32*>(EngineAlloc(static_cast<u32>(rows) * 4)))) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    m_rowCount = static_cast<u32>(rows);
    u32 row = 0;
    u32 sum = 0;
    for (u32 g = 0; g < groups; ++g) {
        // With three chunks, group 2 starts at row 6.
        m_items[g] = DBIndexItem{static_cast<i32>(g), row};
        for (u32 c = 0; c < chunkCount; ++c) {
            m_chunkOfRow[row] = c;
            if (!m_records->BeginRow(row)) break;
            m_records->Write(DB_COLUMN_QUICK_GROUP, g);
            const Quicks* quicks = chunks->quicks[c];
            const u16* values = quicks ? quicks->Second(g) : nullptr;
            if (values) {
                m_records->Write(DB_COLUMN_QUICK_ARRAY, Word(values));
                // A running total over the earlier lists: lists of 4, 5 and 2 entries start at 0,
                // 4 and 9.
                m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, sum);
                sum += quicks->GroupEntries(g);
            } else {
                // The row is kept even without a list, so that each group spans chunkCount rows;
                // the zero address marks it.
                m_records->Write(DB_COLUMN_QUICK_ARRAY, 0);
                m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, 0);
            }
            ++row;
        }
    }
    m_records->Seal();
}

bool CDBQuickSearch::GetExtraValue(u32 column, u32 key, u32 row, char*, u32* out) {
    const CHUNK_STORAGE* chunks = DriverChunks(m_context);
    u32 group = 0;
    // m_rowCount stays 0 until the chunk map is allocated, so this test also keeps a null map from
    // being indexed.
    if (column != DB_COLUMN_QUICK_SUBLIST_COUNT || !out || !chunks || row >= m_rowCount ||
        !m_records->Read(row, DB_COLUMN_QUICK_GROUP, &group))
        return false;
    u32 chunk = m_chunkOfRow[row];
    const Quicks* quicks = chunk < chunks->built ? chunks->quicks[chunk] : nullptr;
    const u8* lengths = quicks ? reinterpret_cast<const u8*>(quicks->Lengths(group)) : nullptr;
    // A sub-list number past the group's sub-lists has no count.
    if (!lengths || key >= quicks->EntriesPerGroup()) return false;
    *out = (*out & 0xFFFF0000u) | static_cast<u32>(lengths[2 * key] | (lengths[2 * key + 1] << 8));
    // Only the low 16 bits of *out were replaced; the upper half keeps the caller's bits.
    return true;
}
