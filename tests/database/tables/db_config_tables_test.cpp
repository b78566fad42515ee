// The configuration tables over a set store whose find image carries a
// configuration area and extension lists made by the encoders: record
// lookup, the version and host filters, container codes and their handler
// classes, list slots, the defaults from the set and from a definitions
// record, and records that run past their area.
#include <cstdint>
#include <cstring>

#include "../config_area_builder.h"
#include "database/dat/dat_ext_header.h"
#include "database/tables/db_config_tables.h"
#include "database/tables/db_container_codes.h"
#include "database/query/db_result_set.h"

namespace db_config_tables_test {

namespace {

using namespace cfgtest;

const u32 kZip = 0x005A4950, kW32X = 0x57333258, kNsis = 0x4E534953, kGzip = 0x475A4950;

// Column `column` of every row of `table`, in row order.
std::vector<addr_word> Words(CDBTable& table, u32 column) {
    std::vector<addr_word> values;
    CDBResultSet* answer = table.Find(1, nullptr);
    if (!answer) return values;
    addr_word value = 0;
    for (bool ok = answer->MoveFirst(column, &value); ok; ok = answer->MoveNext(column, &value)) values.push_back(value);
    answer->Face()->Release();
    return values;
}

// The same for a column of numbers.
std::vector<u32> Column(CDBTable& table, u32 column) {
    std::vector<u32> values;
    for (addr_word word : Words(table, column)) values.push_back(static_cast<u32>(word));
    return values;
}

class ConfigTables : public storetest::SetStoreTest {
protected:
    DBTableContext context{};

