// The extra-database drivers table over a set store whose extra database
// carries five drivers: composed names and their lengths, the columns taken
// from the markers, the markers rewritten in the table's own copy, names rows
// after the ones already handed out, and a variant read through them.
#include <cstdint>
#include <cstring>
#include <string>

#include "database/tables/db_extra_scan.h"
#include "database/tables/db_names.h"
#include "database/query/db_result_set.h"
#include "../set_store_fixture.h"

namespace db_extra_scan_test {

namespace {

using namespace storetest;

const char* Text(addr_word word) { return WordAddress<const char>(word); }

// 81 L type flags name: the header item of an extra driver.
Bytes Header(u8 type, const std::string& name) {
    Bytes b = {0x81, static_cast<u8>(3 + name.size()), type, 0, 0};
    for (char c : name) b.push_back(static_cast<u8>(c));
    return b;
}

class ExtraScan : public SetStoreTest {
protected:
    DBTableContext context{};
    Bytes section;
    // Offsets of the drivers' parts in the section.
    size_t a = 0, aCode = 0, aPart = 0, b = 0, bCode = 0, d20 = 0;

    void Load(bool withExtra) {
        const std::string name24(24, 'n'), name25(25, 'o'), name40 = "P" + std::string(39, 'p');
        a = section.size();
        Append(section, Header(5, "Foo"));
        section.push_back(0x30);
        aCode = section.size();
        Append(section, {13, 0x31, 0x32, 0x82, 3, 2, 'v', '1', 20});
        aPart = section.size();
        Append(section, {0x41, 7});
        b = section.size();
        Append(section, Header(6, ""));
        bCode = section.size();
        Append(section, {13, 20, 7});
        Append(section, Header(7, name24));
        Append(section, Header(8, name25));
        d20 = section.size();
        section.push_back(20);
        Append(section, Header(9, name40));
        section.push_back(0);

        FindSections s;
        s.quicks = {{0, 0, QuickRecord(0, 0)}};
        s.drivers = {{1, 0, Append2(Item(1, 1), {7, 0})}};
        ASSERT_EQ(OpenFind(dattest::BuildImage(FindImageOf(s), nullptr))->GetStatus(), 0u);
        if (withExtra) {
            dattest::ExtraRecordDesc record = {section, 256, 50};
            ASSERT_EQ(OpenExtra(dattest::ExtraFileText({record}))->GetStatus(), 0u);
        }
        ASSERT_EQ(MakeStore(nullptr)->Build(), 1u);
        context.store = store.get();
    }
    static Bytes Append2(Bytes x, const Bytes& y) {
        Append(x, y);
        return x;
    }
};

TEST_F(ExtraScan, RowsNamesAndMarkers) {
    Load(true);
    CDBNames names(&context, nullptr);
    names.AddUnnamed();
    names.AddUnnamed();  // ids of the drivers met before
    CDBExtraScan table(&context, &names, nullptr);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    ASSERT_NE(table.Section(), nullptr);
    u8* copy = table.Section()->Data();

    const std::string cut = "P" + std::string(28, 'p');
    struct Row {
        u32 type;
        size_t item;
        addr_word code, part;  // expected columns 7 and 6
        std::string name;
        addr_word nameItem;
    } rows[] = {
        {5, a, AddressWord(copy + aCode), AddressWord(copy + aPart), "Foo (ED)", AddressWord(copy + aCode)},
        {6, b, 0, 0, "<Anonymous Driver> (ED)", AddressWord(copy + bCode)},
        {7, 0, 0, 0, std::string(24, 'n') + " (ED)", 0},
        {8, 0, 0, 0, std::string(25, 'o'), 0},
        {9, 0, 0, 0, cut, 0},
    };
    CDBResultSet* answer = table.Find(1, nullptr);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    bool ok = answer->MoveFirst(3, &value);
    u32 id = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, row.type);
        addr_word out = 0;
        ASSERT_TRUE(answer->GetValue(4, &out));
        const u8* item = WordAddress<const u8>(out);
        EXPECT_EQ(item[0], 0x81);
        if (row.type <= 6) {
            EXPECT_EQ(out, AddressWord(copy + row.item));
        }
        EXPECT_TRUE(answer->GetValue(5, &out));
        EXPECT_EQ(out, id);
        EXPECT_TRUE(answer->GetValue(7, &out));
        EXPECT_EQ(out, row.code);
        EXPECT_TRUE(answer->GetValue(6, &out));
        EXPECT_EQ(out, row.part);
        // The names row of the driver.
        addr_word text = 0, length = 0, nameItem = 1;
        ASSERT_TRUE(names.Records()->Read(id, 14, &text));
        ASSERT_TRUE(names.Records()->Read(id, 15, &length));
        ASSERT_TRUE(names.Records()->Read(id, 16, &nameItem));
        EXPECT_EQ(std::string(Text(text)), row.name);
        EXPECT_EQ(length, row.name.size());
        EXPECT_EQ(nameItem, row.nameItem);
        EXPECT_EQ(names.Marker(id), 1);
        ok = answer->MoveNext(3, &value);
        ++id;
    }
    EXPECT_FALSE(ok);
    answer->Face()->Release();
    EXPECT_EQ(names.NextRow(), 7u);

    // The 13 markers and the 20 after them read 7 in the table's copy; a 20
    // without a 13 before it stays; the store's copy is untouched.
    EXPECT_EQ(copy[aCode], 7);
    EXPECT_EQ(copy[aPart - 1], 7);
    EXPECT_EQ(copy[bCode], 7);
    EXPECT_EQ(copy[bCode + 1], 7);
    EXPECT_EQ(copy[d20], 20);
    const SectionStore* stored = SectionByType(store.get(), SECTION_EXTRA_DRIVERS);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Bytes(stored->Data(), stored->Data() + section.size()), section);

    // A variant after the code marker, read from the table's copy.
    char scratch[4096];
    addr_word out = 0;
    ASSERT_TRUE(names.GetExtraValue(16, 1, 2, scratch, &out));
    EXPECT_STREQ(Text(out), ".v1");
    ASSERT_TRUE(names.GetExtraValue(17, 1, 2, scratch, &out));
    EXPECT_EQ(out & 0xFF, 3u);
    EXPECT_FALSE(names.GetExtraValue(16, 2, 2, scratch, &out));  // the part marker ends the names

    // Row numbers are the key.
    addr_word key = 4;
    answer = table.Find(13, &key);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->MoveFirst(3, &value));
    EXPECT_EQ(value, 9u);
    answer->Face()->Release();
}

TEST_F(ExtraScan, WithoutExtraDatabaseNoRows) {
    Load(false);
    CDBNames names(&context, nullptr);
    CDBExtraScan table(&context, &names, nullptr);
    EXPECT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(table.Section(), nullptr);
    EXPECT_EQ(table.Find(1, nullptr), nullptr);
    EXPECT_EQ(names.NextRow(), 0u);
}

}  // namespace

}  // namespace db_extra_scan_test
