/*
 * Checks the engine's allocation wrappers by installing a counting allocator and comparing its
 * records with the calls made. The installed allocator is state shared by the whole process:
 * EngineAlloc and its relatives use it, and so does new on a class derived from MemoryBase. With
 * no allocator, or one that refuses, requests give null instead of throwing. The manager wrappers
 * take their manager as an argument, and the system heap and mutex wrappers are tested without an
 * allocator installed by the test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/memory/memory_base.h"

namespace allocation_test {

namespace {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

// Counts live objects in a variable outside the object, so the count can be read after a delete,
// or when no object was created at all.
struct Probe : MemoryBase {
    explicit Probe(int* constructed) : counter(constructed) { ++*counter; }
    ~Probe() override { --*counter; }
    int* counter;
    char payload[40];
};

TEST(Allocation, NothingWithoutAnAllocator) {
    // Cleared explicitly, because the setting is global and the test must not depend on what ran
    // before it.
    SetHostAllocator(nullptr);
    EXPECT_EQ(EngineAlloc(16), nullptr);
    int dummy = 0;
    EngineFree(&dummy);  // no effect, must not crash
    EXPECT_EQ(EngineRealloc(nullptr, 10, 0), nullptr);
    EXPECT_EQ(EngineMemoryManager(), nullptr);
    EngineTrim();

    int constructed = 0;
    // new yields null here without running the constructor, which C++ does only if the class's
    // operator new is declared not to throw.
    Probe* probe = new Probe(&constructed);
    EXPECT_EQ(probe, nullptr);
    EXPECT_EQ(constructed, 0);  // no constructor ran on a null block
}

TEST(Allocation, WrappersGoToTheInstalledAllocator) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    void* a = EngineAlloc(16);
    void* b = EngineAllocWithOwner(8, reinterpret_cast<void*>(0x1234));
    void* c = EngineAllocOpaque(nullptr, 32);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(allocator.LiveBlocks(), 3);
    EngineFree(a);
    EngineFree(b);
    EngineFreeOpaque(nullptr, c);
    // Freeing null must not disturb the balance, so the live count below is still 0.
    EngineFree(nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    EngineTrim();
    EXPECT_EQ(allocator.Trims(), 1);
}

TEST(Allocation, ObjectsBalanceAndUninstallRefuses) {
    TestAllocator allocator;
    SetHostAllocator(&allocator);
    int constructed = 0;
    Probe* probe = new Probe(&constructed);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(constructed, 1);
    delete probe;
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(allocator.Allocations(), allocator.Frees());

    SetHostAllocator(nullptr);
    EXPECT_EQ(new Probe(&constructed), nullptr);
}

TEST(Allocation, RefusingAllocatorGivesNull) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    // Zero more requests are granted, so the very next one fails. A value of -1, used in the
    // realloc test, lifts the limit.
    allocator.RefuseAfter(0);
    EXPECT_EQ(EngineAlloc(4), nullptr);
    int constructed = 0;
    EXPECT_EQ(new Probe(&constructed), nullptr);
    EXPECT_EQ(constructed, 0);
}

TEST(Allocation, ReallocCopiesAndKeepsOldOnFailure) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    unsigned char* old = static_cast<unsigned char*>(EngineAlloc(10));
    for (int i = 0; i < 10; ++i) old[i] = static_cast<unsigned char>(i + 1);

    // The arguments are the block, its new size and the number of bytes to carry over. One live
    // block afterwards shows that the old one was released after the copy.
    unsigned char* grown = static_cast<unsigned char*>(EngineRealloc(old, 100, 10));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(grown[i], i + 1);
    EXPECT_EQ(allocator.LiveBlocks(), 1);

    allocator.RefuseAfter(0);
    EXPECT_EQ(EngineRealloc(grown, 200, 100), nullptr);
    EXPECT_TRUE(allocator.Owns(grown));  // the caller still owns the old block
    allocator.RefuseAfter(-1);

    // A copy length beyond the new size copies only what the new block holds.
    unsigned char* shrunk = static_cast<unsigned char*>(EngineRealloc(grown, 4, 100));
    ASSERT_NE(shrunk, nullptr);
    // A copy length of 100 into a block of 4 bytes is cut to 4, so only the values 1 to 4 remain.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(shrunk[i], i + 1);
    EngineFree(shrunk);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST(Allocation, ManagerWrappersUseSlotsTwoAndSix) {
    testhost::TestMemoryManager manager;
    void* block = ManagerAlloc(16, &manager);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(manager.Owns(block));
    ManagerFree(block, &manager);
    EXPECT_EQ(manager.LiveBlocks(), 0);
    EXPECT_EQ(manager.Allocations(), 1);
    EXPECT_EQ(ManagerAlloc(16, nullptr), nullptr);
    ManagerFree(nullptr, &manager);  // nothing to release

    TestAllocator allocator;
    // EngineMemoryManager gets its answer through the installed allocator, so the manager is
    // attached there first.
    allocator.SetMemoryManager(&manager);
    ScopedAllocator scope(&allocator);
    EXPECT_EQ(EngineMemoryManager(), &manager);
}

TEST(Allocation, SystemHeapAndMutexWrappers) {
    // C lets malloc(0) return null, but this wrapper is expected to give a real block even for
    // size 0.
    void* block = SystemAlloc(0);
    ASSERT_NE(block, nullptr);
    SystemFree(block);

    pthread_mutex_t mutex;
    MutexInit(&mutex);
    {
        MutexGuard guard(&mutex);
        // The try comes from the thread that already holds the lock, so its failure also shows
        // that the mutex is not recursive.
        EXPECT_NE(pthread_mutex_trylock(&mutex), 0);
    }
    // Success shows that the guard let go at the end of its scope. The try itself takes the lock,
    // so it must be unlocked before the mutex is destroyed.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    MutexUnlock(&mutex);
    MutexDestroy(&mutex);
}

}  // namespace

}  // namespace allocation_test
