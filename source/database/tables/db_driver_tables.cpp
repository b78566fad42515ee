/*
 * Builds three tables whose rows hold addresses of driver entries inside the loaded chunks; the
 * entries are not copied, so the rows are good only while those chunks stay in memory. Two tables
 * read the quick lists of the chunks, one chunk by chunk within a group, the flat one sub-list by
 * sub-list with totals kept beside the rows. The third follows the driver cache and adds an index
 * by type mask. Constructors open the cell store, Build fills and seals it; a Build that sets an
 * error returns without sealing.
 */
#include "database/tables/db_driver_tables.h"

#include <cstddef>
#include <cstdint>

#include "database/manager/db_chunk_store.h"
#include "database/manager/db_store.h"
#include "database/manager/driver_cache.h"
#include "database/query/query_interfaces.h"

namespace {

const u32 kQuickColumns[1] = {DB_COLUMN_DRIVER_ENTRY};
const u32 kNoQuickColumns[2] = {2, DB_COLUMN_DRIVER_ENTRY};


// The chunk's count of sub-list `sublist` of a group; 0 where the chunk has
// no such sub-list or no entries for the group.
u32 ChunkCount(const Quicks* quicks, u32 group, u32 sublist) {
    if (!quicks || sublist >= quicks->EntriesPerGroup() || !quicks->First(group)) return 0;
    // The lengths are little-endian byte pairs: bytes 34 12 (hex) at 2 * sublist give 0x1234,
    // whatever the host's byte order.
    const u8* lengths = reinterpret_cast<const u8*>(quicks->Lengths(group));
    return lengths[2 * sublist] | (lengths[2 * sublist + 1] << 8);
}

}  // namespace

