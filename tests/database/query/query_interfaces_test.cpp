// The slot orders a host sees in the query interfaces, called through the raw
// tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "database/md5/db_populate.h"
#include "database/query/db_value_kind.h"
#include "database/query/query_interfaces.h"
#include "host/raw_call.h"
#include "host/services/test_populate.h"
#include "host/machine/test_documents.h"
#include "host/identify/test_sampling_database.h"

namespace query_interfaces_test {

namespace {

using testhost::RawCall;

// Slot numbers are zero-based places in the interface's method order, so inserting or moving a
// virtual method shifts these calls onto a neighbour. The row gives 4 for column 19 and 7 for
// column 20, so a mixed-up slot or column shows as a wrong value.
TEST(QueryInterfaces, SlotOrders) {
    testhost::TestSamplingDatabase database;
    database.Set(10, 4, 7);
    // The conversion to the interface pointer matters: a raw call reads the virtual table of the
    // object it is handed, so it must get the interface part of the double.
    IDatabase* db = &database;
    EXPECT_EQ(RawCall<u32>(db, 1, u32{20}), 2u);
    IResultSet* cursor = nullptr;
    ASSERT_TRUE(RawCall<bool>(db, 2, u32{11}, u32{1}, static_cast<const addr_word*>(nullptr), &cursor));
    ASSERT_NE(cursor, nullptr);
    addr_word value = 0;
    // GetValue answers before First was called, so a new cursor of this double already stands on
    // its row. First then gives the same row, and Next finds no second one.
    EXPECT_TRUE(RawCall<bool>(cursor, 2, u32{19}, &value));
    EXPECT_EQ(value, 4u);
    EXPECT_TRUE(RawCall<bool>(cursor, 0, u32{20}, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(RawCall<bool>(cursor, 1, u32{20}, &value));
    EXPECT_EQ(database.LiveCursors(), 1);
    // Slot 6 is Release. The live count falling from 1 to 0 shows the cursor is gone, so it must
    // not be used below.
    RawCall<void>(cursor, 6);
    EXPECT_EQ(database.LiveCursors(), 0);
}

TEST(QueryInterfaces, DocumentSlotOrders) {
    testhost::TestDocumentStorage storage;
    storage.streams = {{"A", {1, 2, 3}, 40, true}};
    IDocumentStorage* s = &storage;
    EXPECT_EQ(RawCall<u16>(s, 9), 1);
    EXPECT_EQ(RawCall<u16>(s, 11, "A"), 0);
    EXPECT_EQ(RawCall<u32>(s, 12, u16{0}), 3u);
    EXPECT_EQ(RawCall<u32>(s, 16, u16{0}), 40u);
    testhost::TestEntryDirectory directory;
    directory.entries = {{"E", {9}, 0, true}};
    IEntryDirectory* d = &directory;
    EXPECT_EQ(RawCall<u16>(d, 8), 5);
    EXPECT_EQ(RawCall<u16>(d, 10, "E"), 0);
    EXPECT_EQ(RawCall<u32>(d, 11, "E"), 1u);
    EXPECT_EQ(RawCall<u16>(d, 13), 1);
    EXPECT_NE(RawCall<IEntryStream*>(d, 17, "E"), nullptr);
    u8 bytes[4] = {};
    // The entry holds one byte, so a request for four returns 1. Slot 14 takes the entry's index,
    // slot 9 its name.
    EXPECT_EQ(RawCall<u32>(d, 14, u16{0}, bytes, u32{4}), 1u);
    EXPECT_EQ(RawCall<u32>(d, 9, "E", bytes, u32{4}, u32{0}), 1u);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(RawCall<u16>(d, 15), 1);
    EXPECT_EQ(RawCall<u32>(s, 19, u32{1}), 1u);
    EXPECT_TRUE(RawCall<bool>(s, 18, u16{0}, u32{1}));
    // Compared before slot 20 runs, so the single index 0 in the list can only come from the slot
    // 18 call.
    EXPECT_EQ(storage.removed, std::vector<u16>{0});
    EXPECT_TRUE(RawCall<bool>(s, 20, "A"));
}

// Database and cursor doubles that note their destruction, for the
// destructor slots.
class DyingCursor : public IResultSet {
public:
    explicit DyingCursor(int* deaths) : m_deaths(deaths) {}
    bool First(u32, addr_word*) override { return false; }
    bool Next(u32, addr_word*) override { return false; }
    bool GetValue(u32, addr_word*) override { return false; }
    bool GetExtraValue(u32, addr_word, addr_word*) override { return false; }
    bool Select(u32, const addr_word*, IResultSet**) override { return false; }
    bool Clone(IResultSet**) override { return false; }
    // Deletes the object itself, so instances must come from new and the caller's pointer is dead
    // afterwards.
    void Release() override { delete this; }
    ~DyingCursor() override { ++*m_deaths; }

private:
    int* m_deaths;
};

class StatusDatabase : public IDatabase {
public:
    explicit StatusDatabase(int* deaths) : m_deaths(deaths) {}
    // Indexes 0 to 3 give an untouched record, higher ones an error carrying the index, so one
    // method supplies both the set and the unset form.
    ErrorRecord GetStatus(u16 index) override {
        ErrorRecord r;
        if (index > 3) r.SetErrorDetail(ERR_PARAMETER, index);
        return r;
    }
    u32 GetColumnKind(u32 column) override { return DBColumnKind(column); }
    bool Query(u32, u32, const addr_word*, IResultSet**) override { return false; }
    ~StatusDatabase() override { ++*m_deaths; }

private:
    int* m_deaths;
};

TEST(QueryInterfaces, StatusByValueAndDestructorSlots) {
    int deaths = 0;
    IDatabase* db = new StatusDatabase(&deaths);
    // The record is returned by value, which affects how the call hands back its result. The raw
    // type must therefore match ErrorRecord both in layout and in the way it is returned.
    testhost::RawErrorRecord r = RawCall<testhost::RawErrorRecord>(db, 0, u16{7});
    EXPECT_EQ(r.set, 1);
    EXPECT_EQ(r.code, u32{ERR_PARAMETER});
    EXPECT_EQ(r.detail, 7u);
    r = RawCall<testhost::RawErrorRecord>(db, 0, u16{1});
    EXPECT_EQ(r.set, 0);
    // An unset record still carries a nonzero-looking state of its own, ERR_NOT_INITIALISED, so
    // the set flag and not the code tells whether an error was recorded.
    EXPECT_EQ(r.code, u32{ERR_NOT_INITIALISED});
    // Three methods fill slots 0 to 2. The Itanium C++ ABI then gives the destructor two entries:
    // 3 destroys in place, 4 also frees the memory, as an object made with new needs.
    RawCall<void>(db, 4);  // deleting destructor
    EXPECT_EQ(deaths, 1);

    IResultSet* cursor = new DyingCursor(&deaths);
    // Seven methods fill slots 0 to 6, so by the same count the freeing destructor is 8. The
    // counter is shared with the database above, hence 2.
    RawCall<void>(cursor, 8);
    EXPECT_EQ(deaths, 2);
}

TEST(QueryInterfaces, PopulateSlotOrder) {
    testhost::TestPopulate populate;
    IDBPopulate* p = &populate;
    EXPECT_EQ(RawCall<u32>(p, 0), 1u);
    // The repeated call must give a new number, which tells this slot apart from one returning a
    // constant.
    EXPECT_EQ(RawCall<u32>(p, 0), 2u);
    const u8 digest[16] = {1, 2, 3};
    EXPECT_TRUE(RawCall<bool>(p, 1, digest, u32{9}));
    ASSERT_EQ(populate.added.size(), 1u);
    EXPECT_EQ(populate.added[0].second, 9u);
    EXPECT_TRUE(RawCall<bool>(p, 2));
    EXPECT_EQ(populate.finalizeCalls, 1);
    RawCall<void>(p, 3, true);
    EXPECT_EQ(populate.beginCalls, 1);
    EXPECT_TRUE(populate.lastPersistent);
    // Cleared first so that slot 4 has to answer false; the neighbouring slots 2 and 5 answer true
    // here and could not pass for it.
    populate.ready = false;
    EXPECT_FALSE(RawCall<bool>(p, 4));
    u8 state[DB_POPULATE_STATE_SIZE] = {};
    EXPECT_TRUE(RawCall<bool>(p, 5, static_cast<const u8*>(state), u32{DB_POPULATE_STATE_SIZE}));
    RawCall<void>(p, 6, static_cast<TCheckedArray<u8>*>(nullptr));
    EXPECT_EQ(populate.saveCalls, 1);
    EXPECT_EQ(RawCall<u32>(p, 7), u32{DB_POPULATE_STATE_SIZE});
}

// The position of a list is the kind its columns must map to: column 20 is in the list at position
// 2, so its kind is 2. Kind 8 has no column.
TEST(ValueKinds, ColumnKindMap) {
    const std::vector<std::vector<u32>> lists = {
        {0, 1, 4, 6, 7, 17, 31},
        {2, 5, 8, 11, 12, 13, 18, 19, 22, 26, 29, 33, 42, 48, 55, 58},
        {10, 20, 23, 25, 28, 35, 36, 38, 39, 44, 45, 46, 47, 59},
        {30, 32, 34, 37, 41, 43, 57},
        {3, 15, 56},
        {14, 16, 21, 24, 27, 40, 49, 50, 60},
        {9},
        {51, 52, 53},
        {},
        {54},
    };
    // Starts at -1 because 0 is a real kind; a column left out of the lists is then caught by the
    // loop over 0 to 60.
    std::vector<int> seen(61, -1);
    for (u32 kind = 0; kind < lists.size(); ++kind)
        for (u32 column : lists[kind]) {
            EXPECT_EQ(DBColumnKind(column), kind) << "column " << column;
            seen[column] = static_cast<int>(kind);
        }
    for (u32 column = 0; column <= 60; ++column) EXPECT_NE(seen[column], -1) << "column " << column;
    // Columns past 60 fall back to kind 0, the same answer as for column 0, so the result alone
    // does not reveal an unknown column.
    for (u32 column : {61u, 82u, 85u, 86u, 0xFFFFFFFFu}) EXPECT_EQ(DBColumnKind(column), 0u);
}


TEST(ValueKinds, CompareByKind) {
    // Separate arrays, not pointers to literals, which a compiler may merge: textA and textB must
    // have equal bytes at different addresses to tell kind 5 (pointer) from kind 7 (text).
    const char textA[] = "Boot.Agent";
    const char textB[] = "Boot.Agent";
    const char textC[] = "Boot.Agenx";
    const char textD[] = "Boot.Agent.A";
    // The first byte is the length. With length 3 the trailing x and y lie outside the compared
    // part, while countedD differs inside it.
    const u8 countedA[] = {3, 'a', 'b', 'c', 'x'};
    const u8 countedB[] = {3, 'a', 'b', 'c', 'y'};
    const u8 countedC[] = {4, 'a', 'b', 'c', 'x'};
    const u8 countedD[] = {3, 'a', 'b', 'd'};
    struct Case {
        u32 kind;
        // Holds a plain value or an address, depending on the kind. For kind 7 two nulls are equal
        // but one null is not; kinds without a comparison give false even for equal words.
        addr_word cell;
        addr_word key;
        bool equal;
    } cases[] = {
        {0, 0x12345678, 0x12345678, true},
        {0, 0x12345678, 0x02345678, false},
        {1, 0x80000001, 0x80000001, true},
        {1, 0x80000001, 0x00000001, false},
        {2, 0x1234ABCD, 0xFFFFABCD, true},   // differs above bit 15 only
        {2, 0x1234ABCD, 0x1234ABCE, false},
        {3, 7, 7, true},
        {3, 0x10007, 7, false},
        {4, 0x123456AB, 0xFFFFFFAB, true},   // differs above bit 7 only
        {4, 0x1AB, 0x1AC, false},
        {5, AddressWord(textA), AddressWord(textA), true},
        {5, AddressWord(textA), AddressWord(textB), false},  // same bytes, other pointer
        {6, 0x1000, 0x1000, true},
        {6, 0x1000, 0x1004, false},
        {7, AddressWord(textA), AddressWord(textB), true},
        {7, AddressWord(textA), AddressWord(textC), false},
        {7, AddressWord(textA), AddressWord(textD), false},
        {7, AddressWord(textA), 0, false},
        {7, 0, 0, true},
        {8, 0x2FF, 0x1FF, true},
        {8, 0x2FE, 0x2FF, false},
        {9, AddressWord(countedA), AddressWord(countedB), true},   // bytes past the length ignored
        {9, AddressWord(countedA), AddressWord(countedC), false},  // other length byte
        {9, AddressWord(countedA), AddressWord(countedD), false},
        {9, 0, AddressWord(countedA), false},
        {10, 5, 5, false},
        {0xFFFFFFFF, 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareByKind(c.kind, c.cell, c.key), c.equal)
            << "kind " << c.kind << " cell " << std::hex << c.cell << " key " << c.key;
}

}  // namespace

}  // namespace query_interfaces_test
