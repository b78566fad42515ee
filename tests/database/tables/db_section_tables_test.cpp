// Tables over single sections of a find image made by the builder: the
// sampling row, micro-code records, subroutines and verbs, with records
// and offsets that leave their section.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/query/db_engine.h"
#include "database/query/db_result_set.h"
#include "database/tables/db_section_tables.h"
#include "../set_store_fixture.h"

namespace db_section_tables_test {

namespace {

using storetest::Append;
using storetest::Bytes;
using storetest::U16;
using storetest::U32;

const u8* Ptr(addr_word word) { return WordAddress<const u8>(word); }

// A verb record: 45 R N name, then 4 unknown bytes, u32 value, byte, flags.
Bytes Verb(const std::string& name, u32 value, u8 byte, const Bytes& flags) {
    // The name's length byte opens the body. "SCAN" with two flag bytes makes a body of 1 + 4 + 4
    // + 4 + 1 + 2 = 16 bytes, so the record is 18 bytes long. The record length is a single byte,
    // so a body must stay within 255.
    Bytes body = {static_cast<u8>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    Append(body, {0, 0, 0, 0});
    Append(body, U32(value));
    body.push_back(byte);
    Append(body, flags);
    Bytes b = {0x45, static_cast<u8>(body.size())};
    Append(b, body);
    return b;
}

// Builds one table at a time directly over a context, without an engine. Load puts raw bytes into
// sections 7, 11 and 12 of an unsigned find image and points the context at the resulting store;
// it has to run before a table that reads those sections is constructed. Walk then collects one
// column for comparison.
class SectionTables : public storetest::SetStoreTest {
protected:
    // Value-initialised, so the store is null until Load sets it; the sampling test and the first
    // part of the absent-sections test run in that state.
    DBTableContext context{};

    void Load(const Bytes& section7, const Bytes& section11, const Bytes& section12) {
        dattest::ImageDesc image = storetest::FindImageOf(storetest::FindSections{});
        // Sections 0 to 12 must exist before 7, 11 and 12 are assigned. A test passes {} for those
        // it does not use.
        image.sections.resize(13);
        image.sections[7].raw = section7;
        image.sections[11].raw = section11;
        image.sections[12].raw = section12;
        ASSERT_EQ(OpenFind(dattest::BuildImage(image, nullptr))->GetStatus(), 0u);
        context.store = MakeStore(nullptr);
    }
    // Column `column` of every row of a table, walked from the first.
    static std::vector<addr_word> Walk(CDBTable& table, u32 column) {
        std::vector<addr_word> values;
        CDBResultSet* answer = table.Find(1, nullptr);
        // A null answer has nothing to release and counts as no rows.
        if (!answer) return values;
        addr_word value = 0;
        for (bool ok = answer->MoveFirst(column, &value); ok; ok = answer->MoveNext(column, &value))
            values.push_back(value);
        answer->Face()->Release();
        return values;
    }
};

TEST_F(SectionTables, SamplingRow) {
    u16 entries[3] = {0x1234, 0x0101, 0xBEEF};
    context.samplingEntries = entries;
    context.samplingFirst = 7;
    context.samplingCount = 3;
    CDBExamineJC table(&context, nullptr);
    EXPECT_EQ(Walk(table, 18), (std::vector<addr_word>{7}));
    EXPECT_EQ(Walk(table, 19), (std::vector<addr_word>{3}));
    // Column 20 is the low byte of the last entry: with three entries that is index 2, 0xBEEF,
    // giving 0xEF.
    EXPECT_EQ(Walk(table, 20), (std::vector<addr_word>{0xEF}));
    EXPECT_EQ(Walk(table, 21), (std::vector<addr_word>{AddressWord(entries)}));
    // With no entries there is no last one to read, yet the table still has its single row, with 0
    // in column 20.
    context.samplingCount = 0;
    CDBExamineJC empty(&context, nullptr);
    EXPECT_EQ(Walk(empty, 20), (std::vector<addr_word>{0}));
}

TEST_F(SectionTables, MicroCodeRecords) {
    Load({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {}, {});
    CDBMicroC table(&context, nullptr);
    std::vector<addr_word> base = Walk(table, 24);
    ASSERT_EQ(base.size(), 1u);
    CDBResultSet* answer = table.Find(1, nullptr);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    ASSERT_TRUE(answer->MoveFirst(24, &value));
    // A plain read of column 24 is refused even on a placed cursor. Its stored value, the
    // section's base address, comes from walking, and the keyed value from GetExtraValue.
    EXPECT_FALSE(answer->GetValue(24, &value));  // stored and extra
    struct Case {
        addr_word column, key;
        bool ok;
        addr_word expected;
    } cases[] = {
        {24, 2, true, base[0] + 2}, {24, 6, false, 0},
        {23, 2, true, 0xFFFF4433}, {23, 5, false, 0},
        {25, 2, true, 0xFFFF6655}, {25, 3, false, 0}, {25, 0xFFFFFFFE, false, 0},
        {22, 0, false, 0},
    };
    for (const Case& c : cases) {
        // Columns 23 and 25 write only the low 16 bits, so the ones set here survive in the upper
        // half: key 2 of column 23 reads bytes 33 44 and gives 0xFFFF4433. Key 5 is refused
        // because its second byte would lie past the six-byte section. Column 25 with key 2 takes
        // the word at bytes 4 and 5.
        value = 0xFFFFFFFF;
        EXPECT_EQ(answer->GetExtraValue(c.column, c.key, &value), c.ok) << c.column << "/" << c.key;
        if (c.ok) {
            EXPECT_EQ(value, c.expected) << c.column << "/" << c.key;
        }
    }
    answer->Face()->Release();
    EXPECT_EQ(Ptr(base[0])[0], 0x11);
}

TEST_F(SectionTables, Subroutines) {
    // Five offsets, relative to byte 22: the third lies past the section,
    // the fifth names a record whose name runs past it.
    Bytes s11;
    // The count takes 2 bytes and the five offsets 20, which puts the first record at byte 22.
    Append(s11, U16(5));
    for (u32 offset : {0u, 5u, 500u, 9u, 10u}) Append(s11, U32(offset));
    Append(s11, {2, 'f', '1', 0x41, 0x07});
    Append(s11, {1, 'g', 0x42, 0x07});
    Append(s11, {0, 9});
    Load({}, s11, {});
    CDBFunctions table(&context, nullptr);
    std::vector<addr_word> code = Walk(table, 49);
    // Bad offsets keep their row with 0 as the code address, so a function's id still equals its
    // place in the offset list.
    ASSERT_EQ(code.size(), 5u);
    // The code starts after the length byte and the name: for the first record, 22 + 0 + 1 + 2 =
    // byte 25, which holds 0x41.
    EXPECT_EQ(Ptr(code[0])[0], 0x41);
    EXPECT_EQ(Ptr(code[1])[0], 0x42);
    EXPECT_EQ(code[2], 0u);
    ASSERT_NE(code[3], 0u);
    // An empty name is valid. The code is then the section's last byte, 22 + 9 + 1 = 32. The fifth
    // offset points at that same byte and reads 9 as a name length, which does not fit.
    EXPECT_EQ(Ptr(code[3])[0], 9);
    EXPECT_EQ(code[4], 0u);
    // By function id.
    addr_word id = 1;
    // Ids count from zero, so id 1 finds the second record.
    CDBResultSet* answer = table.Find(48, &id);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    EXPECT_TRUE(answer->MoveFirst(49, &value));
    EXPECT_EQ(value, code[1]);
    answer->Face()->Release();
}

TEST_F(SectionTables, Verbs) {
    Bytes s12;
    Append(s12, Verb("SCAN", 0x01020304, 0x7F, {1, 0}));
    Append(s12, {0x46, 2, 9, 9});                  // another record type
    Append(s12, Verb("SCA", 5, 6, {0}));
    // The name claims four bytes, but the record's three-byte body has only two left after the
    // length byte.
    Append(s12, {0x45, 3, 4, 'L', 'O'});           // fields past their record
    Append(s12, Verb("LAST", 1, 2, {0}));
    s12.pop_back();                                // cut: runs past the section
    Load({}, {}, s12);
    CDBMicroCVerbs table(&context, nullptr);
    std::vector<addr_word> names = Walk(table, 54);
    // Only SCAN and SCA get rows; the other type, the malformed record and the cut one are left
    // out without failing the table.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Ptr(names[0]) + 1), Ptr(names[0])[0]), "SCAN");
    EXPECT_EQ(Walk(table, 55), (std::vector<addr_word>{0x01020304, 5}));
    EXPECT_EQ(Walk(table, 56), (std::vector<addr_word>{0x7F, 6}));
    std::vector<addr_word> flags = Walk(table, 57);
    EXPECT_EQ(Ptr(flags[0])[0], 1);
    // A flag list that begins with 0 is stored as a null address, while SCAN's list, beginning
    // with 1, is stored as a pointer to its bytes.
    EXPECT_EQ(flags[1], 0u);
    // A length-prefixed key matches the verb of the same length and bytes.
    const u8 scan[] = {4, 'S', 'C', 'A', 'N'};
    // The trailing 'N' lies beyond the stated length of 3, so this key has to find SCA and not
    // SCAN.
    const u8 sca[] = {3, 'S', 'C', 'A', 'N'};
    const u8 scanLonger[] = {5, 'S', 'C', 'A', 'N', 'X'};
    addr_word key = AddressWord(scan);
    CDBResultSet* answer = table.Find(54, &key);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    EXPECT_TRUE(answer->MoveFirst(55, &value));
    EXPECT_EQ(value, 0x01020304u);
    // One match only: SCA shares the first three letters but differs in length.
    EXPECT_FALSE(answer->MoveNext(55, &value));
    answer->Face()->Release();
    key = AddressWord(sca);
    answer = table.Find(54, &key);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->MoveFirst(55, &value));
    EXPECT_EQ(value, 5u);
    answer->Face()->Release();
    key = AddressWord(scanLonger);
    EXPECT_EQ(table.Find(54, &key), nullptr);
}

TEST_F(SectionTables, AbsentSections) {
    // No store at all, and a find image without sections 7, 11, 12.
    CDBFunctions noStore(&context, nullptr);
    EXPECT_EQ(noStore.Records(), nullptr);
    EXPECT_EQ(noStore.Find(1, nullptr), nullptr);
    EXPECT_FALSE(noStore.BuildStatus().IsSet());
    dattest::ImageDesc image = storetest::FindImageOf(storetest::FindSections{});
    // Leaves sections 0 to 6, so the store exists but has none of the sections these tables need.
    // That must look the same as having no store: no rows and no build failure.
    image.sections.resize(7);
    ASSERT_EQ(OpenFind(dattest::BuildImage(image, nullptr))->GetStatus(), 0u);
    context.store = MakeStore(nullptr);
    CDBMicroC micro(&context, nullptr);
    CDBMicroCVerbs verbs(&context, nullptr);
    CDBTreeSearch tree(&context, nullptr);
    EXPECT_EQ(micro.Find(1, nullptr), nullptr);
    EXPECT_EQ(verbs.Records(), nullptr);
    EXPECT_EQ(tree.Find(1, nullptr), nullptr);
    for (CDBTable* t : {static_cast<CDBTable*>(&micro), static_cast<CDBTable*>(&verbs), static_cast<CDBTable*>(&tree)})
        EXPECT_FALSE(t->BuildStatus().IsSet());
}

}  // namespace

}  // namespace db_section_tables_test
