/*
 * Fills the table that describes a loaded set: header values of its usable databases plus the
 * outcome of the signature check. Build first settles the signature flags, through
 * CheckSetSignature when the find database asks for verification, and then hands rows to AddRow in
 * the order find, repair, names, extra. A failed check leaves its error in m_buildStatus and the
 * table is sealed without rows.
 */
#include "database/tables/db_info_record.h"

#include "database/dat/dat_signature.h"
#include "database/manager/db_chunk_store.h"
#include "database/tables/db_config_tables.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_image.h"
#include "database/manager/db_store.h"

namespace {

// AddRow writes by column number, so the position of a number in this list does not matter to it.
const u32 kInfoColumns[9] = {29, 32, 30, 31, 33, 34, 35, 36, 37};

enum : u32 { kValueColumns = 8 };  // columns 30 to 37, in this order

// The bits of the flags that tell each database header signed.
const u32 kAnyHeaderSigned = DAT_SIGNED_FIND_HEADER | DAT_SIGNED_NAMES_HEADER | DAT_SIGNED_REPAIR_HEADER;

}  // namespace

// One signed header out of the three is enough to pass. The flags are answered whole so that Build
// can still tell the files apart.
u32 CheckSetSignature(IHostServices* host, DBStore* store, const u8* area, u32 length, ErrorRecord& status) {
    u32 offset = 0;
    if (!FindConfigKey(DB_CONFIG_SIGNATURE, area, length, &offset)) return FailWith(status, ERR_DRIVER_FAILED, 0u);
    CDBDatSignature* check = new CDBDatSignature(host, store, area + offset, length - offset);
    if (!check) return FailWith(status, ERR_OUT_OF_MEMORY, 0u);
    const u32 flags = check->GetSignatureFlags();
    delete check;
    if ((flags & kAnyHeaderSigned) == 0) return FailWith(status, ERR_NOT_INITIALISED, 0u);
    return flags;
}

CDBInfoRecord::CDBInfoRecord(DBTableContext* context, IHostServices* host)
    : CDBTable(DB_INDEX_SCAN_ALT, host, context), m_rowCount(0) {
    // The configuration area is loaded before the table is built.
    if (context && context->store) ConfigArea(context->store);
    Open(9, kInfoColumns, 29);
}

// values[i] lands in column 30 + i, so the signature result, values[4], is column 34. A row that
// cannot be begun is dropped and m_rowCount stays where it was.
void CDBInfoRecord::AddRow(u32 kind, const u32* values) {
    if (!m_records->BeginRow(m_rowCount)) return;
    m_records->Write(29, kind);
    for (u32 i = 0; i < kValueColumns; ++i) m_records->Write(30 + i, values[i]);
    ++m_rowCount;
}

void CDBInfoRecord::Build() {
    m_rowCount = 0;
    DBStore* store = m_context ? m_context->store : nullptr;
    u32 s = DB_SIGNATURE_UNCHECKED;
    FindDatabase* find = store ? store->Find() : nullptr;
    if (find && find->VerifyFlag()) {
        // If checking is asked for but the area cannot be used, s stays 0: rows are still written,
        // shown as unsigned, and no error is set.
        s = 0;
        SectionStore* area = SectionByType(store, SECTION_FIND_9);
        if (area && area->IsGood() && area->Data())
            s = CheckSetSignature(m_host, store, area->Data(), area->Length(), m_buildStatus);
    }
    if (m_buildStatus.IsSet() || !store) {
        m_records->Seal();
        return;
    }
    // Find, repair, names: the kind and the bit of the signature flags.
    struct Member {
        NormalDatabase* database;
        u32 kind;
        // Flags of 5 (binary 101) give 1 for find (bit 0), 0 for names (bit 1) and 1 for repair
        // (bit 2).
        u32 bit;
    } const members[3] = {
        {store->Find(), DB_INFO_FIND, 0},
        {store->Repair(), DB_INFO_REPAIR, 2},
        {store->Names(), DB_INFO_NAMES, 1},
    };
    for (const Member& m : members) {
        if (!m.database || m.database->GetStatus() != DB_STATUS_OK) continue;
        const u32 values[kValueColumns] = {
            m.database->GetLong73(),  m.database->GetLong77(),    m.database->GetSetId(),
            m.database->GetWord54(),  (s >> m.bit) & 1,           m.database->GetChecksum(),
            m.database->GetFormatLevel(), m.database->GetLong249(),
        };
        AddRow(m.kind, values);
    }
    ExtraDatabase* extra = store->Extra();
    const SectionStore* drivers = SectionByType(store, SECTION_EXTRA_DRIVERS);
    if (extra && extra->GetStatus() == DB_STATUS_OK && drivers && drivers->IsGood()) {
        // The extra database takes two bits, 3 and 4, so its column 34 ranges from 0 to 3; an
        // unchecked set (0xFF) gives 3.
        const u32 values[kValueColumns] = {extra->GetLong73(), 0, 0, 0, (s >> 3) & 3, 0, 0, 0};
        AddRow(DB_INFO_EXTRA, values);
    }
    m_records->Seal();
}
