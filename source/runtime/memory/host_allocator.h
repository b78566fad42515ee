// The host's allocator object and the allocation wrappers every part of the
// library goes through.
#pragma once

#include <pthread.h>

#include "runtime/memory/memory_manager_interface.h"
#include "runtime/types.h"

// Slot order fixed by the host: operations at 0..7, destructors at 8 and 9.
class IHostAllocator {
public:
    virtual IMemoryManager* AcquireManager(u32 kind) = 0;           // slot 0
    virtual void ReleaseManager(IMemoryManager* manager) = 0;       // slot 1
    virtual bool RegisterThreadManager(IMemoryManager* manager) = 0; // slot 2
    virtual IMemoryManager* UnregisterThreadManager() = 0;          // slot 3
    virtual void* Allocate(u32 size) = 0;                           // slot 4
    virtual void Free(void* block) = 0;                             // slot 5
    virtual IMemoryManager* GetMemoryManager() = 0;                 // slot 6
    virtual void Trim() = 0;                                        // slot 7
    virtual ~IHostAllocator() {}                                    // slots 8, 9
};

// The process-wide allocator slot; null until the host installs one.
void SetHostAllocator(IHostAllocator* allocator);
IHostAllocator* GetHostAllocator();

void* EngineAlloc(u32 size);
void EngineFree(void* block);
void* EngineAllocWithOwner(u32 size, void* owner);
void* EngineAllocOpaque(void* opaque, u32 size);
void EngineFreeOpaque(void* opaque, void* block);
void* EngineRealloc(void* oldBlock, u32 newSize, u32 copyLength);
void* ManagerAlloc(u32 size, IMemoryManager* manager);
void ManagerFree(void* block, IMemoryManager* manager);
void* SystemAlloc(u32 size);
void SystemFree(void* block);
// Asks the installed allocator to give back what it can; nothing without one.
void EngineTrim();
// The installed allocator's memory manager, or null.
IMemoryManager* EngineMemoryManager();

void MutexInit(pthread_mutex_t* mutex);
void MutexDestroy(pthread_mutex_t* mutex);
void MutexLock(pthread_mutex_t* mutex);
void MutexUnlock(pthread_mutex_t* mutex);

// Holds a mutex for the lifetime of a scope.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t* mutex) : m_mutex(mutex) { MutexLock(m_mutex); }
    ~MutexGuard() { MutexUnlock(m_mutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t* m_mutex;
};
