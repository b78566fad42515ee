/*
 * Turns the streams of one signature set into data that can be queried without them. Load opens
 * the files, compares them, fills the store, copies sections out and builds the engine over those
 * copies, after which the file objects are deleted. The steps share m_result, which keeps the
 * first failure and is tested before further work, and m_status, which keeps one record per file.
 * A failed set can still end with a reduced engine over the store alone. SelectProductList
 * separately looks up the host's product id in the defaults table.
 */
#include "database/manager/db_buffer.h"

#include <cstring>

#include "database/tables/db_config_tables.h"
#include "database/query/db_engine.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_image.h"
#include "database/md5/db_populate.h"
#include "database/query/db_result_set.h"
#include "database/manager/db_sections.h"
#include "database/manager/db_store.h"
#include "database/tables/db_table.h"
#include "database/query/db_value_kind.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"

namespace {

enum : u32 {
    kFindSamplingSection = 1,
    kFindDriverCodeSection = 6,
    kNamesItemSection = 14,
    kRepairCodeSection = 15,
    kErrorNoText = 22,  // an error code the table gives no text
};

// Indexes into m_status; they follow the order of the databases array in OpenDatabases.
enum : u32 { kFind = 0, kNames = 1, kRepair = 2, kExtra = 3 };

}  // namespace

