// A host loads DAT sets through class 7 the way it does in production: the
// factory from func_table (the linked copy or the built library opened with
// dlopen), raw slot calls to IDBManager, and the IDatabase and IResultSet
// it hands out; every block comes back when the manager is released.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/query/db_value_kind.h"
#include "../db_manager_kit.h"

namespace db_manager_milestone_test {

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

std::vector<u16> Kinds(HostSet& set) {
    std::vector<u16> kinds;
    for (auto& f : set.files) kinds.push_back(f->kind);
    return kinds;
}

std::string Text(addr_word pointer, u32 length) {
    return std::string(WordAddress<const char>(pointer), length);
}

// A route-A set of stored bodies (type 7) with an extra file and a route-B
// set of bzip2 bodies (type 2) as DAT files: both load, the extra set joins
// the first set in load order, and the answers come through raw slots.
TEST_P(Milestone, DatSetsLoadAndAnswerThroughRawSlots) {
    dattest::DatSetDesc first = LoadableSet(Route::A, 7);
    const dattest::DatSetDesc model = dattest::ModelSet(1);
    first.hasExtra = true;
    first.extra = model.extra;
    const dattest::BuiltSet builtA = dattest::BuildSet(first);
    const dattest::BuiltSet builtB = dattest::BuildSet(LoadableSet(Route::B, 2, false));
    std::unique_ptr<HostSet> a = DatFiles(builtA), b = DatFiles(builtB), extra = Single(builtA.extra);

    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_FALSE(kit.SetMode(1));
    ASSERT_TRUE(kit.Register(2, b->Descriptor()));
    ASSERT_TRUE(kit.Register(7, a->Descriptor()));
    ASSERT_TRUE(kit.Register(4, extra->Descriptor()));
    EXPECT_EQ(b->status.registration, 1u);
    EXPECT_EQ(a->status.registration, 2u);
    EXPECT_EQ(extra->status.registration, 3u);
    EXPECT_EQ(a->status.setType, 7);

    ASSERT_TRUE(kit.Load());
    for (HostSet* set : {a.get(), b.get()}) {
        EXPECT_EQ(set->SetStatus(), 0);
        EXPECT_EQ(set->FileStatuses(), (std::vector<u16>{0, 0, 0}));
        EXPECT_EQ(Kinds(*set), (std::vector<u16>{0, 1, 2}));
        EXPECT_EQ(set->File(0).info33, 7);
        EXPECT_EQ(set->status.info30, 0xA0A0A073u);
        EXPECT_EQ(set->status.info31, 0x77u);
        EXPECT_EQ(set->status.info32, 0x5E7A1D01u);
        EXPECT_EQ(set->status.info37, 0x249u);
    }
    EXPECT_EQ(extra->SetStatus(), 0);
    EXPECT_EQ(extra->File(0).kind, 3);
    EXPECT_EQ(extra->File(0).status, 0);

    // Load order 7 before 2; equal information values: the first loaded is the newest.
    ASSERT_EQ(kit.Count(), 2);
    u32 registration = 0;
    void* newest = kit.Newest(&registration);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(registration, 2u);
    void* db0 = kit.Database(0, &registration);
    EXPECT_EQ(db0, newest);
    EXPECT_EQ(registration, 2u);
    void* db1 = kit.Database(1, &registration);
    ASSERT_NE(db1, nullptr);
    EXPECT_EQ(registration, 1u);
    EXPECT_EQ(kit.Database(2, &registration), nullptr);
    void* plain = nullptr;
    EXPECT_TRUE(RawCall<bool>(kit.Manager(), SLOT_NEWEST_DATABASE, &plain));
    EXPECT_EQ(plain, newest);
    EXPECT_EQ(RawCall<DatSetStatus*>(kit.Manager(), SLOT_FIND_REGISTERED, 3u), &extra->status);
    u32 number = 0;
    EXPECT_TRUE(RawCall<bool>(kit.Manager(), SLOT_REGISTRATION, u16{4}, &number));
    EXPECT_EQ(number, 3u);
    EXPECT_FALSE(RawCall<bool>(kit.Manager(), SLOT_REGISTRATION, u16{7}, &number));

    // Table 0: find, repair, names and the extra database's row.
    const std::vector<std::vector<addr_word>> info = RawRows(newest, 0, {29, 33, 34});
    EXPECT_EQ(info, (std::vector<std::vector<addr_word>>{{0, 7, 1}, {2, 7, 1}, {1, 7, 1}, {3, 0, 3}}));
    EXPECT_EQ(RawRows(db1, 0, {29}).size(), 3u);
    // Names of the extra drivers; the defaults of the definitions record.
    std::vector<std::string> names;
    for (const auto& row : RawRows(newest, 9, {14, 15})) names.push_back(Text(row[0], row[1]));
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha (ED)", "Twenty-seven bytes of name!"}));
    const addr_word key = 8;
    EXPECT_EQ(RawRows(newest, 21, {59, 60}, 59, &key), (std::vector<std::vector<addr_word>>{{8, 5}}));
    EXPECT_EQ(RawRows(db1, 21, {59, 60}, 59, &key), (std::vector<std::vector<addr_word>>{{8, 5}}));

    // Load records by value, column kinds.
    EXPECT_FALSE(RawStatus(newest, 0).IsSet());
    const ErrorRecord bad = RawStatus(newest, 4);
    EXPECT_TRUE(bad.IsSet());
    EXPECT_EQ(bad.code, static_cast<u32>(ERR_PARAMETER));
    EXPECT_EQ(RawCall<u32>(newest, DB_SLOT_COLUMN_KIND, 59u), DBColumnKind(59));
    EXPECT_EQ(RawCall<u32>(newest, DB_SLOT_COLUMN_KIND, 61u), 0u);
    EXPECT_EQ(RawCall<u32>(newest, DB_SLOT_COLUMN_KIND, 1000u), 0u);

    // A second load is refused and changes nothing.
    EXPECT_FALSE(kit.Load());
    EXPECT_EQ(kit.Count(), 2);
    EXPECT_EQ(a->SetStatus(), 0);
}

// Decoded images (mode 1): the streams are the database images, read as
// they are; their headers are signed (route B), the extra set joins.
TEST_P(Milestone, DecodedImagesLoad) {
    dattest::DatSetDesc desc = LoadableSet(Route::B, 2);
    desc.hasExtra = true;
    desc.extra = dattest::ModelSet(1).extra;
    const dattest::BuiltSet built = dattest::BuildSet(desc);
    std::unique_ptr<HostSet> set = Images(built), extra = Single(built.extra);
    ASSERT_TRUE(kit.SetMode(1));
    ASSERT_FALSE(kit.Register(3, set->Descriptor()));
    ASSERT_TRUE(kit.Register(2, set->Descriptor()));
    ASSERT_TRUE(kit.Register(4, extra->Descriptor()));
    ASSERT_TRUE(kit.Load());
    EXPECT_EQ(set->SetStatus(), 0);
    EXPECT_EQ(Kinds(*set), (std::vector<u16>{0, 1, 2}));
    EXPECT_EQ(extra->SetStatus(), 0);
    u32 registration = 0;
    void* db = kit.Newest(&registration);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(RawRows(db, 0, {29, 34}), (std::vector<std::vector<addr_word>>{{0, 1}, {2, 1}, {1, 1}, {3, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Copies, Milestone, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Loaded" : "Linked"; });

}  // namespace

}  // namespace db_manager_milestone_test
