// The detection names table: one row per driver id, added while the driver
// tables are built (a driver's id is its row here) and sealed after every
// other table. Rows of drivers of the extra database carry a marker, as their
// name item has another layout.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/component/error_record.h"
#include "runtime/types.h"

enum : u32 {
    DB_MARKERS_PER_PAGE = 4096,
    DB_MARKER_PAGES = 4096,
    DB_MARKER_INDEX_LIMIT = 0xFFFFFF,
    DB_NAME_RESOLVED = 0x80000000,  // top bit of a name position already resolved to an id
};

// Name item codes of section 14 of the names database.
enum : u8 {
    DB_NAME_ITEM = 0x81,     // 81 L name
    DB_NAME_VARIANT = 0x82,  // 82 L text
    DB_NAME_END = 0x07,      // ends a driver's names
};

extern const char kAnonymousDriverName[];  // "<Anonymous Driver>", stored with its NUL

class CDBNames : public CDBTable {
public:
    CDBNames(DBTableContext* context, IHostServices* host);
    ~CDBNames() override;

    bool HasExtraColumn(u32 column) override;
    // Columns 16 and 17: text and length of a variant of the row's name,
    // by variant number from 1, or by offset from the name item with the top
    // bit set. The text is built in `scratch`.
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;

    // A new row for the name item at `position` in section 14, answering its
    // driver id; a negative position is an id already resolved (its top bit
    // set) and answers that id. A position outside the section gives a row
    // without name.
    u32 AddName(i32 position);
    // A new row with the given name (extra-database drivers); `item` is what
    // the variants are read from, or null.
    u32 AddNameDirect(const char* text, u8 length, const u8* item);
    // A new row without name (a driver whose code lies outside its section).
    u32 AddUnnamed();
    // Ends the table: no more rows. A failure of the marker store becomes the
    // build status.
    void Seal();

    // The bytes the name items of extra-database drivers lie in (the extra
    // drivers table's copy of their section); without them, the set store's
    // copy.
    void SetExtraDrivers(const u8* bytes, u32 length) {
        m_extraDrivers = bytes;
        m_extraDriversLength = length;
    }

    u32 NextRow() const { return m_nextRow; }
    u8 Marker(u32 row);
    const ErrorRecord& MarkerStatus() const { return m_markerStatus; }

private:
    void SetMarker(u32 row, u8 value);
    // Writes a row's four cells and marker; false when the row cannot be begun.
    void WriteRow(u32 row, addr_word text, u32 length, u32 blank, addr_word item, u8 marker);
    // The bytes a row's name item lies in: section 14, or the extra drivers'
    // section for a marked row. False when there are none.
    bool ItemBounds(u8 marker, const u8** begin, const u8** end);

    u32 m_nextRow;
    ErrorRecord m_markerStatus;
    u8 m_spareMarker;
    u8* m_markerPages[DB_MARKER_PAGES];
    u32 m_markerCount;
    const u8* m_extraDrivers;
    u32 m_extraDriversLength;
};
