/*
 * Hands out driver ids and keeps what is needed to show a driver's name. The Add methods take the
 * next row number as the id and store addresses into section bytes or caller text rather than
 * copies, so those bytes must outlive the table. Beside the rows runs a paged array of marker
 * bytes, which tells GetExtraValue the layout of the row's item and, through ItemBounds, which
 * bytes it must lie in. Variants are not stored; they are read from the item on demand. Seal comes
 * after the last added name.
 */
#include "database/tables/db_names.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "database/manager/db_chunk_store.h"
#include "database/manager/db_store.h"
#include "database/query/query_interfaces.h"

const char kAnonymousDriverName[] = "<Anonymous Driver>";

namespace {

const u32 kNameColumns[4] = {DB_COLUMN_NAME_TEXT, DB_COLUMN_NAME_LENGTH, DB_COLUMN_NAME_LEADING_BLANK,
                             DB_COLUMN_NAME_ITEM};


}  // namespace

CDBNames::CDBNames(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_ROW_NUMBER, host, context), m_nextRow(0), m_spareMarker(0), m_markerCount(0),
      m_extraDrivers(nullptr), m_extraDriversLength(0) {
    for (u32 i = 0; i < DB_MARKER_PAGES; ++i) m_markerPages[i] = nullptr;
    Open(4, kNameColumns, DB_COLUMN_DRIVER_ID);
}

CDBNames::~CDBNames() {
    for (u32 i = 0; i < DB_MARKER_PAGES; ++i) EngineFree(m_markerPages[i]);
}

// Restarts the numbering and nothing more: rows arrive later through the Add methods, and Seal,
// not Build, closes the table.
void CDBNames::Build() { m_nextRow = 0; }

bool CDBNames::HasExtraColumn(u32 column) {
    return column == DB_COLUMN_NAME_VARIANT_TEXT || column == DB_COLUMN_NAME_VARIANT_LENGTH;
}

// Row 5000 lies in page 1 at byte 904. The index limit equals 4096 * 4096 - 1, so the page number
// stays below DB_MARKER_PAGES.
void CDBNames::SetMarker(u32 row, u8 value) {
    if (row > DB_MARKER_INDEX_LIMIT) {
        m_markerStatus.SetError(ERR_CALLER_DENIED);
        return;
    }
    u32 page = row / DB_MARKERS_PER_PAGE;
    if (!m_markerPages[page]) {
        // Zero is what a missing page already means, so ordinary rows allocate nothing; a page
        // appears with its first nonzero marker.
        if (value == 0) {
            // A page never touched reads as 0.
            if (row + 1 > m_markerCount) m_markerCount = row + 1;
            return;
        }
        u8* block = static_cast<u8*>(EngineAlloc(DB_MARKERS_PER_PAGE));
        if (!block) {
            m_markerStatus.SetError(ERR_OUT_OF_MEMORY);
            return;
        }
        std::memset(block, 0, DB_MARKERS_PER_PAGE);
        m_markerPages[page] = block;
    }
    m_markerPages[page][row % DB_MARKERS_PER_PAGE] = value;
    if (row + 1 > m_markerCount) m_markerCount = row + 1;
}

u8 CDBNames::Marker(u32 row) {
    if (row > DB_MARKER_INDEX_LIMIT) return m_spareMarker;
    const u8* page = m_markerPages[row / DB_MARKERS_PER_PAGE];
    return page ? page[row % DB_MARKERS_PER_PAGE] : 0;
}

u32 CDBNames::AddName(i32 position) {
    // Subtracting the top bit leaves the id: 0x80000005 answers 5, and no row is added.
    if (position < 0) return static_cast<u32>(position) - DB_NAME_RESOLVED;
    // The number is used up even if the row cannot be begun, so later ids do not shift.
    u32 row = m_nextRow++;
    if (!m_records || !m_records->BeginRow(row)) return row;
    u8* section = m_context ? m_context->nameItems : nullptr;
    u32 length = m_context ? m_context->nameItemsLength : 0;
    u32 at = static_cast<u32>(position);
    addr_word text = 0, item = 0;
    u32 textLength = 0, blank = 0;
    if (section && at < length) {
        u8* q = section + at;
        item = AddressWord(q);
        // An item with another code gives a row without text but keeps its address, so variants
        // can still be looked up from it.
        if (q[0] == DB_NAME_ITEM) {
            // The name's bytes must lie inside the section; otherwise the
            // row keeps no name.
            u32 L = at + 1u < length ? q[1] : 0;
            // The code and length bytes count too: at 100 with L = 5 the section must be at least
            // 107 bytes long. The sum is 64-bit so that it cannot wrap.
            if (at + 1u >= length || static_cast<u64>(at) + 2 + L > length) {
                item = 0;
            } else if (L == 0) {
                text = AddressWord(kAnonymousDriverName);
                // sizeof counts the closing NUL: 18 characters give a length of 19.
                textLength = sizeof(kAnonymousDriverName);
            } else if (q[2] == 0x20) {
                // The blank is dropped from the row only: the item keeps
                // its length, so a name added again reads the same.
                text = AddressWord(q + 3);
                // The item 81 05 20 41 42 43 44 gives the text "ABCD" with length 4 and blank 1.
                textLength = L - 1;
                blank = 1;
            } else {
                text = AddressWord(q + 2);
                textLength = L;
            }
        }
    }
    m_records->Write(DB_COLUMN_NAME_TEXT, text);
    m_records->Write(DB_COLUMN_NAME_LENGTH, textLength);
    m_records->Write(DB_COLUMN_NAME_LEADING_BLANK, blank);
    m_records->Write(DB_COLUMN_NAME_ITEM, item);
    SetMarker(row, 0);
    return row;
}

