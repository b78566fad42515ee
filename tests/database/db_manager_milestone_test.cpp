// A host loads DAT sets through class 7 the way it does in production: the
// factory from func_table (the linked copy or the built library opened with
// dlopen), raw slot calls to IDBManager, and the IDatabase and IResultSet
// it hands out; every block comes back when the manager is released.
#include <gtest/gtest.h>

#include "db_manager_kit.h"

namespace {

using namespace mgrtest;
using dattest::Route;

const EntryTable* LoadedTable() {
    static testhost::LoadedLibrary library;
    return library.Table();
}

class Milestone : public testing::TestWithParam<bool> {
protected:
    Milestone() : kit(GetParam() ? LoadedTable() : &func_table) {}
    void SetUp() override { ASSERT_NE(kit.Manager(), nullptr); }
    void TearDown() override {
        kit.Release();
        EXPECT_EQ(kit.allocator.LiveBlocks(), 0);
    }

    testhost::ScopedAllocator scoped{&linkedAllocator};
    testhost::TestAllocator linkedAllocator;
    ManagerHost kit;
};

TEST_P(Milestone, RouteASetLoadsAndAnswers) {
    const dattest::BuiltSet built = dattest::BuildSet(LoadableSet(Route::A, 2));
    std::unique_ptr<HostSet> set = DatFiles(built);
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(2, set->Descriptor()));
    EXPECT_TRUE(kit.Load());
    EXPECT_EQ(set->SetStatus(), 0);
    EXPECT_EQ(set->FileStatuses(), (std::vector<u16>{0, 0, 0}));
    EXPECT_EQ(kit.Count(), 1);
    u32 registration = 0;
    void* db = kit.Newest(&registration);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(registration, 1u);
    const std::vector<std::vector<u32>> info = RawRows(db, 0, {29, 33});
    EXPECT_EQ(info.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Copies, Milestone, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Loaded" : "Linked"; });

}  // namespace
