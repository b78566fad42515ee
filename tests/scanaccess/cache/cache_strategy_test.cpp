// Eviction rules of the strategies, victim order through a full cache, the
// important-block sub-strategy, and random operations against a flat copy.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "scanaccess/cache/cache_strategy.h"

namespace cache_strategy_test {

using namespace testhost;

namespace {

// Spells a list from head to tail as letters, A being the page at index 0. The letter comes from
// pointer subtraction, so the listed pages must belong to the array passed in.
std::string Order(const CCacheStrategyList& list, const Page* pages) {
    std::string order;
    for (Page* page = list.Head(); page; page = page->listNext) order += static_cast<char>('A' + (page - pages));
    return order;
}

// Drains the strategy and spells the eviction order. The loop ends only when SelectVictim returns
// false, so it relies on each selected page leaving the lists.
std::string Victims(CCacheStrategy* strategy, const Page* pages) {
    std::string order;
    Page* victim = nullptr;
    while (strategy->SelectVictim(&victim)) order += static_cast<char>('A' + (victim - pages));
    return order;
}

}  // namespace

TEST(CacheStrategy, ListRules) {
    Page pages[6] = {};
    struct Step {
        int page;
        u32 event;
    };
    // One row gives a strategy, the events fed to it and the letters expected from draining it.
    struct Case {
        const char* name;
        CCacheStrategy* strategy;
        std::vector<Step> steps;
        const char* victims;
    };
    CStrategySequential sequential(nullptr);
    CStrategyRandom random(nullptr);
    CStrategyScan scan(nullptr, 0);
    // Second instances keep the rows independent, and sequential sees a single row before its peak
    // count is checked.
    CStrategySequential sequential2(nullptr);
    CStrategyRandom random2(nullptr);
    // In the first row page 0 is touched again after 1 and 2, so it is the freshest and goes
    // first, then C, then B. The same events in the random strategy give B, C, A. Event 2 takes a
    // page off: in the random insert row the list A, B, C becomes B, C, A by the insert of page 0,
    // then C, A. Event 2 for page 2 in the sequential insert row hits a page that got no earlier
    // event and does no harm.
    Case cases[] = {
        // Most recently used goes first.
        {"sequential", &sequential, {{0, 0}, {1, 0}, {2, 0}, {0, 0}}, "ACB"},
        {"sequential insert", &sequential2, {{0, 0}, {1, 1}, {0, 1}, {2, 2}, {1, 2}}, "A"},
        // Least recently used goes first; an insert of a listed page moves it back.
        {"random", &random, {{0, 0}, {1, 0}, {2, 0}, {0, 0}}, "BCA"},
        {"random insert", &random2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 2}}, "CA"},
        {"scan", &scan, {{3, 1}, {4, 0}, {3, 0}}, "ED"},
    };
    for (Case& c : cases) {
        // The list links live inside the pages, so they are cleared before another strategy uses
        // the same array.
        for (Page& page : pages) page = Page();
        for (const Step& step : c.steps) c.strategy->Notify(&pages[step.page], step.event);
        EXPECT_EQ(Victims(c.strategy, pages), c.victims) << c.name;
        EXPECT_EQ(c.strategy->Count(), 0u) << c.name;
    }
    // The peak survives the drain. The second touch of page 0 moved a listed page and did not
    // raise it to 4.
    EXPECT_EQ(sequential.MaxCount(), 3u);
}