// Copying the keys out avoids any demand on alignment, and comparing instead of subtracting avoids
// overflow: -2147483648 minus 1 would not fit an i32.
int CompareInt32(const void* a, const void* b) {
    i32 x = 0, y = 0;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---------------------------------------------------------------- IDatabase

ErrorRecord CDBBuffer::XDatabase::GetStatus(u16 index) {
    // An index past the four files gets a fresh record with ERR_PARAMETER, so the caller receives
    // a record in either case.
    if (index < DB_BUFFER_DATABASES) return m_owner->m_status[index];
    ErrorRecord record;
    record.SetError(ERR_PARAMETER);
    return record;
}

u32 CDBBuffer::XDatabase::GetColumnKind(u32 column) { return DBColumnKind(column); }

// Without an engine *out is set to null, so the caller is not left with a stale pointer. A null
// out is refused before anything is written.
bool CDBBuffer::XDatabase::Query(u32 table, u32 column, const addr_word* key, IResultSet** out) {
    if (out == nullptr) return false;
    if (m_owner->m_engine == nullptr) {
        *out = nullptr;
        return false;
    }
    return m_owner->m_engine->Query(table, column, key, out);
}

// ---------------------------------------------------------------- CDBBuffer

CDBBuffer::CDBBuffer()
    : m_xDatabase(this),
      m_find(nullptr),
      m_names(nullptr),
      m_repair(nullptr),
      m_extra(nullptr),
      m_store(nullptr),
      m_nameItems(nullptr),
      m_nameItemsLength(0),
      m_driverCode(nullptr),
      m_driverCodeLength(0),
      m_repairCode(nullptr),
      m_repairCodeLength(0),
      m_samplingEntries(nullptr),
      m_samplingFirst(0),
      m_samplingCount(0),
      m_context(nullptr),
      m_engine(nullptr),
      m_populate(nullptr),
      m_host(nullptr) {}

// The order follows the references: the engine uses the context, and the context points to the
// store and the section copies, so each goes before what it refers to. ReleaseDatabases still
// calls into the store and must run before the store is deleted.
CDBBuffer::~CDBBuffer() {
    delete m_engine;
    EngineFree(m_context);
    ReleaseDatabases();
    delete m_store;
    EngineFree(m_nameItems);
    EngineFree(m_driverCode);
    EngineFree(m_repairCode);
    EngineFree(m_samplingEntries);
}

// Several causes share a code: a bad checksum and an incomplete extra file both become
// ERR_DAT_CORRUPTED, and a status not listed becomes ERR_DAT_CONFIGURATION.
ErrorRecord CDBBuffer::MapDatabaseStatus(u32 status) {
    ErrorRecord record;
    switch (status) {
        case DB_STATUS_OK: break;
        case DB_STATUS_NO_STREAM: record.SetError(ERR_READ_FAILED); break;
        case DB_STATUS_INCOMPLETE: record.SetError(ERR_OUT_OF_MEMORY); break;
        case DB_STATUS_CHECKSUM:
        case DB_STATUS_EXTRA_INCOMPLETE: record.SetError(ERR_DAT_CORRUPTED); break;
        case DB_STATUS_FORMAT_LEVEL: record.SetError(ERR_DRIVER_VERSION); break;
        case DB_STATUS_EXTRA_EMPTY: record.SetError(kErrorNoText); break;
        default: record.SetError(ERR_DAT_CONFIGURATION); break;
    }
    return record;
}

// The store outlives the files and is told to drop them first. The other three were constructed
// with m_find, so find is deleted last. Clearing the pointers lets the destructor call this again
// after Load has done so.
void CDBBuffer::ReleaseDatabases() {
    if (m_store) m_store->ForgetDatabases();
    delete m_extra;
    delete m_repair;
    delete m_names;
    delete m_find;
    m_extra = nullptr;
    m_repair = nullptr;
    m_names = nullptr;
    m_find = nullptr;
}

ErrorRecord CDBBuffer::Load(IScanObject* find, IScanObject* names, IScanObject* repair, IScanObject* extra,
                            IHostServices* host, IDBPopulate* populate, bool unsignedSet,
                            const CDATExtHdrDef* definitions) {
    m_result.Reset();
    m_host = host;
    m_populate = populate;
    EngineTrim();
    for (ErrorRecord& status : m_status) status.Reset();
    // A buffer loads once.
    if (m_store || m_engine) {
        // The store and engine of the earlier load stay in place, but the result and the per-file
        // records have already been reset.
        m_result.SetError(ERR_OPERATION_FAILED);
        return m_result;
    }

    OpenDatabases(find, names, repair, extra, unsignedSet);
    CheckDatabases();
    // The store is created even when an earlier step failed, because BuildEngine needs it for the
    // reduced engine.
    if (m_find && m_names && m_repair && m_extra) BuildStore(definitions);

    if (!m_result.IsSet()) {
        CopySamplingEntries();
        if (!m_result.IsSet())
            CopySection(m_find, kFindDriverCodeSection, false, &m_driverCode, &m_driverCodeLength);
    }
    if (!m_result.IsSet() && !m_status[kNames].IsSet() && m_store && m_store->Names()) {
        // Names and repair sections are read through the store's databases, rewound first, whereas
        // the driver code comes straight from m_find.
        m_store->Names()->Seek(0);
        CopySection(m_store->Names(), kNamesItemSection, true, &m_nameItems, &m_nameItemsLength);
    }
    // A repair file that could not be read is no failure: the repair code stays null with length
    // 0.
    if (!m_result.IsSet() && !(m_status[kRepair].IsSet() && m_status[kRepair].code == ERR_READ_FAILED) &&
        m_store && m_store->Repair()) {
        m_store->Repair()->Seek(0);
        CopySection(m_store->Repair(), kRepairCodeSection, true, &m_repairCode, &m_repairCodeLength);
    }
    EngineTrim();
    // Runs after a failure too, since it decides between the full and the reduced engine. The
    // files are released only once it is done.
    BuildEngine();
    ReleaseDatabases();
    EngineTrim();
    return m_result;
}

void CDBBuffer::OpenDatabases(IScanObject* find, IScanObject* names, IScanObject* repair, IScanObject* extra,
                              bool unsignedSet) {
    IHostCryptoProvider* crypto = m_host ? m_host->GetCryptoProvider() : nullptr;
    m_find = new FindDatabase(find, crypto, unsignedSet);
    if (m_find) {
        m_names = new NamesDatabase(names, m_find, unsignedSet);
        m_repair = new RepairDatabase(repair, m_find, unsignedSet);
    }
    m_extra = new ExtraDatabase(extra, m_find);
    if (!m_find || !m_names || !m_repair || !m_extra) Fail(ERR_OUT_OF_MEMORY);

    // The position in this array is also the index into m_status, so it has to match kFind,
    // kNames, kRepair and kExtra.
    GenericDatabase* const databases[DB_BUFFER_DATABASES] = {m_find, m_names, m_repair, m_extra};
    for (u32 i = 0; i < DB_BUFFER_DATABASES; ++i) {
        if (!databases[i] || databases[i]->GetStatus() == DB_STATUS_OK) continue;
        m_status[i] = MapDatabaseStatus(databases[i]->GetStatus());
        const u32 code = m_status[i].code;
        // Trouble with the extra file stays in its own status record and does not fail the set,
        // except when memory ran out.
        if (i == kExtra) {
            if (code == ERR_OUT_OF_MEMORY) Fail(code);
        } else if (!m_result.IsSet() && code != ERR_READ_FAILED) {
            // ERR_READ_FAILED is held back here and left to CheckDatabases, which reports an
            // unreadable find or names file as ERR_DAT_CORRUPTED and lets an unreadable repair
            // file pass.
            m_result = m_status[i];
        }
    }
}

void CDBBuffer::CheckDatabases() {
    if (m_result.IsSet()) return;
    // A missing repair file is tolerated; a damaged one is not.
    if ((m_find && m_find->GetStatus() != DB_STATUS_OK) || (m_names && m_names->GetStatus() != DB_STATUS_OK) ||
        (m_repair && m_repair->GetStatus() == DB_STATUS_CHECKSUM)) {
        m_result.SetError(ERR_DAT_CORRUPTED);
        return;
    }
    // The three files of a set carry one set id.
    NormalDatabase* const files[3] = {m_find, m_names, m_repair};
    bool have = false;
    u32 setId = 0;
    for (NormalDatabase* file : files) {
        // A file without a header, such as an absent repair file, has no id to compare and is
        // passed over.
        if (!file || !file->GetHeader()) continue;
        const u32 id = file->GetSetId();
        // The first id found sets the standard: ids 5, 5 and 7 fail at the third file.
        if (have && id != setId) {
            m_result.SetError(ERR_DAT_CONFIGURATION);
            return;
        }
        have = true;
        setId = id;
    }
}

void CDBBuffer::BuildStore(const CDATExtHdrDef* definitions) {
    m_store = new DBStore(m_host, m_find, m_names, m_repair, m_extra, m_populate);
    if (!m_store) {
        Fail(ERR_OUT_OF_MEMORY);
        return;
    }
    // Population needs all three files intact. With the repair file absent it is not started,
    // though the store is still built below.
    if (m_populate && m_find->GetStatus() == DB_STATUS_OK && m_names->GetStatus() == DB_STATUS_OK &&
        m_repair->GetStatus() == DB_STATUS_OK) {
        // The defaults come from the caller's definitions if given, otherwise from the store. The
        // table serves only to choose the argument of BeginPopulate and is deleted right after.
        CDBTable* defaults = definitions ? new CDBDefaults(definitions, m_host) : new CDBDefaults(m_store, m_host);
        if (!defaults) {
            Fail(ERR_OUT_OF_MEMORY);
        } else if (defaults->BuildStatus().IsSet()) {
            if (!m_result.IsSet()) m_result = defaults->BuildStatus();
        }
        if (!m_result.IsSet())
            m_populate->BeginPopulate(SelectProductList(defaults, m_host ? m_host->GetProductId() : 0, m_host));
        delete defaults;
    }
    // Skipped after any earlier failure, which leaves the store created but not built.
    if (!m_result.IsSet() && m_store->Build() != DB_STORE_BUILT) Fail(ERR_OUT_OF_MEMORY);
}

void CDBBuffer::CopySamplingEntries() {
    if (m_samplingEntries || !m_find) return;
    DBSection* section = m_find->OpenSection(kFindSamplingSection);
    if (!section) return;
    u8 head[2] = {0, 0};
    // The count byte fixes the size needed: a count of 3 requires 2 + 2 * 3 = 8 bytes. A longer
    // section is accepted and its remainder ignored.
    const u32 length = section->GetLength();
    // {first byte, count n} and n 16-bit entries, all inside the section.
    if (length < 2 || !section->Seek(0) || !section->Read(head, 2, false) || 2u + 2u * head[1] > length) {
        Fail(ERR_DAT_CORRUPTED);
        m_find->CloseSection(section);
        return;
    }
    // The quick tables later use this first byte as their number of groups.
    m_samplingFirst = head[0];
    m_samplingCount = head[1];
    if (m_samplingCount != 0) {
        // The read below continues at byte 2, where reading the head left the section, so no seek
        // may come between them. If it fails, the buffer stays in the member and the destructor
        // frees it.
        m_samplingEntries = static_cast<u16*>(EngineAlloc(2u * m_samplingCount));
        if (!m_samplingEntries) {
            Fail(ERR_OUT_OF_MEMORY);
        } else if (!section->Read(reinterpret_cast<u8*>(m_samplingEntries), 2u * m_samplingCount, false)) {
            Fail(ERR_DAT_CORRUPTED);
        }
    }
    m_find->CloseSection(section);
}

// True also covers cases where nothing is copied: no database, no such section, an empty section,
// or *out already filled. Load does not look at the answer; it relies on Fail having set m_result.
bool CDBBuffer::CopySection(GenericDatabase* database, u32 index, bool positionIsAfter, u8** out, u32* length) {
    if (!database || *out) return true;
    DBSection* section = database->OpenSection(index);
    if (!section) return true;
    const u32 size = section->GetLength();
    bool good = true;
    if (size != 0) {
        u8* copy = nullptr;
        // Checked before the allocation, so a section that fails here is reported as corrupted and
        // no buffer is requested for it.
        if (!SectionBytesPresent(section)) {
            Fail(ERR_DAT_CORRUPTED);
            good = false;
        } else if (!(copy = static_cast<u8*>(EngineAlloc(size)))) {
            Fail(ERR_OUT_OF_MEMORY);
            good = false;
        } else if (!section->Seek(0) || !section->Read(copy, size, positionIsAfter)) {
            EngineFree(copy);
            Fail(ERR_DAT_CORRUPTED);
            good = false;
        } else {
            *out = copy;
            *length = size;
        }
    }
    database->CloseSection(section);
    return good;
}

// Tries the full engine first and falls back to the reduced one if the set has failed by then,
// whether earlier in Load or while the tables were built. The fallback needs a store; without one
// m_engine stays null and Query answers false.
void CDBBuffer::BuildEngine() {
    if (!m_result.IsSet()) {
        m_context = static_cast<DBTableContext*>(EngineAlloc(sizeof(DBTableContext)));
        if (!m_context) {
            Fail(ERR_OUT_OF_MEMORY);
        } else {
            *m_context = DBTableContext{};
            // The context borrows these pointers and owns none of them, so the buffers must stay
            // allocated until the engine is gone.
            m_context->store = m_store;
            m_context->driverCode = m_driverCode;
            m_context->driverCodeLength = m_driverCodeLength;
            m_context->repairCode = m_repairCode;
            m_context->repairCodeLength = m_repairCodeLength;
            m_context->nameItems = m_nameItems;
            m_context->nameItemsLength = m_nameItemsLength;
            m_context->samplingEntries = m_samplingEntries;
            m_context->samplingFirst = m_samplingFirst;
            m_context->samplingCount = m_samplingCount;
            m_engine = new CDB5000(m_context, m_host, &m_xDatabase, false);
            if (!m_engine) {
                Fail(ERR_OUT_OF_MEMORY);
            } else {
                m_engine->BuildTables();
                // Table errors become the result of the whole load, and the test below then
                // discards the engine.
                m_result = m_engine->Status();
            }
            if (m_result.IsSet()) {
                // A set that failed keeps only its information table.
                delete m_engine;
                m_engine = nullptr;
                EngineFree(m_context);
                m_context = nullptr;
            }
        }
    }
    // m_engine is null here after a failure, either because it was never made or because it was
    // just deleted, so nothing is overwritten.
    if (m_result.IsSet() && m_store && !m_engine) {
        m_context = static_cast<DBTableContext*>(EngineAlloc(sizeof(DBTableContext)));
        if (!m_context) return;
        *m_context = DBTableContext{};
        m_context->store = m_store;
        m_engine = new CDB5000(m_context, m_host, &m_xDatabase, true);
        // The status of the reduced engine is not copied to m_result, which keeps the original
        // failure for the caller.
        if (m_engine) m_engine->BuildTables();
    }
}

// ---------------------------------------------------------------- product lists

namespace {

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

// The outcome of one list: 0 not listed, 1 listed, 2 malformed.
u32 SearchList(const u8* counted, u16 productId) {
    // The length byte is at most 255, so the text fits the 259-byte buffer.
    u8 text[DB_PRODUCT_LIST_BUFFER];
    memset(text, 0, sizeof(text));
    u32 length = counted[0];
    memcpy(text, counted + 1, length);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == 0)) --length;
    // Numbers are separated by a comma, after which anything up to the next digit is skipped. For
    // product 345 the text "12, 345" reads 12, skips the comma and the space, then matches.
    u32 at = 0;
    while (at < length) {
        if (!IsDigit(text[at])) return 2;
        addr_word value = 0;
        while (at < length && IsDigit(text[at])) {
            value = value * 10 + (text[at] - '0');
            // Testing after each digit keeps the value small however long the digit run is; 70000
            // is malformed because ids have 16 bits.
            if (value > 0xFFFF) return 2;
            ++at;
        }
        // A match ends the search at once, so text behind it is not checked for form.
        if (value == productId) return 1;
        if (at == length) break;
        // Only a comma may directly follow a number: "12 ,5" is malformed, while a trailing comma
        // as in "12," is accepted.
        if (text[at] != ',') return 2;
        ++at;
        while (at < length && !IsDigit(text[at])) ++at;
    }
    return 0;
}

}  // namespace

