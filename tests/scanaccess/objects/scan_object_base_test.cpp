// The scanned-object base (cache built on request, parent link), the
// container base's naming, and the cache-or-object read.
#include <gtest/gtest.h>

#include <cstring>

#include "host/cache_host.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "scanaccess/cache/cache_strategy.h"

namespace scan_object_base_test {

using namespace testhost;

// Checks how a scanned object provides its cache and how a container derives its name, using
// in-memory objects and containers. GetFileCache configures the embedded cache on first use and
// then repeats the outcome, whether a cache or a failure, while ObtainFileCache(true) just ties
// the cache to the object. Container names are joined from the name of the object's container and
// the object's own name, and failures land in the error record. The last test reads through a
// helper that turns to the object when it has no cache.
TEST(ScanObjectBase, CacheSetUps) {
    CacheHost host;
    // The normal set-up is 262144 / 8192 = 32 pages and the small one 32768 / 512 = 64 pages; in
    // both the window spans 8 pages, 65536 / 8192 and 4096 / 512.
    struct Case {
        bool small;
        u64 pageSize, totalBytes, heapSize;
        u32 window;
    } cases[] = {
        {false, 8192, 262144, 262144, 65536},
        {true, 512, 32768, 32768, 4096},
    };
    for (const Case& c : cases) {
        MemoryScanObject* object = new MemoryScanObject(PatternBytes(300000));
        // This has to precede the first GetFileCache, which fixes the configuration for the
        // object's lifetime.
        if (c.small) object->SetSmallCache(1);
        CFileCache* cache = object->Itf()->GetFileCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->PageSize(), c.pageSize);
        EXPECT_EQ(cache->TotalBytes(), c.totalBytes);
        EXPECT_EQ(cache->HeapSize(), c.heapSize);
        EXPECT_EQ(cache->HeapCount(), 1u);
        EXPECT_EQ(cache->ObjectSize(), 300000u);
        EXPECT_EQ(cache->SmallCache(), c.small ? 1 : 0);
        // The cast is unchecked and relies on the configuration having installed this strategy
        // class.
        EXPECT_EQ(static_cast<CStrategyScan*>(cache->Strategy())->WindowParam(), c.window);
        u8 byte = 0;
        ASSERT_TRUE(cache->ReadByte(0, &byte));
        EXPECT_EQ(cache->WindowEnd(), c.window) << "the window covers its bytes at the first read";
        EXPECT_EQ(object->Itf()->GetFileCache(), cache) << "built once";
        object->Release();
    }
    // Releasing the objects must also have given back the heaps of their caches.
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
}

TEST(ScanObjectBase, AttachOnlyBindsWithoutConfiguring) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(1000));
    CFileCache* cache = object->ObtainFileCache(true);
    ASSERT_EQ(cache, object->EmbeddedCache());
    EXPECT_EQ(cache->Object(), object->Itf());
    EXPECT_FALSE(cache->IsEnabled());
    EXPECT_TRUE(object->CacheNotBuilt());
    // Binding costs no memory; the later GetFileCache call enables this same cache.
    EXPECT_EQ(host.memory.Allocations(), 0);
    EXPECT_EQ(object->Itf()->GetFileCache(), cache);
    EXPECT_TRUE(cache->IsEnabled());
    EXPECT_TRUE(object->CacheReady());
    object->Release();
}

TEST(ScanObjectBase, FailedConfigurationIsKeptAndReported) {
    TestAllocator allocator;  // no memory manager
    ScopedAllocator scoped(&allocator);
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(1000));
    EXPECT_EQ(object->Itf()->GetFileCache(), nullptr);
    EXPECT_EQ(object->Record().code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    EXPECT_TRUE(object->Record().IsSet());

    TestMemoryManager memory;
    allocator.SetMemoryManager(&memory);
    // Clearing the record first means that the code found below was reported anew by the second
    // call, not left over from the first.
    object->Record().Reset();
    // A memory manager is available by now, yet the failure stands: the first outcome is
    // remembered.
    EXPECT_EQ(object->Itf()->GetFileCache(), nullptr) << "not retried";
    EXPECT_EQ(object->Record().code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    EXPECT_EQ(object->ObtainFileCache(true), object->EmbeddedCache()) << "attach-only still answers the cache";
    object->Release();
}

TEST(ScanObjectBase, ExternalCacheShadowsTheEmbeddedOne) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(10));
    // The external cache is a local that the object merely points to, so the object is released
    // while it still exists.
    CFileCache other;
    object->SetExternalCache(&other);
    EXPECT_EQ(object->Itf()->GetFileCache(), &other);
    EXPECT_EQ(object->ObtainFileCache(true), &other);
    EXPECT_TRUE(object->CacheNotBuilt());
    object->Release();
}

