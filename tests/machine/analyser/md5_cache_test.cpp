// The area digest cache: lookups by start and end, the newest of repeated
// areas, the tree's shape and signed key order, allocation failures, and the
// release of deep chains without recursion.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/services/test_allocator.h"
#include "machine/analyser/md5_cache.h"

namespace md5_cache_test {

using namespace testhost;

namespace {

// The check sits in a destructor so it runs after the test body has ended and its caches are gone.
// It uses EXPECT because gtest's fatal ASSERT forms cannot be used in a destructor.
struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

class MD5CacheTest : public ::testing::Test {
protected:
    // Order matters: members are destroyed in reverse, so live counts blocks first, while the
    // scope is still in place and the allocator still exists.
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
};

struct Digest {
    u8 bytes[16];
};

// Gives a repeatable pattern that differs between nearby seeds: seed 1 starts 31, 38, 45, and seed
// 2 starts 62, 69, 76. Each sum is cut to eight bits.
Digest DigestOf(u32 seed) {
    Digest d;
    for (u32 i = 0; i < 16; ++i) d.bytes[i] = static_cast<u8>(seed * 31 + i * 7 + (seed >> 8));
    return d;
}

::testing::AssertionResult Holds(MD5Cache& cache, u64 start, u64 end, const Digest& want) {
    const u8* got = nullptr;
    if (!cache.Find(start, end, &got)) return ::testing::AssertionFailure() << "not found";
    if (memcmp(got, want.bytes, 16) != 0) return ::testing::AssertionFailure() << "another digest";
    return ::testing::AssertionSuccess();
}

// Has the signature pthread_create wants and takes ownership of the cache; the caller must not
// touch it afterwards.
void* DestroyCache(void* cache) {
    delete static_cast<MD5Cache*>(cache);
    return nullptr;
}

// Destroys the cache on a thread whose stack is far too small for a release
// that recurses once per level of the tree.
void DestroyOnSmallStack(MD5Cache* cache) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // At 6000 levels, even 16 bytes of stack a level would need 96000 bytes against the 65536
    // here.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attr, DestroyCache, cache));
    // The join makes sure the delete has finished before the caller counts live blocks.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST_F(MD5CacheTest, FindsEachAreaByStartAndEnd) {
    MD5Cache cache;
    const u8* got = nullptr;
    EXPECT_FALSE(cache.Find(0, 100, &got)) << "empty cache";
    Digest a = DigestOf(1), b = DigestOf(2), c = DigestOf(3);
    ASSERT_TRUE(cache.Insert(0, 100, a.bytes));
    // Same start, other end: the area goes into the list of the node keyed 0 instead of making a
    // second node.
    ASSERT_TRUE(cache.Insert(0, 150, b.bytes));
    ASSERT_NE(nullptr, cache.Root());
    EXPECT_EQ(nullptr, cache.Root()->greater);
    EXPECT_EQ(nullptr, cache.Root()->smaller) << "one node for both areas";
    EXPECT_TRUE(Holds(cache, 0, 100, a));
    EXPECT_TRUE(Holds(cache, 0, 150, b));
    // The end must match exactly; 120 lies inside the area 0 to 150 and still finds nothing.
    EXPECT_FALSE(cache.Find(0, 120, &got));
    EXPECT_FALSE(cache.Find(1, 100, &got));
    // The newest copy of a repeated area answers.
    ASSERT_TRUE(cache.Insert(0, 100, c.bytes));
    EXPECT_TRUE(Holds(cache, 0, 100, c));
    // The answer is the cache's own copy.
    Digest d = DigestOf(4);
    ASSERT_TRUE(cache.Insert(7, 0x80000000u, d.bytes));
    // Saved before the source is wiped, so a cache that only kept the caller's pointer would
    // answer zeros and fail.
    Digest expected = d;
    memset(d.bytes, 0, sizeof(d.bytes));
    EXPECT_TRUE(Holds(cache, 7, 0x80000000u, expected)) << "an end at 2^31";
    EXPECT_TRUE(Holds(cache, 0, 150, b));
    // The low word of this end is 1, so the lookup depends on the high word being kept too.
    ASSERT_TRUE(cache.Insert(7, 0x100000001ull, a.bytes));
    EXPECT_TRUE(Holds(cache, 7, 0x100000001ull, a));
    // A null result pointer asks only whether the area is present.
    EXPECT_TRUE(cache.Find(7, 0x80000000u, nullptr));
    EXPECT_FALSE(cache.Insert(8, 9, nullptr));
}

TEST_F(MD5CacheTest, TreeShapeAndSignedKeys) {
    MD5Cache cache;
    Digest d = DigestOf(9);
    // The order fixes the shape checked below, as nothing rebalances: 300 is the root, 100 goes
    // below it, 150 above 100, the negative key below 100, 0x100000000 above 300, and 0xFFFFFFFF
    // between those two.
    for (u64 start : {300ull, 100ull, 150ull, 0x8000000000000000ull, 0x100000000ull, 0xFFFFFFFFull})
        ASSERT_TRUE(cache.Insert(start, start + 10, d.bytes));
    const TreeNode* root = cache.Root();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(300u, root->key);
    ASSERT_NE(nullptr, root->smaller);
    EXPECT_EQ(100u, root->smaller->key);
    ASSERT_NE(nullptr, root->smaller->greater);
    EXPECT_EQ(150u, root->smaller->greater->key);
    // A start with the high bit set is negative: below every other key.
    ASSERT_NE(nullptr, root->smaller->smaller);
    EXPECT_EQ(0x8000000000000000ull, root->smaller->smaller->key);
    // The low word compares unsigned.
    ASSERT_NE(nullptr, root->greater);
    EXPECT_EQ(0x100000000ull, root->greater->key);
    ASSERT_NE(nullptr, root->greater->smaller);
    // Were the low word signed, 0xFFFFFFFF would count as -1 and land below 300.
    EXPECT_EQ(0xFFFFFFFFull, root->greater->smaller->key);
    ASSERT_NE(nullptr, root->greater->smaller->list);
    root->greater->smaller->list->Rewind();
    EXPECT_EQ(0xFFFFFFFFu, root->greater->smaller->list->GetCurrent().startLow);
    for (u64 start : {300ull, 100ull, 150ull, 0x8000000000000000ull, 0x100000000ull, 0xFFFFFFFFull})
        EXPECT_TRUE(Holds(cache, start, start + 10, d)) << start;
}

TEST_F(MD5CacheTest, FailedAllocationsCacheNothing) {
    MD5Cache cache;
    Digest a = DigestOf(5);
    const u8* got = nullptr;
    // RefuseAfter(n) lets n more allocations succeed and -1 lifts the limit. A first insert needs
    // three: node, list, cell.
    allocator.RefuseAfter(0);
    EXPECT_FALSE(cache.Insert(10, 20, a.bytes)) << "no node";
    EXPECT_EQ(nullptr, cache.Root());
    allocator.RefuseAfter(1);
    EXPECT_FALSE(cache.Insert(10, 20, a.bytes)) << "a node without a list";
    EXPECT_FALSE(cache.Find(10, 20, &got));
    ASSERT_NE(nullptr, cache.Root());
    EXPECT_EQ(nullptr, cache.Root()->list);
    // The node from the last attempt is still in the tree, so the one allowed allocation now goes
    // to the list.
    allocator.RefuseAfter(1);
    EXPECT_FALSE(cache.Insert(10, 20, a.bytes)) << "a list without a cell";
    EXPECT_NE(nullptr, cache.Root()->list);
    EXPECT_FALSE(cache.Find(10, 20, &got));
    allocator.RefuseAfter(-1);
    ASSERT_TRUE(cache.Insert(10, 20, a.bytes));
    EXPECT_TRUE(Holds(cache, 10, 20, a));
}

TEST_F(MD5CacheTest, DeepChainsAreReleasedWithoutRecursion) {
    const u32 kAreas = 6000;
    Digest d = DigestOf(6);
    // Ascending starts: a chain of greater children.
    MD5Cache* ascending = new MD5Cache();
    ASSERT_NE(nullptr, ascending);
    for (u32 i = 0; i < kAreas; ++i) ASSERT_TRUE(ascending->Insert(i * 16ull, i * 16ull + 16, d.bytes));
    EXPECT_TRUE(Holds(*ascending, (kAreas - 1) * 16ull, kAreas * 16ull, d));
    DestroyOnSmallStack(ascending);
    EXPECT_EQ(0, allocator.LiveBlocks());
    // Descending starts: a chain of smaller children.
    MD5Cache* descending = new MD5Cache();
    ASSERT_NE(nullptr, descending);
    // The loop stops at 1 because i is unsigned and a test for i >= 0 would never fail.
    for (u32 i = kAreas; i > 0; --i) ASSERT_TRUE(descending->Insert(i, i + 1, d.bytes));
    EXPECT_TRUE(Holds(*descending, 1, 2, d));
    DestroyOnSmallStack(descending);
    EXPECT_EQ(0, allocator.LiveBlocks());
    // A mixed tree with several areas a start.
    std::mt19937 random(0x33c);
    MD5Cache mixed;
    for (u32 i = 0; i < 500; ++i) {
        // 500 inserts over 200 starts mean that at least 300 land on a node that already exists.
        u64 start = random() % 200;
        ASSERT_TRUE(mixed.Insert(start, start + random() % 5, d.bytes));
    }
    mixed.Clear();
    EXPECT_EQ(nullptr, mixed.Root());
    // The cache itself is still alive here, so Clear alone must have given everything back.
    EXPECT_EQ(0, allocator.LiveBlocks());
}

}  // namespace md5_cache_test
