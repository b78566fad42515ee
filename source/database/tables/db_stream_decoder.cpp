/*
 * Walks one self-describing table record from front to back, turning its bytes into column
 * descriptors and cell values. The calls must follow the record's layout: ReadHeader, ReadU32 for
 * the column count, ReadColumns, ReadU32 for the row count, then ReadValue once per stored cell.
 * They share a position that moves only through bounded reads, and a limit that stays 0 until
 * ReadHeader has accepted the length. The first fault recorded is kept. Copied values live in a
 * linked list of blocks freed with the decoder, so the decoder must outlive the cells that point
 * at them.
 */
#include "database/tables/db_stream_decoder.h"

#include <cstdint>
#include <cstring>

#include "database/query/db_records.h"
#include "database/manager/db_store.h"
#include "database/tables/db_table_driver.h"
#include "database/query/db_value_kind.h"
#include "database/query/query_interfaces.h"
#include "runtime/memory/host_allocator.h"

namespace {

// Built byte by byte because fields of the record are not aligned: the column descriptors start at
// offset 33.
u32 Load32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

const u32 kModeBeforeHeader = 3;

}  // namespace

// A null record counts as zero available bytes, so ReadHeader rejects it before following the
// pointer.
CDBTableStreamDecoder::CDBTableStreamDecoder(IHostServices* host, DBTableContext* context, const u8* record,
                                             u32 available)
    : m_host(host),
      m_itemCount(0),
      m_context(context),
      m_record(record),
      m_position(0),
      m_column(0),
      m_columnCount(0),
      m_mode(kModeBeforeHeader),
      m_keyColumn(0),
      m_head(nullptr),
      m_tail(nullptr),
      m_available(record ? available : 0),
      m_limit(0) {}

CDBTableStreamDecoder::~CDBTableStreamDecoder() {
    while (m_head) {
        ValueBlock* next = m_head->next;
        EngineFree(m_head);
        m_head = next;
    }
}

// Keeps an earlier fault, so the first cause is the one reported; returns false so that callers
// can return it directly.
bool CDBTableStreamDecoder::Malformed() {
    if (!m_fault.IsSet()) m_fault.SetError(ERR_DAT_CONFIGURATION);
    return false;
}

const u8* CDBTableStreamDecoder::Take(u32 count) {
    // The position is 64 bits wide, so adding a 32-bit count cannot wrap. With position 40 and
    // limit 48, a count of 8 passes and 9 fails, leaving the position where it was.
    if (m_position + count > m_limit) {
        Malformed();
        return nullptr;
    }
    const u8* p = m_record + m_position;
    m_position += count;
    return p;
}

bool CDBTableStreamDecoder::ReadU32(u32* out) {
    const u8* p = Take(4);
    if (!p) return false;
    *out = Load32(p);
    return true;
}

bool CDBTableStreamDecoder::ReadHeader(u32* tableId, bool* skipped) {
    *skipped = false;
    // The record, with its length word, must lie inside the section.
    if (m_available < 16) return Malformed();
    // Added in 64 bits, so a length word near the top of its range stays large and fails the test
    // against the available bytes. Once that test passes, narrowing to m_limit loses nothing.
    const u64 length = static_cast<u64>(Load32(m_record)) + 4;
    if (length < 16 || length > m_available || Load32(m_record + 4) != DB_GENERIC_MARKER) return Malformed();
    m_limit = static_cast<u32>(length);
    const u32 major = Load32(m_record + 8);
    const u32 minor = Load32(m_record + 12);
    m_position = 16;
    const u32 hostMajor = m_host ? m_host->GetVersionMajor() : 0;
    const u32 hostMinor = m_host ? m_host->GetVersionMinor() : 0;
    // A record for version 4.2 applies to hosts 4.2 and 5.0, but not to 4.1 or 3.9. Without a host
    // the version counts as 0.0.
    if (!(major < hostMajor || (major == hostMajor && hostMinor >= minor))) {
        *skipped = true;
        // Moves past the whole record, so the caller can step to the next one by Position()
        // without decoding this one.
        m_position = m_limit;
        return false;
    }
    // Takes 33 - 4 - 16 = 13 bytes: table id at 0, mode at 4, key column at 5 and item count at 9.
    // The column count is left for the caller's ReadU32.
    const u8* head = Take(DB_GENERIC_HEADER_SIZE - 4 - 16);
    if (!head) return false;
    *tableId = Load32(head);
    m_mode = head[4];
    m_keyColumn = Load32(head + 5);
    m_itemCount = Load32(head + 9);
    return true;
}

bool CDBTableStreamDecoder::ReadColumns(u32 count, u32* tableColumnCount, u32* columnIds, u32* encodings) {
    bool source = false, derived = false;
    for (u32 i = 0; i < count; ++i) {
        const u8* p = Take(8);
        if (!p) return false;
        encodings[i] = Load32(p);
        columnIds[i] = Load32(p + 4);
        if (columnIds[i] > DB_COLUMN_LAST) return Malformed();
        if (columnIds[i] == DB_COLUMN_DRIVER_ENTRY || columnIds[i] == DB_COLUMN_GENERIC_SOURCE) source = true;
        if (columnIds[i] == DB_COLUMN_DRIVER_ID) derived = true;
    }
    // Counts only the columns stored in the record. The derived column added below has no bytes in
    // the rows, so ReadValue must wrap before reaching it.
    m_columnCount = count;
    m_column = 0;
    *tableColumnCount = count;
    // Listing columns 4 and 7 gives a table of 4, 7 and 5; the extra slot in both arrays is what
    // makes room for the 5.
    if (source && !derived) {
        columnIds[count] = DB_COLUMN_DRIVER_ID;
        encodings[count] = DB_ENC_U32;
        *tableColumnCount = count + 1;
    }
    return true;
}

