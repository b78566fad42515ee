// The quick drivers table over a set store built from a builder-made find
// image: rows by group then chunk, driver ids shared by entries of one code
// and cached in the code, derived type, code, repair code and driver id, and
// entries or offsets outside their chunk or section.
#include <cstdint>
#include <string>

#include "database/tables/db_driver_tables.h"
#include "database/tables/db_names.h"
#include "database/tables/db_quick_search.h"
#include "database/query/db_result_set.h"
#include "host/services/test_class_registry.h"
#include "../set_store_fixture.h"

namespace db_driver_tables_test {

namespace {

using namespace storetest;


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
    addr_word value = 0;
    bool ok = answer->MoveFirst(4, &value);
    for (const Row& row : rows) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, AddressWord(row.entry));
        addr_word out = 0xFFFFFF00;
        EXPECT_TRUE(answer->GetValue(3, &out));
        EXPECT_EQ(out, 0xFFFFFF00 | row.type);
        EXPECT_TRUE(answer->GetValue(5, &out));
        EXPECT_EQ(out, row.id);
        EXPECT_TRUE(answer->GetValue(7, &out));
        EXPECT_EQ(out, AddressWord(row.code));
        EXPECT_EQ(answer->GetValue(6, &out), row.hasRepair);
        if (row.hasRepair) {
            EXPECT_EQ(out, AddressWord(row.repair));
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
    addr_word text = 0;
    ASSERT_TRUE(nameTable.Records()->Read(2, 14, &text));
    EXPECT_EQ(std::string(WordAddress<const char>(text), 5), "Gamma");

    // Row number lookup of table 8.
    addr_word key = 3;
    answer = table.Find(12, &key);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->MoveFirst(4, &value));
    EXPECT_EQ(value, AddressWord(chunk1 + 10));
    answer->Face()->Release();
}

TEST_F(DriverTables, OffsetsOutsideTheirSections) {
    Load();
    CDBNames nameTable(&context, nullptr);
    // A code offset past section 6: no code, no repair, a row without name.
    Bytes entry = Item(9, 0, 0x3D);
    CDBQuicks table(&context, &nameTable, nullptr);
    u32 before = nameTable.NextRow();
    addr_word out = 0;
    EXPECT_FALSE(table.DeriveValue(AddressWord(entry.data()), 7, &out));
    EXPECT_FALSE(table.DeriveValue(AddressWord(entry.data()), 6, &out));
    EXPECT_TRUE(table.DeriveValue(AddressWord(entry.data()), 5, &out));
    EXPECT_EQ(out, before);
    addr_word text = 1;
    ASSERT_TRUE(nameTable.Records()->Read(before, 14, &text));
    EXPECT_EQ(text, 0u);
    // A repair offset past the repair section gives no repair code; without
    // a repair section every driver has none.
    Bytes far = Item(9, 0, 0x00);
    code[0x0C] = 0x40;  // repair offset of the code at 0
    EXPECT_TRUE(table.DeriveValue(AddressWord(far.data()), 6, &out));
    EXPECT_EQ(out, 0u);
    code[0x0C] = 0;
    context.repairCode = nullptr;
    out = 1;
    EXPECT_TRUE(table.DeriveValue(AddressWord(far.data()), 6, &out));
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
        addr_word group, array, first, sublist0, sublist1;
    } rows[] = {
        {0, AddressWord(chunks->quicks[0]->Second(0)), 0, 1, 1},
        {0, AddressWord(chunks->quicks[1]->Second(0)), 2, 1, 1},
        {1, 0, 0, 0, 0},  // no entries: no array
        {1, 0, 0, 0, 0},
    };
    CDBResultSet* answer = table.Find(1, nullptr);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    bool ok = answer->MoveFirst(8, &value);
    for (const Row& row : rows) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, row.group);
        addr_word out = 0;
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
    addr_word key = 1;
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
        addr_word mask;
        std::vector<addr_word> entries, ids;
    } cases[] = {
        {0x4, {AddressWord(chunk0), AddressWord(chunk0 + 10)}, {0, 1}},
        {0x1, {AddressWord(chunk0), AddressWord(chunk1)}, {0, 2}},
        {0x10, {}, {}},
        {0x2, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<addr_word> entries, ids;
        CDBResultSet* answer = table.Find(2, &c.mask);
        addr_word value = 0;
        for (bool ok = answer && answer->MoveFirst(4, &value); ok; ok = answer->MoveNext(4, &value)) {
            entries.push_back(value);
            addr_word id = 0;
            EXPECT_TRUE(answer->GetValue(5, &id));
            ids.push_back(id);
        }
        if (answer) answer->Face()->Release();
        EXPECT_EQ(entries, c.entries) << std::hex << c.mask;
        EXPECT_EQ(ids, c.ids) << std::hex << c.mask;
    }
}

}  // namespace

