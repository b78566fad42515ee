// Detection names composed from a names table filled by the test: the name
// cut to the caller's buffer, a trailing 0x07 dropped, variants inserted
// before " (ED)" or appended while the name stays below 30 characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/tables/detection_name.h"
#include "../engine_tables.h"
#include "host/services/test_allocator.h"

namespace detection_name_test {

namespace {

using dbtest::RowTable;
using dbtest::TableSpec;


struct NameRow {
    std::string name;  // stored bytes; length column = its size
    std::vector<std::string> variants;
};

// Table 9 as the names table answers it: row number = driver id, columns 14
// and 15 the name text and length, extra columns 16 and 17 the text and
// length of variant k (from 1), built in the cursor's scratch area.
class NamesTable : public RowTable {
public:
    NamesTable(const std::vector<NameRow>* rows, TableSpec spec) : RowTable(std::move(spec)), m_rows(rows) {}
    bool HasExtraColumn(u32 column) override { return column == 16 || column == 17; }
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override {
        ++extraCalls;
        const std::vector<std::string>& variants = (*m_rows)[row].variants;
        if (key == 0 || key > variants.size()) return false;
        const std::string& text = variants[key - 1];
        std::memcpy(scratch, text.c_str(), text.size() + 1);
        *out = column == 16 ? AddressWord(scratch) : static_cast<u32>(text.size());
        return true;
    }
    int extraCalls = 0;

private:
    const std::vector<NameRow>* m_rows;
};

class DetectionName : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scope{&allocator};
    std::vector<NameRow> rows;
    CDB5000* engine = nullptr;
    NamesTable* names = nullptr;

    void Load() {
        TableSpec spec;
        spec.id = 9;
        spec.columns = {14, 15, 85, 16};
        spec.keyColumn = 5;
        for (const NameRow& row : rows) spec.rows.push_back({AddressWord(row.name.data()), static_cast<u32>(row.name.size()), 0, 0});
        engine = new CDB5000(nullptr, nullptr, nullptr, false);
        names = new NamesTable(&rows, std::move(spec));
        ASSERT_TRUE(engine->AdoptTable(9, names));
    }
    void TearDown() override { delete engine; }

    std::string Compose(u32 id, u32 variant, u32 capacity, const char* before = "untouched") {
        std::vector<char> out(capacity + 8, '#');
        std::strcpy(out.data(), before);
        dbtest::EngineDatabase database(engine);
        EXPECT_TRUE(ComposeDetectionName(&database, id, variant, out.data(), capacity));
        for (u32 i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "written past the buffer";
        return std::string(out.data());
    }
};

TEST_F(DetectionName, NamesAndVariants) {
    std::string longName(255, 'L');
    rows = {
        {std::string("Foo.Bar\x07", 8), {}},
        {"W32/Abc (ED)", {".ab", "-twenty-characters--"}},
        {"Exploit.Plain", {".x"}},
        {longName, {".v"}},
        {std::string(28, 'M'), {"1", "12"}},
        {"Mid (ED) tail", {"12"}},
        {std::string("<Anonymous Driver>\0", 19), {}},
    };
    Load();
    struct Case {
        u32 id, variant, capacity;
        std::string expected;
    } cases[] = {
        {0, 0, 256, "Foo.Bar"},                 // trailing 0x07 dropped
        {0, 0, 30, "Foo.Bar"},
        {1, 1, 30, "W32/Abc.ab (ED)"},          // before the marker, 15 characters
        {1, 1, 256, "W32/Abc.ab (ED)"},
        {1, 2, 256, "W32/Abc (ED)"},            // 12 + 20 is not below 30
        {1, 3, 256, "W32/Abc (ED)"},            // no such variant
        {2, 1, 256, "Exploit.Plain.x"},         // appended without a marker
        {3, 0, 256, longName},                  // the longest stored name
        {3, 0, 30, std::string(29, 'L')},       // cut to the buffer
        {3, 1, 256, longName},                  // too long for a variant
        {4, 1, 256, std::string(28, 'M') + "1"},  // 29 characters: below 30
        {4, 2, 256, std::string(28, 'M')},        // 30: not below
        {4, 1, 29, std::string(28, 'M')},         // the buffer bounds it too
        {5, 1, 256, "Mid12 (ED) tail"},         // the whole tail moves up
        {6, 0, 30, "<Anonymous Driver>"},
        {7, 0, 256, "untouched"},               // no names row
        {7, 1, 30, "untouched"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compose(c.id, c.variant, c.capacity), c.expected) << c.id << "/" << c.variant << "/" << c.capacity;
    }
}

TEST_F(DetectionName, VariantZeroNeverAsksTheExtraColumns) {
    rows = {{"Trojan.A", {".b"}}};
    Load();
    EXPECT_EQ(Compose(0, 0, 30), "Trojan.A");
    EXPECT_EQ(names->extraCalls, 0);
    EXPECT_EQ(Compose(0, 1, 30), "Trojan.A.b");
    EXPECT_EQ(names->extraCalls, 2);
    // Engine, table, cell store, page and the one released cursor the table
    // keeps for its next query.
    EXPECT_EQ(allocator.LiveBlocks(), 5);
}

TEST(NameVariant, InsertsWithinCapacity) {
    struct Case {
        const char* name;
        u32 capacity;
        const char* text;
        u32 length;
        const char* expected;
    } cases[] = {
        {"A (ED)", 30, "xy", 2, "Axy (ED)"},
        {"A (ED) (ED)", 30, "x", 1, "Ax (ED) (ED)"},  // first occurrence only
        {"ABC", 6, "de", 2, "ABCde"},
        {"ABC", 5, "de", 2, "ABC"},                    // 5 is not below 5
        {"ABC", 30, "d", 3, "ABCd"},                   // text shorter than its length
        {"", 30, "xyz", 3, "xyz"},
    };
    for (const Case& c : cases) {
        char name[32];
        std::memset(name, '#', sizeof(name));
        std::strcpy(name, c.name);
        InsertNameVariant(name, c.capacity, c.text, c.length);
        EXPECT_STREQ(name, c.expected) << c.name << " + " << c.text;
        EXPECT_EQ(name[31], '#');
    }
    // A name without terminator inside its capacity is left alone.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    InsertNameVariant(unterminated, 4, "x", 1);
    EXPECT_EQ(std::string(unterminated, 4), "abcd");
}

}  // namespace

}  // namespace detection_name_test
