// The library's own host allocator: each registered thread allocates from a
// memory manager of its own without locking, a shared manager with a mutex
// serves the threads registered to it, and released managers wait on a
// recycling list for the next thread that asks.
#pragma once

#include <pthread.h>

#include <atomic>

#include "runtime/memory/host_allocator.h"
#include "runtime/memory/memory_manager.h"
#include "runtime/memory/page_heap.h"
#include "runtime/types.h"

class CResManager : public IHostAllocator {
public:
    enum ManagerKind : u32 { KIND_OWN = 0, KIND_SHARED = 1 };
    static const u32 kBuckets = 1024;
    static const u32 kEntriesPerBucket = 4;
    static const u32 kEntries = kBuckets * kEntriesPerBucket;
    static const u32 kNodesPerPage = 128;

    // The registry in static storage, built on the first call and destroyed
    // at unload.
    static CResManager* Instance();

    CResManager();
    ~CResManager() override;
    CResManager(const CResManager&) = delete;
    CResManager& operator=(const CResManager&) = delete;

    IMemoryManager* AcquireManager(u32 kind) override;          // slot 0
    void ReleaseManager(IMemoryManager* manager) override;      // slot 1
    bool RegisterThreadManager(IMemoryManager* manager) override; // slot 2
    IMemoryManager* UnregisterThreadManager() override;         // slot 3
    void* Allocate(u32 size) override;                          // slot 4
    void Free(void* block) override;                            // slot 5
    IMemoryManager* GetMemoryManager() override;                // slot 6
    void Trim() override;                                       // slot 7

    bool IsValid() const { return m_valid != 0; }
    // Inspection for tests: managers waiting on the recycling list.
    u32 RecycledCount() const { return m_recycleCount - 1; }
    IMemoryManager* SharedManager() const { return m_shared; }

private:
    struct RecycleNode {
        IMemoryManager* manager;
        RecycleNode* next;
        u32 age;
        RecycleNode* prev;
    };
    HOST_LAYOUT_ASSERT(sizeof(RecycleNode) == 16, "four words");

    // Written under the registry mutex; read by every thread without it (a
    // thread looks for its own entry, passing others').
    struct ThreadEntry {
        std::atomic<IMemoryManager*> manager;
        std::atomic<u32> threadId;
        std::atomic<u8> inUse;
    };

    pthread_mutex_t m_mutex;
    RecycleNode* m_recycleHead;
    RecycleNode* m_recycleCursor;
    u32 m_recycleCount;
    CPageHeap* m_nodePage;
    u8 m_recycleValid;
    ThreadEntry m_entries[kEntries];
    ThreadEntry m_spare;
    pthread_mutex_t m_sharedMutex;
    CMemoryManager* m_shared;
    u8 m_valid;

    static u32 CurrentThreadId();
    ThreadEntry* FindEntry(u32 threadId);
    IMemoryManager* ThreadManager();
    bool Register(IMemoryManager* manager);
    IMemoryManager* Unregister();
    RecycleNode* NewNode();
    void ReleaseNode(RecycleNode* node);
    void Unlink(RecycleNode* node);
    void AgeRecycled();
};