TEST(CacheStrategy, GenerationalLists) {
    Page pages[12] = {};
    CStrategyGenCache gen(nullptr, 0);
    // The main list settles at eight pages here, so the last two accesses push A and B, the
    // oldest, onto probation.
    for (int i = 0; i < 10; ++i) gen.Notify(&pages[i], PAGE_ACCESSED);
    EXPECT_EQ(Order(gen.MainList(), pages), "CDEFGHIJ");
    EXPECT_EQ(Order(gen.ProbationList(), pages), "AB");
    // Count covers the main list only: ten pages are tracked, eight are reported.
    EXPECT_EQ(gen.Count(), 8u);
    // A page read again from probation becomes protected.
    gen.Notify(&pages[1], PAGE_ACCESSED);
    // B returning to the full main list pushes its oldest page, C, to the tail of probation.
    EXPECT_EQ(Order(gen.MainList(), pages), "DEFGHIJB");
    EXPECT_EQ(Order(gen.ProbationList(), pages), "AC");
    // A stored page starts on probation and goes before any protected page.
    gen.Notify(&pages[11], PAGE_INSERTED);
    EXPECT_EQ(Victims(&gen, pages), "ACLDEFGHIJB");

    CStrategyGenCache small(nullptr, 0);
    for (Page& page : pages) page = Page();
    for (int i = 0; i < 3; ++i) small.Notify(&pages[i], PAGE_ACCESSED);
    small.Notify(&pages[5], PAGE_INSERTED);
    small.Notify(&pages[1], PAGE_UNLISTED);
    // A and C remain on the main list after B is taken off. F waits on probation and is not
    // counted, yet it is the first victim.
    EXPECT_EQ(small.Count(), 1u + 1u);
    EXPECT_EQ(Victims(&small, pages), "FAC");
}

TEST(CacheStrategy, VictimOrderThroughAFullCache) {
    // Four pages of 512 bytes in one heap; pages A..D loaded in order, A
    // touched again, then E loaded.
    struct Case {
        // The evicted field is a byte offset, not a page index: 512 stands for page B.
        u32 strategy;
        u64 evicted;
    } cases[] = {
        {CACHE_STRATEGY_SEQUENTIAL, 0},  // A, touched last
        {CACHE_STRATEGY_RANDOM, 512},    // B, touched longest ago
        {CACHE_STRATEGY_GEN_CACHE, 512}, // all protected: the oldest
    };
    for (const Case& c : cases) {
        CacheHost host;
        MemoryScanObject* object = new MemoryScanObject(PatternBytes(8192));
        {
            CFileCache cache;
            // 2048 bytes in one heap of 2^11 bytes with pages of 2^9 bytes give exactly four
            // pages, and the last argument asks for no window.
            ASSERT_TRUE(cache.Attach(object->Itf(), c.strategy, 2048, 11, 9, 0));
            u8* data;
            u64 length;
            for (u64 page = 0; page < 4; ++page) ASSERT_TRUE(cache.GetPage(page * 512, &data, &length, false));
            // Leaves the order of use as B, C, D, A, so that the oldest and the newest page differ
            // when the fifth load needs a victim.
            ASSERT_TRUE(cache.GetPage(0, &data, &length, false));
            ASSERT_TRUE(cache.GetPage(4 * 512, &data, &length, false));
            for (u64 page = 0; page < 5; ++page)
                EXPECT_EQ(cache.IsPageCached(page * 512), page * 512 != c.evicted) << c.strategy << " " << page;
        }
        object->Release();
    }
}

TEST(CacheStrategy, BlockNeverLosesItsOwnEarlierPages) {
    // Most-recently-used eviction would hand out the page just loaded; a
    // block spanning pages must still present the right bytes.
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(16384));
    {
        CFileCache cache;
        ASSERT_TRUE(cache.Attach(object->Itf(), CACHE_STRATEGY_SEQUENTIAL, 2048, 11, 9, 0));
        u8 byte;
        // Fills all four pages first, so that later loads have to evict.
        for (u64 page = 0; page < 4; ++page) ASSERT_TRUE(cache.ReadByte(page * 512, &byte));
        // With 512-byte pages a 900-byte range touches two or three of them: offset 4000 lies 416
        // bytes into its page and reaches into a third, while 4700 lies 92 bytes in and needs two.
        for (u64 offset = 4000; offset < 12000; offset += 700) {
            const u8* block = nullptr;
            u64 got = 0;
            // GetBlock may refuse or return less than 900 bytes; only what it does return is
            // compared. Read below has to deliver the whole range, which ends at 12600 at the
            // latest, inside the object.
            if (cache.GetBlock(offset, &block, 900, &got, false, true)) {
                ASSERT_GT(got, 0u);
                EXPECT_EQ(0, memcmp(block, object->Content().data() + offset, got)) << offset;
            }
            std::vector<u8> buffer(900);
            ASSERT_TRUE(cache.Read(offset, buffer.data(), 900, &got));
            EXPECT_EQ(got, 900u);
            EXPECT_EQ(0, memcmp(buffer.data(), object->Content().data() + offset, 900)) << offset;
        }
    }
    object->Release();
}

