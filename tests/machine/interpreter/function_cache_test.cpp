// The subroutine cache: loading table 16 once, its failures, lookups by
// function id, and the memo an entry keeps of its last run.
#include <gtest/gtest.h>

#include <vector>

#include "host/services/test_allocator.h"
#include "host/machine/vm_database_double.h"
#include "machine/interpreter/function_cache.h"
#include "machine/interpreter/vm_markers.h"

namespace function_cache_test {

using namespace testhost;

namespace {

// Checks how subroutine entries are built from database rows and how an entry carries registers
// 0-7 across a call. Load counts the rows, makes an entry for each and returns a cache that the
// caller deletes, or null after releasing what it had built. SaveCallerRegisters goes before a run
// and StoreMemo after it; CanReplay then tells whether ReplayMemo can stand in for the next run. A
// register with all bits set counts as unset, which decides what is recorded and what is restored.
const u64 kUnset = ~0ull;

struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

class FunctionCacheTest : public ::testing::Test {
protected:
    FunctionCacheTest() {
        for (u64& r : markers.markers) r = kUnset;
        markers.dirtyGroups = 0;
    }
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
    // Declared after live, so the database is destroyed before live counts the blocks.
    VmDatabaseDouble database;
    CVMMarkers markers;
};

}  // namespace

TEST_F(FunctionCacheTest, LoadsEveryRowOnce) {
    database.AddFunction({0x15, 0});
    database.AddFunction({0x05, 0x15, 0});
    database.AddFunction({0x07, 0});
    CVirtranFunctionCache* cache = CVirtranFunctionCache::Load(&database);
    ASSERT_NE(nullptr, cache);
    // Load goes through the rows twice, to count them and to read them, but on a single query.
    EXPECT_EQ(1, database.Queries());
    EXPECT_EQ((std::pair<u32, u32>(16, 49)), database.QueryLog()[0]);
    EXPECT_EQ(0, database.LiveCursors()) << "the answer is released";
    ASSERT_EQ(3u, cache->Count());
    for (u32 i = 0; i < 3; ++i) {
        CVirtranFunctionCacheEntry* entry = cache->Get(CFunctionID(i));
        ASSERT_NE(nullptr, entry) << i;
        EXPECT_EQ(database.FunctionCode(i), entry->code);
        EXPECT_EQ(0u, entry->memoFlag);
        EXPECT_EQ(0u, entry->endPosition);
        EXPECT_EQ(0u, entry->result);
        EXPECT_EQ(0u, entry->stopFlag);
        EXPECT_EQ(0u, entry->savedMask);
        for (u64 r : entry->savedRegisters) EXPECT_EQ(kUnset, r);
    }
    // Function 3 with three rows: no entry.
    EXPECT_EQ(nullptr, cache->Get(CFunctionID(3)));
    EXPECT_EQ(nullptr, cache->Get(CFunctionID(0xFFFFFFFF)));
    // Set replaces (and frees) an entry; an index past the count is refused.
    CVirtranFunctionCacheEntry* replacement = new CVirtranFunctionCacheEntry(nullptr);
    // A successful Set hands the entry over to the cache, which frees it later. That is why
    // replacement is not deleted here, while the refused stray below still belongs to the test.
    EXPECT_TRUE(cache->Set(CFunctionID(1), replacement));
    EXPECT_EQ(replacement, cache->Get(CFunctionID(1)));
    EXPECT_TRUE(cache->Set(CFunctionID(2), nullptr));
    EXPECT_EQ(nullptr, cache->Get(CFunctionID(2)));
    CVirtranFunctionCacheEntry* stray = new CVirtranFunctionCacheEntry(nullptr);
    EXPECT_FALSE(cache->Set(CFunctionID(3), stray));
    delete stray;
    cache->SetMainCodeStart(database.FunctionCode(0));
    EXPECT_EQ(database.FunctionCode(0), cache->MainCodeStart());
    delete cache;
}

TEST_F(FunctionCacheTest, LoadFailuresKeepNothing) {
    EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(nullptr));
    EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(&database)) << "table 16 without rows";
    database.AddRow(16);  // a row without code
    EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(&database));
    // The row without code has to go, or the loads below would fail because of it and not for the
    // reason each one sets up.
    database.ClearTable(16);
    for (int i = 0; i < 4; ++i) database.AddFunction({0x07, 0});
    database.RefuseQueries(true);
    EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(&database));
    database.RefuseQueries(false);
    // Reads: 4 rows while counting, then the rows again. Each read of the
    // second pass failing in turn, and each allocation.
    for (long fail = 4; fail < 8; ++fail) {
        // Reads are numbered from 0: with four rows, 0 to 3 belong to the counting pass and 4 to 7
        // to the second, so the loop breaks that pass at each row in turn.
        database.FailReadAt(fail);
        EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(&database)) << fail;
        database.FailReadAt(-1);
        EXPECT_EQ(0, database.LiveCursors());
        EXPECT_EQ(0, allocator.LiveBlocks());
    }
    // Refusing after 0 to 5 allocations stops a load of four rows each time, so caches left at
    // different stages of building have to be released.
    for (long refuse = 0; refuse < 6; ++refuse) {
        allocator.RefuseAfter(refuse);
        EXPECT_EQ(nullptr, CVirtranFunctionCache::Load(&database)) << refuse;
        allocator.RefuseAfter(-1);
        EXPECT_EQ(0, database.LiveCursors());
        EXPECT_EQ(0, allocator.LiveBlocks());
    }
    CVirtranFunctionCache* cache = CVirtranFunctionCache::Load(&database);
    ASSERT_NE(nullptr, cache);
    EXPECT_EQ(4u, cache->Count());
    delete cache;
}

