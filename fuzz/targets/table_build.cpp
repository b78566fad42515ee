// Fuzz target: every table of a loaded set over hostile images. Input: u8
// flags (unused: the set's defaults choose the flat form), u16 f, u16 n, u16 r, then f, n and r
// bytes of the find, names and repair images after their 48-byte prefix
// (plain form, checksums re-fixed), then the extra drivers section, carried
// to the extra database as one record of its text. The store is built with
// the population double and the fallback file types, the set's section
// copies are taken as the loader takes them, the engine builds its tables,
// and table ids 0 to 25 and the generic ids are queried on column 1 with
// every row walked and every column read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_set_images.h"
#include "database/manager/db_chunk_store.h"
#include "database/tables/db_driver_tables.h"
#include "database/query/db_engine.h"
#include "database/manager/db_extra.h"
#include "database/tables/db_extra_scan.h"
#include "database/manager/db_image.h"
#include "database/tables/db_names.h"
#include "database/tables/db_quick_search.h"
#include "database/query/db_result_set.h"
#include "database/manager/db_store.h"
#include "database/tables/db_table_driver.h"
#include "database/query/db_value_kind.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"

namespace {

// Builds a set's tables from three images and an extra section, then checks that queries agree
// with the tables' own records. Images pass through the databases into the store, section copies
// and the store go into a context, and the engine builds from that context. Each walk queries by
// id through the database adapter and looks the same table up directly in the engine, so a missing
// or miscounted result shows up. Lifetimes are nested: engine, copies, store and databases,
// streams, and last the allocator's count of live blocks.
const size_t kMaxExtra = 16384;
const u32 kMaxWalkedRows = 512;

// The engine is given an IDatabase when constructed, while queries on that database go back to the
// engine. This adapter closes the loop: it is made first, and its pointer, which it does not own,
// must be set before the first Query.
class EngineDatabase : public IDatabase {
public:
    CDB5000* engine = nullptr;
    virtual ~EngineDatabase() {}
    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32 column) override { return DBColumnKind(column); }
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override {
        return engine->Query(table, column, key, out);
    }
};

// A whole copy of a section of `database`, or null.
SectionStore* Copy(GenericDatabase* database, u32 index) {
    // The section is closed as soon as it has been copied, so the result stands apart from it and
    // the caller must delete it. A null return means the database is not in order, the section
    // would not open, or the copy was not good.
    if (database == nullptr || database->GetStatus() != DB_STATUS_OK) return nullptr;
    DBSection* section = database->OpenSection(index);
    if (section == nullptr) return nullptr;
    SectionStore* copy = new SectionStore(section, SECTION_TAG_FIND);
    database->CloseSection(section);
    if (copy != nullptr && copy->IsGood()) return copy;
    delete copy;
    return nullptr;
}

// Fixed tables win over generic ones with the same id; null means that neither kind has it.
CDBTable* TableOf(CDB5000& engine, u32 id) {
    CDBTable* table = engine.FixedTable(id);
    for (u32 i = 0; table == nullptr && i < engine.GenericCount(); ++i) {
        CDBTableDriver* generic = engine.GenericTable(i);
        if (generic != nullptr && generic->TableId() == id) table = generic;
    }
    return table;
}