    // A find image whose section 9 is `area` and section 8 `lists` (no
    // section when empty).
    void Load(const Bytes& area, const Bytes& lists = Bytes()) {
        store.reset();
        dattest::ImageDesc image = storetest::FindImageOf(storetest::FindSections());
        image.sections[9].raw = area;
        image.sections[8].raw = lists;
        ASSERT_EQ(OpenFind(dattest::BuildImage(image, nullptr))->GetStatus(), 0u);
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        context.store = store.get();
    }
};

TEST_F(ConfigTables, FindConfigKeyTakesTheFirstRecordInsideTheArea) {
    const Bytes area = ConfigArea({{5, {1}}, {0x109, {2}}, {9, {3, 3}}, {9, {4}}});
    u32 offset = 0;
    ASSERT_TRUE(FindConfigKey(9, area.data(), static_cast<u32>(area.size()), &offset));
    EXPECT_EQ(area[offset], 3);  // the first record of key 9
    ASSERT_TRUE(FindConfigKey(5, area.data(), static_cast<u32>(area.size()), &offset));
    EXPECT_EQ(offset, 26u);
    ASSERT_TRUE(FindConfigKey(0x109, area.data(), static_cast<u32>(area.size()), &offset));
    EXPECT_EQ(area[offset], 2);
    EXPECT_FALSE(FindConfigKey(11, area.data(), static_cast<u32>(area.size()), &offset));

    struct Case {
        const char* name;
        Bytes area;
    } refused[] = {
        {"empty", {}},
        {"count only", {1, 0}},
        {"entry cut short", {1, 0, 6, 0, 0, 0, 9}},
        {"count beyond the entries", {2, 0, 8, 0, 0, 0, 5, 0}},
        {"offset at the area end", {1, 0, 8, 0, 0, 0, 9, 0}},
        {"offset far outside", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 1}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(FindConfigKey(9, c.area.data(), static_cast<u32>(c.area.size()), &offset));
    }
    EXPECT_FALSE(FindConfigKey(9, static_cast<const SectionStore*>(nullptr), &offset));
}

TEST_F(ConfigTables, SwitchedOffValuesForThisVersionAndEveryVersion) {
    host.SetVersion(7, 0);
    Load(ConfigArea({{5, SwitchRecord({{9999, {kZip, 0x41, kW32X}},
                                       {6, {kGzip, 0x42}},
                                       {7, {0x43, kNsis, 0x12345678}},
                                       {8, {kGzip}}})}}));
    CDBFeatureOff features(&context, &host);
    CDBGFSOff handlers(&context, &host);
    ASSERT_FALSE(features.BuildStatus().IsSet());
    ASSERT_FALSE(handlers.BuildStatus().IsSet());
    EXPECT_EQ(Column(features, 43), (std::vector<u32>{kZip, 0x41, kW32X, 0x43, kNsis, 0x12345678}));
    // ZIP is class 2, W32X classes 49 and 87, NSIS 106; other values are no code.
    EXPECT_EQ(Column(handlers, 42), (std::vector<u32>{2, 49, 87, 106}));
    addr_word key = 87;
    CDBResultSet* answer = handlers.Find(42, &key);
    ASSERT_NE(answer, nullptr);
    answer->Face()->Release();
}

TEST_F(ConfigTables, SwitchedOffRecordsThatEndEarly) {
    host.SetVersion(7, 0);
    Bytes cut = SwitchRecord({{7, {0x51}}, {7, {0x52, 0x53}}});
    cut.resize(cut.size() - 1);  // the second entry's last value is cut
    Bytes overcount = SwitchRecord({{7, {0x61}}});
    overcount[0] = 40;  // more entries than the record holds
    struct Case {
        const char* name;
        Bytes area;
        std::vector<u32> features;
    } cases[] = {
        {"entry cut inside its values", ConfigArea({{5, cut}}), {0x51}},
        {"count beyond the entries", ConfigArea({{5, overcount}}), {0x61}},
        {"no record 5", ConfigArea({{6, SwitchRecord({{7, {0x71}}})}}), {}},
        {"no area", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.area);
        CDBFeatureOff features(&context, &host);
        EXPECT_FALSE(features.BuildStatus().IsSet());
        EXPECT_EQ(Column(features, 43), c.features);
        EXPECT_EQ(features.RowCount(), c.features.size());
    }
}

TEST_F(ConfigTables, ContainerCodesTable) {
    Load({});
    CDBGFSIds table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(table.Records()->RowCount(), 59u);
    const std::vector<u32> classes = Column(table, 42);
    const std::vector<u32> codes = Column(table, 43);
    ASSERT_EQ(codes.size(), 59u);
    EXPECT_EQ(codes[0], 0x00414345u);  // ACE: three letters, top byte 0
    EXPECT_EQ(codes[7], 0x6D42494Eu);  // mBIN
    EXPECT_EQ(codes[11], kZip);
    EXPECT_EQ(codes[24], kW32X);
    EXPECT_EQ(codes[25], kW32X);
    EXPECT_EQ(classes[24], 49u);
    EXPECT_EQ(classes[25], 87u);
    EXPECT_EQ(codes[9], 0x00544152u);  // TAR, class 0
    EXPECT_EQ(classes[9], 0u);
    addr_word key = 106;
    CDBResultSet* answer = table.Find(42, &key);
    ASSERT_NE(answer, nullptr);
    addr_word code = 0;
    ASSERT_TRUE(answer->MoveFirst(43, &code));
    EXPECT_EQ(code, kNsis);
    EXPECT_FALSE(answer->MoveNext(43, &code));
    answer->Face()->Release();
    // The table ends with {0, 0} after the closing class.
    EXPECT_EQ(ContainerCodeTable[59].code, 0u);
    EXPECT_EQ(ContainerCodeTable[59].classId, 0u);
    u32 classId = 0;
    EXPECT_FALSE(ContainerClassOf(0, &classId));
    ASSERT_TRUE(ContainerClassOf(0x00435753, &classId));  // CWS
    EXPECT_EQ(classId, 105u);
}

TEST_F(ConfigTables, ProductEntriesOfThisVersionAndHost) {
    host.SetVersion(5, 0).SetHostValue(0x77);
    Load(ConfigArea({{6, ProductRecord({{0x100, {{1, 2, {{5, 0x77, 0xA}, {5, 0x78, 0xB}, {4, 0x77, 0xC}}},
                                                 {3, 4, {}},
                                                 {5, 6, {{5, 0x77, 0xD}}}}},
                                        {0x200, {}},
                                        {0x300, {{7, 8, {{5, 0x77, 0xE}}}}}})}}));
    CDBProductInfo table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(Column(table, 44), (std::vector<u32>{0x100, 0x100, 0x300}));
    EXPECT_EQ(Column(table, 45), (std::vector<u32>{1, 5, 7}));
    EXPECT_EQ(Column(table, 46), (std::vector<u32>{2, 6, 8}));
    EXPECT_EQ(Column(table, 47), (std::vector<u32>{0xA, 0xD, 0xE}));

    // A record cut inside its second inner entry keeps the first.
    Bytes cut = ProductRecord({{0x100, {{1, 2, {{5, 0x77, 0xA}, {5, 0x77, 0xB}}}}}});
    cut.resize(cut.size() - 3);
    Load(ConfigArea({{6, cut}}));
    CDBProductInfo shortTable(&context, &host);
    EXPECT_EQ(Column(shortTable, 47), (std::vector<u32>{0xA}));
}

TEST_F(ConfigTables, ExtensionListsBySlot) {
    Load({}, ExtensionSection({{0, {{1, 0x10}}},
                               {0, {{4, 0x30}, {5, 0x31}, {6, 0x32}}},
                               {1, {{2, 0x20}, {3, 0x21}}},
                               {9, {{7, 0x40}}},  // unknown type: the previous record's slot
                               {2, {}}}));
    CDBExtensionList table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(table.Records()->RowCount(), 3u);
    // Slot 0: the second type-0 record; slot 1: type 2 (empty); slot 2: type
    // 1, then replaced by the unknown-type record.
    EXPECT_EQ(Column(table, 39), (std::vector<u32>{3, 0, 1}));
    EXPECT_TRUE(table.HasExtraColumn(40));
    EXPECT_TRUE(table.HasExtraColumn(41));
    EXPECT_FALSE(table.HasExtraColumn(39));

    struct Case {
        u32 column, key, row;
        bool found;
        addr_word value;
    } cases[] = {
        {41, 0, 0, true, 0x30}, {41, 2, 0, true, 0x32}, {41, 3, 0, false, 0}, {41, 0, 2, true, 0x40},
        {41, 1, 2, false, 0},   {41, 0, 1, false, 0},   {41, 0, 3, false, 0}, {41, 0, 7, false, 0},
        {39, 0, 0, false, 0},
    };
    char scratch[16];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " key " << c.key << " row " << c.row);
        addr_word out = 0;
        EXPECT_EQ(table.GetExtraValue(c.column, c.key, c.row, scratch, &out), c.found);
        if (c.found) {
            EXPECT_EQ(out, c.value);
        }
    }
    addr_word first = 0, second = 0;
    ASSERT_TRUE(table.GetExtraValue(40, 0, 0, scratch, &first));
    ASSERT_TRUE(table.GetExtraValue(40, 1, 0, scratch, &second));
    EXPECT_EQ(second - first, 8u);
    u32 firstWord = 0;
    std::memcpy(&firstWord, WordAddress<const void>(first), 4);
    EXPECT_EQ(firstWord, 4u);