u8* CDBTableStreamDecoder::Keep(const u8* bytes, u32 length, bool terminate) {
    // Link, bytes and terminator are summed in 64 bits, so a large length cannot wrap into a small
    // allocation.
    const u64 size = static_cast<u64>(sizeof(ValueBlock)) + length + (terminate ? 1 : 0);
    if (size > 0xFFFFFFFFu) return nullptr;
    ValueBlock* block = static_cast<ValueBlock*>(EngineAlloc(static_cast<u32>(size)));
    if (!block) {
        if (!m_fault.IsSet()) m_fault.SetError(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    block->next = nullptr;
    // Linked before the bytes are copied, so the destructor finds each allocated block.
    if (m_tail) m_tail->next = block;
    else m_head = block;
    m_tail = block;
    u8* copy = reinterpret_cast<u8*>(block + 1);
    if (length) std::memcpy(copy, bytes, length);
    if (terminate) copy[length] = 0;
    return copy;
}

// List 0 serves column 4 and list 1 serves column 82. A failed lookup gives 0 rather than a fault,
// so decoding goes on with an empty cell.
addr_word CDBTableStreamDecoder::EntryOfId(u32 which, u32 id) {
    DBStore* store = m_context ? m_context->store : nullptr;
    const u8* entry = nullptr;
    if (!store || !FindDriverId(store->IdList(which), id, &entry) || !entry) return 0;
    // The entry's type, flags and code offset are read from it later: it
    // must lie whole inside the chunk it was found in.
    const ChunkStore* chunk = store->ChunkHolding(entry);
    if (!chunk || chunk->End() - entry < static_cast<intptr_t>(DB_DRIVER_ENTRY_SIZE)) return 0;
    return AddressWord(entry);
}

bool CDBTableStreamDecoder::ReadValue(const u32* columnIds, addr_word* value, const u32* encodings) {
    if (m_columnCount == 0) return false;
    const u32 column = columnIds[m_column];
    const u32 encoding = encodings[m_column];
    // Advanced before the value is read, so a column whose encoding stores nothing still uses up
    // its turn and the next call gets the next column.
    m_column = m_column + 1 == m_columnCount ? 0 : m_column + 1;

    u32 v = 0;
    bool number = true;
    const u8* bytes = nullptr;
    u32 length = 0;
    switch (encoding) {
    case DB_ENC_U32:
    case DB_ENC_UNIQUE_ID: {
        const u8* p = Take(4);
        if (!p) return false;
        v = Load32(p);
        break;
    }
    case DB_ENC_U16: {
        const u8* p = Take(2);
        if (!p) return false;
        v = p[0] | (p[1] << 8);
        break;
    }
    case DB_ENC_U8:
    case DB_ENC_FLAG: {
        const u8* p = Take(1);
        if (!p) return false;
        v = encoding == DB_ENC_U8 ? p[0] : (p[0] == 1 ? 1 : 0);
        break;
    }
    case DB_ENC_BYTES:
    case DB_ENC_COPY:
    case DB_ENC_TEXT: {
        if (!ReadU32(&length)) return false;
        // A length of 0 still yields a non-null pointer, so an empty value is not taken for a
        // failed read.
        bytes = Take(length);
        if (!bytes) return false;
        number = false;
        break;
    }
    default:
        // No fault is set here, which is how a caller tells an unwritten cell from a damaged
        // record.
        return false;  // no value: nothing read, the cell is not written
    }

    // The cells the engine itself follows must hold what their column
    // promises: entries in the source columns, terminated texts in text
    // columns, whole counted byte runs in counted columns. A value that
    // cannot be one is stored as 0.
    const u32 kind = DBColumnKind(column);
    // Decided only after the bytes were taken, so a value stored as 0 still leaves the position at
    // the next cell.
    if (column == DB_COLUMN_DRIVER_ENTRY || column == DB_COLUMN_GENERIC_SOURCE) {
        *value = encoding == DB_ENC_UNIQUE_ID ? EntryOfId(column == DB_COLUMN_DRIVER_ENTRY ? 0 : 1, v) : 0;
        return true;
    }
    if (number) {
        *value = (kind == DB_KIND_TEXT || kind == DB_KIND_COUNTED) ? 0 : v;
        return true;
    }
    // The first byte counts those after it: a count of 5 needs a length of at least 6. Testing for
    // length 0 first keeps bytes[0] from being read in an empty run.
    if (kind == DB_KIND_COUNTED && (length == 0 || static_cast<u32>(bytes[0]) + 1 > length)) {
        *value = 0;
        return true;
    }
    // The cell points into the record itself, which must therefore outlive the table. Text columns
    // go on to the copy, since bytes used in place have no terminator.
    if (encoding == DB_ENC_BYTES && kind != DB_KIND_TEXT) {
        *value = AddressWord(bytes);
        return true;
    }
    u8* copy = Keep(bytes, length, encoding == DB_ENC_TEXT || kind == DB_KIND_TEXT);
    if (!copy) return false;
    *value = AddressWord(copy);
    return true;
}