// A subroutine run: the caller's registers 0-7 go aside, the subroutine's
// registers are recorded, the caller's come back where it left them unset.
TEST_F(FunctionCacheTest, MemoOfOneRunAndItsReplay) {
    CVirtranFunctionCacheEntry entry(nullptr);
    // A stale stop flag, to show that saving the caller's registers clears it before the run.
    entry.stopFlag = 1;
    markers.markers[0] = 100;
    markers.markers[3] = 300;
    markers.markers[8] = 800;
    entry.SaveCallerRegisters(&markers);
    EXPECT_EQ(0u, entry.stopFlag);
    for (u32 r = 0; r < 8; ++r) EXPECT_EQ(kUnset, markers.markers[r]) << r;
    EXPECT_EQ(800u, markers.markers[8]);
    EXPECT_EQ(static_cast<u32>(VM_GROUP_0_7), markers.dirtyGroups);

    // The subroutine sets registers 3 and 7 and stops.
    markers.markers[3] = 33;
    markers.markers[7] = 77;
    entry.stopFlag = 1;
    // Cleared so that the mark checked below can come from StoreMemo alone.
    markers.dirtyGroups = 0;
    entry.StoreMemo(&markers, 0x1234, 2, false);
    EXPECT_EQ(1u, entry.memoFlag);
    EXPECT_EQ(0x1234u, entry.endPosition);
    EXPECT_EQ(2u, entry.result);
    // Register r is bit 7 - r: register 3 gives 0x10 and register 7 gives 0x01, together 0x11.
    EXPECT_EQ(0x11u, entry.savedMask) << "bits 7-3 and 7-7";
    EXPECT_EQ(100u, markers.markers[0]) << "left unset: the caller's value is back";
    EXPECT_EQ(33u, markers.markers[3]);
    EXPECT_EQ(77u, markers.markers[7]);
    EXPECT_EQ(kUnset, markers.markers[1]);
    EXPECT_EQ(static_cast<u32>(VM_GROUP_0_7), markers.dirtyGroups);
    // Register 0 is recorded as unset, not as the 100 just given back; otherwise a replay could
    // force this caller's value on a later one.
    EXPECT_EQ(kUnset, entry.savedRegisters[0]);

    // The replay writes the recorded registers only.
    for (u32 r = 0; r < 8; ++r) markers.markers[r] = 5;
    markers.dirtyGroups = 0;
    u64 position = 0;
    u16 result = 0;
    EXPECT_TRUE(entry.CanReplay(false));
    EXPECT_FALSE(entry.CanReplay(true)) << "memos off";
    // The recorded run had its stop flag at 1 and the replay answers 1; the end position and the
    // result come back through the pointers.
    EXPECT_EQ(1u, entry.ReplayMemo(&markers, &position, &result));
    EXPECT_EQ(0x1234u, position);
    EXPECT_EQ(2u, result);
    EXPECT_EQ((std::vector<u64>{5, 5, 5, 33, 5, 5, 5, 77}), std::vector<u64>(markers.markers, markers.markers + 8));
    EXPECT_EQ(static_cast<u32>(VM_GROUP_0_7), markers.dirtyGroups);
}

TEST_F(FunctionCacheTest, NoMemoWhileMemosAreOffOrForgotten) {
    CVirtranFunctionCacheEntry entry(nullptr);
    EXPECT_FALSE(entry.CanReplay(false)) << "no memo yet";
    markers.markers[2] = 22;
    entry.SaveCallerRegisters(&markers);
    entry.StoreMemo(&markers, 9, 2, true);
    EXPECT_FALSE(entry.CanReplay(false));
    EXPECT_EQ(0u, entry.memoFlag);
    EXPECT_EQ(22u, markers.markers[2]) << "the caller's registers come back all the same";
    entry.SaveCallerRegisters(&markers);
    entry.StoreMemo(&markers, 9, 2, false);
    EXPECT_TRUE(entry.CanReplay(false));

    database.AddFunction({0x07, 0});
    database.AddFunction({0x07, 0});
    CVirtranFunctionCache* cache = CVirtranFunctionCache::Load(&database);
    ASSERT_NE(nullptr, cache);
    // Set by hand in place of a real run, so that there is a memo to forget.
    cache->Get(CFunctionID(0))->memoFlag = 1;
    cache->Get(CFunctionID(1))->memoFlag = 1;
    // The emptied slot makes ForgetMemos meet a null entry, which it has to pass over.
    ASSERT_TRUE(cache->Set(CFunctionID(1), nullptr));
    cache->ForgetMemos();
    EXPECT_FALSE(cache->Get(CFunctionID(0))->CanReplay(false));
    delete cache;
}

}  // namespace function_cache_test
