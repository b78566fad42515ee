// The quick-search tables. Table 10: one row per group and chunk with the
// chunk's 16-bit quick-search values of the group and the row of the group's
// first entry in the quick drivers table. Table 22 (the flat form): one row
// per group with the values of all chunks merged in the order of the flat
// quick drivers table.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/types.h"

class CDBQuicks;
class CDBFlatQuicks;

class CDBQuickSearch : public CDBTable {
public:
    CDBQuickSearch(DBTableContext* context, CDBQuicks* quicks, IHostServices* host);
    ~CDBQuickSearch() override;

    bool HasExtraColumn(u32 column) override;
    // Column 10: the count of sub-list `key` of the row's group in its chunk.
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    // One index item per group.
    u32 GetIndexCount() override;
    void Build() override;

    // The quick drivers table whose rows the first-row column counts.
    CDBQuicks* QuickDrivers() const { return m_quicks; }

private:
    u32* m_chunkOfRow;
    u32 m_rowCount;
    CDBQuicks* m_quicks;
};

class CDBFlatQuickSearch : public CDBTable {
public:
    CDBFlatQuickSearch(DBTableContext* context, CDBFlatQuicks* quicks, IHostServices* host);
    ~CDBFlatQuickSearch() override;

    bool HasExtraColumn(u32 column) override;
    // Column 10: the total of sub-list `key` of the row's group over all chunks.
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    // One index item per group.
    u32 GetIndexCount() override;
    void Build() override;

    CDBFlatQuicks* QuickDrivers() const { return m_quicks; }

private:
    CDBFlatQuicks* m_quicks;
    u16* m_merged[11];
};
