// The information record of a set (table 0): one row per usable database
// file with the header values the manager compares sets by, and the result
// of the set's signature check.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/component/error_record.h"
#include "runtime/types.h"

class DBStore;

// Kinds of column 29.
enum DBInfoKind : u32 {
    DB_INFO_FIND = 0,
    DB_INFO_NAMES = 1,
    DB_INFO_REPAIR = 2,
    DB_INFO_EXTRA = 3,
};

// Every database counted as signed: the flags of a set that is not checked.
enum : u32 { DB_SIGNATURE_UNCHECKED = 0xFF };

// The signature flags of a loaded set: the signature block under key 9 of
// its configuration area (`area`, `length`) certifies the key that the
// database headers and the extra driver records of `store` are checked
// with. On failure `status` is set and 0 answered: no key-9 record
// ERR_DRIVER_FAILED, no memory for the check ERR_OUT_OF_MEMORY, no database
// header signed ERR_NOT_INITIALISED.
u32 CheckSetSignature(IHostServices* host, DBStore* store, const u8* area, u32 length, ErrorRecord& status);

class CDBInfoRecord : public CDBTable {
public:
    CDBInfoRecord(DBTableContext* context, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;

    u32 RowCount() const { return m_rowCount; }

private:
    void AddRow(u32 kind, const u32* values);

    u32 m_rowCount;
};