namespace {

// The flat tables over three groups of two sub-lists in two chunks. Sub-list
// counts per chunk: group 0 (1, 2) and (3, 0); group 1 empty; group 2 (0, 0)
// and (0, 1).
class FlatTables : public SetStoreTest {
protected:
    Bytes names, code = Bytes(0x40, 0);
    DBTableContext context{};

    static Bytes Group(u16 first, u16 second, const std::vector<u16>& offsets, const std::vector<u16>& values) {
        Bytes b = U16(first);
        Append(b, U16(second));
        for (u16 v : offsets) Append(b, U16(v));
        for (u16 v : values) Append(b, U16(v));
        return b;
    }

    void Load(u16 lastOffset = 20) {
        names = NameItem("Alpha");
        u32 beta = static_cast<u32>(names.size());
        Append(names, NameItem("Beta"));
        u32 gamma = static_cast<u32>(names.size());
        Append(names, NameItem("Gamma"));
        PutCode(code, 0x00, 0, ~0u);
        PutCode(code, 0x10, beta, ~0u);
        PutCode(code, 0x20, gamma, ~0u);

        // Types 1 to 6; codes 00 10 20 in chunk 0, 20 00 10 in chunk 1.
        Bytes chunk0, chunk1;
        const u32 codes[6] = {0x00, 0x10, 0x20, 0x20, 0x00, 0x10};
        for (u8 t = 0; t < 6; ++t) {
            Bytes& chunk = t < 3 ? chunk0 : chunk1;
            Append(chunk, Item(static_cast<u8>(t + 1), 0, codes[t]));
            chunk.push_back(7);
        }
        chunk0.push_back(0);
        chunk1.push_back(0);
        Bytes quick0 = Group(1, 2, {0, 10, 20}, {0xA0, 0xA1, 0xA2});
        Append(quick0, Group(0, 0, {}, {}));
        Append(quick0, Group(0, 0, {}, {}));
        Bytes quick1 = Group(3, 0, {0, 10, 20}, {0xB0, 0xB1, 0xB2});
        Append(quick1, Group(0, 0, {}, {}));
        Append(quick1, Group(0, 1, {lastOffset}, {0xC0}));
        FindSections s;
        s.quicks = {{0, 0, quick0}, {0, 0, quick1}};
        s.drivers = {{1, 0, chunk0}, {1, 0, chunk1}};
        dattest::ImageDesc image = FindImageOf(s);
        image.sections[1].raw = {3, 2, 0, 0, 0, 0};
        ASSERT_EQ(OpenFind(dattest::BuildImage(image, nullptr))->GetStatus(), 0u);
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        context.store = store.get();
        context.driverCode = code.data();
        context.driverCodeLength = static_cast<u32>(code.size());
        context.nameItems = names.data();
        context.nameItemsLength = static_cast<u32>(names.size());
        context.samplingFirst = 3;  // groups
        context.samplingCount = 2;  // sub-lists
    }

