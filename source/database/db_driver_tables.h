// The driver tables: table 8 lists the driver index entries of the quick
// lists by group, then chunk; table 7 lists the drivers the driver cache
// sorted by file type, keyed by the type's mask.
#pragma once

#include "database/db_table_driver.h"
#include "runtime/types.h"

class CDBQuicks : public CDBTableDriverRelation {
public:
    CDBQuicks(DBTableContext* context, CDBNames* names, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;
};

class CDBNoQuickScan : public CDBTableDriverRelation {
public:
    CDBNoQuickScan(DBTableContext* context, CDBNames* names, IHostServices* host);
    // One index item per known file type of the driver cache.
    u32 GetIndexCount() override;
    void Build() override;
};
