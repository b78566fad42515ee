/*
 * Builds small configuration tables from sections of the find database, or from a built-in list of
 * container codes. Each constructor obtains its source and opens the columns; Build then decodes
 * the source into rows and seals the records. Most sources share one area, where FindConfigKey
 * turns a key into the offset of its data. A bounded Reader does the decoding, and data that ends
 * early keeps the rows written so far. Some cells hold addresses inside the section instead of
 * copies, so the section must outlive their use.
 */
#include "database/tables/db_config_tables.h"

#include <cstdint>

#include "database/dat/dat_ext_header.h"
#include "database/manager/db_chunk_store.h"
#include "database/tables/db_container_codes.h"
#include "database/manager/db_store.h"

namespace {

const u32 kFeatureColumns[1] = {43};
const u32 kHandlerColumns[1] = {42};
const u32 kCodeColumns[2] = {42, 43};
const u32 kProductColumns[4] = {44, 45, 46, 47};
const u32 kExtensionColumns[2] = {39, 40};
const u32 kDefaultsColumns[3] = {59, 60, 61};

// W32X has a second handler class.
const u32 kW32XFirstClass = 49;
const u32 kW32XSecondClass = 87;

// Indexed by record type and gives the row: types 1 and 2 trade places, so type 1 fills row 2 and
// type 2 fills row 1.
const u8 kExtensionSlotOfType[DB_EXTENSION_SLOTS] = {0, 2, 1, 3};

u16 ReadU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would not fit
// a signed 32-bit result.
u32 ReadU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// Reads little-endian fields from a bounded area; a read past its end fails
// and every later one too.
class Reader {
public:
    Reader(const u8* data, u32 length, u32 at) : m_data(data), m_length(length), m_at(at) {}

    // The position is checked before the subtraction, which could otherwise wrap to a huge
    // remainder. The count is 64 bits wide so that callers can pass products without overflow.
    bool Has(u64 count) const { return m_data && m_at <= m_length && count <= m_length - m_at; }
    // Into a u32, or into a cell word (addr_word) that a table row stores.
    template <class Word>
    bool U8(Word* out) { return Take(1, out); }
    template <class Word>
    bool U16(Word* out) { return Take(2, out); }
    template <class Word>
    bool U32(Word* out) { return Take(4, out); }
    bool Skip(u64 count) {
        if (!Has(count)) return Fail();
        m_at += count;
        return true;
    }
    const u8* Here() const { return m_data + m_at; }

private:
    bool Fail() {
        // One past the end makes every later Has fail, even for zero bytes, so a caller may read
        // several fields and test only the last.
        m_at = static_cast<u64>(m_length) + 1;
        return false;
    }
    template <class Word>
    bool Take(u32 size, Word* out) {
        // A failed read leaves *out as it was. Callers start their fields at 0, so a count that
        // cannot be read means a loop that does not run.
        if (!Has(size)) return Fail();
        const u8* p = m_data + m_at;
        *out = size == 1 ? p[0] : (size == 2 ? ReadU16(p) : ReadU32(p));
        m_at += size;
        return true;
    }

    const u8* m_data;
    u32 m_length;
    u64 m_at;
};

// The copy of an on-demand find section, or null.
SectionStore* LoadedSection(DBStore* store, u32 type) {
    if (!store) return nullptr;
    // The section is loaded on demand, so this must come before the lookup.
    store->LoadFindSection(type);
    SectionStore* section = SectionByType(store, type);
    // A bad or empty section is turned into null here, so the tables only need to test the
    // pointer.
    return section && section->IsGood() && section->Data() ? section : nullptr;
}

DBStore* StoreOf(DBTableContext* context) { return context ? context->store : nullptr; }

}  // namespace

// The area opens with a 16-bit count and then 6-byte entries: a 32-bit offset followed by a 16-bit
// key. Entry i starts at byte 2 + 6 * i, so entry 1 lies at bytes 8 to 13. The first entry with
// the key decides the answer, and `offset` may be null to ask only whether the key is there.
bool FindConfigKey(u16 key, const u8* area, u32 length, u32* offset) {
    Reader reader(area, length, 0);
    u32 count = 0;
    if (!reader.U16(&count)) return false;
    for (u32 i = 0; i < count; ++i) {
        u32 at = 0, entryKey = 0;
        if (!reader.U32(&at) || !reader.U16(&entryKey)) return false;
        if (entryKey != key) continue;
        // Offsets count from the start of the area, so one at or past its end cannot lead to data
        // and counts as not found.
        if (at >= length) return false;
        if (offset) *offset = at;
        return true;
    }
    return false;
}

