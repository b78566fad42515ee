// The quick drivers table over a set store built from a builder-made find
// image: rows by group then chunk, driver ids shared by entries of one code
// and cached in the code, derived type, code, repair code and driver id, and
// entries or offsets outside their chunk or section.
#include <cstdint>
#include <string>

#include "database/db_driver_tables.h"
#include "database/db_names.h"
#include "database/db_quick_search.h"
#include "database/db_result_set.h"
#include "host/test_class_registry.h"
#include "set_store_fixture.h"

namespace {

using namespace storetest;

u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

Bytes NameItem(const std::string& name) {
    Bytes b;
    b.push_back(0x81);
    b.push_back(static_cast<u8>(name.size()));
    for (char c : name) b.push_back(static_cast<u8>(c));
    b.push_back(7);
    return b;
}

// Driver code at `at` of a 0x40-byte section 6: a name-position token, then
// (when `repair` is not ~0) an item with the repair offset, then 7.
void PutCode(Bytes& section, u32 at, u32 namePosition, u32 repair) {
    auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; ++i) section[at++] = static_cast<u8>(v >> (8 * i));
    };
    section[at++] = 0x90;
    section[at++] = 4;
    put32(namePosition);
    if (repair != ~0u) {
        for (u8 b : {0x81, 8, 0, 0, 0, 0}) section[at++] = b;
        put32(repair);
    }
    section[at] = 7;
}

class DriverTables : public SetStoreTest {
protected:
    Bytes names, code = Bytes(0x40, 0), repair = {0x55, 0x66, 0x07};
    DBTableContext context{};
    u16 flags[4] = {0, 0, 0, 0};  // of the four drivers

    // Two driver chunks; group 0 of each quick record lists entries 0 and 10.
    void Load(u16 secondOffset = 10) {
        names = NameItem("Alpha");
        u32 beta = static_cast<u32>(names.size());
        Append(names, NameItem("Beta"));
        u32 gamma = static_cast<u32>(names.size());
        Append(names, NameItem("Gamma"));
        PutCode(code, 0x00, 0, 0);
        PutCode(code, 0x10, beta, ~0u);
        PutCode(code, 0x20, gamma, 2);

        Bytes chunk0 = Item(1, flags[0], 0x00);
        chunk0.push_back(7);
        Append(chunk0, Item(2, flags[1], 0x10));
        Append(chunk0, {7, 0});
        Bytes chunk1 = Item(3, flags[2], 0x20);
        chunk1.push_back(7);
        Append(chunk1, Item(4, flags[3], 0x00));  // the code of chunk 0's first driver
        Append(chunk1, {7, 0});
        FindSections s;
        s.quicks = {{0, 0, QuickRecord(0, 10)}, {0, 0, QuickRecord(0, secondOffset)}};
        s.drivers = {{1, 0, chunk0}, {1, 0, chunk1}};
        ASSERT_EQ(OpenFind(dattest::BuildImage(FindImageOf(s), nullptr))->GetStatus(), 0u);
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        context.store = store.get();
        context.driverCode = code.data();
        context.driverCodeLength = static_cast<u32>(code.size());
        context.repairCode = repair.data();
        context.repairCodeLength = static_cast<u32>(repair.size());
        context.nameItems = names.data();
        context.nameItemsLength = static_cast<u32>(names.size());
        context.samplingFirst = 2;  // groups
        context.samplingCount = 2;  // sub-lists
    }
};