// The lists have opposite meanings for the two kinds of engine: being listed turns the answer to
// false for a newer one and to true for an older one. Missing defaults or a malformed list give
// the same answer as not being listed.
bool CDBBuffer::SelectProductList(CDBTable* defaults, u16 productId, IHostServices* host) {
    // Version 5299 itself still counts as older.
    const bool newer = host && host->GetEngineVersion() > DB_PRODUCT_LIST_NEWER;
    if (!defaults) return newer;
    const u32 firstKey = newer ? 23 : 29;
    bool found = false;
    // Tries six consecutive rows, 23 to 28 or 29 to 34, and stops at the first list that names the
    // product. Absent rows, number rows and empty texts are passed over.
    for (addr_word key = firstKey; key < firstKey + 6 && !found; ++key) {
        CDBResultSet* row = defaults->Find(DB_COLUMN_DEFAULTS_KEY, &key);
        if (!row) continue;
        addr_word form = 0, value = 0;
        // Only a text row holds a list; a number row has no text to read.
        const bool text = row->MoveFirst(DB_COLUMN_DEFAULTS_FORM, &form) && form == 1 &&
                          row->GetValue(DB_COLUMN_DEFAULTS_VALUE, &value) && value != 0;
        row->Face()->Release();
        if (!text) continue;
        const u8* counted = WordAddress<const u8>(value);
        if (counted[0] == 0) continue;
        const u32 outcome = SearchList(counted, productId);
        // A malformed list ends the search, so the rows after it are not consulted.
        if (outcome == 2) return newer;
        found = outcome == 1;
    }
    return newer ? !found : found;
}