bool FindConfigKey(u16 key, const SectionStore* area, u32* offset) {
    if (!area || !area->IsGood()) return false;
    return FindConfigKey(key, area->Data(), area->Length(), offset);
}

SectionStore* ConfigArea(DBStore* store) { return LoadedSection(store, SECTION_FIND_9); }

// Tables 3, 14 and 4.

CDBConfigTable::CDBConfigTable(DBTableContext* context, IHostServices* host, bool readsArea)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context),
      m_rowCount(0),
      m_area(readsArea ? ConfigArea(StoreOf(context)) : nullptr),
      m_recordOffset(0) {}

void CDBConfigTable::AddValue(u32) {}

// Puts each value in a row of its own. The row number advances only when the store accepts the
// row, so the rows stay without gaps.
void CDBConfigTable::AddRow(u32 column, addr_word value) {
    if (!m_records->BeginRow(m_rowCount)) return;
    m_records->Write(column, value);
    ++m_rowCount;
}

// The data is a 16-bit entry count, then per entry a 32-bit selector, a 16-bit value count and
// that many 32-bit values. Values of entries for this host version or for any version go to
// AddValue, which decides what rows they make.
void CDBConfigTable::BuildFromSwitches() {
    m_rowCount = 0;
    if (m_area && FindConfigKey(DB_CONFIG_SWITCHED_OFF, m_area, &m_recordOffset)) {
        Reader reader(m_area->Data(), m_area->Length(), m_recordOffset);
        u32 entries = 0;
        reader.U16(&entries);
        for (u32 e = 0; e < entries; ++e) {
            u32 selector = 0, count = 0;
            // The whole value block is checked up front, so the reads and the skip below cannot
            // run past the end.
            if (!reader.U32(&selector) || !reader.U16(&count) || !reader.Has(4 * static_cast<u64>(count))) break;
            if (selector != m_hostVersion && selector != DB_SWITCH_ANY_VERSION) {
                // Entries of other versions must still be stepped over to reach the next one: 3
                // values take 12 bytes.
                reader.Skip(4 * static_cast<u64>(count));
                continue;
            }
            for (u32 v = 0; v < count; ++v) {
                u32 value = 0;
                reader.U32(&value);
                AddValue(value);
            }
        }
    }
    // Reached without an area or key too, which leaves a sealed table without rows.
    m_records->Seal();
}

CDBFeatureOff::CDBFeatureOff(DBTableContext* context, IHostServices* host) : CDBConfigTable(context, host, true) {
    Open(1, kFeatureColumns, 43);
}

void CDBFeatureOff::AddValue(u32 value) { AddRow(43, value); }

CDBGFSOff::CDBGFSOff(DBTableContext* context, IHostServices* host) : CDBConfigTable(context, host, true) {
    Open(1, kHandlerColumns, 42);
}

void CDBGFSOff::AddValue(u32 value) {
    u32 classId = 0;
    // A value without a container class adds no row.
    if (!ContainerClassOf(value, &classId)) return;
    AddRow(42, classId);
    // One value can thus make two rows, so the row count may exceed the number of values read.
    if (classId == kW32XFirstClass) AddRow(42, kW32XSecondClass);
}

CDBGFSIds::CDBGFSIds(DBTableContext* context, IHostServices* host) : CDBConfigTable(context, host, false) {
    Open(2, kCodeColumns, 42);
}

void CDBGFSIds::Build() {
    for (u32 i = 0; i < CONTAINER_CODE_ENTRIES; ++i) {
        const ContainerCodeEntry& entry = ContainerCodeTable[i];
        if (!m_records->BeginRow(i)) break;
        m_records->Write(42, entry.classId);
        m_records->Write(43, entry.code);
        ++m_rowCount;
        // Tested after the writes, so the entry with the last class is itself part of the table.
        if (entry.classId == CONTAINER_CODE_LAST_CLASS) break;
    }
    m_records->Seal();
}

// Table 15.

CDBProductInfo::CDBProductInfo(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context), m_area(ConfigArea(StoreOf(context))), m_recordOffset(0) {
    Open(4, kProductColumns, 0);
}