TEST(CacheStrategy, ImportantBlock) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(16384));
    {
        CFileCache cache;
        ASSERT_TRUE(cache.Attach(object->Itf(), CACHE_STRATEGY_RANDOM, 4096, 12, 9, 0));
        // Room for three kept pages of 512 bytes, out of the eight in the cache.
        u32 bytes = 3 * 512;
        EXPECT_FALSE(cache.PushImportantBlockStrategy(1, &bytes));
        ASSERT_TRUE(cache.PushImportantBlockStrategy(0, &bytes));
        // The cast holds only while the pushed sub-strategy is the one that Strategy returns, that
        // is, between the push and the pop.
        auto* sub = static_cast<CImportantBlockSubStrategy*>(cache.Strategy());
        EXPECT_EQ(sub->Capacity(), 3u);
        EXPECT_EQ(sub->GetReservedBytes(), 1536u);
        u8* data;
        u64 length;
        Page* kept[4] = {};
        for (int i = 0; i < 4; ++i) {
            // The offsets are 1000, 3048, 5096 and 7144. Masking with ~511 gives four different
            // pages, at 512, 2560, 4608 and 6656.
            u64 important = 1000 + i * 2048;
            // The important offset is set before the page is requested, since the page is kept
            // when it is served near that offset.
            ASSERT_TRUE(cache.ControlStrategy(1, &important));
            ASSERT_TRUE(cache.GetPage(important & ~511ull, &data, &length, false));
            // A newly kept page takes the last slot.
            kept[i] = sub->Kept(sub->KeptCount() - 1);
            ASSERT_NE(kept[i], nullptr);
            EXPECT_EQ(kept[i]->offset, important & ~511ull);
            EXPECT_EQ(kept[i]->pinCount, 1u);
        }
        // The fourth page near the offset unpins the third kept page.
        EXPECT_EQ(sub->KeptCount(), 3u);
        EXPECT_EQ(kept[2]->pinCount, 0u);
        EXPECT_EQ(sub->Kept(2), kept[3]);
        // A hit moves a kept page one place forward.
        u64 important = kept[3]->offset + 100;
        // The important offset now lies inside the page that is requested next, so the request
        // counts as a hit and moves it from slot 2 to slot 1.
        ASSERT_TRUE(cache.ControlStrategy(1, &important));
        ASSERT_TRUE(cache.GetPage(kept[3]->offset, &data, &length, false));
        EXPECT_EQ(sub->Kept(1), kept[3]);
        EXPECT_TRUE(cache.ControlStrategy(0, nullptr));
        ASSERT_TRUE(cache.PopStrategy());
        // The base strategy cannot be popped, so the second call fails.
        EXPECT_FALSE(cache.PopStrategy());
        EXPECT_EQ(kept[3]->pinCount, 0u) << "popping unpins the kept pages";
        // Control code 1 is understood by the sub-strategy, so it fails once that is gone.
        EXPECT_FALSE(cache.ControlStrategy(1, &important));
        // A chain left in place is released with the cache.
        ASSERT_TRUE(cache.PushImportantBlockStrategy(0, &bytes));
    }
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
    object->Release();
}

namespace {

// Checks the lists against the table: every listed page is cached and
// unpinned, and the count matches the main list.
void CheckConsistency(CFileCache& cache) {
    CCacheStrategy* strategy = cache.Strategy();
    u32 listed = 0;
    // Walks the main list only, which is also what Count reports for the generational strategy.
    // Pages on probation are not checked.
    for (Page* page = strategy->MainList().Head(); page; page = page->listNext) {
        ++listed;
        // A failed assertion leaves this helper only; the caller goes on with the failure
        // recorded.
        ASSERT_EQ(page->pinCount, 0u);
        ASSERT_TRUE(cache.IsPageCached(page->offset));
    }
    ASSERT_EQ(listed, strategy->Count());
}

}  // namespace

