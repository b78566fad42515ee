// The two plain interfaces a loaded signature database is read through: the
// database answers a query by table number, column number and key with a
// cursor over the rows found. Neither interface is reference counted; a
// cursor is ended by its receiver through IResultSet::Release. A cell's value
// and a key are words that hold a number or the address of the cell's bytes
// (addr_word: 32 bits in the product).
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"

class IResultSet {
public:
    // Rewinds to the first row and gives its value in the column.
    virtual bool First(u32 column, addr_word* out) = 0;                             // slot 0
    // Moves to the next row and gives its value in the column.
    virtual bool Next(u32 column, addr_word* out) = 0;                              // slot 1
    // The current row's value in the column.
    virtual bool GetValue(u32 column, addr_word* out) = 0;                          // slot 2
    // A value the table computes from the current row and a second key.
    virtual bool GetExtraValue(u32 column, addr_word key, addr_word* out) = 0;            // slot 3
    // A new cursor over the rows of this answer whose value in the column
    // equals the key.
    virtual bool Select(u32 column, const addr_word* key, IResultSet** out) = 0;    // slot 4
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
    virtual bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) = 0;  // slot 2

protected:
    virtual ~IDatabase() {}                                                   // slots 3, 4
};

// Table numbers (first argument of IDatabase::Query). Any other number names a
// generic table decoded from the content that carries it.
enum DBTableId : u32 {
    DB_TABLE_INFO_RECORD = 0,
    DB_TABLE_EXTRA_SCAN = 2,
    DB_TABLE_GFS_OFF = 3,
    DB_TABLE_GFS_IDS = 4,
    DB_TABLE_EXTENSION_LIST = 6,
    DB_TABLE_NO_QUICK_SCAN = 7,
    DB_TABLE_QUICKS = 8,
    DB_TABLE_NAMES = 9,
    DB_TABLE_QUICK_SEARCH = 10,
    DB_TABLE_ENTRY_SAMPLING = 11,
    DB_TABLE_MICRO_CODE = 12,
    DB_TABLE_TREE_SEARCH = 13,
    DB_TABLE_FEATURE_OFF = 14,
    DB_TABLE_PRODUCT_INFO = 15,
    DB_TABLE_FUNCTIONS = 16,
    DB_TABLE_MICRO_CODE_VERBS = 20,
    DB_TABLE_DEFAULTS = 21,
    DB_TABLE_FLAT_QUICK_SEARCH = 22,
    DB_TABLE_FLAT_QUICKS = 23,
    DB_TABLE_MD5_LOOKUP = 24,
    DB_TABLE_MD5_STORAGE = 25,
};

// Column numbers (0 to DB_COLUMN_LAST). Column 1 is not stored: it asks for
// every row of a table.
enum DBColumnId : u32 {
    DB_COLUMN_ALL_ROWS = 1,
    DB_COLUMN_DRIVER_TYPE = 3,
    DB_COLUMN_DRIVER_ENTRY = 4,
    DB_COLUMN_DRIVER_ID = 5,
    DB_COLUMN_DRIVER_REPAIR = 6,
    DB_COLUMN_DRIVER_CODE = 7,
    DB_COLUMN_QUICK_GROUP = 8,
    DB_COLUMN_QUICK_ARRAY = 9,
    DB_COLUMN_QUICK_SUBLIST_COUNT = 10,
    DB_COLUMN_QUICK_FIRST_ROW = 11,
    DB_COLUMN_QUICK_ROW = 12,
    DB_COLUMN_NAME_TEXT = 14,
    DB_COLUMN_NAME_LENGTH = 15,
    DB_COLUMN_NAME_ITEM = 16,
    DB_COLUMN_NAME_VARIANT_TEXT = 16,    // extra column of the names table
    DB_COLUMN_NAME_VARIANT_LENGTH = 17,  // extra column of the names table
    DB_COLUMN_SAMPLE_ROWS = 18,
    DB_COLUMN_SAMPLE_COLUMNS = 19,
    DB_COLUMN_SAMPLE_BLOCKS = 20,
    DB_COLUMN_SAMPLE_POINTS = 21,
    DB_COLUMN_VERB_NAME = 54,
    DB_COLUMN_DEFAULTS_KEY = 59,
    DB_COLUMN_DEFAULTS_VALUE = 60,
    DB_COLUMN_DEFAULTS_FORM = 61,
    DB_COLUMN_GENERIC_SOURCE = 82,
    DB_COLUMN_NAME_LEADING_BLANK = 85,
    DB_COLUMN_LAST = 85,
};
