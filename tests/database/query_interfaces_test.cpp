// The slot orders a host sees in the query interfaces, called through the raw
// tables.
#include <gtest/gtest.h>

#include "database/query_interfaces.h"
#include "host/raw_call.h"
#include "host/test_documents.h"
#include "host/test_sampling_database.h"

namespace {

using testhost::RawCall;

TEST(QueryInterfaces, SlotOrders) {
    testhost::TestSamplingDatabase database;
    database.Set(10, 4, 7);
    // Calls go through the base pointer because the slots being checked are those of the
    // interface, whatever the double adds of its own.
    IDatabase* db = &database;
    EXPECT_EQ(RawCall<u32>(db, 1, u32{20}), 2u);
    IResultSet* cursor = nullptr;
    // A bare nullptr has its own type, so the cast spells out the pointer type of the key
    // argument. Without a key the cursor is still expected to hold the stored row.
    ASSERT_TRUE(RawCall<bool>(db, 2, u32{11}, u32{1}, static_cast<const u32*>(nullptr), &cursor));
    ASSERT_NE(cursor, nullptr);
    u32 value = 0;
    EXPECT_TRUE(RawCall<bool>(cursor, 2, u32{19}, &value));
    EXPECT_EQ(value, 4u);
    EXPECT_TRUE(RawCall<bool>(cursor, 0, u32{20}, &value));
    EXPECT_EQ(value, 7u);
    // Only one row was stored, so after First the walk is already at its end.
    EXPECT_FALSE(RawCall<bool>(cursor, 1, u32{20}, &value));
    EXPECT_EQ(database.LiveCursors(), 1);
    RawCall<void>(cursor, 6);
    EXPECT_EQ(database.LiveCursors(), 0);
}

TEST(QueryInterfaces, DocumentSlotOrders) {
    testhost::TestDocumentStorage storage;
    storage.streams = {{"A", {1, 2, 3}, 40, true}};
    IDocumentStorage* s = &storage;
    EXPECT_EQ(RawCall<u16>(s, 9), 1);
    // The name lookup returns index 0, which the next two calls use: 3 is the number of bytes in
    // the stream, 40 the separate value given beside them.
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
}

}  // namespace
