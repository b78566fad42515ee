/*
 * Lays out the 16-bit quick-search values by group so that a search can go from a group to its
 * values and to the matching rows of the drivers table. CDBQuickSearch keeps the chunks apart and
 * points straight into their data, while CDBFlatQuickSearch copies the values of all chunks into
 * one array per group, which it owns. Both write a running first-row number, so their walk must
 * follow the row order of the drivers table they belong to. Sub-list counts are not stored in
 * cells but answered by GetExtraValue.
 */
#include "database/tables/db_quick_search.h"

#include <cstdint>

#include "database/tables/db_driver_tables.h"
#include "database/manager/db_store.h"
#include "database/query/query_interfaces.h"

namespace {

const u32 kQuickSearchColumns[3] = {DB_COLUMN_QUICK_GROUP, DB_COLUMN_QUICK_ARRAY, DB_COLUMN_QUICK_FIRST_ROW};


// Build and GetExtraValue both get their chunks here, so a set without chunks or without quick
// lists counts as empty in either place.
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

// The group count is also the number of entries Build writes to m_items, so the two must agree.
u32 CDBQuickSearch::GetIndexCount() { return m_context ? m_context->samplingFirst : 0; }

bool CDBQuickSearch::HasExtraColumn(u32 column) { return column == DB_COLUMN_QUICK_SUBLIST_COUNT; }

// Rows run by group and then by chunk: with 3 chunks, group 2 and chunk 1 make row 2 * 3 + 1 = 7.
void CDBQuickSearch::Build() {
    const CHUNK_STORAGE* chunks = DriverChunks(m_context);
    u32 groups = m_items ? GetIndexCount() : 0;
    u32 chunkCount = chunks ? chunks->built : 0;
    u64 rows = static_cast<u64>(groups) * chunkCount;
    if (rows == 0) {
        m_records->Seal();
        return;
    }
    // The bound keeps the byte count in 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC.
    if (rows > 0x3FFFFFFF || !(m_chunkOfRow = static_cast<u32*>(EngineAlloc(static_cast<u32>(rows) * 4)))) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    m_rowCount = static_cast<u32>(rows);
    u32 row = 0;
    u32 sum = 0;
    for (u32 g = 0; g < groups; ++g) {
        // The index item leads to the group's first row; its other chunks follow directly.
        m_items[g] = DBIndexItem{static_cast<i32>(g), row};
        for (u32 c = 0; c < chunkCount; ++c) {
            // No column holds the chunk number, so GetExtraValue gets it back from this array.
            m_chunkOfRow[row] = c;
            if (!m_records->BeginRow(row)) break;
            m_records->Write(DB_COLUMN_QUICK_GROUP, g);
            const Quicks* quicks = chunks->quicks[c];
            const u16* values = quicks ? quicks->Second(g) : nullptr;
            if (values) {
                m_records->Write(DB_COLUMN_QUICK_ARRAY, AddressWord(values));
                m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, sum);
                // Chunks with 5, no and 7 entries get the first rows 0, 0 and 5. The 0 of a chunk
                // without values is a filler, not a position.
                sum += quicks->GroupEntries(g);
            } else {
                m_records->Write(DB_COLUMN_QUICK_ARRAY, 0);
                m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, 0);
            }
            ++row;
        }
    }
    m_records->Seal();
}

// The row check also guards m_chunkOfRow, which has m_rowCount entries and is null for an empty
// table.
bool CDBQuickSearch::GetExtraValue(u32 column, u32 key, u32 row, char*, addr_word* out) {
    const CHUNK_STORAGE* chunks = DriverChunks(m_context);
    addr_word group = 0;
    if (column != DB_COLUMN_QUICK_SUBLIST_COUNT || !out || !chunks || row >= m_rowCount ||
        !m_records->Read(row, DB_COLUMN_QUICK_GROUP, &group))
        return false;
    u32 chunk = m_chunkOfRow[row];
    const Quicks* quicks = chunk < chunks->built ? chunks->quicks[chunk] : nullptr;
    // Counts are put together from two bytes, low one first: 34 12 reads 0x1234. They replace the
    // low 16 bits of *out and leave the rest.
    const u8* lengths = quicks ? reinterpret_cast<const u8*>(quicks->Lengths(static_cast<u32>(group))) : nullptr;
    // A sub-list number past the group's sub-lists has no count.
    if (!lengths || key >= quicks->EntriesPerGroup()) return false;
    *out = (*out & 0xFFFF0000u) | static_cast<u32>(lengths[2 * key] | (lengths[2 * key + 1] << 8));
    return true;
}

CDBFlatQuickSearch::CDBFlatQuickSearch(DBTableContext* context, CDBFlatQuicks* quicks, IHostServices* host)
    : CDBTable(DB_INDEX_SORTED, host, context), m_quicks(quicks) {
    for (u16*& merged : m_merged) merged = nullptr;
    // The groups are those of the flat drivers table; a set it refused has
    // none here either.
    if (m_context && m_context->samplingFirst > DB_FLAT_MAX_GROUPS) m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
    Open(3, kQuickSearchColumns, DB_COLUMN_QUICK_GROUP);
}

