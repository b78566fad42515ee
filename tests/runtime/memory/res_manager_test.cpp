/*
 * Checks how CResManager ties memory managers to threads: a thread acquires or registers a
 * manager, allocates through the registry, and later unregisters or releases it. Unregistering
 * only detaches the manager from the thread and leaves it alive, while releasing one of the own
 * kind puts it on a recycling list, from which it is handed out again or destroyed after waiting
 * too long. The shared manager stays out of that list. Since registration belongs to the calling
 * thread, the tests run their steps on threads of their own, and blocks are also freed on threads
 * other than the one that allocated them.
 */
#include "runtime/memory/res_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "host/raw_call.h"

namespace res_manager_test {

namespace {

using testhost::RawCall;

// Runs `body` on a thread of its own and waits for it.
template <typename Body>
void OnNewThread(Body body) {
    // Waiting for the end before returning keeps everything the body captured by reference alive,
    // and lets the caller read what the body wrote without a lock.
    std::thread thread(body);
    thread.join();
}

TEST(ResManager, SlotOrderAsTheHostCallsIt) {
    auto registry = std::make_unique<CResManager>();
    ASSERT_TRUE(registry->IsValid());
    void* object = static_cast<IHostAllocator*>(registry.get());
    OnNewThread([object] {
        // Kind 0 gives the thread a manager of its own, which the get call in slot 6 then returns.
        IMemoryManager* manager = RawCall<IMemoryManager*>(object, 0, 0u);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(RawCall<IMemoryManager*>(object, 6), manager);
        void* block = RawCall<void*>(object, 4, 100u);
        ASSERT_NE(block, nullptr);
        // 100 bytes are a heap request: (100 + 7) / 4 = 26 units, or 104 bytes.
        EXPECT_EQ(manager->GetUsage(), 104u);
        RawCall<void>(object, 5, block);
        EXPECT_EQ(manager->GetUsage(), 0u);
        RawCall<void>(object, 7);
        // Slot 3 detaches the manager and returns it still alive, so slot 2 can register the same
        // one again. Slot 1 then detaches it and gives it up in one call.
        EXPECT_EQ(RawCall<IMemoryManager*>(object, 3), manager);
        EXPECT_EQ(RawCall<IMemoryManager*>(object, 6), nullptr);
        EXPECT_TRUE(RawCall<bool>(object, 2, manager));
        EXPECT_EQ(RawCall<IMemoryManager*>(object, 6), manager);
        RawCall<void>(object, 1, manager);
        EXPECT_EQ(RawCall<IMemoryManager*>(object, 6), nullptr);
    });
}

TEST(ResManager, WhatEachKindOfThreadGets) {
    auto registry = std::make_unique<CResManager>();
    OnNewThread([&] {
        // Not registered: nothing to allocate from.
        EXPECT_EQ(registry->Allocate(16), nullptr);
        EXPECT_EQ(registry->GetMemoryManager(), nullptr);
        registry->Trim();
        // 2 is neither the own nor the shared kind, so nothing is created or registered.
        EXPECT_EQ(registry->AcquireManager(2), nullptr);
        EXPECT_EQ(registry->UnregisterThreadManager(), nullptr);
    });
    OnNewThread([&] {
        // The shared manager: blocks, but no manager of its own.
        IMemoryManager* shared = registry->AcquireManager(CResManager::KIND_SHARED);
        ASSERT_EQ(shared, registry->SharedManager());
        // The thread can allocate, yet asking for its manager gives null, so callers cannot tell a
        // shared thread from an unregistered one by this call.
        EXPECT_EQ(registry->GetMemoryManager(), nullptr);
        void* block = registry->Allocate(24);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(shared->GetUsage(), 24u + sizeof(uintptr_t));  // the element and its header word
        registry->Free(block);
        registry->Trim();
        registry->ReleaseManager(shared);
        // The shared manager is never recycled nor destroyed.
        EXPECT_EQ(registry->RecycledCount(), 0u);
        EXPECT_TRUE(shared->IsValid());
        // The release also ended this thread's registration, although the shared manager itself
        // lives on.
        EXPECT_EQ(registry->Allocate(24), nullptr);
    });
}

TEST(ResManager, ReleasedManagerIsHandedOutAgain) {
    auto registry = std::make_unique<CResManager>();
    IMemoryManager* first = nullptr;
    OnNewThread([&] {
        first = registry->AcquireManager(CResManager::KIND_OWN);
        void* block = registry->Allocate(5000);
        registry->Free(block);
        registry->ReleaseManager(first);
    });
    EXPECT_EQ(registry->RecycledCount(), 1u);
    OnNewThread([&] {
        EXPECT_EQ(registry->AcquireManager(CResManager::KIND_OWN), first);
        EXPECT_EQ(registry->GetMemoryManager(), first);
        // Handing the manager out takes its node off the list, so it cannot be given to a second
        // thread meanwhile.
        EXPECT_EQ(registry->RecycledCount(), 0u);
        registry->ReleaseManager(first);
    });
}

TEST(ResManager, ManagersWaitingTooLongAreDestroyed) {
    auto registry = std::make_unique<CResManager>();
    OnNewThread([&] {
        IMemoryManager* manager = registry->AcquireManager(CResManager::KIND_OWN);
        registry->ReleaseManager(manager);
        ASSERT_EQ(registry->RecycledCount(), 1u);
        // One node: the count is 2, so the node lives through ten aging steps.
        for (int i = 0; i < 10; ++i) {
            // Acquiring the shared kind ages the list without taking the waiting manager from it,
            // as acquiring an own one would. Unregistering at once keeps the thread's entries from
            // piling up.
            registry->AcquireManager(CResManager::KIND_SHARED);
            registry->UnregisterThreadManager();
        }
        EXPECT_EQ(registry->RecycledCount(), 1u);
        // The eleventh pass is one more than the node may live through.
        registry->AcquireManager(CResManager::KIND_SHARED);
        registry->UnregisterThreadManager();
        EXPECT_EQ(registry->RecycledCount(), 0u);
    });
}

TEST(ResManager, RecyclingListGrowsBeyondItsNodePage) {
    auto registry = std::make_unique<CResManager>();
    const u32 count = CResManager::kNodesPerPage + 3;
    std::vector<IMemoryManager*> managers;
    OnNewThread([&] {
        for (u32 i = 0; i < count; ++i) {
            managers.push_back(registry->AcquireManager(CResManager::KIND_OWN));
            ASSERT_NE(managers.back(), nullptr);
            // Detaches the manager without recycling it. The list stays empty, so each turn
            // creates a new manager, and the thread table does not fill up.
            registry->UnregisterThreadManager();
        }
        // None of these is registered with the thread any more; the release still has to accept
        // them.
        for (IMemoryManager* manager : managers) registry->ReleaseManager(manager);
    });
    EXPECT_EQ(registry->RecycledCount(), count);
    // The registry destroys them with their nodes, from the page and beyond it.
}

TEST(ResManager, ThreadTableRefusesWhenFull) {
    auto registry = std::make_unique<CResManager>();
    OnNewThread([&] {
        IMemoryManager* shared = registry->SharedManager();
        // Registering the same manager again takes a further entry each time, so one thread can
        // fill the table alone.
        for (u32 i = 0; i < CResManager::kEntries; ++i)
            ASSERT_TRUE(registry->RegisterThreadManager(shared));
        EXPECT_FALSE(registry->RegisterThreadManager(shared));
        // A kind-0 manager that cannot be registered is destroyed, not leaked.
        EXPECT_EQ(registry->AcquireManager(CResManager::KIND_OWN), nullptr);
        // Each call removes a single registration, so it takes as many calls as there were entries
        // before null is returned.
        for (u32 i = 0; i < CResManager::kEntries; ++i)
            ASSERT_EQ(registry->UnregisterThreadManager(), shared);
        EXPECT_EQ(registry->UnregisterThreadManager(), nullptr);
    });
}

TEST(ResManager, BlockOfOneThreadIsFreedOnAnother) {
    auto registry = std::make_unique<CResManager>();
    IMemoryManager* manager = nullptr;
    std::vector<void*> blocks;
    OnNewThread([&] {
        manager = registry->AcquireManager(CResManager::KIND_OWN);
        // Covers page elements (8 and 64), heap blocks (300 and 70000) and a large block (300000).
        for (u32 size : {8u, 64u, 300u, 70000u, 300000u}) blocks.push_back(registry->Allocate(size));
    });
    ASSERT_NE(manager, nullptr);
    EXPECT_GT(manager->GetUsage(), 0u);
    OnNewThread([&] {
        // This thread registers nothing first, so the release must reach the manager through the
        // block.
        for (void* block : blocks) registry->Free(block);
    });
    EXPECT_EQ(manager->GetUsage(), 0u);
    OnNewThread([&] {
        // Registers the manager here and then releases it, which passes it back to the registry
        // for destruction.
        ASSERT_TRUE(registry->RegisterThreadManager(manager));
        registry->ReleaseManager(manager);
    });
}

// Threads allocate and free through managers of their own and through the
// shared one at the same time; every block keeps its contents, every manager
// ends at usage 0, and blocks handed between threads are released on the
// receiving side.
TEST(ResManager, ThreadsAllocateConcurrently) {
    auto registry = std::make_unique<CResManager>();
    const int kOwnThreads = 6;
    const int kSharedThreads = 3;
    const int kSteps = 1500;
    std::atomic<int> failures(0);
    // Both vectors get their full size before the threads start. Each thread writes only to its
    // own place, so they need no lock.
    std::vector<IMemoryManager*> managers(kOwnThreads);
    std::vector<std::vector<void*>> handedOver(kOwnThreads + kSharedThreads);

    auto body = [&](int index, bool shared) {
        IMemoryManager* manager = registry->AcquireManager(shared ? CResManager::KIND_SHARED
                                                                  : CResManager::KIND_OWN);
        if (!manager) {
            ++failures;
            return;
        }
        if (!shared) managers[index] = manager;
        if (registry->GetMemoryManager() != (shared ? nullptr : manager)) ++failures;
        std::mt19937 random(index + 1);
        struct Live {
            u8* block;
            u32 size;
            u8 fill;
        };
        std::vector<Live> live;
        auto intact = [](const Live& l) {
            for (u32 i = 0; i < l.size; ++i)
                if (l.block[i] != l.fill) return false;
            return true;
        };
        for (int step = 0; step < kSteps; ++step) {
            if (live.empty() || random() % 100 < 55) {
                // Three of four sizes are page sizes from 1 to 64, the others run from 65 to
                // 20064.
                u32 size = random() % 4 ? 1 + random() % 64 : 65 + random() % 20000;
                u8* block = static_cast<u8*>(registry->Allocate(size));
                if (!block) {
                    ++failures;
                    continue;
                }
                // The fill value depends on thread and step and wraps at 256: thread 8 at step 200
                // gives 328 - 256 = 72. A block given to two threads at once would most likely
                // show a foreign value.
                Live l = {block, size, static_cast<u8>(index * 16 + step)};
                memset(block, l.fill, size);
                live.push_back(l);
            } else {
                size_t at = random() % live.size();
                if (!intact(live[at])) ++failures;
                registry->Free(live[at].block);
                live[at] = live.back();
                live.pop_back();
            }
            // Trims at steps 499, 999 and 1499, while other threads are still allocating and
            // freeing.
            if (step % 500 == 499) registry->Trim();
        }
        for (const Live& l : live) {
            if (!intact(l)) ++failures;
            handedOver[index].push_back(l.block);
        }
        // Unregisters instead of releasing, so the manager and the blocks handed over outlive the
        // thread and can be checked after the join.
        registry->UnregisterThreadManager();
    };

    std::vector<std::thread> threads;
    // Threads 0 to 5 use managers of their own and 6 to 8 the shared one, so only the first six
    // fill a place in managers.
    for (int i = 0; i < kOwnThreads + kSharedThreads; ++i)
        threads.emplace_back(body, i, i >= kOwnThreads);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Has to come before the usage checks, since these blocks still count at their managers.
    for (auto& blocks : handedOver)
        for (void* block : blocks) registry->Free(block);
    for (IMemoryManager* manager : managers) {
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->GetUsage(), 0u);
    }
    EXPECT_EQ(registry->SharedManager()->GetUsage(), 0u);
    // Six distinct managers.
    std::sort(managers.begin(), managers.end());
    // unique moves its end forward only if equal neighbours exist, and after the sort any
    // duplicates are neighbours.
    EXPECT_EQ(std::unique(managers.begin(), managers.end()), managers.end());
    OnNewThread([&] {
        for (IMemoryManager* manager : managers) {
            ASSERT_TRUE(registry->RegisterThreadManager(manager));
            registry->ReleaseManager(manager);
        }
    });
    EXPECT_EQ(registry->RecycledCount(), static_cast<u32>(kOwnThreads));
}

TEST(ResManager, InstanceIsOneRegistry) {
    // The other tests build registries of their own, so what they register or recycle does not
    // reach this common one.
    CResManager* registry = CResManager::Instance();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(CResManager::Instance(), registry);
    EXPECT_TRUE(registry->IsValid());
}

}  // namespace

}  // namespace res_manager_test
