// Whole sets through the engine's table build: a find image with quick and
// driver chunks, a configuration area, extension lists, micro-code records,
// subroutines and verbs; every fixed table queried through the engine in the
// per-chunk and the flat form, driver ids across the quick, no-quick-scan,
// extra-database and generic tables, the information-only engine, and the
// failures that stop the build.
#include <algorithm>
#include <cstdint>
#include <string>

#include "../config_area_builder.h"
#include "database/query/db_engine.h"
#include "database/tables/db_names.h"
#include "database/query/db_result_set.h"
#include "../generic_record_builder.h"
#include "host/services/test_class_registry.h"

namespace db_build_tables_test {

namespace {

using namespace cfgtest;

Bytes NameItem(const std::string& name) {
    Bytes b;
    b.push_back(0x81);
    b.push_back(static_cast<u8>(name.size()));
    for (char c : name) b.push_back(static_cast<u8>(c));
    b.push_back(7);
    return b;
}

// Driver code at `at`: a name-position token, then 7.
void PutCode(Bytes& section, u32 at, u32 namePosition) {
    const Bytes token = {0x90, 4, static_cast<u8>(namePosition), 0, 0, 0, 7};
    std::copy(token.begin(), token.end(), section.begin() + at);
}

Bytes Group(u16 first, u16 second, const std::vector<u16>& offsets, const std::vector<u16>& values) {
    Bytes b = U16(first);
    Append(b, U16(second));
    for (u16 v : offsets) Append(b, U16(v));
    for (u16 v : values) Append(b, U16(v));
    return b;
}

class TableBuild : public storetest::SetStoreTest {
protected:
    TableBuild() {
        factory.identify.types = {0x4, 0x1};
        host.Registry().Register(68, &factory);
        host.SetVersion(7, 0).SetHostValue(0x77);
    }
    ~TableBuild() override {
        delete engine;
        store.reset();
    }

    // Three groups of two sub-lists in two chunks; drivers of types 1 to 6 on
    // codes 00 10 20 (chunk 0) and 20 00 10 (chunk 1), and a driver of type 7
    // on code 30 that no quick list holds, for file type 4.
    void Load(u32 flat, const Bytes& extraConfig = Bytes(), bool verify = false) {
        delete engine;
        engine = nullptr;
        store.reset();
        code.assign(0x40, 0);
        names = NameItem("Alpha");
        const u32 beta = static_cast<u32>(names.size());
        Append(names, NameItem("Beta"));
        const u32 gamma = static_cast<u32>(names.size());
        Append(names, NameItem("Gamma"));
        const u32 delta = static_cast<u32>(names.size());
        Append(names, NameItem("Delta"));
        PutCode(code, 0x00, 0);
        PutCode(code, 0x10, beta);
        PutCode(code, 0x20, gamma);
        PutCode(code, 0x30, delta);

        Bytes chunk0, chunk1;
        const u32 codes[6] = {0x00, 0x10, 0x20, 0x20, 0x00, 0x10};
        for (u8 t = 0; t < 6; ++t) {
            Bytes& chunk = t < 3 ? chunk0 : chunk1;
            Append(chunk, storetest::Item(static_cast<u8>(t + 1), 0, codes[t]));
            // The last quick driver carries a unique id for the generic table.
            if (t == 5 && !generic.empty()) Append(chunk, storetest::UniqueId(0x55));
            chunk.push_back(7);
        }
        Append(chunk1, storetest::Item(7, 0x4, 0x30));
        chunk1.push_back(7);
        chunk0.push_back(0);
        chunk1.push_back(0);
        Bytes quick0 = Group(1, 2, {0, 10, 20}, {0xA0, 0xA1, 0xA2});
        Append(quick0, Group(0, 0, {}, {}));
        Append(quick0, Group(0, 0, {}, {}));
        Bytes quick1 = Group(3, 0, {0, 10, 20}, {0xB0, 0xB1, 0xB2});
        Append(quick1, Group(0, 0, {}, {}));
        Append(quick1, Group(0, 1, {20}, {0xC0}));
        storetest::FindSections s;
        s.quicks = {{0, 0, quick0}, {0, 0, quick1}};
        s.drivers = {{1, 0, chunk0}, {1, 0, chunk1}};
        dattest::ImageDesc image = storetest::FindImageOf(s);
        image.sections.resize(13);
        image.sections[1].raw = {3, 2, 0, 0, 0, 0};
        image.sections[7].raw = {1, 0, 2, 0, 3, 0};
        image.sections[8].raw = ExtensionSection({{0, {{1, 0x10}}}});
        Bytes area = ConfigArea({{5, SwitchRecord({{9999, {0x005A4950, 0x41}}})},
                                 {6, ProductRecord({{0x100, {{1, 2, {{7, 0x77, 0xA}}}}}})},
                                 {11, DefaultsRecord({{8, {{7, flat, ""}, {8, 5, ""}}}, {9, {{9, 0, "txt"}}}})}});
        if (!extraConfig.empty()) area = extraConfig;
        image.sections[9].raw = area;
        image.sections[11].raw = {1, 0, 0, 0, 0, 0, 3, 'f', 'o', 'o', 0xAA, 7};
        image.sections[12].raw = {0x45, 14, 2, 'a', 'b', 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 9, 0, 0};
        if (!generic.empty()) {
            image.sections.resize(14);
            image.sections[13].raw = generic;
        }
        streams.push_back(dattest::MakeObject(dattest::BuildImage(image, nullptr)));
        find.reset(new FindDatabase(streams.back()->Itf(), &crypto, verify));
        ASSERT_EQ(find->GetStatus(), 0u);
        extra.reset();
        if (!extraDrivers.empty()) {
            const dattest::ExtraRecordDesc record = {extraDrivers, 256, 50};
            ASSERT_EQ(OpenExtra(dattest::ExtraFileText({record}))->GetStatus(), 0u);
        }
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        context.store = store.get();
        context.driverCode = code.data();
        context.driverCodeLength = static_cast<u32>(code.size());
        context.nameItems = names.data();
        context.nameItemsLength = static_cast<u32>(names.size());
        context.samplingEntries = sampling;
        context.samplingFirst = 3;  // groups
        context.samplingCount = 2;  // sub-lists
    }

