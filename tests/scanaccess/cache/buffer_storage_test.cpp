/*
 * Checks that CBufferStorage owns at most one block and gives it back to the host allocator it
 * came from. Most tests install a counting allocator for their scope, act on a storage object,
 * then compare live blocks, frees and the reported size with what ownership demands. One test runs
 * with no allocator installed, and the last uses the real manager registry from a second thread.
 */
#include "scanaccess/cache/buffer_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/services/test_allocator.h"
#include "runtime/memory/res_manager.h"

namespace buffer_storage_test {

namespace {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

struct BufferStorageLayout {
    void* table;
    u8* data;
    u32 used;
    u32 capacity;
};
// Compares total size alone: an added field breaks the build, a swap of two fields of equal size
// does not.
static_assert(sizeof(CBufferStorage) == sizeof(BufferStorageLayout), "table pointer and three words");

TEST(BufferStorage, EmptyAndSized) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    {
        CBufferStorage empty;
        EXPECT_EQ(empty.Data(), nullptr);
        EXPECT_EQ(empty.Used(), 0u);
        EXPECT_EQ(empty.Capacity(), 0u);
        CBufferStorage sized(100);
        ASSERT_NE(sized.Data(), nullptr);
        EXPECT_TRUE(allocator.Owns(sized.Data()));
        EXPECT_EQ(sized.Capacity(), 100u);
        EXPECT_EQ(sized.Used(), 0u);
        memset(sized.Data(), 1, sized.Capacity());
        sized.SetUsed(100);
        // One block for two objects, because the empty one took none.
        EXPECT_EQ(allocator.LiveBlocks(), 1);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST(BufferStorage, AllocateReplacesTheBufferAndClearsTheMark) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    CBufferStorage storage(16);
    storage.SetUsed(10);
    EXPECT_TRUE(storage.Allocate(64));
    EXPECT_EQ(storage.Capacity(), 64u);
    EXPECT_EQ(storage.Used(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 1);
    // Zero bytes: whatever the host allocator answers (this one gives a block).
    EXPECT_TRUE(storage.Allocate(0));
    EXPECT_NE(storage.Data(), nullptr);
    EXPECT_EQ(storage.Capacity(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 1);
}

TEST(BufferStorage, RefusedAllocationLeavesNoRoom) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    CBufferStorage storage(32);
    storage.SetUsed(8);
    // Set after the 32-byte block was taken, so the next request is the first to fail.
    allocator.RefuseAfter(0);
    // The old buffer is given back first, even though the new one is refused.
    EXPECT_FALSE(storage.Allocate(64));
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    EXPECT_EQ(storage.Data(), nullptr);
    EXPECT_EQ(storage.Used(), 0u);
    EXPECT_EQ(storage.Capacity(), 0u);

    // A constructor cannot return false, so null data with zero capacity is how a refusal shows.
    CBufferStorage refused(128);
    EXPECT_EQ(refused.Data(), nullptr);
    EXPECT_EQ(refused.Capacity(), 0u);
}

TEST(BufferStorage, FreeTwiceIsHarmless) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    {
        CBufferStorage storage(48);
        storage.SetUsed(5);
        storage.Free();
        EXPECT_EQ(storage.Data(), nullptr);
        EXPECT_EQ(storage.Capacity(), 0u);
        // Free keeps the used mark, unlike Allocate, so after Free it no longer counts readable
        // bytes.
        EXPECT_EQ(storage.Used(), 5u);
        storage.Free();
        EXPECT_EQ(allocator.Frees(), 1);
    }
    // The destructor after Free released nothing more.
    EXPECT_EQ(allocator.Frees(), 1);
}

TEST(BufferStorage, WithoutAllocatorNothingIsHeld) {
    CBufferStorage storage(10);
    EXPECT_EQ(storage.Data(), nullptr);
    EXPECT_EQ(storage.Capacity(), 0u);
}

TEST(BufferStorage, ObjectAndBufferFromTheRegistry) {
    CResManager registry;
    ScopedAllocator scope(&registry);
    std::thread thread([&] {
        IMemoryManager* manager = registry.AcquireManager(CResManager::KIND_OWN);
        // A failed assertion here returns from the lambda only, so the join below still runs.
        ASSERT_NE(manager, nullptr);
        CBufferStorage* storage = new CBufferStorage(3000);
        ASSERT_NE(storage, nullptr);
        ASSERT_NE(storage->Data(), nullptr);
        memset(storage->Data(), 7, storage->Capacity());
        // Above 3000 because more than the payload is charged to the manager; zero after the
        // delete shows that all of it came back.
        EXPECT_GT(manager->GetUsage(), 3000u);
        delete storage;
        EXPECT_EQ(manager->GetUsage(), 0u);
        registry.ReleaseManager(manager);
    });
    thread.join();
}

}  // namespace

}  // namespace buffer_storage_test
