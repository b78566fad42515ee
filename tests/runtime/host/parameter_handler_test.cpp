// The scan-parameter table and the records the host builds for it.
#include <gtest/gtest.h>

#include <cstring>

#include "host/services/test_parameters.h"
#include "runtime/host/parameter_handler.h"

namespace parameter_handler_test {

namespace {

using testhost::ParameterListBuilder;

// Checks the memory layout itself, without the builder the other tests use. Number 401 is 0x0191,
// stored low byte first as 0x91, 0x01.
TEST(ParameterHandler, ReadsItemsAHostLaidOutAsBytes) {
#if !defined(SCANCORE_HOST_LAYOUT)
    // An item's value and the list's item pointer take four bytes each here, which fits only where
    // pointers are 32 bits wide.
    GTEST_SKIP() << "the bytes are the 32-bit host layout";
#endif
    // Two items exactly as a host writes them: u16 size, u16 number, u32
    // length, u32 value, little-endian; then the list {u16, u16 count, items}.
    alignas(4) u8 bytes[24] = {
        12, 0, 0x91, 0x01, 5, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,  // number 401, length 5
        12, 0, 0x65, 0x00, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE,  // number 101
    };
    // The leading field is filled with 0xFF to show that the lookup does not depend on it. The
    // count of 2 follows at byte 2 and the item pointer at byte 4.
    u8 listBytes[8] = {0xFF, 0xFF, 2, 0};
    const void* items = bytes;
    memcpy(listBytes + 4, &items, 4);

    CParameterHandler table(reinterpret_cast<const ParameterList*>(listBytes));
    void* value = nullptr;
    u32 length = 0;
    ASSERT_TRUE(table.GetParameter(401, &value, &length));
    EXPECT_EQ(reinterpret_cast<void*>(0x12345678), value);
    EXPECT_EQ(5u, length);
    ASSERT_TRUE(table.GetParameter(101, &value, &length));
    EXPECT_EQ(reinterpret_cast<void*>(0xDEADBEEF), value);
    EXPECT_EQ(0u, length);
    // The address lies inside the caller's own array, at the second 12-byte item. The table refers
    // to the host's items and does not copy them, so they must outlive it.
    EXPECT_EQ(static_cast<const void*>(bytes + 12), table.Item(101));
}

// The table covers numbers 0 to 999. Items with higher numbers are passed over when it is built,
// without an error or a duplicate flag.
TEST(ParameterHandler, NumbersOutsideTheTableAreAbsent) {
    ParameterListBuilder builder;
    builder.Add(999, 1).Add(1000, 2).Add(1001, 3).Add(65535, 4).Add(0, 5);
    CParameterHandler table(builder.List());
    // 0x10000 cut to 16 bits would be 0, which is present with value 5, so its absence shows that
    // the full 32-bit number is compared.
    for (u32 number : {1000u, 1001u, 65535u, 0x10000u, 0xFFFFFFFFu}) {
        // The marker value shows that a failed lookup leaves the caller's variable alone.
        void* value = reinterpret_cast<void*>(0x77);
        EXPECT_FALSE(table.GetParameter(number, &value, nullptr)) << number;
        EXPECT_EQ(reinterpret_cast<void*>(0x77), value);
    }
    void* value = nullptr;
    EXPECT_TRUE(table.GetParameter(999, &value, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(1), value);
    EXPECT_TRUE(table.GetParameter(0, &value, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(5), value);
    EXPECT_FALSE(table.GetParameter(500, &value, nullptr));
    EXPECT_FALSE(table.HasDuplicate());
}

TEST(ParameterHandler, FirstItemWinsAndSetsTheDuplicateFlag) {
    ParameterListBuilder builder;
    builder.Add(7, 111).Add(8, 1).Add(7, 222);
    CParameterHandler table(builder.List());
    void* value = nullptr;
    ASSERT_TRUE(table.GetParameter(7, &value, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(111), value);
    EXPECT_TRUE(table.HasDuplicate());
    // A duplicate raises only its own flag. The status stays 0 until a later call such as
    // ResetReservedNumbers acts on it.
    EXPECT_EQ(0, table.Status());
}

// Either output pointer may be null independently of the other, and the return value still tells
// whether the number is present.
TEST(ParameterHandler, NullOutPointersOnlyAnswerPresence) {
    ParameterListBuilder builder;
    builder.Add(590, 1, 4);
    CParameterHandler table(builder.List());
    EXPECT_TRUE(table.GetParameter(590, nullptr, nullptr));
    EXPECT_FALSE(table.GetParameter(591, nullptr, nullptr));
    u32 length = 0;
    EXPECT_TRUE(table.GetParameter(590, nullptr, &length));
    EXPECT_EQ(4u, length);
}

TEST(ParameterHandler, EmptyOrNullListsGiveAnEmptyTable) {
    // The count claims five items but the pointer is null, so the pointer has to be tested before
    // the count is used.
    ParameterList noItems = {0, 5, nullptr};
    ParameterListBuilder empty;
    const ParameterList* lists[] = {nullptr, &noItems, empty.List()};
    for (const ParameterList* list : lists) {
        CParameterHandler table(list);
        for (u32 number = 0; number < 1000; ++number) ASSERT_FALSE(table.GetParameter(number, nullptr, nullptr));
        table.AddItems(list);
        table.RemoveItems(list);
        EXPECT_EQ(0, table.Status());
    }
}

// Adding 7 to a table without it succeeds. Adding 8 is refused with status 3, and adding a 101
// that is already there gives status 15 and keeps the first item.
TEST(ParameterHandler, AddItemsTakesOnly7And101) {
    ParameterListBuilder base;
    base.Add(101, 1);
    CParameterHandler table(base.List());

    ParameterListBuilder add7;
    add7.Add(7, 70);
    table.AddItems(add7.List());
    EXPECT_EQ(0, table.Status());
    void* value = nullptr;
    EXPECT_TRUE(table.GetParameter(7, &value, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(70), value);

    ParameterListBuilder add8;
    add8.Add(8, 80);
    table.AddItems(add8.List());
    EXPECT_EQ(3, table.Status());
    EXPECT_FALSE(table.GetParameter(8, nullptr, nullptr));

    // A new table is needed because the refused 8 has already left status 3 in the first one.
    CParameterHandler fresh(base.List());
    ParameterListBuilder add101;
    add101.Add(101, 2);
    fresh.AddItems(add101.List());
    EXPECT_EQ(15, fresh.Status());
    EXPECT_TRUE(fresh.GetParameter(101, &value, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(1), value);  // the first stays
}

TEST(ParameterHandler, RemoveItemsEmptiesTheListedNumbers) {
    ParameterListBuilder base;
    base.Add(5, 1).Add(6, 2).Add(999, 3);
    CParameterHandler table(base.List());
    ParameterListBuilder remove;
    // Only the numbers matter for removal, not the values. 1000 and 65535 lie outside the table
    // and must be ignored without touching anything else.
    remove.Add(5, 0).Add(999, 0).Add(1000, 0).Add(65535, 0);
    table.RemoveItems(remove.List());
    EXPECT_FALSE(table.GetParameter(5, nullptr, nullptr));
    EXPECT_FALSE(table.GetParameter(999, nullptr, nullptr));
    EXPECT_TRUE(table.GetParameter(6, nullptr, nullptr));
}

// Mode 0 empties the reserved numbers it finds and sets status 13, or leaves 0 if it finds none.
// With the duplicate flag set it empties nothing and gives 15. Mode 1 has a set of its own,
// ignores the flag and leaves the status at 0. Mode 9 stands for the other values, which behave as
// mode 0.
TEST(ParameterHandler, ResetReservedNumbers) {
    struct Case {
        const char* name;
        std::vector<u16> filled;
        bool duplicate;
        u16 mode;
        u16 status;
        std::vector<u16> emptied;
        std::vector<u16> kept;
    } cases[] = {
        {"mode 0 empties 553", {553, 400}, false, 0, 13, {553}, {400}},
        {"mode 0 empties the whole reserved set", {302, 1, 523, 102, 592, 7}, false, 0, 13,
         {302, 1, 523, 102, 592}, {7}},
        {"mode 0 with nothing reserved", {400, 7}, false, 0, 0, {}, {400, 7}},
        {"other modes act as mode 0", {586}, false, 9, 13, {586}, {}},
        {"duplicate flag stops mode 0", {553, 400}, true, 0, 15, {}, {553, 400}},
        {"mode 1 empties its set", {110, 7, 116, 605, 553}, false, 1, 0, {110, 7, 116, 605}, {553}},
        {"mode 1 ignores the duplicate flag", {609, 400}, true, 1, 0, {609}, {400}},
    };
    for (const Case& c : cases) {
        ParameterListBuilder builder;
        for (u16 number : c.filled) builder.Add(number, number);
        // Repeating the last number is enough to raise the flag: {553, 400} becomes 553, 400, 400.
        // The extra item is not stored, since the first one wins.
        if (c.duplicate) builder.Add(c.filled.back(), 0);
        CParameterHandler table(builder.List());
        table.ResetReservedNumbers(c.mode);
        EXPECT_EQ(c.status, table.Status()) << c.name;
        for (u16 number : c.emptied) EXPECT_FALSE(table.GetParameter(number, nullptr, nullptr)) << c.name << " " << number;
        for (u16 number : c.kept) EXPECT_TRUE(table.GetParameter(number, nullptr, nullptr)) << c.name << " " << number;
    }
}

// The first reset empties 553 and leaves status 13, which blocks the second. Number 110 therefore
// survives, although mode 1 would empty it on a table with status 0.
TEST(ParameterHandler, ResetDoesNothingOnceTheStatusIsSet) {
    ParameterListBuilder builder;
    builder.Add(553, 1).Add(110, 2);
    CParameterHandler table(builder.List());
    table.ResetReservedNumbers(0);
    ASSERT_EQ(13, table.Status());
    table.ResetReservedNumbers(1);
    EXPECT_TRUE(table.GetParameter(110, nullptr, nullptr));
    EXPECT_EQ(13, table.Status());
}

}  // namespace

}  // namespace parameter_handler_test