TEST(ContainerBase, NameFromObject) {
    CacheHost host;
    // A slash is put in just where it is needed: "a.zip/b.rar" and "c.exe" get one, an empty
    // container name adds none, and "dir/" keeps its single slash. A missing container and a
    // missing object name fail with the same code and leave the name empty.
    struct Case {
        const char* containerName;  // null: the object has no container
        const char* objectName;     // null: the object has no name
        bool ok;
        const char* expected;
        u32 code;
    } cases[] = {
        {"a.zip/b.rar", "c.exe", true, "a.zip/b.rar/c.exe", 0},
        {"", "c.exe", true, "c.exe", 0},
        {"dir/", "c.exe", true, "dir/c.exe", 0},
        {nullptr, "c.exe", false, "", ERR_COMPONENT_FAILED},
        {"a.zip", nullptr, false, "", ERR_COMPONENT_FAILED},
    };
    for (const Case& c : cases) {
        MemoryContainer* owner = c.containerName ? new MemoryContainer(c.containerName) : nullptr;
        MemoryScanObject* object = new MemoryScanObject({}, c.objectName);
        if (owner) object->SetContainer(owner->Itf());
        MemoryContainer* container = new MemoryContainer();
        EXPECT_EQ(container->SetNameFromObject(object->Itf()), c.ok) << c.expected;
        EXPECT_STREQ(container->Name(), c.expected);
        if (!c.ok) {
            EXPECT_TRUE(container->Record().IsSet());
            EXPECT_EQ(container->Record().code, c.code);
        }
        container->Release();
        object->Release();
        if (owner) owner->Release();
    }
}

TEST(ContainerBase, NameThatCannotBeStored) {
    CacheHost host;
    MemoryContainer* owner = new MemoryContainer("a.zip");
    // Longer than the name's inline storage, so storing it needs a block.
    std::string grownName(300, 'c');
    MemoryScanObject* object = new MemoryScanObject({}, grownName.c_str());
    object->SetContainer(owner->Itf());
    MemoryContainer* container = new MemoryContainer();
    // Both objects exist before allocations are refused, so the failure can come from storing the
    // joined name alone.
    host.allocator.RefuseAfter(0);
    EXPECT_FALSE(container->SetNameFromObject(object->Itf()));
    EXPECT_EQ(container->Record().code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    host.allocator.RefuseAfter(-1);

    // Allocations are allowed again here, yet a name of 70000 characters is still refused, with
    // the same code as a failed allocation.
    std::string longName(70000, 'n');
    object->SetName(longName.c_str());
    EXPECT_FALSE(container->SetNameFromObject(object->Itf()));
    EXPECT_EQ(container->Record().code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    container->Release();
    object->Release();
    owner->Release();
}

TEST(ContainerBase, OpenOnAParentWhoseNameCannotBeHad) {
    CacheHost host;
    MemoryScanObject* parent = new MemoryScanObject({1}, "orphan");  // no container
    MemoryContainer* container = new MemoryContainer();
    ContainerOpenParams params = {parent->Itf(), nullptr, nullptr, nullptr, 0};
    EXPECT_FALSE(container->Itf()->OpenContainer(&params));
    EXPECT_EQ(container->Record().code, static_cast<u32>(ERR_COMPONENT_FAILED));
    // The failed open must not leave a reference on the parent; otherwise the Release below would
    // not free it.
    EXPECT_EQ(parent->RefCount(), 1u);
    container->Release();
    parent->Release();
}

TEST(ReadFromCacheOrObject, PrefersTheCache) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(5000));
    CFileCache* cache = object->Itf()->GetFileCache();
    u8 buffer[100];
    u64 done = 0;
    // 4950 + 100 runs past the end at 5000, so the call succeeds with 50 bytes.
    ASSERT_TRUE(ReadFromCacheOrObject(cache, object->Itf(), 4950, buffer, 100, &done));
    EXPECT_EQ(done, 50u);
    EXPECT_EQ(0, memcmp(buffer, object->Content().data() + 4950, 50));
    // The read above filled the cache from the object. All 5000 bytes fit in one 8192-byte page,
    // so offset 10 is already held and the object's count stays 0.
    object->ResetCounters();
    ASSERT_TRUE(ReadFromCacheOrObject(cache, object->Itf(), 10, buffer, 20, &done));
    EXPECT_EQ(object->ReadCount(), 0u) << "served from the cache";
    ASSERT_TRUE(ReadFromCacheOrObject(nullptr, object->Itf(), 10, buffer, 20, &done));
    EXPECT_EQ(object->ReadCount(), 1u);
    EXPECT_EQ(done, 20u);
    // With neither source the call fails and also resets done, which still held 20.
    EXPECT_FALSE(ReadFromCacheOrObject(nullptr, nullptr, 0, buffer, 1, &done));
    EXPECT_EQ(done, 0u);
    object->Release();
}

}  // namespace scan_object_base_test