TEST_F(DriverTables, QuickDriversByGroupThenChunk) {
    Load();
    CDBNames nameTable(&context, nullptr);
    CDBQuicks table(&context, &nameTable, nullptr);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(nameTable.NextRow(), 3u);  // three codes, one names row each

    const u8* chunk0 = store->ChunksOf(3)->stores[0]->Data();
    const u8* chunk1 = store->ChunksOf(3)->stores[1]->Data();
    struct Row {
        const u8* entry;
        u32 type, id;
        const u8* code;
        bool hasRepair;
        const u8* repair;
    } rows[] = {
        {chunk0, 1, 0, &code[0x00], true, &repair[0]},
        {chunk0 + 10, 2, 1, &code[0x10], false, nullptr},  // no item in its code
        {chunk1, 3, 2, &code[0x20], true, nullptr},        // repair code 7: empty
        {chunk1 + 10, 4, 0, &code[0x00], true, &repair[0]},
    };
    CDBResultSet* answer = table.Find(1, nullptr);
    ASSERT_NE(answer, nullptr);
    u32 value = 0;
    bool ok = answer->MoveFirst(4, &value);
    for (const Row& row : rows) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, Word(row.entry));
        u32 out = 0xFFFFFF00;
        EXPECT_TRUE(answer->GetValue(3, &out));
        EXPECT_EQ(out, 0xFFFFFF00 | row.type);
        EXPECT_TRUE(answer->GetValue(5, &out));
        EXPECT_EQ(out, row.id);
        EXPECT_TRUE(answer->GetValue(7, &out));
        EXPECT_EQ(out, Word(row.code));
        EXPECT_EQ(answer->GetValue(6, &out), row.hasRepair);
        if (row.hasRepair) {
            EXPECT_EQ(out, Word(row.repair));
        }
        EXPECT_FALSE(answer->GetValue(8, &out));
        ok = answer->MoveNext(4, &value);
    }
    EXPECT_FALSE(ok);
    answer->Face()->Release();

    // Ids are cached in the code with the top bit set.
    EXPECT_EQ(code[2] | (code[3] << 8) | (code[4] << 16) | (static_cast<u32>(code[5]) << 24), 0x80000000u);
    EXPECT_EQ(code[0x22], 2);
    EXPECT_EQ(code[0x25], 0x80);
    // Names rows in the order the drivers were met.
    u32 text = 0;
    ASSERT_TRUE(nameTable.Records()->Read(2, 14, &text));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(text)), 5), "Gamma");

    // Row number lookup of table 8.
    u32 key = 3;
    answer = table.Find(12, &key);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->MoveFirst(4, &value));
    EXPECT_EQ(value, Word(chunk1 + 10));
    answer->Face()->Release();
}

TEST_F(DriverTables, OffsetsOutsideTheirSections) {
    Load();
    CDBNames nameTable(&context, nullptr);
    // A code offset past section 6: no code, no repair, a row without name.
    Bytes entry = Item(9, 0, 0x3D);
    CDBQuicks table(&context, &nameTable, nullptr);
    u32 before = nameTable.NextRow();
    u32 out = 0;
    EXPECT_FALSE(table.DeriveValue(Word(entry.data()), 7, &out));
    EXPECT_FALSE(table.DeriveValue(Word(entry.data()), 6, &out));
    EXPECT_TRUE(table.DeriveValue(Word(entry.data()), 5, &out));
    EXPECT_EQ(out, before);
    u32 text = 1;
    ASSERT_TRUE(nameTable.Records()->Read(before, 14, &text));
    EXPECT_EQ(text, 0u);
    // A repair offset past the repair section gives no repair code; without
    // a repair section every driver has none.
    Bytes far = Item(9, 0, 0x00);
    code[0x0C] = 0x40;  // repair offset of the code at 0
    EXPECT_TRUE(table.DeriveValue(Word(far.data()), 6, &out));
    EXPECT_EQ(out, 0u);
    code[0x0C] = 0;
    context.repairCode = nullptr;
    out = 1;
    EXPECT_TRUE(table.DeriveValue(Word(far.data()), 6, &out));
    EXPECT_EQ(out, 0u);
}

TEST_F(DriverTables, QuickEntryOutsideItsChunk) {
    Load(200);
    CDBNames nameTable(&context, nullptr);
    CDBQuicks table(&context, &nameTable, nullptr);
    EXPECT_EQ(table.BuildStatus().code, u32{ERR_DAT_CORRUPTED});
    EXPECT_TRUE(table.BuildStatus().IsSet());
}