    // Through an answer: column 40 is an extra column, so GetValue refuses it.
    addr_word row = 2;
    CDBResultSet* answer = table.Find(38, &row);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    ASSERT_TRUE(answer->MoveFirst(39, &value));
    EXPECT_FALSE(answer->GetValue(40, &value));
    ASSERT_TRUE(answer->GetExtraValue(41, 0, &value));
    EXPECT_EQ(value, 0x40u);
    answer->Face()->Release();
}

TEST_F(ConfigTables, ExtensionListsOutsideTheirSection) {
    // A first record of unknown type goes to slot 0; a record whose elements
    // pass the section end, or whose offset lies outside, adds no row.
    Bytes lists = ExtensionSection({{7, {{1, 0x10}}}, {3, {{2, 0x20}, {3, 0x30}}}, {1, {{4, 0x40}}}});
    lists.resize(lists.size() - 8 - 4 - 1);  // cuts the last record's head and the second's last element
    lists[4] = 0xF0;  // record 2 offset outside
    Load({}, lists);
    CDBExtensionList table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(table.Records()->RowCount(), 1u);
    EXPECT_EQ(Column(table, 39), (std::vector<u32>{1}));

    // No section 8: no rows, extra values refused.
    Load({});
    CDBExtensionList empty(&context, &host);
    EXPECT_EQ(empty.Find(1, nullptr), nullptr);
    addr_word out = 0;
    EXPECT_FALSE(empty.GetExtraValue(41, 0, 0, nullptr, &out));
}