// The data nests three levels, each with its own 16-bit count: products, pairs of 16-bit numbers,
// and entries of version, host value and a 16-bit number. The tree is flattened, so each matching
// entry becomes one row that repeats its product and pair.
void CDBProductInfo::Build() {
    if (m_area && FindConfigKey(DB_CONFIG_PRODUCTS, m_area, &m_recordOffset)) {
        // Without host services the value is 0, so only entries with host value 0 can match.
        const u32 hostValue = m_host ? m_host->GetHostValue() : 0;
        Reader reader(m_area->Data(), m_area->Length(), m_recordOffset);
        u32 row = 0, outerCount = 0;
        reader.U16(&outerCount);
        for (u32 o = 0; o < outerCount; ++o) {
            u32 product = 0, reserved = 0, middleCount = 0;
            if (!reader.U16(&product) || !reader.U16(&reserved) || !reader.U16(&middleCount)) break;
            bool truncated = false;
            for (u32 m = 0; m < middleCount && !truncated; ++m) {
                u32 first = 0, second = 0, innerCount = 0;
                if (!reader.U16(&first) || !reader.U16(&second) || !reader.U16(&innerCount)) {
                    // The flag carries the stop out through both outer loops; a plain break would
                    // go on to the next product.
                    truncated = true;
                    break;
                }
                for (u32 i = 0; i < innerCount; ++i) {
                    u32 version = 0, host = 0, inner = 0;
                    if (!reader.U32(&version) || !reader.U32(&host) || !reader.U16(&inner)) {
                        truncated = true;
                        break;
                    }
                    // Both the version and the host value must match. The entry has already been
                    // read in full, so the reader stands at the next one.
                    if (version != m_hostVersion || host != hostValue) continue;
                    if (!m_records->BeginRow(row)) continue;
                    m_records->Write(44, product);
                    m_records->Write(45, first);
                    m_records->Write(46, second);
                    m_records->Write(47, inner);
                    ++row;
                }
            }
            if (truncated) break;
        }
    }
    m_records->Seal();
}

// Table 6.

CDBExtensionList::CDBExtensionList(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_ROW_NUMBER, host, context),
      m_section(LoadedSection(StoreOf(context), SECTION_FIND_8)),
      m_counts(nullptr) {
    Open(2, kExtensionColumns, 38);
}

// The counts are the table's own; the section came from the store and is not freed here.
CDBExtensionList::~CDBExtensionList() { EngineFree(m_counts); }

// A section starts with a 16-bit record count, followed by 16-bit offsets for every record but the
// first. With 3 records the offsets lie at bytes 2 and 4, and record 0 starts at byte 6, which is
// 2 * 3. Each record holds a type, an element count and the elements.
void CDBExtensionList::Build() {
    if (m_section) {
        m_counts = static_cast<u16*>(EngineAlloc(DB_EXTENSION_SLOTS * sizeof(u16)));
        if (!m_counts) {
            m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
            return;
        }
        // A slot that gets no record keeps count 0, so GetExtraValue refuses every key for it.
        for (u32 i = 0; i < DB_EXTENSION_SLOTS; ++i) m_counts[i] = 0;
        const u8* data = m_section->Data();
        const u32 length = m_section->Length();
        Reader head(data, length, 0);
        u32 records = 0;
        head.U16(&records);
        u32 slot = 0;  // a first record of unknown type goes to slot 0
        for (u32 i = 0; i < records; ++i) {
            u32 at = 2 * records;  // record 0 follows the offsets
            if (i > 0) {
                Reader offset(data, length, 2 * i);
                if (!offset.U16(&at)) break;
            }
            Reader record(data, length, at);
            addr_word type = 0, count = 0;
            if (!record.U16(&type) || !record.U16(&count)) continue;
            // An unknown type keeps the slot of the record before it. A later record for the same
            // slot replaces the earlier row and count.
            if (type < DB_EXTENSION_SLOTS) slot = kExtensionSlotOfType[type];
            // Every element must lie inside the section.
            if (!record.Has(static_cast<u64>(count) * DB_EXTENSION_ELEMENT_SIZE)) continue;
            // Rows may be opened out of order: a single record of type 1 opens row 2, which makes
            // three rows, with the cells of rows 0 and 1 reading as 0.
            if (!m_records->BeginRow(slot)) continue;
            m_records->Write(39, count);
            m_records->Write(40, AddressWord(record.Here()));
            m_counts[slot] = static_cast<u16>(count);
        }
    }
    m_records->Seal();
}

// Column 40 is stored as well, but listing it here makes CDBResultSet::GetValue refuse it, so
// single elements are fetched by index through GetExtraValue.
bool CDBExtensionList::HasExtraColumn(u32 column) { return column == 40 || column == 41; }

