#include "database/tables/db_section_tables.h"

#include <cstdint>

#include "database/manager/db_chunk_store.h"
#include "database/manager/db_store.h"
#include "database/query/query_interfaces.h"

namespace {

const u32 kSamplingColumns[4] = {18, 19, 20, 21};
const u32 kMicroCColumns[3] = {23, 24, 25};
const u32 kTreeColumns[1] = {27};
const u32 kFunctionColumns[1] = {49};
const u32 kVerbColumns[4] = {54, 56, 57, 55};

u16 ReadU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 ReadU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The copy of an on-demand find section (loaded on first use), or null when
// it is absent or could not be copied.
SectionStore* FindSection(DBTableContext* context, u32 type) {
    if (!context || !context->store) return nullptr;
    context->store->LoadFindSection(type);
    SectionStore* section = SectionByType(context->store, type);
    return section && section->IsGood() && section->Data() ? section : nullptr;
}

}  // namespace

// Table 11.

CDBExamineJC::CDBExamineJC(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context) {
    Open(4, kSamplingColumns, 0);
}

void CDBExamineJC::Build() {
    if (!m_context || !m_records->BeginRow(0)) return;
    u32 count = m_context->samplingCount;
    const u16* entries = m_context->samplingEntries;
    m_records->Write(18, m_context->samplingFirst);
    m_records->Write(19, count);
    // Without entries there is no last one.
    m_records->Write(20, entries && count ? (entries[count - 1] & 0xFF) : 0);
    m_records->Write(21, AddressWord(entries));
    m_records->Seal();
}

// Table 12.

CDBMicroC::CDBMicroC(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN, host, context), m_section(nullptr) {
    Open(3, kMicroCColumns, 22);
}

void CDBMicroC::Build() {
    m_section = FindSection(m_context, SECTION_FIND_7);
    if (!m_section || !m_records->BeginRow(0)) return;
    m_records->Write(24, AddressWord(m_section->Data()));
    m_records->Seal();
}

bool CDBMicroC::HasExtraColumn(u32 column) { return column >= 22 && column <= 25; }

bool CDBMicroC::GetExtraValue(u32 column, u32 key, u32, char*, addr_word* out) {
    if (!m_section || !out) return false;
    u64 length = m_section->Length();
    // The record address is formed only once the offset is known to lie inside.
    const u8* data = m_section->Data();
    switch (column) {
    case 24:
        if (key >= length) return false;
        *out = AddressWord(data + key);
        return true;
    case 23:
        if (static_cast<u64>(key) + 2 > length) return false;
        *out = (*out & 0xFFFF0000u) | ReadU16(data + key);
        return true;
    case 25:
        if (static_cast<u64>(key) + 4 > length) return false;
        *out = (*out & 0xFFFF0000u) | ReadU16(data + key + 2);
        return true;
    default:
        return false;
    }
}

// Table 13.

CDBTreeSearch::CDBTreeSearch(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_ROW_NUMBER, host, context) {
    Open(1, kTreeColumns, 26);
}

void CDBTreeSearch::Build() {
    // The set store keeps no tree-search entries: no rows.
    m_records->Seal();
}

bool CDBTreeSearch::HasExtraColumn(u32 column) { return column == 27 || column == 28; }

bool CDBTreeSearch::GetExtraValue(u32 column, u32 key, u32 row, char*, addr_word* out) {
    addr_word offset = 0;
    if (!out || !m_records || row >= m_records->RowCount() || !m_records->Read(row, 27, &offset) || offset == 0)
        return false;
    const u8* entry = WordAddress<const u8>(key + offset);
    if (column == 27) {
        *out = key + offset + 2;
        return true;
    }
    if (column == 28) {
        *out = (*out & 0xFFFF0000u) | ReadU16(entry);
        return true;
    }
    return false;
}

// Table 16.

CDBFunctions::CDBFunctions(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_ROW_NUMBER, host, context), m_section(FindSection(context, SECTION_FIND_11)) {
    // Without its section the table has not even a cell store.
    if (m_section) Open(1, kFunctionColumns, 48);
}

void CDBFunctions::Build() {
    u32 length = m_section->Length();
    const u8* data = m_section->Data();
    if (length < 2) return;
    u32 count = ReadU16(data);
    u64 base = 2 + 4 * static_cast<u64>(count);  // offsets count from the end of their table
    for (u32 i = 0; i < count; ++i) {
        if (!m_records->BeginRow(i)) break;
        addr_word code = 0;
        u64 at = 2 + 4 * static_cast<u64>(i);
        if (at + 4 <= length) {
            u64 record = base + ReadU32(data + at);
            // The name length byte and the name lie inside; the code starts
            // inside the section.
            if (record < length && record + 1 + data[record] < length) code = AddressWord(data + record + 1 + data[record]);
        }
        m_records->Write(49, code);
    }
    m_records->Seal();
}

// Table 20.

CDBMicroCVerbs::CDBMicroCVerbs(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context), m_section(FindSection(context, SECTION_FIND_12)) {
    if (m_section) Open(4, kVerbColumns, 54);
}

void CDBMicroCVerbs::Build() {
    u32 length = m_section->Length();
    const u8* data = m_section->Data();
    u32 row = 0;
    for (u64 at = 0; at + 2 <= length;) {
        const u8* record = data + at;
        u32 size = 2u + record[1];
        if (at + size > length) break;  // a record running past the section ends the walk
        if (record[0] == DB_VERB_RECORD && size > 2) {
            u32 n = record[2];
            // The verb's fields must lie inside its record.
            if (n + 12u < size) {
                if (!m_records->BeginRow(row)) break;
                m_records->Write(54, AddressWord(record + 2));
                m_records->Write(55, ReadU32(record + n + 7));
                m_records->Write(56, record[n + 11]);
                m_records->Write(57, record[n + 12] ? AddressWord(record + n + 12) : 0);
                ++row;
            }
        }
        at += size;
    }
    m_records->Seal();
}
