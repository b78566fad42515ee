// The extra-database drivers table (table 2): one row per driver of the
// extra database's section 16, with its type byte, header item, driver id
// and the positions of the parts after its markers. Each driver gets a names
// row under a composed name ("name (ED)", or "<Anonymous Driver> (ED)"), and
// the 13 and 20 markers of the table's own copy of the section become 7 so
// that each part ends where the next begins.
//
// Built after the driver tables (so that the extra drivers' ids follow
// theirs) and before the quick-search table:
//     engine.AdoptTable(DB_TABLE_EXTRA_SCAN, new CDBExtraScan(context, names, host));
#pragma once

#include "database/tables/db_table.h"
#include "runtime/component/error_record.h"
#include "runtime/types.h"

class CDBNames;
class SectionStore;

enum : u32 {
    DB_EXTRA_NAME_SLOT = 30,  // a composed name with its NUL
    DB_EXTRA_NAME_MAX = 29,
    DB_EXTRA_SLOTS_PER_PAGE = 4096,
    DB_EXTRA_SLOT_PAGES = 4096,
    DB_EXTRA_SLOT_LIMIT = 0xFFFFFF,
};

// Driver markers of section 16.
enum : u8 {
    DB_EXTRA_MARKER_CODE = 13,     // the driver's code follows
    DB_EXTRA_MARKER_PART = 20,     // a further part follows
};

class CDBExtraScan : public CDBTable {
public:
    CDBExtraScan(DBTableContext* context, CDBNames* names, IHostServices* host);
    ~CDBExtraScan() override;

    u32 GetIndexCount() override { return 0; }
    void Build() override;

    // The name slot of `row` (the spare slot when it cannot be reached).
    char* NameSlot(u32 row);
    const ErrorRecord& NameStatus() const { return m_nameStatus; }
    // The table's copy of section 16, or null.
    const SectionStore* Section() const { return m_section; }

private:
    // Writes the composed name of the header item `item` (its token `length`
    // bytes long) into `slot`; answers the name's length.
    static u8 ComposeName(const u8* item, u32 length, char* slot);

    ErrorRecord m_nameStatus;
    char m_spareSlot[DB_EXTRA_NAME_SLOT];
    char* m_slotPages[DB_EXTRA_SLOT_PAGES];
    CDBNames* m_names;
    SectionStore* m_section;
};