TEST(CacheStrategy, RandomOperationsAgainstAFlatCopy) {
    // Not a multiple of the page size: the last 4096-byte page holds 777 bytes, so reads meet a
    // partial page.
    const size_t size = 3 * 1024 * 1024 + 777;
    for (u32 strategy = 0; strategy < 4; ++strategy) {
        CacheHost host;
        MemoryScanObject* object = new MemoryScanObject(PatternBytes(size, strategy + 3));
        ASSERT_TRUE(object->OpenWrite());
        // The test drops the cached pages itself before it writes.
        object->SetInvalidateOnWrite(false);
        // A fixed seed per strategy makes a failing step repeatable.
        std::mt19937 random(1234 + strategy);
        {
            CFileCache cache;
            // 64 KB in 16 KB heaps of 4 KB pages, a 12 KB window.
            ASSERT_TRUE(cache.Attach(object->Itf(), strategy, 65536, 14, 12, 12288));
            // A reference to the object's own bytes, so writes made through the object change the
            // expected data at once.
            std::vector<u8>& flat = object->Content();
            std::vector<u8> buffer(40000);
            for (int step = 0; step < 20000; ++step) {
                // Up to 99 bytes past the end, to reach the refusals as well.
                u64 offset = random() % (size + 100);
                if (random() % 4 == 0) offset = random() % 40000;  // near the window
                u64 got = 0;
                switch (random() % 10) {
                case 0: case 1: case 2: {
                    // One draw in eight may ask for up to 39999 bytes, far beyond the window, and
                    // still fits the 40000-byte buffer.
                    u64 length = random() % (random() % 8 == 0 ? 40000 : 9000);
                    bool ok = cache.Read(offset, buffer.data(), length, &got);
                    // An offset at or past the end fails whatever the length, while a zero length
                    // inside the object succeeds with nothing read.
                    if (offset >= size) {
                        ASSERT_FALSE(ok);
                        break;
                    }
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(got, std::min<u64>(length, size - offset));
                    ASSERT_EQ(0, memcmp(buffer.data(), flat.data() + offset, got)) << step;
                    break;
                }
                case 3: case 4: {
                    u8 byte = 0;
                    ASSERT_EQ(cache.ReadByte(offset, &byte), offset < size);
                    if (offset < size) {
                        ASSERT_EQ(byte, flat[offset]);
                    }
                    break;
                }
                case 5: case 6: {
                    const u8* block = nullptr;
                    u64 length = random() % 10000;
                    // A refusal is allowed here. A block that is returned must stay within the
                    // requested length and the object, and match its bytes.
                    if (cache.GetBlock(offset, &block, length, &got, false, random() % 2)) {
                        ASSERT_LE(got, length);
                        ASSERT_LE(offset + got, size);
                        ASSERT_EQ(0, memcmp(block, flat.data() + offset, got)) << step;
                    }
                    break;
                }
                case 7: case 8: {
                    // A decoder pushing the object's own bytes, whole pages
                    // up to the end of the object.
                    u64 page = (offset & ~4095ull);
                    if (page >= size) break;
                    // One to three whole pages, cut at the end of the object: the last page gives
                    // 777 bytes.
                    u64 length = std::min<u64>(size - page, (random() % 3 + 1) * 4096);
                    cache.StoreBlock(page, flat.data() + page, length);
                    break;
                }
                default:
                    if (random() % 4 == 0) {
                        // A write to the object after dropping the pages.
                        cache.Invalidate();
                        u64 at = random() % size;
                        // Clipped to the object, so the write never changes its size and the flat
                        // reference stays valid.
                        u64 length = std::min<u64>(size - at, random() % 3000);
                        std::vector<u8> bytes = PatternBytes(length, step);
                        u64 done = 0;
                        ASSERT_TRUE(object->Itf()->Write(at, bytes.data(), length, &done));
                    } else {
                        cache.Invalidate();
                    }
                    break;
                }
                if (step % 64 == 0) CheckConsistency(cache);
            }
            CheckConsistency(cache);
            // Without hits, the comparisons above could pass with every read going to the object.
            EXPECT_GT(cache.Hits(), 0u);
        }
        EXPECT_EQ(host.memory.LiveBlocks(), 0) << strategy;
        object->Release();
    }
}

}  // namespace cache_strategy_test