    void Build(bool infoOnly = false) {
        delete engine;
        engine = new CDB5000(&context, &host, nullptr, infoOnly);
        engine->BuildTables();
    }

    // Column `column` of the rows of table `id` that the engine answers for
    // `key` (every row without one).
    std::vector<addr_word> Query(u32 id, u32 column, u32 keyColumn = 1, const addr_word* key = nullptr) {
        std::vector<addr_word> values;
        IResultSet* answer = nullptr;
        if (!engine->Query(id, keyColumn, key, &answer)) return values;
        addr_word value = 0;
        for (bool ok = answer->First(column, &value); ok; ok = answer->Next(column, &value)) values.push_back(value);
        answer->Release();
        return values;
    }
    // Type (low byte of derived column 3) and driver id of the rows of a
    // driver table answered for `key` in `keyColumn`.
    void Drivers(u32 id, std::vector<addr_word>* types, std::vector<addr_word>* ids, u32 keyColumn = 1,
                 const addr_word* key = nullptr) {
        IResultSet* answer = nullptr;
        if (!engine->Query(id, keyColumn, key, &answer)) return;
        addr_word value = 0;
        for (bool ok = answer->First(4, &value); ok; ok = answer->Next(4, &value)) {
            addr_word type = 0, driver = ~0u;
            EXPECT_TRUE(answer->GetValue(3, &type));
            EXPECT_TRUE(answer->GetValue(5, &driver));
            types->push_back(type & 0xFF);
            ids->push_back(driver);
        }
        answer->Release();
    }
    std::string NameOf(u32 id) {
        const addr_word key = id;
        const std::vector<addr_word> text = Query(9, 14, 5, &key);
        const std::vector<addr_word> length = Query(9, 15, 5, &key);
        if (text.empty() || length.empty()) return "";
        return std::string(WordAddress<const char>(text[0]), length[0]);
    }
    // The fixed tables given in `ids` exist, the others of the engine do not.
    void ExpectBuilt(const std::vector<addr_word>& ids) {
        for (u32 id : {0u, 2u, 3u, 4u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 20u, 21u, 22u, 23u}) {
            const bool wanted = std::find(ids.begin(), ids.end(), id) != ids.end();
            EXPECT_EQ(engine->FixedTable(id) != nullptr, wanted) << "table " << id;
        }
    }

