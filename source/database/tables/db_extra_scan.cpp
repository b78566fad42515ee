#include "database/tables/db_extra_scan.h"

#include <cstdint>
#include <cstring>

#include "database/manager/db_chunk_store.h"
#include "database/manager/db_extra.h"
#include "database/tables/db_names.h"
#include "database/manager/db_store.h"
#include "database/tables/db_table_driver.h"
#include "database/manager/driver_tokens.h"
#include "database/query/query_interfaces.h"
#include "runtime/memory/host_allocator.h"

namespace {

// Stored columns, in row order: header item, driver id, part after the 20
// marker, the 13 marker, type byte.
const u32 kExtraColumns[5] = {DB_COLUMN_DRIVER_ENTRY, DB_COLUMN_DRIVER_ID, DB_COLUMN_DRIVER_REPAIR,
                              DB_COLUMN_DRIVER_CODE, DB_COLUMN_DRIVER_TYPE};
const u32 kRowNumberColumn = 13;
const u32 kExtraDriversSection = 16;
const char kExtraSuffix[] = " (ED)";
const u32 kSuffixRoom = DB_EXTRA_NAME_MAX - (sizeof(kExtraSuffix) - 1);  // longest name that takes the suffix
// Header item: 81 L type flags(u16) name (L - 3 bytes).
const u32 kItemNameOffset = 5;
const u32 kItemNameless = 3;  // an item length of at most this carries no name


// Steps over tokens from *cursor until a 0, 13, 20 or 0x81 token, the end
// of the section or a token running past it.
void SkipToMarker(u8** cursor, u8* end) {
    u8* p = *cursor;
    while (p < end) {
        const u8 code = *p;
        if (code == DRIVER_TOKEN_END || code == DB_EXTRA_MARKER_CODE || code == DB_EXTRA_MARKER_PART ||
            code == DRIVER_TOKEN_ITEM)
            break;
        const u32 length = DriverTokenLength(p, end);
        if (length == 0) {
            p = end;
            break;
        }
        p += length;
    }
    *cursor = p;
}

}  // namespace

CDBExtraScan::CDBExtraScan(DBTableContext* context, CDBNames* names, IHostServices* host)
    : CDBTable(DB_INDEX_ROW_NUMBER, host, context), m_names(names), m_section(nullptr) {
    std::memset(m_spareSlot, 0, sizeof(m_spareSlot));
    for (u32 i = 0; i < DB_EXTRA_SLOT_PAGES; ++i) m_slotPages[i] = nullptr;
    Open(5, kExtraColumns, kRowNumberColumn);
}

CDBExtraScan::~CDBExtraScan() {
    for (u32 i = 0; i < DB_EXTRA_SLOT_PAGES; ++i) EngineFree(m_slotPages[i]);
    delete m_section;
}

char* CDBExtraScan::NameSlot(u32 row) {
    if (row > DB_EXTRA_SLOT_LIMIT) {
        m_nameStatus.SetError(ERR_CALLER_DENIED);
        return m_spareSlot;
    }
    char*& page = m_slotPages[row / DB_EXTRA_SLOTS_PER_PAGE];
    if (!page) {
        page = static_cast<char*>(EngineAlloc(DB_EXTRA_SLOTS_PER_PAGE * DB_EXTRA_NAME_SLOT));
        if (!page) {
            m_nameStatus.SetError(ERR_OUT_OF_MEMORY);
            return m_spareSlot;
        }
    }
    return page + (row % DB_EXTRA_SLOTS_PER_PAGE) * DB_EXTRA_NAME_SLOT;
}

u8 CDBExtraScan::ComposeName(const u8* item, u32 length, char* slot) {
    const u32 itemLength = length - 2;
    u32 n = 0;
    if (itemLength > kItemNameless) {
        // Names longer than the slot holds are cut, without the suffix.
        n = itemLength - kItemNameless;
        if (n > DB_EXTRA_NAME_MAX) n = DB_EXTRA_NAME_MAX;
        std::memcpy(slot, item + kItemNameOffset, n);
    } else {
        n = static_cast<u32>(std::strlen(kAnonymousDriverName));
        std::memcpy(slot, kAnonymousDriverName, n);
    }
    if (n <= kSuffixRoom) {
        std::memcpy(slot + n, kExtraSuffix, sizeof(kExtraSuffix) - 1);
        n += sizeof(kExtraSuffix) - 1;
    }
    slot[n] = 0;
    return static_cast<u8>(n);
}

void CDBExtraScan::Build() {
    DBStore* store = m_context ? m_context->store : nullptr;
    ExtraDatabase* extra = store ? store->Extra() : nullptr;
    DBSection* section = nullptr;
    if (extra && extra->GetStatus() == DB_STATUS_OK) section = extra->OpenSection(kExtraDriversSection);
    if (section) {
        m_section = new SectionStore(section, SECTION_TAG_EXTRA_DRIVERS);
        extra->CloseSection(section);
        if (m_section && !m_section->IsGood()) {
            delete m_section;
            m_section = nullptr;
        }
    }
    if (!m_section || !m_section->Data()) {
        m_records->Seal();
        return;
    }
    u8* p = m_section->Data();
    u8* end = p + m_section->Length();
    // The names rows of these drivers point into this copy.
    if (m_names) m_names->SetExtraDrivers(p, m_section->Length());

    for (u32 row = 0;; ++row) {
        const u8* cursor = p;
        if (!SkipDriverTokens(DRIVER_TOKEN_ITEM, &cursor, end)) break;
        u8* item = p + (cursor - p);
        const u32 length = DriverTokenLength(item, end);
        if (length == 0 || !m_records->BeginRow(row)) break;
        m_records->Write(DB_COLUMN_DRIVER_CODE, 0);
        m_records->Write(DB_COLUMN_DRIVER_REPAIR, 0);
        m_records->Write(DB_COLUMN_DRIVER_ENTRY, AddressWord(item));
        char* slot = NameSlot(row);
        const u8 nameLength = ComposeName(item, length, slot);
        m_records->Write(DB_COLUMN_DRIVER_TYPE, length > DB_DRIVER_ENTRY_TYPE ? item[DB_DRIVER_ENTRY_TYPE] : 0);
        p = item + length;
        SkipToMarker(&p, end);
        if (p >= end || *p != DB_EXTRA_MARKER_CODE) {
            m_records->Write(DB_COLUMN_DRIVER_ID, m_names ? m_names->AddNameDirect(slot, nameLength, nullptr) : 0);
            continue;
        }
        // The code marker ends the header part; a part marker right after it
        // leaves the driver without code of its own.
        u8* marker = p;
        *marker = DRIVER_TOKEN_RECORD_END;
        if (marker + 1 >= end || marker[1] != DB_EXTRA_MARKER_PART) m_records->Write(DB_COLUMN_DRIVER_CODE, AddressWord(marker));
        m_records->Write(DB_COLUMN_DRIVER_ID, m_names ? m_names->AddNameDirect(slot, nameLength, marker) : 0);
        p = marker + 1;
        SkipToMarker(&p, end);
        if (p < end && *p == DB_EXTRA_MARKER_PART) {
            *p++ = DRIVER_TOKEN_RECORD_END;
            if (p < end && *p != DRIVER_TOKEN_RECORD_END) m_records->Write(DB_COLUMN_DRIVER_REPAIR, AddressWord(p));
        }
    }
    m_records->Seal();
}
