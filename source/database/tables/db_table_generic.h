// A table the database defines for itself: one record of find section 13
// decoded into cells. A table listing column 4 (driver entries) or 82 gets
// the driver id as a further column 5, so that it joins the driver tables.
//
// The engine builds them after its fixed tables, once the unique-id walk has
// filled the driver-id lists (the names table must be built by then):
//     engine.CollectUniqueIds();
//     if (!engine.Status().IsSet()) engine.BuildGenericTables();
#pragma once

#include "database/tables/db_stream_decoder.h"
#include "database/tables/db_table_driver.h"
#include "runtime/types.h"

class CDBTableGeneric : public CDBTableDriver {
public:
    // Decodes the record at `record` (`available` bytes to the end of its
    // section) and builds the table. A record for a newer host is skipped
    // (Skipped(), nothing built); a malformed one leaves
    // ERR_DAT_CONFIGURATION in the build status.
    CDBTableGeneric(DBTableContext* context, CDBNames* names, const u8* record, u32 available,
                    IHostServices* host);
    ~CDBTableGeneric() override;

    u32 GetIndexCount() override;
    u32 GetSourceColumn() override;
    bool IsGeneric() override { return true; }
    // Columns 3, 6 and 7 of the source column's entry; nothing for a table
    // without a source column.
    bool DeriveValue(addr_word entry, u32 column, addr_word* out) override;
    void Build() override;

    bool Skipped() const { return m_skipped != 0; }
    // Bytes of the section this record takes, its length word included.
    u32 RecordLength() const { return m_decoder.RecordEnd(); }
    u32 RowCount() const { return m_rowCount; }

private:
    CDBTableStreamDecoder m_decoder;
    u32* m_encodings;
    u32* m_columnIds;
    u32 m_recordColumns;
    u32 m_tableColumns;
    i32 m_derivedIndex;
    u32 m_rowCount;
    u32 m_itemCount;
    u8 m_skipped;
};
