/*
 * Copies the sampling row of the database into a plain struct, with a flag per column telling a
 * missing value from a stored 0.
 */
#include "scanaccess/objects/sampling_table.h"

#include "database/query/query_interfaces.h"

// Starts from defaults, so a reload keeps nothing old. True means only that a cursor was obtained;
// callers still have to check the flags.
bool SamplingTable::Load(IDatabase* database) {
    *this = SamplingTable();
    if (!database) return false;
    IResultSet* cursor = nullptr;
    if (!database->Query(DB_TABLE_ENTRY_SAMPLING, DB_COLUMN_ALL_ROWS, nullptr, &cursor) || !cursor) return false;
    addr_word value = 0;
    if (cursor->GetValue(DB_COLUMN_SAMPLE_ROWS, &value)) {
        hasRows = true;
        rows = static_cast<u32>(value);
    }
    if (cursor->GetValue(DB_COLUMN_SAMPLE_COLUMNS, &value)) {
        hasColumns = true;
        columns = static_cast<u32>(value);
    }
    if (cursor->GetValue(DB_COLUMN_SAMPLE_BLOCKS, &value)) {
        hasBlocks = true;
        blocks = static_cast<u16>(value);
    }
    // This value is an address, so 0 counts as missing. The bytes are not copied and must stay
    // valid while the table is used.
    if (cursor->GetValue(DB_COLUMN_SAMPLE_POINTS, &value) && value) {
        hasPoints = true;
        points = WordAddress<const u8>(value);
    }
    cursor->Release();
    return true;
}
