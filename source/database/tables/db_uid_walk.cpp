// The unique-id walk: every driver of the quick drivers table (table 8) is
// walked token by token up to its end, and its unique-id tokens are recorded
// with the driver's entry in the store's driver-id lists, where the generic
// tables look their ids up.
#include <cstdint>

#include "database/manager/db_chunk_store.h"
#include "database/query/db_engine.h"
#include "database/manager/db_store.h"
#include "database/query/query_interfaces.h"

void CDB5000::CollectUniqueIds() {
    DBStore* store = m_context ? m_context->store : nullptr;
    if (!store) return;
    IResultSet* rows = nullptr;
    const bool found = m_database ? m_database->Query(DB_TABLE_QUICKS, DB_COLUMN_ALL_ROWS, nullptr, &rows)
                                  : Query(DB_TABLE_QUICKS, DB_COLUMN_ALL_ROWS, nullptr, &rows);
    if (!found || !rows) return;
    // Rows come chunk after chunk: the chunk of the last entry is tried first.
    const ChunkStore* chunk = nullptr;
    addr_word word = 0;
    for (bool more = rows->First(DB_COLUMN_DRIVER_ENTRY, &word); more;
         more = rows->Next(DB_COLUMN_DRIVER_ENTRY, &word)) {
        const u8* entry = WordAddress<const u8>(word);
        if (!entry) continue;
        if (!chunk || entry < chunk->Data() || entry >= chunk->End()) chunk = store->ChunkHolding(entry);
        // Only code inside the chunk that holds the entry is walked.
        if (chunk) store->CollectUniqueIds(entry, chunk->End());
    }
    rows->Release();
}