bool CDBExtensionList::GetExtraValue(u32 column, u32 key, u32 row, char*, addr_word* out) {
    // Build checked that all counted elements lie inside the section, so a key below the row's
    // count keeps the address computed below within it.
    if (!m_section || !m_counts || !out || row >= DB_EXTENSION_SLOTS || key >= m_counts[row]) return false;
    addr_word elements = 0;
    if (!m_records->Read(row, 40, &elements)) return false;
    const u8* element = WordAddress<const u8>(elements) +
                        static_cast<u64>(key) * DB_EXTENSION_ELEMENT_SIZE;
    if (column == 40) {
        *out = AddressWord(element);
        return true;
    }
    // Gives the 32-bit number at bytes 4 to 7 of the element, where column 40 gives the element's
    // address.
    if (column == 41) {
        *out = ReadU32(element + 4);
        return true;
    }
    return false;
}

// Table 21.

CDBDefaults::CDBDefaults(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context), m_area(ConfigArea(StoreOf(context))), m_definitions(nullptr) {
    Open(3, kDefaultsColumns, 59);
}

CDBDefaults::CDBDefaults(DBStore* store, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, nullptr), m_area(ConfigArea(store)), m_definitions(nullptr) {
    Open(3, kDefaultsColumns, 59);
}

// Reads the defaults from a definitions record instead of the store. A null or empty record is no
// error: the area stays null and Build produces no rows.
CDBDefaults::CDBDefaults(const CDATExtHdrDef* definitions, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, nullptr), m_area(nullptr), m_definitions(definitions) {
    if (definitions && definitions->HasError()) {
        m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
    } else if (definitions && definitions->Data() && definitions->Length() != 0) {
        m_area = new SectionStore(definitions->Data(), definitions->Length(), 0, 0, SECTION_TAG_FIND);
        if (!m_area || !m_area->IsGood()) {
            delete m_area;
            // Cleared because the destructor deletes the area whenever definitions were given, and
            // would otherwise delete it twice.
            m_area = nullptr;
            m_buildStatus.SetError(ERR_OUT_OF_MEMORY);
        }
    }
    Open(3, kDefaultsColumns, 59);
}

CDBDefaults::~CDBDefaults() {
    // Only the copy of a definitions record is owned.
    if (m_definitions) delete m_area;
}

// The data is an 8-bit group count, then groups of an 8-bit type, a 16-bit entry count and the
// entries. An entry is a 16-bit key followed by a 32-bit number or by a text with a leading length
// byte.
void CDBDefaults::Build() {
    u32 offset = 0;
    if (m_area && FindConfigKey(DB_CONFIG_DEFAULTS, m_area, &offset)) {
        Reader reader(m_area->Data(), m_area->Length(), offset);
        addr_word row = 0, groups = 0;
        reader.U8(&groups);
        for (u32 g = 0; g < groups; ++g) {
            addr_word type = 0, count = 0;
            if (!reader.U8(&type) || !reader.U16(&count)) break;
            // A group of another type gives no length to step over: the
            // defaults end there.
            if (type != DB_DEFAULT_NUMBER && type != DB_DEFAULT_TEXT) break;
            bool truncated = false;
            for (u32 e = 0; e < count; ++e) {
                addr_word key = 0, value = 0;
                if (!reader.U16(&key)) {
                    truncated = true;
                    break;
                }
                if (type == DB_DEFAULT_NUMBER) {
                    if (!reader.U32(&value)) {
                        truncated = true;
                        break;
                    }
                } else {
                    // Taken before the length is read, so the cell points at the length byte. For
                    // the bytes 03 61 62 63 it holds the address of 03, and the reader moves on by
                    // 4.
                    const u8* text = reader.Here();
                    addr_word textLength = 0;
                    if (!reader.U8(&textLength) || !reader.Skip(static_cast<u32>(textLength))) {
                        truncated = true;
                        break;
                    }
                    value = AddressWord(text);
                }
                if (!m_records->BeginRow(row)) continue;
                m_records->Write(59, key);
                m_records->Write(60, value);
                // Tells a reader of the row how to take column 60: 1 for the address of a text, 0
                // for a number.
                m_records->Write(61, type == DB_DEFAULT_TEXT ? 1 : 0);
                ++row;
            }
            if (truncated) break;
        }
    }
    m_records->Seal();
}
