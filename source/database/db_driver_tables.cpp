/*
 * Both builds walk the chunks and write one row per driver, with the driver's index entry stored
 * as a word. CDBQuicks goes group by group through the quick lists of each chunk and resolves
 * 16-bit offsets into that chunk's driver data. CDBNoQuickScan goes through the driver cache type
 * by type and also records an index item per type. Rows are numbered from 0 without gaps, and the
 * records are sealed once the walk is over.
 */
#include "database/db_driver_tables.h"

#include <cstdint>

#include "database/db_store.h"
#include "database/driver_cache.h"
#include "database/query_interfaces.h"

namespace {

const u32 kQuickColumns[1] = {DB_COLUMN_DRIVER_ENTRY};
const u32 kNoQuickColumns[2] = {2, DB_COLUMN_DRIVER_ENTRY};

u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CDBQuicks::CDBQuicks(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTableDriverRelation(DB_INDEX_ROW_NUMBER, host, context, names) {
    Open(1, kQuickColumns, DB_COLUMN_QUICK_ROW);
}

// CDBQuickSearch computes its first-row numbers by adding up group sizes in this same order,
// groups outside and chunks inside, so the two loops must not be swapped here alone.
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
                    // Offsets are stored low byte first and read bytewise, so they need no
                    // alignment: bytes 34 12 (hex) give 0x1234.
                    u32 offset = offsets[2 * k] | (offsets[2 * k + 1] << 8);
                    // The whole entry must lie inside its chunk.
                    if (offset + DB_DRIVER_ENTRY_SIZE > drivers->Length()) {
                        m_buildStatus.SetError(ERR_DAT_CORRUPTED);
                        return;
                    }
                    if (!m_records->BeginRow(row)) break;
                    u32 entry = Word(drivers->Data() + offset);
                    // The return value is dropped, so whatever this call contributes is a side
                    // effect.
                    DriverIdOf(entry);
                    m_records->Write(DB_COLUMN_DRIVER_ENTRY, entry);
                    ++row;
                }
            }
        }
    }
    m_records->Seal();
}

CDBNoQuickScan::CDBNoQuickScan(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTableDriverRelation(DB_INDEX_SORTED, host, context, names) {
    Open(2, kNoQuickColumns, 2);
}

u32 CDBNoQuickScan::GetIndexCount() {
    if (!m_context || !m_context->store) return 0;
    const CDriverCache& cache = m_context->store->DriverCache();
    return cache.IsBuilt() ? cache.TypeCount() : 0;
}

void CDBNoQuickScan::Build() {
    u32 types = m_items ? GetIndexCount() : 0;
    // A nonzero type count proves that the context and the store exist, so the cache is fetched
    // only then.
    const CDriverCache* cache = types ? &m_context->store->DriverCache() : nullptr;
    u32 row = 0;
    for (u32 t = 0; t < types; ++t) {
        u32 mask = cache->TypeMask(t);
        // The item holds the type's first row: if type 0 has three drivers, type 1 starts at row
        // 3. A type without drivers shares its start with the next type.
        m_items[t] = DBIndexItem{static_cast<i32>(mask), row};
        for (u32 c = 0; c < cache->ChunkCount(); ++c) {
            const DriverList* list = cache->List(t, c);
            if (!list || !list->items) continue;
            for (u32 d = 0; d < list->count; ++d) {
                if (!m_records->BeginRow(row)) break;
                u32 entry = Word(list->items[d]);
                m_records->Write(2, mask);
                m_records->Write(DB_COLUMN_DRIVER_ENTRY, entry);
                DriverIdOf(entry);
                ++row;
            }
        }
    }
    m_records->Seal();
}
