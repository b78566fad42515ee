// The two plain interfaces a loaded signature database is read through: the
// database answers a query by table number, column number and key with a
// cursor over the rows found. Neither interface is reference counted; a
// cursor is ended by its receiver through IResultSet::Release.
#pragma once

#include "runtime/error_record.h"
#include "runtime/types.h"

class IResultSet {
public:
    // Rewinds to the first row and gives its value in the column.
    virtual bool First(u32 column, u32* out) = 0;                             // slot 0
    // Moves to the next row and gives its value in the column.
    virtual bool Next(u32 column, u32* out) = 0;                              // slot 1
    // The current row's value in the column.
    virtual bool GetValue(u32 column, u32* out) = 0;                          // slot 2
    // A value the table computes from the current row and a second key.
    virtual bool GetExtraValue(u32 column, u32 key, u32* out) = 0;            // slot 3
    // A new cursor over the rows of this answer whose value in the column
    // equals the key.
    virtual bool Select(u32 column, const u32* key, IResultSet** out) = 0;    // slot 4
    // A new cursor on the current row.
    virtual bool Clone(IResultSet** out) = 0;                                 // slot 5
    // Destroys the cursor.
    virtual void Release() = 0;                                               // slot 6

protected:
    virtual ~IResultSet() {}                                                  // slots 7, 8
};

class IDatabase {
public:
    // Load status of database file `index`.
    virtual ErrorRecord GetStatus(u16 index) = 0;                             // slot 0
    // How the column's cells are held and compared.
    virtual u32 GetColumnKind(u32 column) = 0;                                // slot 1
    // Rows of `table` whose value in `column` equals *key (all rows without a
    // key or for column 1). True with a cursor in *out when rows were found.
    virtual bool Query(u32 table, u32 column, const u32* key, IResultSet** out) = 0;  // slot 2

protected:
    virtual ~IDatabase() {}                                                   // slots 3, 4
};

// Table numbers.
enum DBTableId : u32 {
    DB_TABLE_ENTRY_SAMPLING = 11,
};

// Column numbers.
enum DBColumnId : u32 {
    DB_COLUMN_ALL_ROWS = 1,
    DB_COLUMN_SAMPLE_ROWS = 18,
    DB_COLUMN_SAMPLE_COLUMNS = 19,
    DB_COLUMN_SAMPLE_BLOCKS = 20,
    DB_COLUMN_SAMPLE_POINTS = 21,
};