TEST_F(DriverTables, QuickSearchGroupsPerChunk) {
    Load();
    CDBNames nameTable(&context, nullptr);
    CDBQuicks quicks(&context, &nameTable, nullptr);
    CDBQuickSearch table(&context, &quicks, nullptr);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    const CHUNK_STORAGE* chunks = store->ChunksOf(3);
    struct Row {
        u32 group, array, first, sublist0, sublist1;
    } rows[] = {
        {0, Word(chunks->quicks[0]->Second(0)), 0, 1, 1},
        {0, Word(chunks->quicks[1]->Second(0)), 2, 1, 1},
        {1, 0, 0, 0, 0},  // no entries: no array
        {1, 0, 0, 0, 0},
    };
    CDBResultSet* answer = table.Find(1, nullptr);
    ASSERT_NE(answer, nullptr);
    u32 value = 0;
    bool ok = answer->MoveFirst(8, &value);
    for (const Row& row : rows) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, row.group);
        u32 out = 0;
        EXPECT_TRUE(answer->GetValue(9, &out));
        EXPECT_EQ(out, row.array);
        EXPECT_TRUE(answer->GetValue(11, &out));
        EXPECT_EQ(out, row.first);
        EXPECT_TRUE(answer->GetExtraValue(10, 0, &out));
        EXPECT_EQ(out, row.sublist0);
        EXPECT_TRUE(answer->GetExtraValue(10, 1, &out));
        EXPECT_EQ(out, row.sublist1);
        EXPECT_FALSE(answer->GetExtraValue(10, 2, &out));  // past the sub-lists
        EXPECT_FALSE(answer->GetValue(10, &out));
        ok = answer->MoveNext(8, &value);
    }
    EXPECT_FALSE(ok);
    answer->Face()->Release();
    // By group number: the group's rows, one per chunk.
    u32 key = 1;
    answer = table.Find(8, &key);
    ASSERT_NE(answer, nullptr);
    u32 count = 0;
    for (bool more = answer->MoveFirst(8, &value); more; more = answer->MoveNext(8, &value)) ++count;
    EXPECT_EQ(count, 2u);
    answer->Face()->Release();
    // The array holds the group's quick-search values.
    EXPECT_EQ(chunks->quicks[0]->Second(0)[0], 0xAAAA);
}

TEST_F(DriverTables, DriversByFileType) {
    KnownTypesFactory factory;
    factory.identify.types = {0x4, 0x1, 0x10};
    host.Registry().Register(68, &factory);
    const u16 driverFlags[4] = {0x5, 0x4, 0x1, 0};
    std::copy(driverFlags, driverFlags + 4, flags);
    Load();
    CDBNames nameTable(&context, nullptr);
    CDBNoQuickScan table(&context, &nameTable, nullptr);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(nameTable.NextRow(), 3u);
    const u8* chunk0 = store->ChunksOf(3)->stores[0]->Data();
    const u8* chunk1 = store->ChunksOf(3)->stores[1]->Data();
    struct Case {
        u32 mask;
        std::vector<u32> entries, ids;
    } cases[] = {
        {0x4, {Word(chunk0), Word(chunk0 + 10)}, {0, 1}},
        {0x1, {Word(chunk0), Word(chunk1)}, {0, 2}},
        {0x10, {}, {}},
        {0x2, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<u32> entries, ids;
        CDBResultSet* answer = table.Find(2, &c.mask);
        u32 value = 0;
        for (bool ok = answer && answer->MoveFirst(4, &value); ok; ok = answer->MoveNext(4, &value)) {
            entries.push_back(value);
            u32 id = 0;
            EXPECT_TRUE(answer->GetValue(5, &id));
            ids.push_back(id);
        }
        if (answer) answer->Face()->Release();
        EXPECT_EQ(entries, c.entries) << std::hex << c.mask;
        EXPECT_EQ(ids, c.ids) << std::hex << c.mask;
    }
}

}  // namespace
