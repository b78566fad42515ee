// The engine of a loaded set over tables handed to it: routing of table ids
// to fixed and generic tables, the paged generic-table array, build statuses
// and the order in which tables are destroyed.
#include <gtest/gtest.h>

#include <vector>

#include "database/query/db_engine.h"
#include "database/query/db_result_set.h"
#include "../engine_tables.h"
#include "host/services/test_allocator.h"

namespace db_engine_test {

namespace {

using dbtest::MakeTable;
using dbtest::RowTable;
using dbtest::TableSpec;

class Engine : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scope{&allocator};

    // Column 40 of every row table `id` answers, or {} when the query finds nothing.
    static std::vector<u32> Column40(CDB5000& engine, u32 id) {
        std::vector<u32> values;
        IResultSet* cursor = nullptr;
        if (!engine.Query(id, 1, nullptr, &cursor)) {
            EXPECT_EQ(cursor, nullptr);
            return values;
        }
        addr_word value = 0;
        for (bool ok = cursor->First(40, &value); ok; ok = cursor->Next(40, &value)) values.push_back(static_cast<u32>(value));
        cursor->Release();
        return values;
    }
};

TEST_F(Engine, RoutesIdsToFixedThenGenericTables) {
    {
        CDB5000 engine(nullptr, nullptr, nullptr, false);
        EXPECT_FALSE(engine.IsInformationOnly());
        ASSERT_TRUE(engine.AdoptTable(9, MakeTable(0, 40, {90, 91})));
        ASSERT_TRUE(engine.AdoptTable(23, MakeTable(0, 40, {230})));
        // Generic tables: two carry id 300 (the first answers), one carries
        // id 8, whose fixed table was not built, one id 9, hidden by table 9.
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(300, 40, {1, 2, 3})));
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(8, 40, {80})));
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(300, 40, {4})));
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(9, 40, {99})));
        EXPECT_EQ(engine.GenericCount(), 4u);

        EXPECT_EQ(Column40(engine, 9), (std::vector<u32>{90, 91}));
        EXPECT_EQ(Column40(engine, 23), (std::vector<u32>{230}));
        EXPECT_EQ(Column40(engine, 300), (std::vector<u32>{1, 2, 3}));
        EXPECT_EQ(Column40(engine, 8), (std::vector<u32>{80}));
        for (u32 id : {0u, 10u, 22u, 24u, 301u, 0xFFFFFFFFu}) EXPECT_EQ(Column40(engine, id), std::vector<u32>{}) << id;

        // Keyed queries reach the table's own lookup: row numbers here.
        addr_word key = 1;
        IResultSet* cursor = nullptr;
        ASSERT_TRUE(engine.Query(300, 12, &key, &cursor));
        addr_word value = 0;
        EXPECT_TRUE(cursor->First(40, &value));
        EXPECT_EQ(value, 2u);
        cursor->Release();
        key = 3;
        cursor = reinterpret_cast<IResultSet*>(1);
        EXPECT_FALSE(engine.Query(300, 12, &key, &cursor));
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(engine.QueryTable(300, 12, &key), nullptr);

        // A null out pointer answers false and creates nothing.
        long before = allocator.LiveBlocks();
        EXPECT_FALSE(engine.Query(9, 1, nullptr, nullptr));
        EXPECT_EQ(allocator.LiveBlocks(), before);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(Engine, DestroysTablesInItsOrder) {
    std::vector<u32> destroyed;
    {
        CDB5000 engine(nullptr, nullptr, nullptr, false);
        for (u32 id : {0u, 11u, 12u, 13u, 9u, 10u, 8u, 2u, 7u, 6u, 3u, 4u, 14u, 15u, 16u, 20u, 21u, 22u, 23u}) {
            ASSERT_TRUE(engine.AdoptTable(id, MakeTable(id, 40, {id}, &destroyed))) << id;
        }
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(100, 40, {}, &destroyed)));
        ASSERT_TRUE(engine.AddGenericTable(MakeTable(101, 40, {}, &destroyed)));
        // An id without a fixed table is refused and its table destroyed.
        EXPECT_FALSE(engine.AdoptTable(5, MakeTable(5, 40, {}, &destroyed)));
        EXPECT_FALSE(engine.Status().IsSet());
        ASSERT_EQ(destroyed, (std::vector<u32>{5}));
        destroyed.clear();
    }
    EXPECT_EQ(destroyed,
              (std::vector<u32>{16, 15, 14, 3, 4, 0, 11, 12, 13, 9, 10, 8, 22, 23, 7, 2, 6, 20, 21, 100, 101}));
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(Engine, KeepsTheFirstBuildFailure) {
    CDB5000 engine(nullptr, nullptr, nullptr, true);
    EXPECT_TRUE(engine.IsInformationOnly());
    EXPECT_FALSE(engine.Status().IsSet());

    TableSpec verbs;
    verbs.columns = {54};
    verbs.failWith = ERR_DAT_CORRUPTED;
    EXPECT_FALSE(engine.AdoptTable(20, new RowTable(verbs), false));  // its status is not taken
    EXPECT_FALSE(engine.Status().IsSet());

    TableSpec failing = verbs;
    failing.failWith = ERR_DAT_CONFIGURATION;
    EXPECT_FALSE(engine.AdoptTable(16, new RowTable(failing)));
    EXPECT_EQ(engine.Status().code, u32{ERR_DAT_CONFIGURATION});
    EXPECT_EQ(engine.FixedTable(16)->BuildStatus().code, u32{ERR_DAT_CONFIGURATION});

    failing.failWith = ERR_OUT_OF_MEMORY;
    EXPECT_FALSE(engine.AdoptTable(15, new RowTable(failing)));
    EXPECT_FALSE(engine.AdoptTable(14, nullptr));
    EXPECT_EQ(engine.Status().code, u32{ERR_DAT_CONFIGURATION});
    EXPECT_EQ(engine.FixedTable(14), nullptr);

    // A table that could not be allocated when nothing failed before.
    CDB5000 other(nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(other.AdoptTable(9, nullptr));
    EXPECT_EQ(other.Status().code, u32{ERR_OUT_OF_MEMORY});
    // A table without cell store answers nothing.
    TableSpec closed;
    closed.open = false;
    EXPECT_TRUE(other.AdoptTable(21, new RowTable(closed)));
    EXPECT_EQ(other.QueryTable(21, 1, nullptr), nullptr);
}

TEST_F(Engine, GenericTablesPastOnePage) {
    CDB5000 engine(nullptr, nullptr, nullptr, false);
    // Slots past the first 4096 lie in a second page; tables without a cell
    // store keep this cheap.
    TableSpec bare;
    bare.open = false;
    for (u32 i = 0; i < DB_GENERIC_PER_PAGE; ++i) {
        bare.id = 1000 + i;
        ASSERT_TRUE(engine.AddGenericTable(new RowTable(bare)));
    }
    ASSERT_TRUE(engine.AddGenericTable(MakeTable(77, 40, {7})));
    EXPECT_EQ(engine.GenericCount(), DB_GENERIC_PER_PAGE + 1);
    EXPECT_EQ(Column40(engine, 77), (std::vector<u32>{7}));
    EXPECT_EQ(engine.GenericTable(DB_GENERIC_PER_PAGE)->TableId(), 77u);
    EXPECT_EQ(engine.GenericTable(DB_GENERIC_PER_PAGE + 1), nullptr);

    // No memory for the third page: the table is destroyed, the count stays.
    for (u32 i = engine.GenericCount(); i < 2 * DB_GENERIC_PER_PAGE; ++i) {
        ASSERT_TRUE(engine.AddGenericTable(new RowTable(bare)));
    }
    RowTable* late = MakeTable(78, 40, {8});
    ASSERT_NE(late, nullptr);
    long before = allocator.LiveBlocks();
    allocator.RefuseAfter(0);
    EXPECT_FALSE(engine.AddGenericTable(late));
    allocator.RefuseAfter(-1);
    EXPECT_LT(allocator.LiveBlocks(), before);  // the table is gone
    EXPECT_EQ(engine.GenericStatus().code, u32{ERR_OUT_OF_MEMORY});
    EXPECT_FALSE(engine.Status().IsSet());
    EXPECT_EQ(engine.GenericCount(), 2 * DB_GENERIC_PER_PAGE);
    EXPECT_EQ(Column40(engine, 78), std::vector<u32>{});
}

}  // namespace

}  // namespace db_engine_test
