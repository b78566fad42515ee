// The generic tables of a loaded set: the table records of find section 13,
// decoded one after the other into tables the engine answers by their ids.
#include "database/manager/db_chunk_store.h"
#include "database/query/db_engine.h"
#include "database/manager/db_image.h"
#include "database/tables/db_names.h"
#include "database/manager/db_store.h"
#include "database/tables/db_table_generic.h"
#include "database/query/query_interfaces.h"

namespace {

const u32 kGenericSection = 13;

}  // namespace

void CDB5000::BuildGenericTables() {
    DBStore* store = m_context ? m_context->store : nullptr;
    FindDatabase* find = store ? store->Find() : nullptr;
    if (!find || find->GetStatus() != DB_STATUS_OK || m_genericSource) return;
    DBSection* section = find->OpenSection(kGenericSection);
    if (!section) return;
    SectionStore* copy = new SectionStore(section, SECTION_TAG_FIND);
    find->CloseSection(section);
    if (!copy || !copy->IsGood()) {
        u32 code = copy && copy->Status() == DB_STORE_READ_FAILED ? ERR_READ_FAILED : ERR_OUT_OF_MEMORY;
        delete copy;
        if (!m_status.IsSet()) m_status.SetError(code);
        return;
    }
    m_genericSource = copy;

    CDBNames* names = static_cast<CDBNames*>(FixedTable(DB_TABLE_NAMES));
    const u8* bytes = copy->Data();
    const u32 length = copy->Length();
    u32 offset = 0;
    while (offset < length) {
        CDBTableGeneric* table = new CDBTableGeneric(m_context, names, bytes + offset, length - offset, m_host);
        if (!table) {
            if (!m_status.IsSet()) m_status.SetError(ERR_OUT_OF_MEMORY);
            return;
        }
        if (table->BuildStatus().IsSet()) {
            if (!m_status.IsSet()) m_status.CopyFrom(table->BuildStatus());
            delete table;
            return;
        }
        // A record read whole is at least its length word and marker long,
        // so every record moves the offset on.
        const u32 taken = table->RecordLength();
        if (table->Skipped()) {
            delete table;
        } else if (!AddGenericTable(table)) {
            if (!m_status.IsSet()) m_status.CopyFrom(m_genericStatus);
            return;
        }
        offset += taken;
    }
}