    // Type byte and driver id of every row of a driver table.
    static void Rows(CDBTable& table, std::vector<addr_word>* types, std::vector<addr_word>* ids) {
        CDBResultSet* answer = table.Find(1, nullptr);
        ASSERT_NE(answer, nullptr);
        addr_word value = 0;
        for (bool ok = answer->MoveFirst(4, &value); ok; ok = answer->MoveNext(4, &value)) {
            addr_word out = 0;
            EXPECT_TRUE(answer->GetValue(3, &out));
            types->push_back(out);
            EXPECT_TRUE(answer->GetValue(5, &out));
            ids->push_back(out);
        }
        answer->Face()->Release();
    }

    struct SearchRow {
        u32 group;
        std::vector<u16> values;
        u32 first;
        u32 sublist0, sublist1;
    };
    static void ExpectSearchRows(CDBTable& table, const std::vector<SearchRow>& rows) {
        CDBResultSet* answer = table.Find(1, nullptr);
        ASSERT_NE(answer, nullptr);
        addr_word value = 0;
        bool ok = answer->MoveFirst(8, &value);
        for (const SearchRow& row : rows) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(value, row.group);
            addr_word array = 1, first = 1, count = 0;
            EXPECT_TRUE(answer->GetValue(9, &array));
            EXPECT_TRUE(answer->GetValue(11, &first));
            EXPECT_EQ(first, row.first) << "group " << row.group;
            std::vector<u16> values;
            const u16* p = WordAddress<const u16>(array);
            if (!row.values.empty() && p) values.assign(p, p + row.values.size());
            EXPECT_EQ(values, row.values) << "group " << row.group;
            if (row.values.empty()) {
                EXPECT_EQ(array, 0u);
            }
            EXPECT_TRUE(answer->GetExtraValue(10, 0, &count));
            EXPECT_EQ(count & 0xFFFF, row.sublist0);
            EXPECT_TRUE(answer->GetExtraValue(10, 1, &count));
            EXPECT_EQ(count & 0xFFFF, row.sublist1);
            ok = answer->MoveNext(8, &value);
        }
        EXPECT_FALSE(ok);
        answer->Face()->Release();
    }
};

TEST_F(FlatTables, FlatOrderIsGroupSublistChunk) {
    Load();
    CDBNames nameTable(&context, nullptr);
    CDBFlatQuicks flat(&context, &nameTable, nullptr);
    ASSERT_FALSE(flat.BuildStatus().IsSet());
    std::vector<addr_word> types, ids;
    Rows(flat, &types, &ids);
    EXPECT_EQ(types, (std::vector<addr_word>{1, 4, 5, 6, 2, 3, 6}));
    // Ids in the flat order: code 00, then 20, then 10.
    EXPECT_EQ(ids, (std::vector<addr_word>{0, 1, 0, 2, 2, 1, 2}));
    EXPECT_EQ(nameTable.NextRow(), 3u);
    addr_word text = 0;
    ASSERT_TRUE(nameTable.Records()->Read(1, 14, &text));
    EXPECT_EQ(std::string(WordAddress<const char>(text), 5), "Gamma");
    u32 total = 0;
    EXPECT_EQ(flat.GroupTotal(0), 6u);
    EXPECT_EQ(flat.GroupTotal(2), 1u);
    EXPECT_TRUE(flat.SublistTotal(0, 0, &total));
    EXPECT_EQ(total, 4u);
    EXPECT_FALSE(flat.SublistTotal(0, 2, &total));
    EXPECT_FALSE(flat.SublistTotal(3, 0, &total));

    // One merged row per group, values in the flat rows' order; an empty
    // group has no array and does not advance the first row.
    CDBFlatQuickSearch search(&context, &flat, nullptr);
    ASSERT_FALSE(search.BuildStatus().IsSet());
    ExpectSearchRows(search, {{0, {0xA0, 0xB0, 0xB1, 0xB2, 0xA1, 0xA2}, 0, 4, 2},
                              {1, {}, 0, 0, 0},
                              {2, {0xC0}, 6, 0, 1}});
    addr_word key = 2, value = 0, out = 0;
    CDBResultSet* answer = search.Find(8, &key);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->MoveFirst(8, &value));
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(answer->GetExtraValue(10, 2, &out));  // past the sub-lists
    EXPECT_FALSE(answer->MoveNext(8, &value));
    answer->Face()->Release();
    EXPECT_FALSE(search.GetExtraValue(10, 0, 3, nullptr, &out));  // past the rows
}

