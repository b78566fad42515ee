// Tables that expose one section of the database with little transformation:
// the entry-point sampling table (11), the micro-code records (12), the
// tree-search entries (13), the subroutines (16) and the micro-code verbs
// (20). Every offset read from a section is checked against it.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/types.h"

class SectionStore;

// Table 11: one row describing the sampling entries of find section 1.
class CDBExamineJC : public CDBTable {
public:
    CDBExamineJC(DBTableContext* context, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;
};

// Table 12: one row pointing at find section 7; its extra columns read the
// record at a byte offset given as key.
class CDBMicroC : public CDBTable {
public:
    CDBMicroC(DBTableContext* context, IHostServices* host);
    bool HasExtraColumn(u32 column) override;
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_section;
};

// Table 13: tree-search entries by row number; the extra columns read the
// entry at a base address the caller gives as key. The set store holds no
// tree-search entries, so the table has no rows.
class CDBTreeSearch : public CDBTable {
public:
    CDBTreeSearch(DBTableContext* context, IHostServices* host);
    bool HasExtraColumn(u32 column) override;
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;
};

// Table 16: the code of each subroutine of find section 11, by function id.
class CDBFunctions : public CDBTable {
public:
    CDBFunctions(DBTableContext* context, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_section;
};

// Table 20: the verb records ('E') of find section 12.
class CDBMicroCVerbs : public CDBTable {
public:
    CDBMicroCVerbs(DBTableContext* context, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_section;
};

enum : u8 { DB_VERB_RECORD = 0x45 };
