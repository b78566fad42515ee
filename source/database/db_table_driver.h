// The base of the tables whose rows are drivers (driver index entries of the
// find database) and of the generic tables decoded from the content. It
// carries the table id a generic table answers to and the names table that
// hands out driver ids.
#pragma once

#include "database/db_table.h"
#include "runtime/types.h"

class CDBNames;

class CDBTableDriver : public CDBTable {
public:
    CDBTableDriver(DBIndexMode mode, IHostServices* host, DBTableContext* context, CDBNames* names);
    ~CDBTableDriver() override;

    // Values a driver table derives from a row's driver entry beyond the
    // columns every driver table derives; none here.
    virtual bool DeriveDriverValue(u32 entry, u32 column, u32* out);

    u32 TableId() const { return m_tableId; }
    CDBNames* Names() { return m_names; }

protected:
    u32 m_tableId;
    CDBNames* m_names;
};
