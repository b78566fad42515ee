// The detection names table over a names section built by the test: rows
// added per driver, blank-led names, anonymous drivers, name positions
// outside the section, variants by number and by offset, and the seal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/tables/db_names.h"
#include "database/query/db_result_set.h"
#include "database/tables/detection_name.h"
#include "../engine_tables.h"
#include "host/services/test_allocator.h"

namespace db_names_test {

namespace {

using Bytes = std::vector<u8>;


// 81 L name, then 82 L text per variant, then 7.
Bytes NameItem(const std::string& name, const std::vector<std::string>& variants = {}, bool end = true) {
    Bytes b = {0x81, static_cast<u8>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    for (const std::string& v : variants) {
        b.push_back(0x82);
        b.push_back(static_cast<u8>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    }
    if (end) b.push_back(0x07);
    return b;
}

class NamesTable : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scope{&allocator};
    Bytes section;
    DBTableContext context{};
    CDBNames* names = nullptr;

    // Appends an item to the section and answers its position.
    i32 Put(const Bytes& item) {
        i32 at = static_cast<i32>(section.size());
        section.insert(section.end(), item.begin(), item.end());
        return at;
    }
    void Make() {
        context.nameItems = section.data();
        context.nameItemsLength = static_cast<u32>(section.size());
        names = new CDBNames(&context, nullptr);
        ASSERT_NE(names, nullptr);
        ASSERT_FALSE(names->BuildStatus().IsSet());
    }
    void TearDown() override { delete names; }

    struct Row {
        addr_word text, length, blank, item;
    };
    Row RowOf(u32 id) {
        Row row{};
        CDBRecords* records = names->Records();
        EXPECT_TRUE(records->Read(id, 14, &row.text));
        EXPECT_TRUE(records->Read(id, 15, &row.length));
        EXPECT_TRUE(records->Read(id, 85, &row.blank));
        EXPECT_TRUE(records->Read(id, 16, &row.item));
        return row;
    }
    static std::string Text(const Row& row) {
        return row.text ? std::string(WordAddress<const char>(row.text), row.length) : "";
    }
    // Variant text and length of row `id` for `key`, "-" when refused.
    std::string Variant(u32 id, u32 key) {
        char scratch[DB_RESULT_SCRATCH_SIZE];
        addr_word text = 0, length = 0;
        bool a = names->GetExtraValue(16, key, id, scratch, &text);
        bool b = names->GetExtraValue(17, key, id, scratch, &length);
        EXPECT_EQ(a, b);
        if (!a) return "-";
        std::string s(WordAddress<const char>(text));
        EXPECT_EQ(length, s.size());
        return s;
    }
};

TEST_F(NamesTable, RowsPerDriver) {
    i32 plain = Put(NameItem("Trojan.Foo"));
    i32 blank = Put(NameItem(" Foo"));
    i32 anonymous = Put(NameItem(""));
    i32 other = Put({0x90, 0x01, 0x07});
    i32 cut = Put({0x81, 0x09, 'A', 'B'});  // length past the section's end
    Make();
    EXPECT_EQ(names->AddName(plain), 0u);
    EXPECT_EQ(names->AddName(blank), 1u);
    EXPECT_EQ(names->AddName(anonymous), 2u);
    EXPECT_EQ(names->AddName(other), 3u);
    EXPECT_EQ(names->AddName(cut), 4u);
    EXPECT_EQ(names->AddName(static_cast<i32>(section.size())), 5u);  // outside the section
    EXPECT_EQ(names->AddName(static_cast<i32>(0x80000000u + 17)), 17u);  // already resolved
    EXPECT_EQ(names->NextRow(), 6u);

    Row row = RowOf(0);
    EXPECT_EQ(Text(row), "Trojan.Foo");
    EXPECT_EQ(row.blank, 0u);
    EXPECT_EQ(row.item, AddressWord(&section[plain]));
    row = RowOf(1);
    EXPECT_EQ(Text(row), "Foo");
    EXPECT_EQ(row.length, 3u);
    EXPECT_EQ(row.blank, 1u);
    EXPECT_EQ(section[blank + 1], 4);  // the item keeps its length
    row = RowOf(2);
    EXPECT_EQ(row.length, 19u);
    EXPECT_STREQ(WordAddress<const char>(row.text), "<Anonymous Driver>");
    row = RowOf(3);
    EXPECT_EQ(row.text, 0u);
    EXPECT_EQ(row.item, AddressWord(&section[other]));
    for (u32 id : {4u, 5u}) {
        row = RowOf(id);
        EXPECT_EQ(row.text, 0u) << id;
        EXPECT_EQ(row.item, 0u) << id;
    }
    EXPECT_EQ(names->Marker(0), 0);

    // Sealed: no row is begun any more.
    names->Seal();
    EXPECT_FALSE(names->BuildStatus().IsSet());
    EXPECT_EQ(names->AddName(plain), 6u);
    EXPECT_EQ(names->Records()->RowCount(), 6u);
}

TEST_F(NamesTable, BlankLedNamesAddedAgainReadTheSame) {
    // Drivers sharing a name item, or tables built again over the same
    // section: one blank is dropped each time, never a further character.
    const i32 one = Put(NameItem(" Foo", {"ab"}));
    const i32 two = Put(NameItem("  Bar"));
    const Bytes before = section;
    Make();
    for (u32 round = 0; round < 3; ++round) {
        const u32 first = names->AddName(one);
        const u32 second = names->AddName(two);
        EXPECT_EQ(Text(RowOf(first)), "Foo") << round;
        EXPECT_EQ(Text(RowOf(second)), " Bar") << round;
        EXPECT_EQ(RowOf(second).blank, 1u) << round;
        EXPECT_EQ(Variant(first, 1), ".ab") << round;
    }
    EXPECT_EQ(section, before);
}

TEST_F(NamesTable, Variants) {
    i32 two = Put(NameItem("W32/Abc (ED)", {"ab", "-x"}));
    i32 letter = Put(NameItem("B", {"A"}));
    i32 open = Put(NameItem("C", {"zz"}, false));  // no 7: the section ends the scan
    Put({0x82, 0x05, 'q'});                         // a variant running past the end
    Make();
    ASSERT_EQ(names->AddName(two), 0u);
    ASSERT_EQ(names->AddName(letter), 1u);
    ASSERT_EQ(names->AddName(open), 2u);
    u32 second = 2 + 12 + 4;  // offset of "-x" from the item
    struct Case {
        addr_word id, key;
        const char* expected;
    } cases[] = {
        {0, 1, ".ab"}, {0, 2, "-x"}, {0, 3, "-"}, {0, 0, "-"},
        {0, 0x80000000u | second, "-x"},
        {0, 0x80000000u | 3, "-"},        // not at a variant item
        {0, 0x80000000u | 0xFFFFFF, "-"},  // outside the section
        {1, 1, ".A"},
        {2, 1, ".zz"}, {2, 2, "-"},
        {3, 1, "-"},  // a row that does not exist
    };
    for (const Case& c : cases) EXPECT_EQ(Variant(c.id, c.key), c.expected) << c.id << "/" << std::hex << c.key;
    // Variant 2 of row 2 runs past the section's end.
    char scratch[DB_RESULT_SCRATCH_SIZE];
    addr_word out = 0;
    EXPECT_FALSE(names->GetExtraValue(16, 2, 2, scratch, &out));
    EXPECT_FALSE(names->GetExtraValue(18, 1, 0, scratch, &out));
}

TEST_F(NamesTable, ThroughQueriesAndComposer) {
    i32 a = Put(NameItem("W32/Abc (ED)", {"ab"}));
    i32 b = Put(NameItem("Plain\x07"));
    Make();
    const char direct[] = "Extra.Driver";
    ASSERT_EQ(names->AddName(a), 0u);
    ASSERT_EQ(names->AddName(b), 1u);
    ASSERT_EQ(names->AddNameDirect(direct, 12, nullptr), 2u);
    EXPECT_EQ(names->Marker(2), 1);
    names->Seal();
    CDB5000 engine(&context, nullptr, nullptr, false);
    ASSERT_TRUE(engine.AdoptTable(9, names));
    names = nullptr;  // owned by the engine

    addr_word key = 0;
    IResultSet* cursor = nullptr;
    ASSERT_TRUE(engine.Query(9, 5, &key, &cursor));
    addr_word value = 0;
    EXPECT_FALSE(cursor->GetValue(16, &value));  // stored and extra: read by walking
    ASSERT_TRUE(cursor->First(16, &value));
    EXPECT_EQ(value, AddressWord(&section[a]));
    cursor->Release();
    key = 3;
    EXPECT_FALSE(engine.Query(9, 5, &key, &cursor));

    dbtest::EngineDatabase database(&engine);
    char out[256];
    struct Case {
        u32 id, variant;
        const char* expected;
    } cases[] = {
        {0, 1, "W32/Abc.ab (ED)"},
        {1, 0, "Plain"},
        {2, 0, "Extra.Driver"},
        {2, 1, "Extra.Driver"},  // no item: no variants
    };
    for (const Case& c : cases) {
        std::strcpy(out, "-");
        EXPECT_TRUE(ComposeDetectionName(&database, c.id, c.variant, out, sizeof(out)));
        EXPECT_STREQ(out, c.expected);
    }
}

TEST_F(NamesTable, MarkerStoreFailureSurfacesAtTheSeal) {
    Make();
    allocator.RefuseAfter(1);  // the row's cell page, then no marker page
    EXPECT_EQ(names->AddNameDirect("x", 1, nullptr), 0u);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(names->MarkerStatus().code, u32{ERR_OUT_OF_MEMORY});
    EXPECT_FALSE(names->BuildStatus().IsSet());
    names->Seal();
    EXPECT_EQ(names->BuildStatus().code, u32{ERR_OUT_OF_MEMORY});
}

}  // namespace

}  // namespace db_names_test