void CDBNames::WriteRow(u32 row, addr_word text, u32 length, u32 blank, addr_word item, u8 marker) {
    if (!m_records || !m_records->BeginRow(row)) return;
    m_records->Write(DB_COLUMN_NAME_TEXT, text);
    m_records->Write(DB_COLUMN_NAME_LENGTH, length);
    m_records->Write(DB_COLUMN_NAME_LEADING_BLANK, blank);
    m_records->Write(DB_COLUMN_NAME_ITEM, item);
    SetMarker(row, marker);
}

// Marker 1 records that `item` has the extra-database layout, where the length byte stands one
// place further on.
u32 CDBNames::AddNameDirect(const char* text, u8 length, const u8* item) {
    u32 row = m_nextRow++;
    WriteRow(row, AddressWord(text), length, 0, AddressWord(item), 1);
    return row;
}

// The item address 0 makes GetExtraValue refuse the row, yet the driver still has an id of its
// own.
u32 CDBNames::AddUnnamed() {
    u32 row = m_nextRow++;
    WriteRow(row, 0, 0, 0, 0, 0);
    return row;
}

void CDBNames::Seal() {
    if (!m_records) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    m_records->Seal();
    // An earlier build error is kept; the marker error is taken over only when there is none.
    if (!m_buildStatus.IsSet() && m_markerStatus.IsSet()) m_buildStatus.CopyFrom(m_markerStatus);
}

// An item address is valid only against the copy it was taken from, so the bytes given to
// SetExtraDrivers go before the store's copy of the same section.
bool CDBNames::ItemBounds(u8 marker, const u8** begin, const u8** end) {
    if (!m_context) return false;
    if (marker == 1 && m_extraDrivers) {
        *begin = m_extraDrivers;
        *end = m_extraDrivers + m_extraDriversLength;
        return true;
    }
    if (marker == 1) {
        SectionStore* drivers = m_context->store ? SectionByType(m_context->store, SECTION_EXTRA_DRIVERS) : nullptr;
        if (!drivers || !drivers->Data()) return false;
        *begin = drivers->Data();
        *end = drivers->Data() + drivers->Length();
        return true;
    }
    if (!m_context->nameItems) return false;
    *begin = m_context->nameItems;
    *end = m_context->nameItems + m_context->nameItemsLength;
    return true;
}

// Finds the variant, checks that its length byte and text lie inside the item's section, and
// builds the text in `scratch`, which must hold up to 257 bytes: a dot, 255 characters and the
// NUL.
bool CDBNames::GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) {
    if (!HasExtraColumn(column) || !m_records || !scratch || !out) return false;
    u8 marker = Marker(row);
    u32 lengthOffset = marker == 1 ? 2 : 1;
    u32 textOffset = lengthOffset + 1;
    addr_word itemWord = 0;
    if (!m_records->Read(row, DB_COLUMN_NAME_ITEM, &itemWord) || itemWord == 0) return false;
    const u8* begin = nullptr;
    const u8* end = nullptr;
    if (!ItemBounds(marker, &begin, &end)) return false;
    const u8* item = WordAddress<const u8>(itemWord);
    if (item < begin || item >= end) return false;
    u32 available = static_cast<u32>(end - item);

    // The variant's offset from the item.
    u32 offset = 0;
    // The key 0x80000010 means offset 16 from the item; the byte there must be a variant code.
    if (key & DB_NAME_RESOLVED) {
        offset = key & ~DB_NAME_RESOLVED;
        if (offset >= available || item[offset] != DB_NAME_VARIANT) return false;
    } else {
        // With marker 0, the item 81 03 41 42 43 82 01 41 07 is walked to offset 5 for key 1. Key
        // 2 steps on by 2 + 1 to offset 8, meets the end code and fails. Key 0 matches nothing, as
        // counting starts at 1.
        u32 found = 0;
        u32 at = marker;
        for (;;) {
            if (at >= available || item[at] == DB_NAME_END) return false;
            if (item[at] != DB_NAME_VARIANT) {
                ++at;
                continue;
            }
            if (++found == key) break;
            if (at + 1 >= available) return false;
            at += 2u + item[at + 1];
        }
        offset = at;
    }
    const u8* v = item + offset;
    u32 rest = available - offset;
    if (lengthOffset >= rest) return false;
    u32 n = v[lengthOffset];
    if (static_cast<u64>(textOffset) + n > rest) return false;
    const u8* text = v + textOffset;
    u32 written = 0;
    // A variant that starts with a letter or digit gets a dot in front, so "A" reads ".A"; one
    // that brings its own punctuation is left as it is.
    if (n > 0 && std::isalnum(text[0])) scratch[written++] = '.';
    std::memcpy(scratch + written, text, n);
    written += n;
    scratch[written] = 0;
    // The length goes into the low byte of *out and leaves the caller's other bits alone. The text
    // is in `scratch` for either column.
    if (column == DB_COLUMN_NAME_VARIANT_LENGTH) {
        *out = (*out & ~0xFFu) | (written & 0xFF);
    } else {
        *out = AddressWord(scratch);
    }
    return true;
}