TEST_F(FlatTables, PerChunkOrderIsGroupChunk) {
    Load();
    CDBNames nameTable(&context, nullptr);
    CDBQuicks quicks(&context, &nameTable, nullptr);
    std::vector<addr_word> types, ids;
    Rows(quicks, &types, &ids);
    EXPECT_EQ(types, (std::vector<addr_word>{1, 2, 3, 4, 5, 6, 6}));
    EXPECT_EQ(ids, (std::vector<addr_word>{0, 1, 2, 2, 0, 1, 1}));
    CDBQuickSearch search(&context, &quicks, nullptr);
    ExpectSearchRows(search, {{0, {0xA0, 0xA1, 0xA2}, 0, 1, 2},
                              {0, {0xB0, 0xB1, 0xB2}, 3, 3, 0},
                              {1, {}, 0, 0, 0},
                              {1, {}, 0, 0, 0},
                              {2, {}, 0, 0, 0},
                              {2, {0xC0}, 6, 0, 1}});
}

TEST_F(FlatTables, RefusedInputs) {
    // More groups than the flat form holds refuse the set.
    Load();
    context.samplingFirst = 12;
    CDBNames nameTable(&context, nullptr);
    CDBFlatQuicks flat(&context, &nameTable, nullptr);
    EXPECT_TRUE(flat.BuildStatus().IsSet());
    EXPECT_EQ(flat.BuildStatus().code, u32{ERR_DAT_CONFIGURATION});
    EXPECT_EQ(flat.Find(1, nullptr), nullptr);
    EXPECT_EQ(nameTable.NextRow(), 0u);
    CDBFlatQuickSearch search(&context, &flat, nullptr);
    EXPECT_EQ(search.BuildStatus().code, u32{ERR_DAT_CONFIGURATION});
    EXPECT_EQ(search.Find(1, nullptr), nullptr);
}

TEST_F(FlatTables, EntryOutsideItsChunk) {
    Load(200);
    CDBNames nameTable(&context, nullptr);
    CDBFlatQuicks flat(&context, &nameTable, nullptr);
    EXPECT_TRUE(flat.BuildStatus().IsSet());
    EXPECT_EQ(flat.BuildStatus().code, u32{ERR_DAT_CORRUPTED});
}

// More sub-lists in the context than the chunks' records hold: the extra
// sub-lists are empty and nothing is read past the records.
TEST_F(FlatTables, ContextSublistsBeyondTheRecords) {
    Load();
    context.samplingCount = 5;
    CDBNames nameTable(&context, nullptr);
    CDBFlatQuicks flat(&context, &nameTable, nullptr);
    ASSERT_FALSE(flat.BuildStatus().IsSet());
    std::vector<addr_word> types, ids;
    Rows(flat, &types, &ids);
    EXPECT_EQ(types, (std::vector<addr_word>{1, 4, 5, 6, 2, 3, 6}));
    u32 total = 1;
    EXPECT_TRUE(flat.SublistTotal(0, 4, &total));
    EXPECT_EQ(total, 0u);
    CDBFlatQuickSearch search(&context, &flat, nullptr);
    ExpectSearchRows(search, {{0, {0xA0, 0xB0, 0xB1, 0xB2, 0xA1, 0xA2}, 0, 4, 2},
                              {1, {}, 0, 0, 0},
                              {2, {0xC0}, 6, 0, 1}});
}

}  // namespace

}  // namespace db_driver_tables_test
