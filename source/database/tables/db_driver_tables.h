// The driver tables: table 8 lists the driver index entries of the quick
// lists by group, then chunk; table 23 (its flat form) lists the same
// entries by group, then sub-list, then chunk; table 7 lists the drivers the
// driver cache sorted by file type, keyed by the type's mask.
#pragma once

#include "database/tables/db_table_driver.h"
#include "runtime/types.h"

class CDBQuicks : public CDBTableDriverRelation {
public:
    CDBQuicks(DBTableContext* context, CDBNames* names, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;
};

// The flat form holds at most this many groups.
enum : u32 { DB_FLAT_MAX_GROUPS = 11 };

class CDBFlatQuicks : public CDBTableDriverRelation {
public:
    // More groups than the flat form holds refuse the set
    // (ERR_DAT_CONFIGURATION in the build status).
    CDBFlatQuicks(DBTableContext* context, CDBNames* names, IHostServices* host);
    ~CDBFlatQuicks() override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;

    // Entries of a group over all chunks (0 past the groups).
    u32 GroupTotal(u32 group) const { return group < m_groups ? m_groupTotal[group] : 0; }
    // Entries of sub-list `sublist` of a group over all chunks; false past
    // the groups or the sub-lists.
    bool SublistTotal(u32 group, u32 sublist, u32* out) const;
    u32 GroupCount() const { return m_groups; }
    u32 SublistCount() const { return m_sublists; }

private:
    u32 m_groups;
    u32 m_sublists;
    u32 m_groupTotal[DB_FLAT_MAX_GROUPS];
    u32* m_sublistTotal[DB_FLAT_MAX_GROUPS];
};

class CDBNoQuickScan : public CDBTableDriverRelation {
public:
    CDBNoQuickScan(DBTableContext* context, CDBNames* names, IHostServices* host);
    // One index item per known file type of the driver cache.
    u32 GetIndexCount() override;
    void Build() override;
};
