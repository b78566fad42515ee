/*
 * Derives a driver's type, code, repair code and id from the index entry stored in its row.
 * DeriveValue handles the columns common to driver tables and passes the rest to
 * DeriveDriverValue, which the relation class overrides to supply the id. Offsets into the driver
 * code go through CodeOf, which checks them against the section length. DriverIdOf writes the id
 * it hands out back into the driver code, so that section must be writable and later calls return
 * the same id.
 */
#include "database/tables/db_table_driver.h"

#include <cstdint>

#include "database/tables/db_names.h"
#include "database/manager/driver_tokens.h"
#include "database/query/query_interfaces.h"

namespace {

u32 ReadU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
void WriteU32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

}  // namespace

CDBTableDriver::CDBTableDriver(DBIndexMode mode, IHostServices* host, DBTableContext* context, CDBNames* names)
    : CDBTable(mode, host, context), m_tableId(0), m_names(names) {}

CDBTableDriver::~CDBTableDriver() {}

u32 CDBTableDriver::GetSourceColumn() { return DB_COLUMN_DRIVER_ENTRY; }

bool CDBTableDriver::DeriveDriverValue(addr_word, u32, addr_word*) { return false; }

u8* CDBTableDriver::CodeOf(addr_word entry) {
    if (!entry || !m_context || !m_context->driverCode) return nullptr;
    u32 offset = ReadU32(WordAddress<const u8>(entry) + DB_DRIVER_ENTRY_CODE);
    // Also covers the name word, which DriverIdOf reads and writes: in a section of 100 bytes the
    // highest accepted offset is 94. The 64-bit sum keeps a huge offset from wrapping.
    if (static_cast<u64>(offset) + DB_DRIVER_NAME_WORD + 4 > m_context->driverCodeLength) return nullptr;
    return m_context->driverCode + offset;
}

bool CDBTableDriver::DeriveValue(addr_word entry, u32 column, addr_word* out) {
    if (!entry || !out) return false;
    switch (column) {
    // Replaces only the low byte of *out and keeps the others, so the caller must set *out
    // beforehand.
    case DB_COLUMN_DRIVER_TYPE:
        *out = (*out & ~0xFFu) | WordAddress<const u8>(entry)[DB_DRIVER_ENTRY_TYPE];
        return true;
    case DB_COLUMN_DRIVER_CODE: {
        u8* code = CodeOf(entry);
        if (!code) return false;
        *out = AddressWord(code);
        return true;
    }
    case DB_COLUMN_DRIVER_REPAIR: {
        u8* code = CodeOf(entry);
        if (!code) return false;
        const u8* end = m_context->driverCode + m_context->driverCodeLength;
        const u8* cursor = code;
        if (!SkipDriverTokens(DRIVER_TOKEN_ITEM, &cursor, end) || *cursor != DRIVER_TOKEN_ITEM) return false;
        u32 length = DriverTokenLength(cursor, end);
        *out = 0;
        // Having no repair code is a success with value 0, not a failure. The item needs at least
        // 10 bytes to hold the offset word at byte 6.
        if (!m_context->repairCode || length < DB_DRIVER_REPAIR_WORD + 4) return true;
        u32 offset = ReadU32(cursor + DB_DRIVER_REPAIR_WORD);
        // A repair offset outside the repair section gives no repair code.
        if (offset >= m_context->repairCodeLength) return true;
        const u8* repair = m_context->repairCode + offset;
        // Repair code that starts with the end token is empty and is reported as 0 too.
        if (*repair != DRIVER_TOKEN_RECORD_END) *out = AddressWord(repair);
        return true;
    }
    default:
        return DeriveDriverValue(entry, column, out);
    }
}

u32 CDBTableDriver::DriverIdOf(addr_word entry) {
    if (!m_names) return 0;
    u8* code = CodeOf(entry);
    // Without code there is no word to cache an id in, so each such call asks the names table
    // again.
    if (!code) return m_names->AddUnnamed();
    u32 word = ReadU32(code + DB_DRIVER_NAME_WORD);
    // The flag tells a cached id from a name position still to be resolved. It is added on writing
    // and subtracted on reading, so id 7 is stored as DB_NAME_RESOLVED + 7.
    if (word & DB_NAME_RESOLVED) return word - DB_NAME_RESOLVED;
    u32 id = m_names->AddName(static_cast<i32>(word));
    WriteU32(code + DB_DRIVER_NAME_WORD, id + DB_NAME_RESOLVED);
    return id;
}

bool CDBTableDriverRelation::DeriveDriverValue(addr_word entry, u32 column, addr_word* out) {
    // The driver id is the one column added here; false tells the caller that no value was
    // derived.
    if (column != DB_COLUMN_DRIVER_ID || !out) return false;
    *out = DriverIdOf(entry);
    return true;
}
