/*
 * Forwards allocation requests to the allocator installed in g_hostAllocator, a plain pointer that
 * is neither locked nor owned here. While it is null, the Engine functions return null or do
 * nothing. The Manager pair bypasses it for a manager the caller names, and the System pair goes
 * straight to malloc and free.
 */
#include "runtime/memory/host_allocator.h"

#include <cstdlib>
#include <cstring>

namespace {
IHostAllocator* g_hostAllocator = nullptr;
}

// Blocks handed out earlier are not tracked: after a swap EngineFree passes them to the new
// allocator, and after a reset to null it drops them.
void SetHostAllocator(IHostAllocator* allocator) { g_hostAllocator = allocator; }

IHostAllocator* GetHostAllocator() { return g_hostAllocator; }

void* EngineAlloc(u32 size) {
    IHostAllocator* allocator = g_hostAllocator;
    return allocator ? allocator->Allocate(size) : nullptr;
}

void EngineFree(void* block) {
    IHostAllocator* allocator = g_hostAllocator;
    if (allocator && block) allocator->Free(block);
}

void* EngineAllocWithOwner(u32 size, void* /*owner*/) { return EngineAlloc(size); }

void* EngineAllocOpaque(void* /*opaque*/, u32 size) { return EngineAlloc(size); }

void EngineFreeOpaque(void* /*opaque*/, void* block) { EngineFree(block); }

// The old size is unknown here, so the caller supplies copyLength. On failure the old block stays
// valid and still belongs to the caller.
void* EngineRealloc(void* oldBlock, u32 newSize, u32 copyLength) {
    void* block = EngineAlloc(newSize);
    if (!block) return nullptr;
    // Never copy more than the new block holds.
    u32 count = copyLength < newSize ? copyLength : newSize;
    if (oldBlock && count) memcpy(block, oldBlock, count);
    EngineFree(oldBlock);
    return block;
}

void* ManagerAlloc(u32 size, IMemoryManager* manager) {
    return manager ? manager->Allocate(size) : nullptr;
}

void ManagerFree(void* block, IMemoryManager* manager) {
    if (manager && block) manager->Free(block);
}

// malloc(0) may return null, so asking for one byte keeps null meaning failure.
void* SystemAlloc(u32 size) { return malloc(size ? size : 1); }

void SystemFree(void* block) { free(block); }

void EngineTrim() {
    IHostAllocator* allocator = g_hostAllocator;
    if (allocator) allocator->Trim();
}

IMemoryManager* EngineMemoryManager() {
    IHostAllocator* allocator = g_hostAllocator;
    return allocator ? allocator->GetMemoryManager() : nullptr;
}

void MutexInit(pthread_mutex_t* mutex) { pthread_mutex_init(mutex, nullptr); }
void MutexDestroy(pthread_mutex_t* mutex) { pthread_mutex_destroy(mutex); }
void MutexLock(pthread_mutex_t* mutex) { pthread_mutex_lock(mutex); }
void MutexUnlock(pthread_mutex_t* mutex) { pthread_mutex_unlock(mutex); }