CDBQuicks::CDBQuicks(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTableDriverRelation(DB_INDEX_ROW_NUMBER, host, context, names) {
    Open(1, kQuickColumns, DB_COLUMN_QUICK_ROW);
}

void CDBQuicks::Build() {
    const CHUNK_STORAGE* chunks = m_context && m_context->store ? m_context->store->ChunksOf(3) : nullptr;
    if (chunks && chunks->quicks && chunks->stores) {
        u32 groups = m_context->samplingFirst;
        u32 row = 0;
        for (u32 g = 0; g < groups; ++g) {
            for (u32 c = 0; c < chunks->built; ++c) {
                const Quicks* quicks = chunks->quicks[c];
                const ChunkStore* drivers = chunks->stores[c];
                if (!quicks || !drivers) continue;
                const u8* offsets = reinterpret_cast<const u8*>(quicks->First(g));
                if (!offsets) continue;
                u32 count = quicks->GroupEntries(g);
                for (u32 k = 0; k < count; ++k) {
                    u32 offset = offsets[2 * k] | (offsets[2 * k + 1] << 8);
                    // The whole entry must lie inside its chunk.
                    if (offset + DB_DRIVER_ENTRY_SIZE > drivers->Length()) {
                        m_buildStatus.SetError(ERR_DAT_CORRUPTED);
                        return;
                    }
                    // A refused row ends only this chunk's list. The outer loops go on with the
                    // same row number, and the table is still sealed with the rows it has.
                    if (!m_records->BeginRow(row)) break;
                    addr_word entry = AddressWord(drivers->Data() + offset);
                    DriverIdOf(entry);
                    m_records->Write(DB_COLUMN_DRIVER_ENTRY, entry);
                    ++row;
                }
            }
        }
    }
    m_records->Seal();
}

CDBFlatQuicks::CDBFlatQuicks(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTableDriverRelation(DB_INDEX_ROW_NUMBER, host, context, names), m_groups(0), m_sublists(0) {
    // Every slot is set before anything can fail, because the destructor hands all of them to
    // EngineFree, filled or not.
    for (u32 g = 0; g < DB_FLAT_MAX_GROUPS; ++g) {
        m_groupTotal[g] = 0;
        m_sublistTotal[g] = nullptr;
    }
    u32 groups = context ? context->samplingFirst : 0;
    if (groups > DB_FLAT_MAX_GROUPS) {
        m_buildStatus.SetError(ERR_DAT_CONFIGURATION);
    } else {
        m_groups = groups;
        m_sublists = context ? context->samplingCount : 0;
        // The cap bounds the allocation below: 65535 * 4 is 262140 bytes, so the product cannot
        // wrap.
        if (m_sublists > 0xFFFFu) m_sublists = 0xFFFFu;
        for (u32 g = 0; g < m_groups && m_sublists; ++g) {
            m_sublistTotal[g] = static_cast<u32*>(EngineAlloc(m_sublists * 4));
            if (!m_sublistTotal[g]) {
                m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
                break;
            }
            for (u32 s = 0; s < m_sublists; ++s) m_sublistTotal[g][s] = 0;
        }
    }
    // A refused set still gets its (empty) cell store; the build is skipped.
    Open(1, kQuickColumns, DB_COLUMN_QUICK_ROW);
}

CDBFlatQuicks::~CDBFlatQuicks() {
    for (u32 g = 0; g < DB_FLAT_MAX_GROUPS; ++g) EngineFree(m_sublistTotal[g]);
}

bool CDBFlatQuicks::SublistTotal(u32 group, u32 sublist, u32* out) const {
    if (!out || group >= m_groups || sublist >= m_sublists || !m_sublistTotal[group]) return false;
    *out = m_sublistTotal[group][sublist];
    return true;
}

// Works in two passes: the first sums the counts, the second writes rows and uses the totals to
// skip empty groups and sub-lists. If chunk 0 has 2 and 1 entries in two sub-lists and chunk 1 has
// 1 and 0, the sub-list totals are 3 and 1 and the group total is 4; rows 0 and 1 come from chunk
// 0, row 2 from chunk 1 and row 3 from chunk 0 again.
void CDBFlatQuicks::Build() {
    const CHUNK_STORAGE* chunks = m_context && m_context->store ? m_context->store->ChunksOf(3) : nullptr;
    u32 chunkCount = chunks && chunks->quicks && chunks->stores ? chunks->built : 0;
    if (chunkCount == 0 || m_sublists == 0) {
        m_records->Seal();
        return;
    }
    u32* positions = static_cast<u32*>(EngineAlloc(chunkCount * 4));
    if (!positions) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    // Totals over all chunks. A chunk's entries of a group fit its 16-bit
    // length, so neither sum can wrap.
    for (u32 c = 0; c < chunkCount; ++c) {
        for (u32 g = 0; g < m_groups; ++g) {
            for (u32 s = 0; s < m_sublists; ++s) {
                u32 count = ChunkCount(chunks->quicks[c], g, s);
                m_sublistTotal[g][s] += count;
                m_groupTotal[g] += count;
            }
        }
    }
    u32 row = 0;
    for (u32 g = 0; g < m_groups; ++g) {
        if (m_groupTotal[g] == 0) continue;
        // A chunk keeps a group's offsets sub-list after sub-list, and positions[c] is the index
        // where the current sub-list begins in chunk c. Counts of 2, 0 and 3 give starts 0, 2 and
        // 2. Each group has its own offset list, so the positions restart here.
        for (u32 c = 0; c < chunkCount; ++c) positions[c] = 0;
        for (u32 s = 0; s < m_sublists; ++s) {
            if (m_sublistTotal[g][s] == 0) continue;
            for (u32 c = 0; c < chunkCount; ++c) {
                const Quicks* quicks = chunks->quicks[c];
                const ChunkStore* drivers = chunks->stores[c];
                u32 count = ChunkCount(quicks, g, s);
                if (count == 0) continue;
                if (!drivers) {
                    positions[c] += count;
                    continue;
                }
                // Not null here, since ChunkCount gives 0 when the group has no entries.
                const u8* offsets = reinterpret_cast<const u8*>(quicks->First(g));
                for (u32 k = positions[c]; k < positions[c] + count; ++k) {
                    u32 offset = offsets[2 * k] | (offsets[2 * k + 1] << 8);
                    // The whole entry must lie inside its chunk.
                    if (offset + DB_DRIVER_ENTRY_SIZE > drivers->Length()) {
                        m_buildStatus.SetError(ERR_DAT_CORRUPTED);
                        EngineFree(positions);
                        return;
                    }
                    if (!m_records->BeginRow(row)) break;
                    addr_word entry = AddressWord(drivers->Data() + offset);
                    DriverIdOf(entry);
                    m_records->Write(DB_COLUMN_DRIVER_ENTRY, entry);
                    ++row;
                }
                positions[c] += count;
            }
        }
    }
    EngineFree(positions);
    m_records->Seal();
}

CDBNoQuickScan::CDBNoQuickScan(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTableDriverRelation(DB_INDEX_SORTED, host, context, names) {
    Open(2, kNoQuickColumns, 2);
}

// Gives 0 until the driver cache is built, and Build then seals an empty table, so the cache has
// to be built first.
u32 CDBNoQuickScan::GetIndexCount() {
    if (!m_context || !m_context->store) return 0;
    const CDriverCache& cache = m_context->store->DriverCache();
    return cache.IsBuilt() ? cache.TypeCount() : 0;
}

void CDBNoQuickScan::Build() {
    u32 types = m_items ? GetIndexCount() : 0;
    const CDriverCache* cache = types ? &m_context->store->DriverCache() : nullptr;
    u32 row = 0;
    for (u32 t = 0; t < types; ++t) {
        u32 mask = cache->TypeMask(t);
        // The item is written before the type's drivers, so it holds the row where they will
        // start. A type without usable drivers points to the next type's start: runs of 3, 0 and 2
        // rows give 0, 3 and 3. The mask stored in each row tells which type it belongs to.
        m_items[t] = DBIndexItem{static_cast<i32>(mask), row};
        for (u32 c = 0; c < cache->ChunkCount(); ++c) {
            const DriverList* list = cache->List(t, c);
            if (!list || !list->items) continue;
            const ChunkStore* listed = cache->Chunk(c);
            for (u32 d = 0; d < list->count; ++d) {
                // An item too short for a whole entry at the end of its
                // chunk is not a driver: its fields would lie past the chunk.
                const u8* item = list->items[d];
                // An item need not lie in the chunk it is listed under; when it does not, the
                // store is asked which chunk holds it, so that the room left is measured against
                // the right end.
                const ChunkStore* chunk = listed && item >= listed->Data() && item < listed->End()
                                              ? listed
                                              : m_context->store->ChunkHolding(item);
                // Unlike in the quick tables, an unusable item sets no error. It is passed over
                // before a row is begun, so row numbers stay consecutive.
                if (!chunk || chunk->End() - item < static_cast<ptrdiff_t>(DB_DRIVER_ENTRY_SIZE)) continue;
                if (!m_records->BeginRow(row)) break;
                addr_word entry = AddressWord(item);
                m_records->Write(2, mask);
                m_records->Write(DB_COLUMN_DRIVER_ENTRY, entry);
                DriverIdOf(entry);
                ++row;
            }
        }
    }
    m_records->Seal();
}