// The array column holds the addresses of these blocks, so its values are good only while the
// table lives.
CDBFlatQuickSearch::~CDBFlatQuickSearch() {
    for (u16* merged : m_merged) EngineFree(merged);
}

// A refused set answers 0 groups, which also keeps Build from indexing m_merged past its 11 slots;
// DB_FLAT_MAX_GROUPS must not grow beyond them.
u32 CDBFlatQuickSearch::GetIndexCount() {
    u32 groups = m_context ? m_context->samplingFirst : 0;
    return groups > DB_FLAT_MAX_GROUPS ? 0 : groups;
}

bool CDBFlatQuickSearch::HasExtraColumn(u32 column) { return column == DB_COLUMN_QUICK_SUBLIST_COUNT; }

// Merges by sub-list first and chunk second. If chunk 0 has the sub-lists {a, b} and {c}, and
// chunk 1 has {d} and {e, f}, the group's array becomes a b d c e f.
void CDBFlatQuickSearch::Build() {
    const CHUNK_STORAGE* chunks = DriverChunks(m_context);
    u32 groups = m_items ? GetIndexCount() : 0;
    u32 chunkCount = chunks ? chunks->built : 0;
    u32* positions = chunkCount ? static_cast<u32*>(EngineAlloc(chunkCount * 4)) : nullptr;
    if (chunkCount && !positions) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    u32 sublists = m_quicks ? m_quicks->SublistCount() : 0;
    u32 sum = 0;
    for (u32 g = 0; g < groups; ++g) {
        m_items[g] = DBIndexItem{static_cast<i32>(g), g};
        // positions[c] counts the values of this group already taken from chunk c. Sub-lists lie
        // one after the other in a chunk, so the cursor must start at 0 for each group and move on
        // by every count copied.
        for (u32 c = 0; c < chunkCount; ++c) positions[c] = 0;
        if (!m_records->BeginRow(g)) break;
        m_records->Write(DB_COLUMN_QUICK_GROUP, g);
        u32 total = m_quicks ? m_quicks->GroupTotal(g) : 0;
        if (total == 0 || chunkCount == 0) {
            m_records->Write(DB_COLUMN_QUICK_ARRAY, 0);
            m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, 0);
            continue;
        }
        // The group total counts a chunk's sub-list entries, which the chunk
        // holds (its values lie inside it): the merged array is bounded by
        // the chunks' lengths.
        u16* merged = static_cast<u16*>(EngineAlloc(total * 2));
        if (!merged) {
            m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
            EngineFree(positions);
            return;
        }
        // Stored at once, so the destructor frees it even if a later group runs out of memory.
        m_merged[g] = merged;
        u32 filled = 0;
        for (u32 s = 0; s < sublists; ++s) {
            u32 sublistTotal = 0;
            if (!m_quicks->SublistTotal(g, s, &sublistTotal) || sublistTotal == 0) continue;
            for (u32 c = 0; c < chunkCount; ++c) {
                const Quicks* quicks = chunks->quicks[c];
                // Chunks may have fewer sub-lists than the flat total; those without this one are
                // passed over and their cursor stays put.
                if (!quicks || s >= quicks->EntriesPerGroup() || !quicks->Second(g)) continue;
                const u8* lengths = reinterpret_cast<const u8*>(quicks->Lengths(g));
                u32 m = lengths[2 * s] | (lengths[2 * s + 1] << 8);
                const u8* values = reinterpret_cast<const u8*>(quicks->Second(g)) + 2 * positions[c];
                // The flat drivers table counted the same chunks; never write
                // past what it counted.
                if (m > total - filled) m = total - filled;
                for (u32 k = 0; k < m; ++k) merged[filled + k] = static_cast<u16>(values[2 * k] | (values[2 * k + 1] << 8));
                positions[c] += m;
                filled += m;
            }
        }
        m_records->Write(DB_COLUMN_QUICK_ARRAY, AddressWord(merged));
        m_records->Write(DB_COLUMN_QUICK_FIRST_ROW, sum);
        // Advances by the counted total, not by `filled`, to stay in step with the drivers table:
        // totals of 6, 0 and 4 give the first rows 0, 0 and 6.
        sum += total;
    }
    EngineFree(positions);
    m_records->Seal();
}

// Unlike the per-chunk table, this replaces the whole of *out, as a total over many chunks can
// need more than 16 bits.
bool CDBFlatQuickSearch::GetExtraValue(u32 column, u32 key, u32 row, char*, addr_word* out) {
    addr_word group = 0;
    if (column != DB_COLUMN_QUICK_SUBLIST_COUNT || !out || !m_quicks || row >= m_records->RowCount() ||
        !m_records->Read(row, DB_COLUMN_QUICK_GROUP, &group))
        return false;
    u32 total = 0;
    if (!m_quicks->SublistTotal(static_cast<u32>(group), key, &total)) return false;
    *out = total;
    return true;
}
