// The page cache: set-up, reads through window, last page, table and loads,
// block pointers, stores, invalidation, pinning and faults of the object.
#include <gtest/gtest.h>

#include <cstring>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_option_store.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/cache_setup.h"
#include "scanaccess/cache/cache_strategy.h"
#include "scanaccess/cache/managed_buffer.h"

namespace file_cache_test {

using namespace testhost;

namespace {

// A cache over a memory object configured by hand: pages of 512 bytes.
struct Fixture {
    CacheHost host;
    MemoryScanObject* object;
    CFileCache cache;

    explicit Fixture(size_t size, u32 strategy = CACHE_STRATEGY_RANDOM, u32 totalPages = 8, u32 pagesPerHeap = 8,
                     u32 window = 1024)
        : object(new MemoryScanObject(PatternBytes(size))) {
        u8 heapExponent = 9;
        while ((1u << (heapExponent - 9)) < pagesPerHeap) ++heapExponent;
        EXPECT_TRUE(cache.Attach(object->Itf(), strategy, totalPages * 512, heapExponent, 9, window));
    }
    ~Fixture() {
        cache.Invalidate();
        object->Release();
    }
    const u8* At(u64 offset) { return object->Content().data() + offset; }
};

}  // namespace

TEST(FileCache, ConfigureRefusals) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(100));
    {
        CFileCache cache;
        EXPECT_FALSE(cache.Attach(nullptr, 2, 4096, 12, 9, 0));
        EXPECT_EQ(cache.Error()->code, static_cast<u32>(ERR_PARAMETER));
        EXPECT_FALSE(cache.Attach(object->Itf(), 2, 4096, 0, 9, 0)) << "a zero exponent changes nothing";
        EXPECT_FALSE(cache.IsEnabled());
        struct Bad {
            u32 total;
            u8 heap, page;
        } bad[] = {{4096, 8, 9}, {4096, 40, 9}, {0, 12, 9}, {511, 12, 9}};
        for (const Bad& b : bad) {
            cache.Error()->Reset();
            EXPECT_FALSE(cache.Attach(object->Itf(), 1, b.total, b.heap, b.page, 0));
            EXPECT_EQ(cache.Error()->code, static_cast<u32>(ERR_PARAMETER));
        }
        ASSERT_TRUE(cache.Attach(object->Itf(), 1, 4096, 12, 9, 0));
        EXPECT_TRUE(cache.Attach(object->Itf(), 3, 8192, 13, 10, 0)) << "attach on an enabled cache";
        EXPECT_EQ(cache.PageSize(), 512u);
        // Reconfiguring releases everything of the old set-up.
        ASSERT_TRUE(cache.Configure(3, 1 << 16, 14, 12, 8192, nullptr));
        EXPECT_EQ(cache.HeapCount(), 4u);
        EXPECT_EQ(cache.PageSize(), 4096u);
    }
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
    object->Release();
}

TEST(FileCache, OutOfMemoryAtEveryAllocationOfTheSetUp) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(5000));
    // Table, buckets, heap array and strategy: refusing each in turn fails
    // the configuration cleanly.
    for (long allowed = 0; allowed < 4; ++allowed) {
        CFileCache cache;
        host.memory.RefuseAfter(allowed);
        EXPECT_FALSE(cache.Attach(object->Itf(), 2, 4096, 12, 9, 1024)) << allowed;
        EXPECT_EQ(cache.Error()->code, static_cast<u32>(ERR_OUT_OF_MEMORY));
        u8 byte;
        EXPECT_FALSE(cache.ReadByte(0, &byte));
    }
    // Heap and page record refused at the first load.
    for (long allowed = 4; allowed < 8; ++allowed) {
        CFileCache cache;
        host.memory.RefuseAfter(allowed);
        ASSERT_TRUE(cache.Attach(object->Itf(), 1, 4096, 12, 9, 0));
        u8 buffer[600];
        u64 got = 0;
        bool ok = cache.Read(100, buffer, 600, &got);
        // A failed page allocation falls back to reading the object directly.
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, 600u);
        EXPECT_EQ(0, memcmp(buffer, object->Content().data() + 100, 600));
    }
    host.memory.RefuseAfter(-1);
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
    object->Release();
}

