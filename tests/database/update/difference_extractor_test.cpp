// Offset tables and the item walks of database-difference packages, on
// their own: the table codings of both widths, and the extraction of a find
// image's offset fields.
#include <gtest/gtest.h>

#include <memory>

#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/difference_extractor.h"
#include "database/update/intermediate_database.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "../kind1_sets.h"
#include "runtime/memory/host_allocator.h"

namespace difference_extractor_test {

namespace {

using updtest::Bytes;
using updtest::OffsetTableWriter;

class OffsetTables : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so a table that a test took from the builder
    // has to be freed in the test itself, or it still counts as live here.
    ~OffsetTables() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    // A kind-1 package holding `table` as table 0, positioned there.
    std::unique_ptr<CDeltaGen> Package(const Bytes& table) {
        updtest::PackageDesc desc;
        desc.kind = 1;
        desc.packing = 1;
        // The id is 3 because that is the entry SelectTable(0) looks for; table 1 goes with id 4.
        desc.payload = updtest::Kind1Payload({{3, table}});
        // Each call lets go of the previous package file. The case loops declare their reader
        // inside the loop body, so the reader over the old file is gone before this line replaces
        // it.
        object.reset(new testhost::MemoryScanObject(updtest::BuildPackage(desc)));
        std::unique_ptr<CDeltaGen> gen(new CDeltaGen(object->Itf(), &crypto));
        EXPECT_TRUE(gen->Open());
        EXPECT_TRUE(gen->SelectTable(0));
        return gen;
    }