// Queries one table and checks the answer against the engine's own records. An id without a table
// is allowed, provided the query fails too.
void Walk(CDB5000& engine, IDatabase* database, u32 id) {
    IResultSet* rows = nullptr;
    const bool found = database->Query(id, DB_COLUMN_ALL_ROWS, nullptr, &rows);
    CDBTable* table = TableOf(engine, id);
    if (!found) {
        FUZZ_CHECK(rows == nullptr);
        // A failed query is accepted only where there is nothing to return: no table, no records
        // or zero rows.
        FUZZ_CHECK(table == nullptr || table->Records() == nullptr || table->Records()->RowCount() == 0);
        return;
    }
    FUZZ_CHECK(table != nullptr && table->Records() != nullptr);
    CDBRecords* records = table->Records();
    // Rows are stepped on the first stored column. If none is stored, this ends one past
    // DB_COLUMN_LAST and the row count check after the loop is skipped.
    u32 walkColumn = 0;
    while (walkColumn <= DB_COLUMN_LAST && !records->IsStored(walkColumn)) ++walkColumn;
    CDBNames* names = static_cast<CDBNames*>(engine.FixedTable(DB_TABLE_NAMES));
    u32 walked = 0;
    addr_word value = 0;
    for (bool more = rows->First(walkColumn, &value); more && walked < kMaxWalkedRows;
         more = rows->Next(walkColumn, &value)) {
        ++walked;
        // The bound runs one past the last column so that an out-of-range column is asked for as
        // well.
        for (u32 column = 0; column <= DB_COLUMN_LAST + 1; ++column) {
            addr_word cell = 0;
            rows->GetValue(column, &cell);
        }
        addr_word extra = 0;
        if (id == DB_TABLE_NAMES) {
            for (u32 key : {1u, 2u, 3u, 0x80000000u, 0x80000001u, 0x80000005u}) {
                rows->GetExtraValue(DB_COLUMN_NAME_VARIANT_TEXT, key, &extra);
                rows->GetExtraValue(DB_COLUMN_NAME_VARIANT_LENGTH, key, &extra);
            }
        }
        if (id == DB_TABLE_QUICK_SEARCH || id == DB_TABLE_FLAT_QUICK_SEARCH) {
            for (u32 key = 0; key < 4; ++key) rows->GetExtraValue(DB_COLUMN_QUICK_SUBLIST_COUNT, key, &extra);
        }
        // The extra drivers' ids are fresh names rows.
        if (id == DB_TABLE_EXTRA_SCAN && names != nullptr) {
            addr_word driverId = 0;
            // NextRow is the upper limit for names rows, so a driver id at or above it would point
            // to no row.
            FUZZ_CHECK(rows->GetValue(DB_COLUMN_DRIVER_ID, &driverId) && driverId < names->NextRow());
        }
    }
    // A table of 40 rows must give 40 steps, and one of 700 stops at 512; any other count means
    // rows were lost or repeated.
    if (walkColumn <= DB_COLUMN_LAST) FUZZ_CHECK(walked == kMaxWalkedRows || walked == records->RowCount());
    rows->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Seven bytes are the flags byte and the three 16-bit sizes.
    if (size < 7) return 0;
    const size_t sizes[3] = {static_cast<size_t>(data[1] | (data[2] << 8)),
                             static_cast<size_t>(data[3] | (data[4] << 8)),
                             static_cast<size_t>(data[5] | (data[6] << 8))};
    const uint8_t* at = data + 7;
    size_t left = size - 7;
    const uint8_t* parts[3];
    for (int i = 0; i < 3; ++i) {
        // Each size is checked against what remains before the pointer moves, so sizes 10, 20 and
        // 5 need 35 bytes after the header. Whatever is left over becomes the extra section.
        if (sizes[i] > left) return 0;
        parts[i] = at;
        at += sizes[i];
        left -= sizes[i];
    }
    if (left > kMaxExtra) return 0;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    testhost::TestCryptoProvider crypto;
    crypto.SetPermissive(true);
    testhost::TestHostServices host;
    host.SetCryptoProvider(&crypto).EnableRegistry(false);
    host.SetVersion(5, 3);
    testhost::TestPopulate populate;
    {
        // The streams are released only after the inner block has destroyed the databases reading
        // from them.
        testhost::MemoryScanObject* streams[4] = {
            new testhost::MemoryScanObject(FuzzSetImage(parts[0], sizes[0], 0)),
            new testhost::MemoryScanObject(FuzzSetImage(parts[1], sizes[1], 1)),
            new testhost::MemoryScanObject(FuzzSetImage(parts[2], sizes[2], 2)),
            new testhost::MemoryScanObject(FuzzExtraText(at, left)),
        };
        {
            // The find database comes first because the other three databases are given its
            // address; being declared first, it is also destroyed after them.
            FindDatabase find(streams[0]->Itf(), &crypto, true);
            NamesDatabase namesFile(streams[1]->Itf(), &find, true);
            RepairDatabase repairFile(streams[2]->Itf(), &find, true);
            ExtraDatabase extra(streams[3]->Itf(), &find);
            DBStore store(&host, &find, &namesFile, &repairFile, &extra, &populate);
            if (store.Build() == 1) {
                // The copies the loader hands to the tables.
                SectionStore* sampling = Copy(&find, 1);
                SectionStore* code = Copy(&find, 6);
                SectionStore* nameItems = Copy(&namesFile, 14);
                SectionStore* repair = Copy(&repairFile, 15);
                // Zeroed at the start, so a section that could not be copied leaves a null pointer
                // and zero length in the context.
                DBTableContext context{};
                context.store = &store;
                if (code != nullptr) {
                    context.driverCode = code->Data();
                    context.driverCodeLength = code->Length();
                }
                if (nameItems != nullptr) {
                    context.nameItems = nameItems->Data();
                    context.nameItemsLength = nameItems->Length();
                }
                if (repair != nullptr) {
                    context.repairCode = repair->Data();
                    context.repairCodeLength = repair->Length();
                }
                // Byte 1 counts the 16-bit entries that follow the two leading bytes: a count of 3
                // needs 8 bytes. A shorter section leaves the sampling fields zero.
                if (sampling != nullptr && sampling->Length() >= 2 &&
                    2u + 2u * sampling->Data()[1] <= sampling->Length()) {
                    context.samplingFirst = sampling->Data()[0];
                    context.samplingCount = sampling->Data()[1];
                    context.samplingEntries = reinterpret_cast<const u16*>(sampling->Data() + 2);
                }
                EngineDatabase database;
                {
                    // The context points into the section copies, so this block ends the engine's
                    // life before they are deleted.
                    CDB5000 engine(&context, &host, &database, false);
                    database.engine = &engine;
                    engine.BuildTables();
                    for (u32 id = 0; id <= 25; ++id) Walk(engine, &database, id);
                    // At most eight generic tables are walked, which bounds the time when an image
                    // defines many.
                    const u32 generic = engine.GenericCount() < 8 ? engine.GenericCount() : 8;
                    for (u32 i = 0; i < generic; ++i) Walk(engine, &database, engine.GenericTable(i)->TableId());
                    Walk(engine, &database, 0xFFFFFFFFu);
                }
                delete sampling;
                delete code;
                delete nameItems;
                delete repair;
            }
        }
        for (testhost::MemoryScanObject* stream : streams) stream->Release();
    }
    // The check sits outside the block because the streams, databases and store must all have
    // given their memory back first.
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