TEST_F(ConfigTables, DefaultsNumbersAndTexts) {
    const Bytes record = DefaultsRecord({{8, {{7, 1, ""}, {23, 0x1234, ""}}},
                                         {9, {{30, 0, "abc"}, {31, 0, "x"}}},
                                         {8, {{40, 5, ""}}},
                                         {4, {{50, 6, ""}}},  // another type ends the defaults
                                         {8, {{60, 7, ""}}}});
    Load(ConfigArea({{5, SwitchRecord({})}, {11, record}}));
    CDBDefaults table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(Column(table, 59), (std::vector<u32>{7, 23, 30, 31, 40}));
    EXPECT_EQ(Column(table, 61), (std::vector<u32>{0, 0, 1, 1, 0}));
    const std::vector<addr_word> values = Words(table, 60);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 0x1234u);
    EXPECT_EQ(values[4], 5u);
    const u8* text = WordAddress<const u8>(values[2]);
    EXPECT_EQ(text[0], 3);
    EXPECT_EQ(std::memcmp(text + 1, "abc", 3), 0);
    EXPECT_EQ(values[3] - values[2], 6u);  // key 31 follows: u16 key, length byte

    // The same rows from the set store alone and from a definitions record
    // (an owned copy: the record's bytes may go).
    CDBDefaults fromStore(store.get(), &host);
    EXPECT_EQ(Column(fromStore, 59), (std::vector<u32>{7, 23, 30, 31, 40}));
    const Bytes definitions = ConfigArea({{11, record}});
    CDATExtHdrDef* def = new CDATExtHdrDef(definitions.data(), static_cast<u32>(definitions.size()));
    CDBDefaults fromDefinitions(def, &host);
    ASSERT_FALSE(fromDefinitions.BuildStatus().IsSet());
    const std::vector<addr_word> texts = Words(fromDefinitions, 60);
    delete def;
    EXPECT_EQ(Column(fromDefinitions, 59), (std::vector<u32>{7, 23, 30, 31, 40}));
    const u8* copied = WordAddress<const u8>(texts[2]);
    EXPECT_NE(copied, text);
    EXPECT_EQ(std::memcmp(copied, "\x03" "abc", 4), 0);
    CDBDefaults none(static_cast<const CDATExtHdrDef*>(nullptr), &host);
    EXPECT_FALSE(none.BuildStatus().IsSet());
    EXPECT_EQ(none.Find(1, nullptr), nullptr);
}

TEST_F(ConfigTables, DefaultsThatEndEarly) {
    Bytes longText = DefaultsRecord({{8, {{1, 1, ""}}}, {9, {{2, 0, "abcdef"}}}});
    longText.resize(longText.size() - 2);  // the text passes the area end
    Bytes overcount = DefaultsRecord({{8, {{1, 1, ""}, {2, 2, ""}}}});
    overcount[2] = 9;  // nine entries announced, two held
    struct Case {
        const char* name;
        Bytes record;
        std::vector<u32> keys;
    } cases[] = {
        {"text past the end", longText, {1}},
        {"entries past the end", overcount, {1, 2}},
        {"groups past the end", {3, 8, 1, 0, 1, 0, 1, 0, 0, 0}, {1}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(ConfigArea({{11, c.record}}));
        CDBDefaults table(&context, &host);
        EXPECT_FALSE(table.BuildStatus().IsSet());
        EXPECT_EQ(Column(table, 59), c.keys);
    }
}

}  // namespace

}  // namespace db_config_tables_test