    struct Releaser {
        void operator()(testhost::MemoryScanObject* o) const { o->Release(); }
    };
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    // Declared last and so destroyed first, while the allocator, its scope and the crypto provider
    // still exist.
    std::unique_ptr<testhost::MemoryScanObject, Releaser> object;
};

TEST_F(OffsetTables, ThirtyTwoBitCodings) {
    // Runs copy old entries and add a bias. Operation 3 with start 0 and bias 0xFFFF takes 100,
    // 200, 300 and gives 99, 199, 299, so a 16-bit bias is sign-extended. A small operation number
    // is itself the run length; 251 to 255 carry the count as a field and differ in the widths of
    // count, start and bias. For example, 251 with count 2, start 4 and bias 0xFFFFFF00 turns 500
    // and 600 into 244 and 344.
    const u32 old[6] = {100, 200, 300, 400, 500, 600};
    // In the run-of-none case the start 9 lies past the six old entries, yet the table is
    // accepted, since a count of 0 reads nothing. The failing run has start 5 and length 2 and
    // would need an old entry 6. Operation 0 ends a table early and leaves the remaining entries
    // at 0, while a stream that just stops short of its total is refused.
    struct Case {
        const char* name;
        Bytes table;
        bool ok;
        std::vector<u32> expected;
    } const cases[] = {
        {"value, then a run of 3 with -1", OffsetTableWriter(4).Op(250).Put32(77).Op(3).Put16(0).Put16(0xFFFF).Finish(),
         true, {77, 99, 199, 299}},
        {"251: byte count, u32 bias", OffsetTableWriter(2).Op(251).Put8(2).Put16(4).Put32(0xFFFFFF00).Finish(), true,
         {500 - 256, 600 - 256}},
        {"252 and 253", OffsetTableWriter(3).Op(252).Put16(1).Put16(5).Put16(1).Op(253).Put16(2).Put16(0).Put32(10)
                            .Finish(), true, {601, 110, 210}},
        {"254 and 255", OffsetTableWriter(2).Op(254).Put32(1).Put16(2).Put32(1).Op(255).Put32(1).Put32(3).Put32(0)
                            .Finish(), true, {301, 400}},
        {"a run of none produces nothing", OffsetTableWriter(1).Op(252).Put16(0).Put16(9).Put16(0).Op(250).Put32(5)
                                               .Finish(), true, {5}},
        {"0 before the end: the rest stays 0", OffsetTableWriter(3).Op(250).Put32(9).Op(0).Finish(), true, {9, 0, 0}},
        {"empty table", OffsetTableWriter(0).Finish(), true, {}},
        {"run past the old table", OffsetTableWriter(2).Op(2).Put16(5).Put16(0).Finish(), false, {}},
        {"run past the new table", OffsetTableWriter(1).Op(2).Put16(0).Put16(0).Finish(), false, {}},
        {"field cut short", OffsetTableWriter(2).Op(250).Put16(1).Finish(), false, {}},
        {"operations end before the total", OffsetTableWriter(2).Op(250).Put32(1).Finish(), false, {}},
        {"total past the bound", OffsetTableWriter(0x4000001).Finish(), false, {}},
        {"total past the caller's limit", OffsetTableWriter(0x10001).Finish(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gen = Package(c.table);
        OffsetBuilder builder(gen.get());
        u32* table = nullptr;
        u32 count = 0;
        // The limit of 0x10000 entries is one less than the total in the last case, which is
        // refused although its total is below the general bound.
        ASSERT_EQ(builder.Build32(old, 6, 0x10000, &table, &count), c.ok);
        // For a refused table this also checks that the count comes back as 0, so the caller sees
        // no partial entries.
        EXPECT_EQ(std::vector<u32>(table, table + count), c.expected);
        EngineFree(table);
    }
}

TEST_F(OffsetTables, SixteenBitCodings) {
    // Here 249 and 250 carry a list of literals with a u8 and a u16 count, whereas 250 in the
    // 32-bit coding holds a single u32 value. Sums are cut to 16 bits: the run from entry 1 with
    // bias 2 gives 20 + 2 = 22 and 0xFFFF + 2 = 0x10001, kept as 1. A u32 bias of 0x10005 on 10
    // gives 0x1000F, kept as 15.
    const u16 old[3] = {10, 20, 0xFFFF};
    struct Case {
        const char* name;
        Bytes table;
        bool ok;
        std::vector<u16> expected;
    } const cases[] = {
        {"249: two literals", OffsetTableWriter(2).Op(249).Put8(2).Put16(7).Put16(8).Finish(), true, {7, 8}},
        {"250: u16 count", OffsetTableWriter(3).Op(250).Put16(3).Put16(1).Put16(2).Put16(3).Finish(), true,
         {1, 2, 3}},
        {"plain run wraps at 16 bits", OffsetTableWriter(2).Op(2).Put16(1).Put16(2).Finish(), true, {22, 1}},
        {"253 with a u32 bias", OffsetTableWriter(1).Op(253).Put16(1).Put16(0).Put32(0x10005).Finish(), true, {15}},
        {"literals past the total", OffsetTableWriter(1).Op(249).Put8(2).Put16(7).Put16(8).Finish(), false, {}},
        {"run past the old table", OffsetTableWriter(2).Op(2).Put16(2).Put16(0).Finish(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gen = Package(c.table);
        OffsetBuilder builder(gen.get());
        u16* table = nullptr;
        u32 count = 0;
        ASSERT_EQ(builder.Build16(old, 3, 0xFFFFFFFFu, &table, &count), c.ok);
        EXPECT_EQ(std::vector<u16>(table, table + count), c.expected);
        EngineFree(table);
    }
}

TEST_F(OffsetTables, WalksExtractAndZeroTheFirstItemOfEachDriver) {
    const updtest::Kind1Values v{0x5E7A1D01, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x0ABC, 0x0DEF};
    const dattest::BuiltSet set = dattest::BuildSet(updtest::Kind1SetDesc(v, 0));
    CDATSetCache cache;
    std::unique_ptr<testhost::MemoryScanObject, Releaser> source(new testhost::MemoryScanObject(set.images[0]));
    // The zeroing walks change the image in place, so they work on the cache's copy, and
    // set.images[0] stays as the reference for the final comparison.
    ASSERT_TRUE(cache.CopyIntoSlot(0, source->Itf()));
    IntermediateDatabase find(cache.Image(0), &crypto, 0);
    ASSERT_TRUE(find.IsReady());
    // Two drivers: the second item token of the second driver is passed over.
    ASSERT_EQ(find.WalkSection(6, 0), 2u);
    // The walk without flags gave the number of items, which is the size both tables need.
    u32 second[2] = {0, 0}, first[2] = {0, 0};
    find.SetTable32(second, 2);
    // The second values are taken before the walk that zeroes, so they come from a still unchanged
    // image.
    EXPECT_EQ(find.WalkSection(6, WALK_TAKE_SECOND), 2u);
    find.SetTable32(first, 2);
    // With both flags in one walk a value must reach the table before its field is cleared,
    // otherwise the checks below would find zeros.
    EXPECT_EQ(find.WalkSection(6, WALK_TAKE_FIRST | WALK_ZERO), 2u);
    EXPECT_EQ(first[0], v.first1);
    EXPECT_EQ(first[1], v.first2);
    EXPECT_EQ(second[0], v.second1);
    EXPECT_EQ(second[1], v.second2);
    // Groups: a group whose counts are all 0 holds no offsets.
    ASSERT_EQ(find.WalkChunkedSection(2, 0), 2u);
    u16 groups[2] = {0, 0};
    find.SetTable16(groups, 2);
    EXPECT_EQ(find.WalkChunkedSection(2, WALK_TAKE_GROUPS | WALK_ZERO), 2u);
    EXPECT_EQ(groups[0], v.group1);
    EXPECT_EQ(groups[1], v.group3);
    EXPECT_FALSE(find.Failed());
    // The image now reads as the neutral one.
    Bytes image(set.images[0].size());
    u64 done = 0;
    // No call comes between the last walk and this read, so the zeroed fields must already be in
    // the cache's image and not just in a copy held by the walker.
    ASSERT_TRUE(cache.Image(0)->Read(0, image.data(), image.size(), &done));
    EXPECT_EQ(image, updtest::Neutral(set.images[0]));
    // A table too small for the items fails the walk.
    find.SetTable32(first, 1);
    // Section 6 has two first items, as counted above, but the table now has room for one. The
    // failure is read from Failed(), not from the returned count.
    find.WalkSection(6, WALK_PUT_FIRST);
    EXPECT_TRUE(find.Failed());
}

}  // namespace

}  // namespace difference_extractor_test
