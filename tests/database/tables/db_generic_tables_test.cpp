// The generic tables of find section 13 built by an engine over a set store:
// the host-version gate, unique-id columns joined to the quick drivers with
// the derived driver id, sorted key runs, value encodings, malformed records,
// and the unique-id walk over the quick drivers that precedes them.
#include <cstdint>
#include <cstring>
#include <string>

#include "database/tables/db_driver_tables.h"
#include "database/query/db_engine.h"
#include "database/tables/db_names.h"
#include "database/query/db_result_set.h"
#include "database/tables/db_table_generic.h"
#include "../engine_tables.h"
#include "../generic_record_builder.h"
#include "../set_store_fixture.h"

namespace db_generic_tables_test {

namespace {

using namespace storetest;
using namespace generictest;

const char* Text(addr_word word) { return WordAddress<const char>(word); }

// The IDatabase of a set over its engine, which is made after it.
struct LateDatabase : public IDatabase {
    CDB5000* engine = nullptr;
    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32 column) override { return DBColumnKind(column); }
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override {
        return engine->Query(table, column, key, out);
    }
};

// A set whose driver chunk holds two quick drivers with unique ids (0x11 and
// 0x33 in the first list, 0x22 in the second), their codes naming "Alpha"
// and "Beta", and `generic` as find section 13 (absent when empty).
class GenericTables : public SetStoreTest {
protected:
    Bytes names, code = Bytes(0x20, 0);
    DBTableContext context{};
    std::unique_ptr<CDB5000> engine;
    std::unique_ptr<LateDatabase> database;
    const u8* entry0 = nullptr;
    const u8* entry1 = nullptr;

    void Load(const Bytes& generic, bool withSection = true) {
        host.SetVersion(5, 3);
        names = {0x81, 5, 'A', 'l', 'p', 'h', 'a', 7, 0x81, 4, 'B', 'e', 't', 'a', 7};
        const u8 codes[] = {0x90, 4, 0, 0, 0, 0, 7};
        std::memcpy(&code[0], codes, sizeof(codes));
        std::memcpy(&code[0x10], codes, sizeof(codes));
        code[0x12] = 8;  // Beta's name item

        Bytes chunk = Item(1, 1, 0x00);
        Append(chunk, UniqueId(0x11));
        Append(chunk, UniqueId(0x22, true));
        chunk.push_back(7);
        Append(chunk, Item(2, 1, 0x10));  // at 26
        Append(chunk, UniqueId(0x33));
        Append(chunk, {7, 0});
        FindSections s;
        s.quicks = {{0, 0, QuickRecord(0, 26)}};
        s.drivers = {{1, 0, chunk}};
        dattest::ImageDesc image = FindImageOf(s);
        if (withSection) {
            image.sections.resize(14);
            image.sections[13].raw = generic;
        }
        ASSERT_EQ(OpenFind(dattest::BuildImage(image, nullptr))->GetStatus(), 0u);
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        entry0 = store->ChunksOf(3)->stores[0]->Data();
        entry1 = entry0 + 26;
        context.store = store.get();
        context.driverCode = code.data();
        context.driverCodeLength = static_cast<u32>(code.size());
        context.nameItems = names.data();
        context.nameItemsLength = static_cast<u32>(names.size());
        context.samplingFirst = 2;
        context.samplingCount = 2;

        database.reset(new LateDatabase);
        engine.reset(new CDB5000(&context, &host, database.get(), false));
        database->engine = engine.get();
        CDBNames* nameTable = new CDBNames(&context, &host);
        ASSERT_TRUE(engine->AdoptTable(DB_TABLE_NAMES, nameTable));
        ASSERT_TRUE(engine->AdoptTable(DB_TABLE_QUICKS, new CDBQuicks(&context, nameTable, &host)));
        engine->CollectUniqueIds();
        engine->BuildGenericTables();
    }
    ~GenericTables() override {
        engine.reset();
        database.reset();
    }

