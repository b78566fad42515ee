// The driver tables reached through the quick-search groups: table 8 lists
// the driver index entries of the quick lists by group, then chunk.
#pragma once

#include "database/db_table_driver.h"
#include "runtime/types.h"

class CDBQuicks : public CDBTableDriverRelation {
public:
    CDBQuicks(DBTableContext* context, CDBNames* names, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;
};