TEST(FileCache, EmptyAndOneByteObjects) {
    {
        Fixture f(0, CACHE_STRATEGY_SCAN);
        u8 byte;
        u64 got = 7;
        const u8* block = nullptr;
        char buffer[4];
        EXPECT_FALSE(f.cache.ReadByte(0, &byte));
        EXPECT_FALSE(f.cache.Read(0, buffer, 4, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(f.cache.GetBlock(0, &block, 1, &got, false, true));
        EXPECT_EQ(f.cache.WindowData(), nullptr);
    }
    {
        Fixture f(1, CACHE_STRATEGY_SCAN);
        u8 byte = 0;
        ASSERT_TRUE(f.cache.ReadByte(0, &byte));
        EXPECT_EQ(byte, *f.At(0));
        EXPECT_EQ(f.cache.WindowEnd(), 1u) << "a one-byte window";
        EXPECT_FALSE(f.cache.ReadByte(1, &byte));
        EXPECT_EQ(f.cache.Table()->Entries(), 1u);
    }
}

TEST(FileCache, ReadsAcrossWindowPagesAndBeyondTheEnd) {
    Fixture f(10000, CACHE_STRATEGY_SCAN, 8, 8, 1024);
    struct Case {
        u64 offset, length, expected;
    } cases[] = {
        {0, 100, 100},          // window
        {1000, 100, 100},       // starts in the window, ends beyond it
        {1500, 2000, 2000},     // several pages
        {9990, 100, 10},        // beyond the end: what exists
        {9999, ~0ull, 1},       // a length that would wrap
        {5000, 5000, 5000},     // longer than the heap: straight from the object
    };
    for (const Case& c : cases) {
        std::vector<u8> buffer(c.expected + 16);
        u64 got = 0;
        ASSERT_TRUE(f.cache.Read(c.offset, buffer.data(), c.length, &got)) << c.offset;
        EXPECT_EQ(got, c.expected) << c.offset;
        EXPECT_EQ(0, memcmp(buffer.data(), f.At(c.offset), c.expected)) << c.offset;
    }
    u64 got = 1;
    u8 byte;
    EXPECT_FALSE(f.cache.Read(10000, &byte, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(f.cache.ReadByte(0x100000000ull, &byte));
}

TEST(FileCache, GetBlockAcrossPages) {
    Fixture f(4096);
    const u8* block = nullptr;
    u64 got = 0;
    // Both pages fresh from one heap, in order: one pointer.
    ASSERT_TRUE(f.cache.GetBlock(507, &block, 10, &got, false, false));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(0, memcmp(block, f.At(507), 10));

    // The page after loaded before the page before: buffers out of order.
    u8 byte;
    ASSERT_TRUE(f.cache.ReadByte(1536, &byte));
    ASSERT_TRUE(f.cache.ReadByte(1024, &byte));
    EXPECT_FALSE(f.cache.GetBlock(1530, &block, 10, &got, false, false));
    EXPECT_EQ(block, nullptr);
    ASSERT_TRUE(f.cache.GetBlock(1530, &block, 10, &got, false, true));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(0, memcmp(block, f.At(1530), 6));

    // Longer than the heap: false even with every page cached.
    EXPECT_FALSE(f.cache.GetBlock(0, &block, 4097, &got, false, true));
    // Only pinned pages with pinnedOnly.
    EXPECT_FALSE(f.cache.GetBlock(3000, &block, 10, &got, true, false));
}

TEST(FileCache, StoreBlock) {
    Fixture f(8192, CACHE_STRATEGY_RANDOM, 8, 8);
    f.object->RefuseAllReads(true);
    std::vector<u8> decoded = PatternBytes(1280, 7);
    EXPECT_FALSE(f.cache.StoreBlock(100, decoded.data(), 10)) << "not a page offset";
    EXPECT_EQ(f.cache.Table()->Entries(), 0u);
    EXPECT_TRUE(f.cache.StoreBlock(1024, decoded.data(), 1280));
    EXPECT_EQ(f.cache.Table()->Entries(), 3u);
    u8* data = nullptr;
    u64 length = 0;
    ASSERT_TRUE(f.cache.GetPage(2048, &data, &length, false));
    EXPECT_EQ(length, 256u) << "the last piece carries the rest";
    std::vector<u8> buffer(1280);
    u64 got = 0;
    ASSERT_TRUE(f.cache.Read(1024, buffer.data(), 1280, &got));
    EXPECT_EQ(got, 1280u);
    EXPECT_EQ(buffer, decoded);
    // Cached content is never overwritten.
    std::vector<u8> other(512, 0xEE);
    EXPECT_FALSE(f.cache.StoreBlock(1024, other.data(), 512));
    u8 byte = 0;
    ASSERT_TRUE(f.cache.ReadByte(1024, &byte));
    EXPECT_EQ(byte, decoded[0]);
    EXPECT_FALSE(f.cache.StoreBlock(0xFFFFFFFFFFFFFE00ull, other.data(), 1024)) << "a range that wraps";
    EXPECT_FALSE(f.cache.StoreBlock(0, other.data(), 0));
}

TEST(FileCache, InvalidateDropsPagesAndWindow) {
    Fixture f(8192, CACHE_STRATEGY_SCAN, 8, 8, 1024);
    u8 byte;
    ASSERT_TRUE(f.cache.ReadByte(10, &byte));
    EXPECT_EQ(f.cache.WindowEnd(), 1024u);
    f.cache.Invalidate();
    EXPECT_EQ(f.cache.WindowData(), nullptr);
    EXPECT_EQ(f.cache.Table()->Entries(), 0u);
    f.object->Content()[10] ^= 0xFF;
    f.object->ResetCounters();
    ASSERT_TRUE(f.cache.ReadByte(10, &byte));
    EXPECT_EQ(byte, f.object->Content()[10]);
    EXPECT_EQ(f.cache.WindowEnd(), 1024u) << "the window is loaded again first";
    EXPECT_EQ(f.object->ReadCount(), 2u);
}

TEST(FileCache, Pinning) {
    Fixture f(8192);
    u8 byte;
    ASSERT_TRUE(f.cache.ReadByte(0, &byte));
    EXPECT_FALSE(f.cache.PinRange(0, 1024)) << "second page not cached";
    u8* data;
    u64 length;
    ASSERT_TRUE(f.cache.GetPage(0, &data, &length, true)) << "the first page stays pinned";
    ASSERT_TRUE(f.cache.UnpinRange(0, 1));
    EXPECT_FALSE(f.cache.GetPage(0, &data, &length, true));
    EXPECT_FALSE(f.cache.PinRange(8192, 1));
    EXPECT_FALSE(f.cache.PinRange(0, 0));
    // Evicting a range: refused while a page is pinned.
    ASSERT_TRUE(f.cache.ReadByte(512, &byte));
    ASSERT_TRUE(f.cache.PinRange(512, 1));
    EXPECT_FALSE(f.cache.EvictRange(0, 1024));
    ASSERT_TRUE(f.cache.UnpinRange(512, 1));
    EXPECT_TRUE(f.cache.EvictRange(0, 1024));
    EXPECT_FALSE(f.cache.IsPageCached(0));
    EXPECT_FALSE(f.cache.IsPageCached(512));
    EXPECT_EQ(f.cache.Strategy()->Count(), 0u);
}

TEST(FileCache, ObjectFaults) {
    Fixture f(4096);
    u8 buffer[2048];
    u64 got = 0;
    // A refused page read: nothing stays in the cache, the direct read is
    // refused too and the answer says so.
    f.object->RefuseReadAt(1100);
    EXPECT_FALSE(f.cache.Read(1000, buffer, 200, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(f.cache.IsPageCached(1024));
    u8 byte;
    EXPECT_FALSE(f.cache.ReadByte(1100, &byte));
    f.object->ClearFaults();
    ASSERT_TRUE(f.cache.ReadByte(1100, &byte));
    EXPECT_EQ(byte, *f.At(1100));

    // A short read leaves a short page; reads stop where the object stopped.
    f.cache.Invalidate();
    f.object->ShortReadAt(2100);
    ASSERT_TRUE(f.cache.Read(1900, buffer, 1000, &got));
    EXPECT_EQ(got, 200u);
    EXPECT_EQ(0, memcmp(buffer, f.At(1900), 200));
    EXPECT_FALSE(f.cache.ReadByte(2100, &byte));
    const u8* block;
    EXPECT_FALSE(f.cache.GetBlock(2000, &block, 200, &got, false, false));
}

TEST(FileCache, ReentrantStoreDuringALoad) {
    Fixture f(4096);
    std::vector<u8> decoded(512, 0x5A);
    bool stored = false;
    f.object->SetReadHook([&](u64 offset, u64) {
        if (offset == 1024 && !stored) stored = f.cache.StoreBlock(1024, decoded.data(), 512);
    });
    long liveBefore = f.host.memory.LiveBlocks();
    u8 byte = 0;
    ASSERT_TRUE(f.cache.ReadByte(1030, &byte));
    EXPECT_TRUE(stored);
    EXPECT_EQ(byte, 0x5A) << "the page the read stored is used";
    EXPECT_EQ(f.cache.Table()->Entries(), 1u);
    // The heap (object, block, free stack) and one record: the fresh copy
    // went back.
    EXPECT_EQ(f.host.memory.LiveBlocks(), liveBefore + 4);
}

TEST(FileCache, ReentrantInvalidateDuringALoad) {
    Fixture f(4096);
    f.object->SetReadHook([&](u64, u64) { f.cache.Invalidate(); });
    u8 byte;
    EXPECT_FALSE(f.cache.ReadByte(600, &byte));
    f.object->SetReadHook(nullptr);
    ASSERT_TRUE(f.cache.ReadByte(600, &byte));
    EXPECT_EQ(byte, *f.At(600));
}

TEST(FileCache, ReentrantInvalidateNeverHandsOutTheBufferBeingFilled) {
    // The object's read drops the cache and then stores a page before it
    // delivers its bytes: the page it stored keeps its own content.
    Fixture f(4096);
    std::vector<u8> decoded(512, 0x5A);
    bool done = false;
    f.object->SetReadHook([&](u64 offset, u64) {
        if (offset != 512 || done) return;
        done = true;
        f.cache.Invalidate();
        EXPECT_TRUE(f.cache.StoreBlock(0, decoded.data(), decoded.size()));
    });
    u8 byte = 0;
    EXPECT_FALSE(f.cache.ReadByte(600, &byte));
    f.object->SetReadHook(nullptr);
    std::vector<u8> out(512);
    u64 got = 0;
    ASSERT_TRUE(f.cache.Read(0, out.data(), out.size(), &got));
    ASSERT_EQ(got, 512u);
    EXPECT_EQ(out, decoded);
    // Every page comes back: the whole budget can be filled and read again.
    std::vector<u8> all(4096);
    ASSERT_TRUE(f.cache.Read(512, all.data(), 3584, &got));
    EXPECT_EQ(got, 3584u);
    EXPECT_EQ(0, memcmp(all.data(), f.At(512), 3584));
    ASSERT_TRUE(f.cache.ReadByte(600, &byte));
    EXPECT_EQ(byte, *f.At(600));
}

TEST(FileCache, ReconfigureFromInsideALoadIsRefused) {
    // Rebuilding the cache would free the heap the object is writing into.
    Fixture f(4096);
    bool answered = true;
    f.object->SetReadHook([&](u64, u64) {
        answered = f.cache.Configure(CACHE_STRATEGY_RANDOM, 4096, 12, 9, 0, nullptr);
    });
    u8 byte = 0;
    ASSERT_TRUE(f.cache.ReadByte(600, &byte));
    EXPECT_EQ(byte, *f.At(600));
    EXPECT_TRUE(answered) << "the cache stays as it was";
    EXPECT_EQ(f.cache.Error()->code, static_cast<u32>(ERR_PARAMETER));
    f.object->SetReadHook(nullptr);
    ASSERT_TRUE(f.cache.ReadByte(3000, &byte));
    EXPECT_EQ(byte, *f.At(3000));
}

namespace {

// An object that claims the whole 64-bit range and answers every read in
// full, even past its end.
class EndlessObject : public MemoryScanObject {
public:
    bool GetSize(u64* out) override {
        *out = ~0ull;
        return true;
    }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        offsets.push_back(offset);
        for (u64 i = 0; i < count; ++i) static_cast<u8*>(buffer)[i] = static_cast<u8>((offset + i) * 7);
        *done = count;
        return true;
    }
    std::vector<u64> offsets;
};

}  // namespace

TEST(FileCache, BlockRunEndsAtTheTopOfTheOffsetRange) {
    CacheHost host;
    EndlessObject* object = new EndlessObject();
    {
        CFileCache cache;
        ASSERT_TRUE(cache.Attach(object->Itf(), CACHE_STRATEGY_RANDOM, 8 * 512, 12, 9, 0));
        const u8* block = nullptr;
        u64 got = 0;
        const u64 offset = ~0ull - 15;
        ASSERT_TRUE(cache.GetBlock(offset, &block, 32, &got, false, true));
        EXPECT_EQ(got, 16u) << "nothing follows the last page of the range";
        for (u64 o : object->offsets) EXPECT_EQ(o, ~0ull - 511) << "no page wraps round to offset 0";
        EXPECT_EQ(block[0], static_cast<u8>(offset * 7));
    }
    object->Release();
}

// Reads past the pages load none: the window and a cached page answer for
// their bytes, the object for each stretch between them in one read; a
// refused read fails with what came before it, a short one ends the read;
// the last page of the offset range does not wrap round.
TEST(FileCache, ReadPastPagesLoadsNothing) {
    Fixture f(10000, CACHE_STRATEGY_SCAN, 8, 8, 1024);
    u8 byte = 0;
    ASSERT_TRUE(f.cache.ReadByte(5200, &byte));
    ASSERT_TRUE(f.cache.IsPageCached(5120));
    const u32 loads = f.cache.Loads();
    std::vector<std::pair<u64, u64>> reads;
    f.object->SetReadHook([&](u64 offset, u64 count) { reads.emplace_back(offset, count); });
    std::vector<u8> buffer(9500);
    u64 got = 0;
    ASSERT_TRUE(f.cache.ReadPastPages(500, buffer.data(), 9000, &got));
    EXPECT_EQ(got, 9000u);
    EXPECT_EQ(0, memcmp(buffer.data(), f.At(500), 9000));
    const std::vector<std::pair<u64, u64>> expected = {{1024, 5120 - 1024}, {5632, 9500 - 5632}};
    EXPECT_EQ(reads, expected);
    ASSERT_TRUE(f.cache.ReadPastPages(9990, buffer.data(), 100, &got));
    EXPECT_EQ(got, 10u);
    EXPECT_FALSE(f.cache.ReadPastPages(10000, buffer.data(), 1, &got));
    f.object->RefuseReadAt(7000);
    EXPECT_FALSE(f.cache.ReadPastPages(500, buffer.data(), 9000, &got));
    EXPECT_EQ(got, 5632u - 500);
    f.object->ClearFaults();
    f.object->ShortReadAt(7000);
    ASSERT_TRUE(f.cache.ReadPastPages(500, buffer.data(), 9000, &got));
    EXPECT_EQ(got, 7000u - 500);
    f.object->SetReadHook(nullptr);
    EXPECT_EQ(f.cache.Loads(), loads);
    EXPECT_FALSE(f.cache.IsPageCached(7168));

    EndlessObject* endless = new EndlessObject();
    {
        CFileCache cache;
        ASSERT_TRUE(cache.Attach(endless->Itf(), CACHE_STRATEGY_RANDOM, 8 * 512, 12, 9, 0));
        const u64 offset = ~0ull - 16;
        ASSERT_TRUE(cache.ReadPastPages(offset, buffer.data(), 32, &got));
        EXPECT_EQ(got, 16u);
        EXPECT_EQ(endless->offsets, std::vector<u64>{offset});
        EXPECT_EQ(buffer[0], static_cast<u8>(offset * 7));
    }
    endless->Release();
}

TEST(FileCache, WritesThroughTheObjectDropThePages) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(20000));
    CFileCache* cache = object->Itf()->GetFileCache();
    u8 byte;
    ASSERT_TRUE(cache->ReadByte(15000, &byte));
    ASSERT_TRUE(object->Itf()->OpenWrite());
    u64 done;
    ASSERT_TRUE(object->Itf()->Write(15000, "Q", 1, &done));
    ASSERT_TRUE(object->Itf()->Write(25000, "Z", 1, &done));
    ASSERT_TRUE(cache->ReadByte(15000, &byte));
    EXPECT_EQ(byte, 'Q');
    ASSERT_TRUE(cache->ReadByte(25000, &byte));
    EXPECT_EQ(byte, 'Z');
    object->Release();
}

TEST(FileCache, ReadManaged) {
    Fixture f(8192, CACHE_STRATEGY_SCAN, 8, 8, 1024);
    EngineContext context = {};
    context.memoryManager = &f.host.memory;
    CManagedBuffer buffer;
    buffer.SetContext(&context);
    u64 got = 0;
    // No own storage and nothing pinned: nothing to fill.
    EXPECT_FALSE(f.cache.ReadManaged(5000, &buffer, 100, &got));
    // Inside the window: a view on the cached bytes.
    ASSERT_TRUE(f.cache.ReadManaged(100, &buffer, 200, &got));
    EXPECT_EQ(got, 200u);
    EXPECT_EQ(buffer.View(), f.cache.WindowData() + 100);
    EXPECT_EQ(buffer.Length(), 200u);
    // Elsewhere: a copy in the buffer's own storage, at most its capacity.
    ASSERT_TRUE(buffer.Reserve(300));
    ASSERT_TRUE(f.cache.ReadManaged(5000, &buffer, 1000, &got));
    EXPECT_EQ(got, 300u);
    EXPECT_TRUE(buffer.ViewIsOwn());
    EXPECT_EQ(0, memcmp(buffer.View(), f.At(5000), 300));
    ASSERT_TRUE(f.cache.ReadManaged(8100, &buffer, 200, &got));
    EXPECT_EQ(got, 92u);
    EXPECT_EQ(buffer.Length(), 92u);
    buffer.Free(true);
}

TEST(FileCache, DecodedOutputSetUpFromOptions) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(1 << 20));
    testhost::TestOptionStore options;
    EngineContext context = {};
    context.optionStore = &options;
    struct Case {
        bool has1;
        u32 option1;
        bool has2;
        u8 option2;
        u64 total, heap;
        u32 window;
    } cases[] = {
        {false, 0, false, 0, 0x800000, 1 << 20, 65536},
        {true, 0, false, 0, 0x800000, 1 << 20, 65536},       // 0 counts as absent
        {true, 32767, false, 0, 0x800000, 1 << 20, 65536},   // below one page too
        {true, 0x200000, false, 0, 0x200000, 1 << 20, 65536},
        {true, 0x200000, true, 1, 0x200000, 1 << 15, 32768},
        {false, 0, true, 0, 0x800000, 1 << 20, 65536},
    };
    for (const Case& c : cases) {
        options.Remove(1).Remove(2);
        if (c.has1) options.Set(1, c.option1);
        if (c.has2) options.SetByte(2, c.option2);
        CFileCache cache;
        ASSERT_TRUE(AttachDecodedOutputCache(&cache, object->Itf(), &context));
        EXPECT_EQ(cache.TotalBytes(), c.total);
        EXPECT_EQ(cache.HeapSize(), c.heap);
        EXPECT_EQ(cache.PageSize(), 32768u);
        EXPECT_EQ(static_cast<CStrategyScan*>(cache.Strategy())->WindowParam(), c.window);
    }
    EXPECT_EQ(DecodedCacheBytes(nullptr), 0x800000u);
    EXPECT_FALSE(SmallCachesRequested(nullptr));
    object->Release();
}

}  // namespace file_cache_test
