/*
 * Drives CMemoryManager through allocation, release, limits and trimming, and checks where each
 * block came from and how many bytes it adds to the usage. The helpers at the top rebuild the
 * expected figures: the word before a block leads to its release record, the record's routine
 * tells the part that made it, and the part decides how its bytes are counted. Most tests build
 * their own managers and end by freeing what they took and expecting a usage of 0, so a lost or
 * doubled release shows up as a wrong count. The two random tests at the end keep their own list
 * of live blocks and their own sum, and compare both with the manager as they go.
 */
#include "runtime/memory/memory_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "host/raw_call.h"
#include "runtime/memory/res_manager.h"

namespace memory_manager_test {

namespace {

using testhost::RawCall;

// PATH_NONE stands both for a header word that is no known record and for a record whose routine
// is none of the three compared in PathOf.
enum Path { PATH_PAGE, PATH_HEAP, PATH_LARGE, PATH_NONE };

// Copies the word that ends right where the block starts. The memory just below the pointer must
// be readable, so tests that pass made-up pointers place them inside a buffer.
uintptr_t WordBefore(const void* block) {
    uintptr_t word;
    memcpy(&word, static_cast<const u8*>(block) - sizeof(word), sizeof(word));
    return word;
}

// Which part of a manager made `block`, read from its release record.
Path PathOf(const void* block) {
    // The word is looked up as a value and is not followed as a pointer here, so a stale or
    // invented word gives null and PATH_NONE.
    ReleaseRecord* record = FindReleaseRecord(WordBefore(block));
    if (!record) return PATH_NONE;
    ReleaseRoutine routine = record->routine.load();
    if (routine == CPageHeap::ReleaseElement) return PATH_PAGE;
    if (routine == CHeap::ReleaseBlock) return PATH_HEAP;
    if (routine == CThinManager::ReleaseLarge) return PATH_LARGE;
    return PATH_NONE;
}

// Bytes counted for a page element of `size` bytes: its class size and the
// header word.
u32 PageUsage(u32 size) { return (size + 7) / 8 * 8 + CPageHeap::kTagBytes; }
// Bytes counted for a heap block of `size` bytes.
u32 HeapUsage(u32 size) { return CHeap::Need((size + 7) / 4) * 4; }

// The bytes a live block adds to its manager's usage.
u32 AccountedBytes(const void* block, u32 size) {
    // Reads the block's own header and record, so it has to be called while the block is live,
    // before the release.
    switch (PathOf(block)) {
    case PATH_PAGE: return PageUsage(size);
    // The units come from the block and not from the size, because a free block slightly larger
    // than the request is handed out whole and counted whole.
    case PATH_HEAP: return CHeap::UnitsOf(block) * 4;
    // Large blocks are counted in whole 4-byte units, rounded down: 262145 bytes count as 262144.
    case PATH_LARGE: return size / 4 * 4;
    default: return 0;
    }
}

// A heap request that needs exactly `units` units: (size + 7) / 4 == units.
u32 UnitsToBytes(u32 units) { return units * 4 - 4; }

// Uses EXPECT because the fatal ASSERT macros only work in functions that return void. Without an
// argument the manager gets no mutex.
std::unique_ptr<CMemoryManager> NewManager(pthread_mutex_t* mutex = nullptr) {
    std::unique_ptr<CMemoryManager> manager(new CMemoryManager(&kMemoryManagerConfig, mutex));
    EXPECT_TRUE(manager->IsValid());
    return manager;
}

TEST(MemoryManager, SlotOrderAsTheHostCallsIt) {
    auto manager = NewManager();
    // The conversion to the interface has to come before the conversion to void*, since the raw
    // calls need the address of the interface part of the object.
    void* object = static_cast<IMemoryManager*>(manager.get());
    EXPECT_TRUE(RawCall<bool>(object, 8));
    void* block = RawCall<void*>(object, 2, 40u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(RawCall<u32>(object, 5), PageUsage(40));
    // 8192 is a multiple of 4, so the limit read back below is exactly the one set; other values
    // come back rounded down.
    RawCall<void>(object, 4, 0u, 8192u);
    u32 limit = 0;
    EXPECT_TRUE(RawCall<bool>(object, 3, 0u, &limit));
    EXPECT_EQ(limit, 8192u);
    RawCall<void>(object, 6, block);
    EXPECT_EQ(RawCall<u32>(object, 5), 0u);
    RawCall<void>(object, 7);
    EXPECT_EQ(RawCall<void*>(object, 2, 0u), nullptr);
}

TEST(MemoryManager, SizesGoToTheirParts) {
    struct Case {
        u32 size;
        Path path;
        u32 usage;  // bytes counted for the block
    } cases[] = {
        {1, PATH_PAGE, PageUsage(1)},           {8, PATH_PAGE, PageUsage(8)},
        {9, PATH_PAGE, PageUsage(9)},           {63, PATH_PAGE, PageUsage(63)},
        {64, PATH_PAGE, PageUsage(64)},         {65, PATH_HEAP, HeapUsage(65)},
        {1000, PATH_HEAP, HeapUsage(1000)},     {262144, PATH_HEAP, HeapUsage(262144)},
        {262145, PATH_LARGE, 262144},
        {1 << 20, PATH_LARGE, 1 << 20},
    };
    // The sizes sit on both sides of each border: 64 is the last page size and 65 the first heap
    // size, 262144 the last heap size and 262145 the first large one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh manager for each case makes the usage that of this one block, and keeps earlier
        // free blocks from changing which block is taken.
        auto manager = NewManager();
        void* block = manager->Allocate(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(PathOf(block), c.path);
        EXPECT_EQ(manager->GetUsage(), c.usage);
        // Fills every requested byte, so a block shorter than asked could damage its neighbour's
        // bookkeeping before the release below.
        memset(block, 0xA5, c.size);
        manager->Free(block);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
}

TEST(MemoryManager, SizesOutOfRangeAndLimitKinds) {
    auto manager = NewManager();
    EXPECT_EQ(manager->Allocate(0), nullptr);
    // One byte above 0xC0000000, the largest size that is still in range.
    EXPECT_EQ(manager->Allocate(0xC0000001u), nullptr);
    EXPECT_EQ(manager->Allocate(0xFFFFFFFFu), nullptr);
    u32 limit = 0;
    EXPECT_TRUE(manager->GetLimit(0, &limit));
    // This is 0xFFFFFFFC, the largest multiple of 4 that a u32 holds, and it is the limit of a
    // manager on which none was set.
    EXPECT_EQ(limit, 0x3FFFFFFFu * 4);
    EXPECT_FALSE(manager->GetLimit(1, &limit));
    EXPECT_FALSE(manager->GetLimit(0, nullptr));
    manager->SetLimit(1, 16);  // other kinds are ignored
    EXPECT_TRUE(manager->GetLimit(0, &limit));
    EXPECT_EQ(limit, 0x3FFFFFFFu * 4);
    manager->SetLimit(0, 4099);  // kept in 4-byte units
    EXPECT_TRUE(manager->GetLimit(0, &limit));
    // 4099 / 4 = 1024 units, and 1024 * 4 = 4096.
    EXPECT_EQ(limit, 4096u);
    // The limit stops the largest request before the process heap is asked.
    manager->SetLimit(0, 1 << 20);
    EXPECT_EQ(manager->Allocate(0xC0000000u), nullptr);
    EXPECT_EQ(manager->GetUsage(), 0u);
}

TEST(MemoryManager, LimitStopsEveryPath) {
    // One size for each part: 24 goes to a page, 1000 to the heap and 300000 to the large blocks.
    for (u32 size : {24u, 1000u, 300000u}) {
        SCOPED_TRACE(size);
        auto manager = NewManager();
        // With 700000 two large blocks fit at 600000 bytes, and a third would reach 900000 and is
        // refused.
        manager->SetLimit(0, size < 300000 ? 4096 : 700000);
        std::vector<void*> blocks;
        for (int i = 0; i < 1000; ++i) {
            void* block = manager->Allocate(size);
            if (!block) break;
            blocks.push_back(block);
            EXPECT_LE(manager->GetUsage(), size < 300000 ? 4096u : 700000u);
        }
        EXPECT_FALSE(blocks.empty());
        // Fewer than 1000 blocks means that the loop ended on a refused request and not on its own
        // bound.
        EXPECT_LT(blocks.size(), 1000u);
        for (void* block : blocks) manager->Free(block);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
}

TEST(MemoryManager, HeapBlockOverTheLimitStaysFree) {
    auto manager = NewManager();
    manager->SetLimit(0, 4096);
    void* first = manager->Allocate(2000);  // (2000 + 7) / 4 = 501 units
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager->GetUsage(), HeapUsage(2000));
    // 3000 bytes would pass the limit: not taken, nothing counted.
    EXPECT_EQ(manager->Allocate(3000), nullptr);
    EXPECT_EQ(manager->GetUsage(), HeapUsage(2000));
    // The region's free space is untouched: a block that fits still comes
    // right after the first.
    void* second = manager->Allocate(2000);
    ASSERT_NE(second, nullptr);
    // Neighbouring blocks lie one header apart: the distance is the counted bytes of the first
    // block plus the header of the second, which the usage leaves out.
    EXPECT_EQ(static_cast<u8*>(second), static_cast<u8*>(first) + HeapUsage(2000) + CHeap::kHeaderBytes);
    EXPECT_EQ(manager->GetUsage(), 2 * HeapUsage(2000));
    manager->Free(first);
    manager->Free(second);
    EXPECT_EQ(manager->GetUsage(), 0u);
    // The region counts as idle only if both releases reached it, so this also covers the pointers
    // freed above.
    EXPECT_TRUE(manager->HeapPool()->Region(0)->IsIdle());
}

TEST(MemoryManager, FreeingBetweenTwoFreeBlocksCoalescesAllThree) {
    auto manager = NewManager();
    void* a = manager->Allocate(200);  // 51 units, at the start of the region
    void* b = manager->Allocate(100);  // 26 units
    void* c = manager->Allocate(200);
    // Stays in use so that the merged block ends here and does not run on into the free rest of
    // the region.
    void* d = manager->Allocate(200);
    ASSERT_TRUE(a && b && c && d);
    const CHeap* region = manager->HeapPool()->Region(0);
    // The checks below walk from the first block of the region, so they depend on a lying there.
    ASSERT_EQ(region->FirstBlock().data, a);
    manager->Free(a);
    manager->Free(c);
    // Goes last, when the blocks on both sides are already free, so a single release has to join
    // in both directions.
    manager->Free(b);
    CHeap::BlockView first = region->FirstBlock();
    EXPECT_FALSE(first.inUse);
    // 51 and 26 units (52 and 26 where blocks span even units), two headers.
    const u32 mergedUnits = 2 * CHeap::Need(51) + CHeap::Need(26) + 2 * CHeap::kHeaderUnits;
    EXPECT_EQ(first.units, mergedUnits);
    // The walk must step from the merged block straight to d. If a header of b or c were still
    // counted as a block, another one would turn up in between.
    CHeap::BlockView next = region->NextBlock(first);
    EXPECT_EQ(next.data, d);
    EXPECT_TRUE(next.inUse);
    // The merged block serves one request of its whole size.
    void* merged = manager->Allocate(UnitsToBytes(mergedUnits));
    EXPECT_EQ(merged, a);
    manager->Free(merged);
    manager->Free(d);
    EXPECT_TRUE(region->IsIdle());
    EXPECT_EQ(manager->GetUsage(), 0u);
}

TEST(MemoryManager, BestFitSplitsOnlyAboveTheLeastRemainder) {
    // With a larger grain, counts such as 83 or 1983 would be rounded up by Need, and the exact
    // figures in the table would not hold.
    if (CHeap::kGrainUnits != 1) GTEST_SKIP() << "odd unit counts: the 32-bit layout's blocks only";
    struct Case {
        u32 freeUnits;
        u32 askUnits;
        u32 counted;  // units the taken block keeps
    } cases[] = {
        {100, 100, 100},  // exact fit
        {100, 84, 100},   // 16 units over: whole block
        {100, 83, 83},    // 17 units over: split
        {100, 60, 60},
        {2000, 2000, 2000},  // the same above the sizes kept in lists
        {2000, 1984, 2000},
        {2000, 1983, 1983},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.askUnits);
        auto manager = NewManager();
        // Its size in units is exactly freeUnits, so after its release the region holds one hole
        // of a known size besides its free rest.
        void* hole = manager->Allocate(UnitsToBytes(c.freeUnits));
        // Keeps the hole from merging with the free space behind it when it is freed, which would
        // change its size.
        void* fence = manager->Allocate(400);
        ASSERT_TRUE(hole && fence);
        manager->Free(hole);
        // Only the fence is counted at this point, so the difference taken below belongs to the
        // reused block alone.
        u32 before = manager->GetUsage();
        void* block = manager->Allocate(UnitsToBytes(c.askUnits));
        EXPECT_EQ(block, hole);  // the smallest block that fits
        EXPECT_EQ(manager->GetUsage() - before, c.counted * 4);
        // The block's own header must agree with the usage: asking 84 of 100 units leaves 16 over
        // and keeps 100, asking 83 leaves 17 and keeps 83.
        EXPECT_EQ(CHeap::UnitsOf(block), c.counted);
        manager->Free(block);
        manager->Free(fence);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
}

TEST(MemoryManager, SameSizeFreeBlocksShareATreeNode) {
    auto manager = NewManager();
    std::vector<void*> blocks;
    // Even places hold 500 bytes and odd ones 400. The 400-byte blocks stay in use and keep the
    // freed ones from merging.
    for (int i = 0; i < 40; ++i) blocks.push_back(manager->Allocate(i % 2 ? 400 : 500));
    // Free every other block: 20 free blocks of one size, separated by used ones.
    for (size_t i = 0; i < blocks.size(); i += 2) manager->Free(blocks[i]);
    // Each request takes one of them again, never the tail of the region.
    for (size_t i = 0; i < blocks.size(); i += 2) {
        void* block = manager->Allocate(500);
        EXPECT_NE(std::find(blocks.begin(), blocks.end(), block), blocks.end());
    }
    // The list is still right here, because the 20 requests are expected to have taken back the
    // same 20 addresses. If one had come twice or from elsewhere, the final usage would not be 0.
    for (void* block : blocks) manager->Free(block);
    EXPECT_EQ(manager->GetUsage(), 0u);
    EXPECT_TRUE(manager->HeapPool()->Region(0)->IsIdle());
}

TEST(MemoryManager, TrimDropsIdlePagesButKeepsTheCurrentOne) {
    auto manager = NewManager();
    std::vector<void*> blocks;
    // One block more than a page holds, so a second page is opened for the last one.
    for (int i = 0; i < 513; ++i) blocks.push_back(manager->Allocate(8));  // 512 per page
    const CPageHeapPool* pool = manager->ClassPool(8);
    ASSERT_EQ(pool->PageCount(), 2u);
    // Block 512, the last one, stays live on the second page, so the trim may drop the first page
    // only.
    for (int i = 0; i < 512; ++i) manager->Free(blocks[i]);  // the first page is idle
    manager->Trim();
    EXPECT_EQ(pool->PageCount(), 1u);
    EXPECT_EQ(manager->GetUsage(), PageUsage(8));
    // The remaining block is intact and the class still serves.
    void* again = manager->Allocate(5);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(PathOf(again), PATH_PAGE);
    manager->Free(again);
    manager->Free(blocks[512]);
    EXPECT_EQ(manager->GetUsage(), 0u);
}

TEST(MemoryManager, TrimGivesIdleRegionsBackAndHeldMemoryStaysBounded) {
    auto manager = NewManager();
    // Repeating the cycle shows that each round falls back to one region, so held memory does not
    // pile up from round to round.
    for (int round = 0; round < 5; ++round) {
        std::vector<void*> blocks;
        for (int i = 0; i < 12; ++i) {
            blocks.push_back(manager->Allocate(200000));  // two per region
            ASSERT_NE(blocks.back(), nullptr);
        }
        // 12 blocks at two per region need 6 regions, which proves that the trim below has several
        // to give back.
        EXPECT_GE(manager->HeapPool()->RegionCount(), 6u);
        for (void* block : blocks) manager->Free(block);
        manager->Trim();
        EXPECT_EQ(manager->HeapPool()->RegionCount(), 1u);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
}

TEST(MemoryManager, ForeignBlocksAreIgnored) {
    auto manager = NewManager();
    void* live = manager->Allocate(32);
    ASSERT_NE(live, nullptr);
    const u32 usage = manager->GetUsage();

    // A forged record that names a real release routine but is not one of
    // the library's records.
    struct {
        // The routine is genuine, so checking the routine alone would accept this record. The
        // owner is no usable address, and a release that followed it would fail.
        ReleaseRoutine routine;
        void* owner;
        void* mutex;
        void* accounting;
    } forged = {CPageHeap::ReleaseElement, reinterpret_cast<void*>(0x10), nullptr, nullptr};
    // A record of a manager that is gone.
    uintptr_t deadRecord;
    {
        auto other = NewManager();
        void* block = other->Allocate(16);
        // The record's address is kept past the end of this scope, where its manager is destroyed.
        deadRecord = WordBefore(block);
        other->Free(block);
    }
    const uintptr_t liveRecord = WordBefore(live);
    const uintptr_t words[] = {
        0,
        1,
        0xFFFFFFFC,
        reinterpret_cast<uintptr_t>(&forged),
        deadRecord,
        liveRecord + 4,  // inside a record, not at one
        reinterpret_cast<uintptr_t>(live),
    };
    for (uintptr_t word : words) {
        SCOPED_TRACE(word);
        uintptr_t buffer[8] = {};
        // Places the word directly below &buffer[4], where a real block has its header word.
        buffer[3] = word;
        // Both ways of releasing must ignore the pointer, and neither may write to the word in
        // front of it.
        manager->Free(&buffer[4]);
        ReleaseManagedBlock(&buffer[4]);
        EXPECT_EQ(buffer[3], word);
        EXPECT_EQ(manager->GetUsage(), usage);
    }
    // A live record before a pointer that is none of its blocks.
    uintptr_t buffer[4] = {0, liveRecord, 0, 0};
    // Here the record itself passes the lookup, so the release must also find out that the address
    // is not one of the record's blocks.
    manager->Free(&buffer[2]);
    EXPECT_EQ(manager->GetUsage(), usage);
    manager->Free(nullptr);
    manager->Free(live);
    EXPECT_EQ(manager->GetUsage(), 0u);
}

// A pointer inside a live heap block whose preceding words mimic a block
// header of the region is not a block start and is ignored.
TEST(MemoryManager, ForgedHeaderInsideAHeapBlockIsIgnored) {
    auto manager = NewManager();
    u8* block = static_cast<u8*>(manager->Allocate(1000));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(PathOf(block), PATH_HEAP);
    const u32 usage = manager->GetUsage();
    uintptr_t header[2];
    // Takes the two words in front of the block, so each copy made below carries a genuine record
    // and not just a plausible one.
    memcpy(header, block - sizeof(header), sizeof(header));
    // The first offset puts the copy at the very start of the contents. Every copy stays within
    // the 1000 bytes, so the real header in front of the block is not touched and the last release
    // still works.
    for (u32 offset : {u32{sizeof(header)}, 100u, 500u}) {
        memcpy(block + offset - sizeof(header), header, sizeof(header));
        manager->Free(block + offset);
        EXPECT_EQ(manager->GetUsage(), usage);
    }
    manager->Free(block);
    EXPECT_EQ(manager->GetUsage(), 0u);
    EXPECT_TRUE(manager->HeapPool()->Region(0)->IsIdle());
}

TEST(MemoryManager, SecondReleaseOfABlockIsIgnored) {
    // 16 and 64 are page elements, 100 and 5000 heap blocks; large blocks are not covered here.
    for (u32 size : {16u, 64u, 100u, 5000u}) {
        SCOPED_TRACE(size);
        auto manager = NewManager();
        // Keeps the page or region in use, and leaves a usage from which a second release could
        // wrongly subtract.
        void* keep = manager->Allocate(size);
        void* block = manager->Allocate(size);
        ASSERT_TRUE(keep && block);
        // Both blocks have the same size and count the same, so half the usage is one block.
        const u32 one = manager->GetUsage() / 2;
        manager->Free(block);
        EXPECT_EQ(manager->GetUsage(), one);
        manager->Free(block);
        EXPECT_EQ(manager->GetUsage(), one);
        // The block is handed out once only.
        void* a = manager->Allocate(size);
        void* b = manager->Allocate(size);
        // If the second release had put the block on a free list twice, both requests could return
        // the same address.
        EXPECT_NE(a, b);
        manager->Free(a);
        manager->Free(b);
        manager->Free(keep);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
}

TEST(MemoryManager, BlocksOfOneManagerFreedThroughAnother) {
    auto owner = NewManager();
    auto other = NewManager();
    // Nothing is registered with this registry, so a release through it has to find the owner from
    // the block and not from the calling thread.
    CResManager registry;
    const u32 sizes[] = {4, 48, 64, 65, 4000, 70000, 262144, 262145, 400000};
    std::vector<void*> blocks;
    for (u32 size : sizes) blocks.push_back(owner->Allocate(size));
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr);
        // Odd places go through the other manager and even ones through the registry's raw slot.
        // The sizes are ordered so that page, heap and large blocks each take both ways.
        if (i % 2)
            other->Free(blocks[i]);
        else
            RawCall<void>(static_cast<IHostAllocator*>(&registry), 5, blocks[i]);
    }
    EXPECT_EQ(owner->GetUsage(), 0u);
    // The manager that was merely asked to free must not count anything, neither down nor up.
    EXPECT_EQ(other->GetUsage(), 0u);
}

TEST(MemoryManager, ManagerWithMutexServesAndTrims) {
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, nullptr);
    {
        // The inner scope destroys the manager before the mutex it was given is destroyed.
        auto manager = NewManager(&mutex);
        std::vector<void*> blocks;
        for (u32 size : {8u, 100u, 300000u}) blocks.push_back(manager->Allocate(size));
        for (void* block : blocks) manager->Free(block);
        manager->Trim();
        EXPECT_EQ(manager->GetUsage(), 0u);
        // The mutex is free again after every release and trim.
        EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}

// Random allocate, free, trim and limit steps; contents and accounting are
// checked after every step.
TEST(MemoryManager, RandomSequencesKeepContentsAndAccounting) {
    struct Live {
        u8* block;
        u32 size;
        u8 seed;
    };
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // A fixed seed makes the generator repeat the same steps, so a failure reported with its
        // seed and step can be replayed.
        std::mt19937 random(seed);
        auto manager = NewManager();
        std::vector<Live> live;
        u64 expected = 0;
        u32 limitBytes = 0x3FFFFFFFu * 4;
        // The expected byte depends on its position and wraps at 256: seed 250 gives 250 at place
        // 0 and 257 - 256 = 1 at place 1. Contents that were shifted are noticed as well as
        // overwritten ones.
        auto check = [](const Live& l) {
            for (u32 i = 0; i < l.size; ++i)
                if (l.block[i] != static_cast<u8>(l.seed + i * 7)) return false;
            return true;
        };
        // About 55 percent are page sizes from 1 to 64, 35 percent run from 65 to 4064, 9 percent
        // from 4000 to 103999, and 1 percent from 262000 to 361999, across the border between heap
        // and large blocks.
        auto pickSize = [&random]() -> u32 {
            u32 kind = random() % 100;
            if (kind < 55) return 1 + random() % 64;
            if (kind < 90) return 65 + random() % 4000;
            if (kind < 99) return 4000 + random() % 100000;
            return 262000 + random() % 100000;
        };
        for (int step = 0; step < 6000; ++step) {
            u32 action = random() % 100;
            if (action < 55 || live.empty()) {
                u32 size = pickSize();
                u8* block = static_cast<u8*>(manager->Allocate(size));
                // A refusal is allowed, since a low limit may be in force. Nothing is recorded
                // then, and the usage check at the end of the step proves that nothing was
                // counted.
                if (block) {
                    Live l = {block, size, static_cast<u8>(random())};
                    for (u32 i = 0; i < size; ++i) block[i] = static_cast<u8>(l.seed + i * 7);
                    live.push_back(l);
                    expected += AccountedBytes(block, size);
                    ASSERT_LE(manager->GetUsage(), limitBytes);
                }
            } else if (action < 97) {
                size_t index = random() % live.size();
                Live l = live[index];
                ASSERT_TRUE(check(l)) << "block of " << l.size << " bytes overwritten";
                // Has to come before the release, because the counted bytes are read from the
                // block itself.
                expected -= AccountedBytes(l.block, l.size);
                if (random() % 2)
                    manager->Free(l.block);
                else
                    ReleaseManagedBlock(l.block);
                // Fills the gap with the last entry, so the order of the list changes but no other
                // entry is lost.
                live[index] = live.back();
                live.pop_back();
            } else if (action < 99) {
                manager->Trim();
                for (const Live& l : live) ASSERT_TRUE(check(l));
            } else {
                // The new limit starts from the current usage, so the blocks already live stay
                // within it and the check after each allocation remains valid.
                limitBytes = random() % 2 ? manager->GetUsage() + random() % (1 << 20)
                                          : 0x3FFFFFFFu * 4;
                // Rounds as the manager does, so that the test compares with the limit really in
                // force.
                limitBytes &= ~3u;
                manager->SetLimit(0, limitBytes);
            }
            ASSERT_EQ(manager->GetUsage(), expected) << "step " << step;
        }
        for (const Live& l : live) {
            ASSERT_TRUE(check(l));
            manager->Free(l.block);
        }
        EXPECT_EQ(manager->GetUsage(), 0u);
        manager->Trim();
        EXPECT_EQ(manager->HeapPool()->RegionCount(), 1u);
        // The sizes 1, 9, 17 up to 57 pick each 8-byte class once.
        for (u32 size = 1; size <= 64; size += 8) EXPECT_LE(manager->ClassPool(size)->PageCount(), 1u);
    }
}

}  // namespace

// Sizes at the edges of every part, freed in random order through either of
// two managers, with trims in between: contents, usage and the chain of
// blocks in every heap region stay intact.
TEST(MemoryManager, RandomSizesAtTheEdgesKeepBlocksAndAccounting) {
    const u32 edges[] = {1,     3,      4,      7,      8,      9,      15,     16,
                         17,    56,     57,     63,     64,     65,     66,     68,
                         69,    4091,   4092,   4096,   4097,   4100,   65532,  65535,
                         65536, 65537,  65540,  262140, 262143, 262144, 262145, 262148,
                         1u << 20};
    // Zero and sizes above the largest allowed. Adding 7 to 0xFFFFFFF9 in 32 bits gives 0, so
    // rounding such a size before checking its range would make it look tiny.
    const u32 hostile[] = {0,          0xC0000001u, 0xFFFFFFF0u, 0xFFFFFFF4u,
                           0xFFFFFFFCu, 0xFFFFFFFFu, 0xFFFFFFF9u};
    struct Live {
        u8* block;
        u32 size;
        u8 seed;
        int owner;
    };
    auto fill = [](const Live& l) {
        for (u32 i = 0; i < l.size; ++i) l.block[i] = static_cast<u8>(l.seed + i * 13);
    };
    // Stops at the block's size, so a caller may ask for 64 bytes of a shorter block.
    auto intactRange = [](const Live& l, u32 from, u32 to) {
        for (u32 i = from; i < to && i < l.size; ++i)
            if (l.block[i] != static_cast<u8>(l.seed + i * 13)) return false;
        return true;
    };
    auto intact = [&](const Live& l) { return intactRange(l, 0, l.size); };
    // The bytes next to a block's neighbours: its first and last 64.
    auto edgesIntact = [&](const Live& l) {
        return intactRange(l, 0, 64) && intactRange(l, l.size > 64 ? l.size - 64 : 0, l.size);
    };
    // Every region is covered by its blocks without gap, and no two free
    // blocks are neighbours.
    auto chainsHold = [](const CMemoryManager& manager) {
        // Walks region slots by index and skips the empty ones, since a region given back can
        // leave a gap.
        for (u32 r = 0; r < 100; ++r) {
            const CHeap* region = manager.HeapPool()->Region(r);
            if (!region) continue;
            bool prevFree = false;
            // A view without data marks the end of the region.
            for (CHeap::BlockView b = region->FirstBlock(); b.data; b = region->NextBlock(b)) {
                if (!b.inUse && prevFree) return false;
                prevFree = !b.inUse;
            }
        }
        return true;
    };
    std::mt19937 random(7);
    auto a = NewManager();
    auto b = NewManager();
    CMemoryManager* managers[] = {a.get(), b.get()};
    u64 expected[2] = {0, 0};
    std::vector<Live> live;
    for (int step = 0; step < 3000; ++step) {
        u32 action = random() % 100;
        if (action < 48 || live.empty()) {
            int owner = random() % 2;
            u32 size = edges[random() % (sizeof(edges) / sizeof(edges[0]))];
            // Shifts the size by -4 to +4, so 7 becomes 3 to 11. Sizes up to 4 are left alone
            // because the shift could bring them to 0 or below.
            if (random() % 4 == 0 && size > 4) size = size + random() % 9 - 4;
            u8* block = static_cast<u8*>(managers[owner]->Allocate(size));
            // No limit is set in this test and every size here is in range, so a refusal is a
            // failure, unlike in the test before.
            ASSERT_NE(block, nullptr) << size;
            Live l = {block, size, static_cast<u8>(random()), owner};
            fill(l);
            live.push_back(l);
            expected[owner] += AccountedBytes(block, size);
        } else if (action < 92) {
            size_t index = random() % live.size();
            Live l = live[index];
            ASSERT_TRUE(intact(l)) << "block of " << l.size << " bytes overwritten";
            // Only the owner's sum changes, whichever of the three ways the block is released
            // below.
            expected[l.owner] -= AccountedBytes(l.block, l.size);
            switch (random() % 3) {
            case 0: managers[0]->Free(l.block); break;
            case 1: managers[1]->Free(l.block); break;
            default: ReleaseManagedBlock(l.block); break;
            }
            live[index] = live.back();
            live.pop_back();
        } else if (action < 97) {
            managers[random() % 2]->Trim();
            for (const Live& l : live) ASSERT_TRUE(edgesIntact(l));
        } else {
            u32 size = hostile[random() % (sizeof(hostile) / sizeof(hostile[0]))];
            EXPECT_EQ(managers[random() % 2]->Allocate(size), nullptr) << size;
        }
        // Both managers are compared after every step, so a release counted at the wrong one fails
        // at once.
        ASSERT_EQ(a->GetUsage(), expected[0]) << "step " << step;
        ASSERT_EQ(b->GetUsage(), expected[1]) << "step " << step;
        if (step % 64 == 0) {
            ASSERT_TRUE(chainsHold(*a));
            ASSERT_TRUE(chainsHold(*b));
        }
    }
    for (const Live& l : live) {
        ASSERT_TRUE(intact(l));
        // 1 - owner picks the other manager, so every remaining block is released through the one
        // that did not make it.
        managers[1 - l.owner]->Free(l.block);
    }
    for (CMemoryManager* manager : managers) {
        EXPECT_EQ(manager->GetUsage(), 0u);
        manager->Trim();
        EXPECT_EQ(manager->HeapPool()->RegionCount(), 1u);
        for (u32 size = 1; size <= 64; size += 8) EXPECT_LE(manager->ClassPool(size)->PageCount(), 1u);
    }
}

}  // namespace memory_manager_test
