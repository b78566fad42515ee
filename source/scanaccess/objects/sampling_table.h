// The entry-point sampling table of the database (table 11, one row) as the
// scanned-object record reads it: the table dimensions, the number of blocks
// to follow along a jump chain and the list of sample points.
#pragma once

#include "runtime/types.h"

class IDatabase;

struct SamplingTable {
    bool hasRows = false;
    bool hasColumns = false;
    bool hasBlocks = false;
    bool hasPoints = false;
    u32 rows = 0;
    u32 columns = 0;
    u16 blocks = 0;
    // One (block number, byte position) pair per column; held by the database.
    const u8* points = nullptr;

    // Asks the database for all rows of the table and reads the columns of the
    // row the cursor stands on; false when the query answers nothing.
    bool Load(IDatabase* database);
    bool HasDimensions() const { return hasRows && hasColumns; }
};
