// The base of the tables whose rows are drivers (driver index entries of the
// find database) and of the generic tables decoded from the content. A row
// stores the driver's index entry; the driver's type byte, code, repair code
// and (in the relation tables) driver id are derived from it on demand. The
// driver id is the driver's row in the names table, handed out when a driver
// is first met and cached in its code.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/types.h"

class CDBNames;

// The driver index entry: 81 L type flags(u16) code-offset(u32).
enum : u32 {
    DB_DRIVER_ENTRY_SIZE = 9,
    DB_DRIVER_ENTRY_TYPE = 2,
    DB_DRIVER_ENTRY_CODE = 5,
    DB_DRIVER_NAME_WORD = 2,     // the name position in the driver code's first token
    DB_DRIVER_REPAIR_WORD = 6,   // the repair offset in the code's 0x81 item
};

class CDBTableDriver : public CDBTable {
public:
    CDBTableDriver(DBIndexMode mode, IHostServices* host, DBTableContext* context, CDBNames* names);
    ~CDBTableDriver() override;

    // Columns 3 (type byte), 6 (repair code or null) and 7 (code) of the
    // entry; others go to DeriveDriverValue.
    bool DeriveValue(addr_word entry, u32 column, addr_word* out) override;
    u32 GetSourceColumn() override;
    // Values only the relation tables derive; none here.
    virtual bool DeriveDriverValue(addr_word entry, u32 column, addr_word* out);

    // The driver id of the entry's driver: the names row added for its name
    // item when first met (and cached in its code), else the cached id.
    u32 DriverIdOf(addr_word entry);

    u32 TableId() const { return m_tableId; }
    CDBNames* Names() { return m_names; }

protected:
    // The driver code the entry names, null when its offset (and the name
    // word) do not lie inside section 6.
    u8* CodeOf(addr_word entry);

    u32 m_tableId;
    CDBNames* m_names;
};

// Driver tables that also derive the driver id (column 5).
class CDBTableDriverRelation : public CDBTableDriver {
public:
    CDBTableDriverRelation(DBIndexMode mode, IHostServices* host, DBTableContext* context, CDBNames* names)
        : CDBTableDriver(mode, host, context, names) {}
    bool DeriveDriverValue(addr_word entry, u32 column, addr_word* out) override;
};