    testhost::KnownTypesFactory factory;
    Bytes extraDrivers;  // the extra database's driver section, none when empty
    Bytes generic;       // find section 13, absent when empty
    Bytes names, code = Bytes(0x40, 0);
    u16 sampling[2] = {0x1234, 0x5678};
    DBTableContext context{};
    CDB5000* engine = nullptr;
};

const std::vector<addr_word> kPerChunkTables = {0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21};
const std::vector<addr_word> kFlatTables = {0, 2, 3, 4, 6, 7, 9, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23};

TEST_F(TableBuild, PerChunkSetAnswersEveryFixedTable) {
    Load(0);
    Build();
    ASSERT_FALSE(engine->Status().IsSet());
    ExpectBuilt(kPerChunkTables);

    // Configuration tables.
    EXPECT_EQ(Query(0, 29), (std::vector<addr_word>{0}));
    EXPECT_EQ(Query(0, 34), (std::vector<addr_word>{1}));
    EXPECT_EQ(Query(14, 43), (std::vector<addr_word>{0x005A4950, 0x41}));
    EXPECT_EQ(Query(3, 42), (std::vector<addr_word>{2}));
    EXPECT_EQ(Query(4, 42).size(), 59u);
    EXPECT_EQ(Query(15, 47), (std::vector<addr_word>{0xA}));
    EXPECT_EQ(Query(6, 39), (std::vector<addr_word>{1}));
    EXPECT_EQ(Query(21, 59), (std::vector<addr_word>{7, 8, 9}));
    EXPECT_EQ(Query(21, 61), (std::vector<addr_word>{0, 0, 1}));
    // Section tables.
    EXPECT_EQ(Query(11, 19), (std::vector<addr_word>{2}));
    EXPECT_EQ(Query(11, 20), (std::vector<addr_word>{0x78}));
    EXPECT_EQ(Query(12, 24).size(), 1u);
    EXPECT_EQ(Query(13, 27), (std::vector<addr_word>{}));
    const std::vector<addr_word> function = Query(16, 49);
    ASSERT_EQ(function.size(), 1u);
    EXPECT_EQ(*WordAddress<const u8>(function[0]), 0xAA);
    EXPECT_EQ(Query(20, 55), (std::vector<addr_word>{0x12345678}));

    // Drivers: ids in the order met in table 8, then table 7's own driver.
    std::vector<addr_word> types, ids;
    Drivers(8, &types, &ids);
    EXPECT_EQ(types, (std::vector<addr_word>{1, 2, 3, 4, 5, 6, 6}));
    EXPECT_EQ(ids, (std::vector<addr_word>{0, 1, 2, 2, 0, 1, 1}));
    const addr_word mask = 0x4;
    types.clear();
    ids.clear();
    Drivers(7, &types, &ids, 2, &mask);
    EXPECT_EQ(types, (std::vector<addr_word>{7}));
    EXPECT_EQ(ids, (std::vector<addr_word>{3}));
    EXPECT_EQ(NameOf(0), "Alpha");
    EXPECT_EQ(NameOf(2), "Gamma");
    EXPECT_EQ(NameOf(3), "Delta");
    EXPECT_EQ(Query(9, 14).size(), 4u);
    // Quick search: first rows of each group and chunk in table 8.
    EXPECT_EQ(Query(10, 8), (std::vector<addr_word>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(Query(10, 11), (std::vector<addr_word>{0, 3, 0, 0, 0, 6}));
    EXPECT_EQ(Query(22, 8), (std::vector<addr_word>{}));
    EXPECT_EQ(Query(23, 4), (std::vector<addr_word>{}));

    // Sealed names; the driver cache released once the drivers are listed.
    EXPECT_TRUE(engine->FixedTable(9)->Records()->IsSealed());
    EXPECT_FALSE(store->DriverCache().IsBuilt());
}

TEST_F(TableBuild, FlatSetAnswersTheFlatTables) {
    Load(1);
    Build();
    ASSERT_FALSE(engine->Status().IsSet());
    ExpectBuilt(kFlatTables);
    std::vector<addr_word> types, ids;
    Drivers(23, &types, &ids);
    EXPECT_EQ(types, (std::vector<addr_word>{1, 4, 5, 6, 2, 3, 6}));
    EXPECT_EQ(ids, (std::vector<addr_word>{0, 1, 0, 2, 2, 1, 2}));
    const addr_word mask = 0x4;
    types.clear();
    ids.clear();
    Drivers(7, &types, &ids, 2, &mask);
    EXPECT_EQ(ids, (std::vector<addr_word>{3}));
    EXPECT_EQ(NameOf(1), "Gamma");
    EXPECT_EQ(NameOf(3), "Delta");
    EXPECT_EQ(Query(22, 8), (std::vector<addr_word>{0, 1, 2}));
    EXPECT_EQ(Query(22, 11), (std::vector<addr_word>{0, 0, 6}));
    EXPECT_EQ(Query(8, 4), (std::vector<addr_word>{}));
    EXPECT_EQ(Query(10, 8), (std::vector<addr_word>{}));
    EXPECT_TRUE(engine->FixedTable(9)->Records()->IsSealed());
}

TEST_F(TableBuild, FlatDecisionReadsTheFirstRowOfKeySeven) {
    struct Case {
        const char* name;
        Bytes area;
        bool flat;
    } cases[] = {
        {"value 2", ConfigArea({{11, FlatDefaults(2)}}), false},
        {"no defaults", ConfigArea({{5, SwitchRecord({})}}), false},
        {"text default", ConfigArea({{11, DefaultsRecord({{9, {{7, 0, "\x01"}}}})}}), false},
        {"first of two rows", ConfigArea({{11, DefaultsRecord({{8, {{7, 1, ""}, {7, 0, ""}}}})}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(0, c.area);
        Build();
        EXPECT_FALSE(engine->Status().IsSet());
        EXPECT_EQ(engine->FixedTable(23) != nullptr, c.flat);
        EXPECT_EQ(engine->FixedTable(8) != nullptr, !c.flat);
    }
}

TEST_F(TableBuild, InformationOnlyEngineBuildsTableZero) {
    Load(0);
    Build(true);
    EXPECT_FALSE(engine->Status().IsSet());
    ExpectBuilt({0});
    EXPECT_EQ(Query(0, 30), (std::vector<addr_word>{0}));
}

TEST_F(TableBuild, FailingTableStopsTheBuild) {
    // Twelve groups do not fit the flat form: the set is refused after the
    // names table, which is still sealed; the driver cache is kept.
    Load(1);
    context.samplingFirst = 12;
    Build();
    ASSERT_TRUE(engine->Status().IsSet());
    EXPECT_EQ(engine->Status().code, u32{ERR_DAT_CONFIGURATION});
    ExpectBuilt({0, 3, 4, 6, 9, 11, 12, 13, 14, 15, 16, 21, 23});
    EXPECT_TRUE(engine->FixedTable(9)->Records()->IsSealed());

    // A signed set without its signature record fails at table 0.
    Load(0, ConfigArea({{11, FlatDefaults(0)}}), true);
    Build();
    EXPECT_EQ(engine->Status().code, u32{ERR_DRIVER_FAILED});
    ExpectBuilt({0});
}

// 81 L type flags name: the header item of an extra-database driver.
Bytes ExtraDriver(u8 type, const std::string& name) {
    Bytes b = {0x81, static_cast<u8>(3 + name.size()), type, 0, 0};
    for (char c : name) b.push_back(static_cast<u8>(c));
    b.push_back(7);
    return b;
}

TEST_F(TableBuild, DriverIdsFollowTheTableOrderAcrossTheWholeSet) {
    extraDrivers = ExtraDriver(9, "Zeta");
    Append(extraDrivers, ExtraDriver(10, ""));
    extraDrivers.push_back(0);
    // Rows joined by unique id: a quick driver's, twice, and an id no driver
    // carries.
    generic = generictest::Record(90, 3, 0, {{3, 4}, {1, 61}}, 3,
                                  generictest::Cat({U32(0x55), U32(1), U32(0x55), U32(2), U32(0x66), U32(3)}), 6, 0);
    struct Case {
        u32 flat;
        u32 quickTable;
        std::vector<addr_word> quickIds;
    } cases[] = {
        {0, 8, {0, 1, 2, 2, 0, 1, 1}},
        {1, 23, {0, 1, 0, 2, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flat ? "flat" : "per chunk");
        Load(c.flat);
        Build();
        ASSERT_FALSE(engine->Status().IsSet());
        ExpectBuilt(c.flat ? kFlatTables : kPerChunkTables);

        // Quick drivers first: two entries on one code share an id.
        std::vector<addr_word> types, ids;
        Drivers(c.quickTable, &types, &ids);
        EXPECT_EQ(ids, c.quickIds);
        // Then the no-quick-scan drivers, then the extra-database drivers.
        const addr_word mask = 0x4;
        types.clear();
        ids.clear();
        Drivers(7, &types, &ids, 2, &mask);
        EXPECT_EQ(ids, (std::vector<addr_word>{3}));
        types.clear();
        ids.clear();
        Drivers(2, &types, &ids);
        EXPECT_EQ(types, (std::vector<addr_word>{9, 10}));
        EXPECT_EQ(ids, (std::vector<addr_word>{4, 5}));
        EXPECT_EQ(NameOf(4), "Zeta (ED)");
        EXPECT_EQ(NameOf(5), "<Anonymous Driver> (ED)");

        // The generic table last: it joins the quick driver of unique id
        // 0x55 (type 6, on Beta's code) by its id and adds no names row.
        ASSERT_EQ(engine->GenericCount(), 1u);
        std::vector<addr_word> generics;
        IResultSet* rows = nullptr;
        ASSERT_TRUE(engine->Query(90, 1, nullptr, &rows));
        addr_word number = 0;
        for (bool ok = rows->First(61, &number); ok; ok = rows->Next(61, &number)) {
            addr_word driver = ~0u;
            EXPECT_TRUE(rows->GetValue(5, &driver));
            generics.push_back(driver);
        }
        rows->Release();
        const u32 beta = c.flat ? 2 : 1;
        EXPECT_EQ(generics, (std::vector<addr_word>{beta, beta, 0}));
        EXPECT_EQ(NameOf(beta), "Beta");
        EXPECT_EQ(Query(9, 14).size(), 6u);
        // One names row per code: the rows of shared codes are not repeated.
        EXPECT_EQ(NameOf(0), "Alpha");
        EXPECT_EQ(NameOf(3), "Delta");

        // Every other fixed table answers; table 0 lists the extra database too.
        EXPECT_EQ(Query(0, 29), (std::vector<addr_word>{0, 3}));
        EXPECT_EQ(Query(14, 43), (std::vector<addr_word>{0x005A4950, 0x41}));
        EXPECT_EQ(Query(3, 42), (std::vector<addr_word>{2}));
        EXPECT_EQ(Query(4, 42).size(), 59u);
        EXPECT_EQ(Query(15, 47), (std::vector<addr_word>{0xA}));
        EXPECT_EQ(Query(6, 39), (std::vector<addr_word>{1}));
        EXPECT_EQ(Query(21, 59), (std::vector<addr_word>{7, 8, 9}));
        EXPECT_EQ(Query(11, 19), (std::vector<addr_word>{2}));
        EXPECT_EQ(Query(12, 24).size(), 1u);
        EXPECT_EQ(Query(16, 49).size(), 1u);
        EXPECT_EQ(Query(20, 55), (std::vector<addr_word>{0x12345678}));
        EXPECT_EQ(Query(c.flat ? 22 : 10, 8).size(), c.flat ? 3u : 6u);
        EXPECT_TRUE(engine->FixedTable(9)->Records()->IsSealed());
    }
}

}  // namespace

}  // namespace db_build_tables_test