    // Column `column` of the rows of table `id` walked on column `walk`,
    // all rows or those whose `walk` equals *key; rows without a value in
    // `column` are left out ({} when nothing is found).
    std::vector<addr_word> Values(u32 id, u32 column, u32 walk, const addr_word* key = nullptr) {
        std::vector<addr_word> values;
        IResultSet* rows = nullptr;
        if (!database->Query(id, key ? walk : 1, key, &rows)) return values;
        addr_word value = 0;
        for (bool ok = rows->First(walk, &value); ok; ok = rows->Next(walk, &value)) {
            addr_word cell = 0;
            if (rows->GetValue(column, &cell)) values.push_back(cell);
        }
        rows->Release();
        return values;
    }
};

TEST_F(GenericTables, HostVersionGateAndTheFirstTableOfAnId) {
    Load(Cat({
        Record(40, 3, 0, {{1, 61}}, 1, U32(100), 6, 0),   // newer major: skipped
        Record(40, 3, 0, {{1, 61}}, 1, U32(111), 5, 3),   // this host exactly
        Record(40, 3, 0, {{1, 61}}, 1, U32(222), 4, 99),  // older major, any minor
        Record(41, 3, 0, {{1, 61}}, 1, U32(333), 5, 4),   // newer minor: skipped
    }));
    EXPECT_FALSE(engine->Status().IsSet());
    EXPECT_EQ(engine->GenericCount(), 2u);
    EXPECT_EQ(Values(40, 61, 61), std::vector<addr_word>{111});
    EXPECT_TRUE(Values(41, 61, 61).empty());
    ASSERT_NE(engine->GenericTable(1), nullptr);
    EXPECT_EQ(engine->GenericTable(1)->TableId(), 40u);
    EXPECT_TRUE(engine->GenericTable(1)->IsGeneric());
}

TEST_F(GenericTables, WithoutSection13NothingIsBuilt) {
    Load({}, false);
    EXPECT_FALSE(engine->Status().IsSet());
    EXPECT_EQ(engine->GenericCount(), 0u);
}

TEST_F(GenericTables, UniqueIdColumnsJoinTheQuickDrivers) {
    Load(Cat({
        Record(50, 3, 0, {{3, 4}, {9, 9}}, 3,
               Cat({U32(0x33), Counted("ab"), U32(0x11), Counted("c"), U32(0x99), Counted("")})),
        // The second list answers column 82; an id only in the first list does not.
        Record(51, 3, 0, {{3, 82}, {1, 61}}, 2, Cat({U32(0x22), U32(1), U32(0x11), U32(2)})),
    }));
    ASSERT_FALSE(engine->Status().IsSet());
    EXPECT_EQ(Values(50, 4, 4), (std::vector<addr_word>{AddressWord(entry1), AddressWord(entry0), 0}));
    // Table 8 gave entry 0 id 0 and entry 1 id 1; an id not recorded has none.
    EXPECT_EQ(Values(50, 5, 4), (std::vector<addr_word>{1, 0, 0}));
    std::vector<addr_word> texts = Values(50, 9, 4);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_STREQ(Text(texts[0]), "ab");
    EXPECT_STREQ(Text(texts[1]), "c");
    EXPECT_STREQ(Text(texts[2]), "");
    EXPECT_EQ(Values(50, 3, 4), (std::vector<addr_word>{2, 1}));  // type bytes; the empty entry derives none
    EXPECT_EQ(Values(50, 7, 4), (std::vector<addr_word>{AddressWord(&code[0x10]), AddressWord(&code[0])}));

    EXPECT_EQ(Values(51, 82, 61), (std::vector<addr_word>{AddressWord(entry0), 0}));
    EXPECT_EQ(Values(51, 5, 61), (std::vector<addr_word>{0, 0}));
    EXPECT_EQ(Values(51, 61, 61), (std::vector<addr_word>{1, 2}));
    // A driver id is a row of the names table: no new rows for known drivers.
    EXPECT_EQ(static_cast<CDBNames*>(engine->FixedTable(9))->NextRow(), 2u);
}

TEST_F(GenericTables, SortedIndexHoldsTheFirstRowOfEachKeyRun) {
    Load(Record(60, 2, 2, {{1, 33}, {2, 44}}, 3, Cat({U32(7), U16(1), U32(7), U16(2), U32(9), U16(3)})));
    ASSERT_FALSE(engine->Status().IsSet());
    CDBTableDriver* table = engine->GenericTable(0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetIndexCount(), 2u);
    EXPECT_EQ(table->IndexItems()[0].key, 7);
    EXPECT_EQ(table->IndexItems()[0].row, 0u);
    EXPECT_EQ(table->IndexItems()[1].key, 9);
    EXPECT_EQ(table->IndexItems()[1].row, 2u);
    addr_word key = 7;
    EXPECT_EQ(Values(60, 44, 33, &key), (std::vector<addr_word>{1, 2}));
    key = 9;
    EXPECT_EQ(Values(60, 44, 33, &key), (std::vector<addr_word>{3}));
    key = 8;
    EXPECT_TRUE(Values(60, 44, 33, &key).empty());
    EXPECT_EQ(Values(60, 44, 44).size(), 3u);
}

TEST_F(GenericTables, ValueEncodings) {
    Bytes counted = {3, 'x', 'y', 'z'};
    Load(Record(70, 3, 0,
                {{1, 61}, {2, 62}, {4, 63}, {8, 64}, {8, 65}, {5, 66}, {6, 67},
                 {0, 68}, {7, 69}, {10, 70},        // no value, nothing read
                 {1, 51}, {5, 52}, {9, 53},         // text columns
                 {6, 54}, {5, 54},                  // counted column: whole, then short
                 {1, 4}, {3, 71}},                  // a number is no driver entry; an id elsewhere is itself
                1,
                Cat({U32(0x01020304), U16(0xBEEF), {0xAB}, {2}, {1}, Counted("in"), Counted("out"),
                     U32(0x1234), Counted("text"), Counted("more"), U32(counted.size()), counted, U32(2), {9, 'q'},
                     U32(0x0BADF00D), U32(0x11)})));
    ASSERT_FALSE(engine->Status().IsSet());
    struct Case {
        u32 column, value;
    } numbers[] = {{61, 0x01020304}, {62, 0xBEEF}, {63, 0xAB}, {64, 0}, {65, 1},
                   {51, 0}, {4, 0}, {5, 0}, {71, 0x11}};
    for (const Case& c : numbers) EXPECT_EQ(Values(70, c.column, 61), std::vector<addr_word>{c.value}) << c.column;
    EXPECT_EQ(std::string(Text(Values(70, 66, 61)[0]), 2), "in");
    EXPECT_EQ(std::string(Text(Values(70, 67, 61)[0]), 3), "out");
    EXPECT_STREQ(Text(Values(70, 52, 61)[0]), "text");  // kept with a NUL in a text column
    EXPECT_STREQ(Text(Values(70, 53, 61)[0]), "more");
    // Column 54 was written twice: the short run (length byte 9 over 2 bytes) is no value.
    EXPECT_EQ(Values(70, 54, 61), std::vector<addr_word>{0});
    // A text key compares with the copies.
    addr_word key = AddressWord("text");
    EXPECT_EQ(Values(70, 61, 52, &key), std::vector<addr_word>{0x01020304});
}

TEST_F(GenericTables, MalformedRecordsFailTheSet) {
    const Bytes good = Record(80, 3, 0, {{1, 61}}, 1, U32(5));
    Bytes badMarker = good;
    badMarker[4] ^= 1;
    Bytes pastSection = good;
    pastSection[0] += 1;
    Bytes notFilled = Record(81, 3, 0, {{1, 61}}, 1, Cat({U32(5), {0}}));
    Bytes manyColumns = Record(81, 3, 0, {{1, 61}}, 0, {});
    manyColumns[29] = 0xFF;  // the column count
    manyColumns[30] = 0xFF;
    const struct {
        const char* name;
        Bytes record;
    } cases[] = {
        {"marker", badMarker},
        {"record past the section", pastSection},
        {"record shorter than its header", Bytes(12, 0)},
        {"column id above 85", Record(81, 3, 0, {{1, 86}}, 1, U32(5))},
        {"no columns", Record(81, 3, 0, {}, 1000000, {})},
        {"descriptors past the record", manyColumns},
        {"value past the record", Record(81, 3, 0, {{1, 61}}, 2, U32(5))},
        {"bytes past the record", Record(81, 3, 0, {{5, 66}}, 1, Cat({U32(9), {1, 2}}))},
        {"record not filled", notFilled},
        {"more key runs than items", Record(81, 2, 1, {{1, 33}}, 2, Cat({U32(7), U32(9)}))},
        {"fewer key runs than items", Record(81, 2, 2, {{1, 33}}, 2, Cat({U32(7), U32(7)}))},
        {"no items for key runs", Record(81, 2, 0, {{1, 33}}, 1, U32(7))},
        {"more items than rows", Record(81, 2, 0x10000000, {{1, 33}}, 1, U32(7))},
        {"cells past the limit", Record(81, 3, 0, {{0, 61}, {0, 62}}, 0x800001, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        find.reset();
        Load(Cat({good, c.record, good}));
        EXPECT_EQ(engine->Status().code, u32{ERR_DAT_CONFIGURATION});
        EXPECT_EQ(engine->GenericCount(), 1u);  // the good record before it
        engine.reset();
    }
}

TEST_F(GenericTables, UniqueIdWalkAddsTheQuickDriversIds) {
    Load({}, false);
    // The store's build recorded the ids once; the walk over table 8 adds
    // each quick driver's ids again, up to its end, in row order.
    struct Expect {
        u32 list;
        std::vector<std::pair<const u8*, u32>> pairs;
    } lists[] = {
        {0, {{entry0, 0x11}, {entry1, 0x33}, {entry0, 0x11}, {entry1, 0x33}}},
        {1, {{entry0, 0x22}, {entry0, 0x22}}},
    };
    for (const Expect& e : lists) {
        const CDriverIDList* list = store->IdList(e.list);
        ASSERT_EQ(list->Used(), e.pairs.size());
        for (u32 i = 0; i < list->Used(); ++i) {
            EXPECT_EQ(list->At(i).record, e.pairs[i].first) << e.list << " " << i;
            EXPECT_EQ(list->At(i).id, e.pairs[i].second) << e.list << " " << i;
        }
    }
    // Without table 8 the walk adds nothing.
    CDB5000 bare(&context, &host, nullptr, false);
    bare.CollectUniqueIds();
    EXPECT_EQ(store->IdList(0)->Used(), 4u);
}

}  // namespace

}  // namespace db_generic_tables_test
