// The reader of one table record of find section 13, the tables a database
// defines for itself:
//
//   0  u32 A       length of the record after this word
//   4  u32         0x33300033
//   8  u32 V, W    lowest host version the record applies to
//   16 u32         table id
//   20 u8          index mode
//   21 u32         key column (not used: the first listed column is the key)
//   25 u32         index item count
//   29 u32 n       column count, then n {u32 encoding, u32 column id}
//      u32         row count, then the rows: one value per column, in order
//
// Every read is bounded by the record, and the record by the bytes given.
// Values of encodings 6 and 9 are copied into blocks the decoder owns.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/component/error_record.h"
#include "runtime/host/host_services.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

enum : u32 {
    DB_GENERIC_MARKER = 0x33300033,
    DB_GENERIC_HEADER_SIZE = 33,  // up to the column descriptors
};

// How a column's values are stored in the record.
enum DBValueEncoding : u32 {
    DB_ENC_U32 = 1,
    DB_ENC_U16 = 2,
    DB_ENC_UNIQUE_ID = 3,  // a driver's unique id; columns 4 and 82 take its entry
    DB_ENC_U8 = 4,
    DB_ENC_BYTES = 5,      // u32 length and the bytes, used in place
    DB_ENC_COPY = 6,       // the same, copied
    DB_ENC_FLAG = 8,       // 1 when the byte is 1, else 0
    DB_ENC_TEXT = 9,       // the same as 6, the copy NUL-terminated
};

class CDBTableStreamDecoder {
public:
    // `record` has `available` bytes up to the end of its section.
    CDBTableStreamDecoder(IHostServices* host, DBTableContext* context, const u8* record, u32 available);
    ~CDBTableStreamDecoder();
    CDBTableStreamDecoder(const CDBTableStreamDecoder&) = delete;
    CDBTableStreamDecoder& operator=(const CDBTableStreamDecoder&) = delete;

    // Reads the header up to the column count. False when the record does
    // not apply to this host (*skipped, the position then at the next
    // record) or is malformed (Fault() set).
    bool ReadHeader(u32* tableId, bool* skipped);
    // The next u32 of the record; false (Fault() set) past its end.
    bool ReadU32(u32* out);
    // Reads `count` column descriptors into `columnIds` and `encodings`
    // (count + 1 words each). When column 4 or 82 is listed and 5 is not,
    // 5 follows them as a derived column and *tableColumnCount is count + 1.
    // False (Fault() set) for a column id above 85 or a record too short.
    bool ReadColumns(u32 count, u32* tableColumnCount, u32* columnIds, u32* encodings);
    // The value of the next column of the current row; the column cursor
    // wraps at the column count. False when the encoding stores no value, and
    // when the record ends first or a copy cannot be made (Fault() set).
    bool ReadValue(const u32* columnIds, addr_word* value, const u32* encodings);

    DBIndexMode IndexMode() const { return static_cast<DBIndexMode>(m_mode); }
    u32 KeyColumn() const { return m_keyColumn; }
    u32 IndexItemCount() const { return m_itemCount; }
    // Bytes read from the record start; after a skipped or whole record, the
    // record's length with its length word.
    u64 Position() const { return m_position; }
    // Length of the record with its length word (0 before the header).
    u32 RecordEnd() const { return m_limit; }
    const ErrorRecord& Fault() const { return m_fault; }

private:
    struct ValueBlock {
        ValueBlock* next;
        // the bytes follow
    };

    // The next `count` bytes of the record, null (Fault() set) past its end.
    const u8* Take(u32 count);
    // An owned copy of `length` bytes, NUL-terminated when `terminate`.
    u8* Keep(const u8* bytes, u32 length, bool terminate);
    // The driver index entry of `id` in driver-id list `which`, 0 when the
    // id was not recorded or its entry does not lie whole in a chunk.
    addr_word EntryOfId(u32 which, u32 id);
    bool Malformed();

    IHostServices* m_host;
    u32 m_itemCount;
    DBTableContext* m_context;
    const u8* m_record;
    u64 m_position;
    u32 m_column;
    u32 m_columnCount;
    u8 m_mode;
    u32 m_keyColumn;
    ValueBlock* m_head;
    ValueBlock* m_tail;
    u32 m_available;
    u32 m_limit;
    ErrorRecord m_fault;
};
