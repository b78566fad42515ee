// The engine memory manager: blocks up to the largest small size from
// size-class pages, medium blocks best fit from heap regions, anything larger
// from the process heap, all under one usage limit. Every block is preceded by
// a word naming the release record of its owner, so any manager (and the
// registry's IHostAllocator::Free) releases a block of any other.
#pragma once

#include <pthread.h>

#include "runtime/memory/heap_pool.h"
#include "runtime/memory/internal_allocator.h"
#include "runtime/memory/memory_manager_interface.h"
#include "runtime/memory/page_heap.h"
#include "runtime/memory/release_record.h"
#include "runtime/types.h"

class CMemoryManager;

// The large-block part: each large block is malloc(size + 12) behind the
// header {owning manager, size in bytes, release record}.
class CThinManager : public CInternalAllocator {
public:
    CThinManager(CMemoryManager* owner, pthread_mutex_t* mutex, CMaxMemory* accounting);
    ~CThinManager() override;

    bool IsValid() const { return m_record != nullptr; }
    void* Allocate(u32 size);
    static void ReleaseLarge(ReleaseRecord* record, void* block);

private:
    CMemoryManager* m_owner;
    ReleaseRecord* m_record;
    CMaxMemory* m_accounting;
};

class CMemoryManager : public IMemoryManager {
public:
    static const u32 kClassSlots = 64;
    static const u32 kSizeSlots = 2048;

    // `config` null takes the general configuration; `mutex` (owned by the
    // caller) is taken by the release routines and by Trim.
    CMemoryManager(const MemoryManagerConfig* config, pthread_mutex_t* mutex);
    ~CMemoryManager() override;

    void* Allocate(u32 size) override;
    bool GetLimit(u32 kind, u32* out) override;
    void SetLimit(u32 kind, u32 bytes) override;
    u32 GetUsage() override { return m_accounting.usage * 4; }
    void Free(void* block) override;
    void Trim() override;
    bool IsValid() override { return m_valid != 0; }

    // The manager's parts come from the process heap, never from the host.
    static void* operator new(size_t size) noexcept { return malloc(size); }
    static void operator delete(void* block) noexcept { free(block); }

    // Inspection for tests and statistics.
    const CPageHeapPool* ClassPool(u32 size) const {
        return size < kSizeSlots && size <= m_largestSmall ? m_poolForSize[size] : nullptr;
    }
    const CHeapPool* HeapPool() const { return m_heapPool; }

private:
    CPageHeapPool* m_classPools[kClassSlots];
    CPageHeap* m_currentPage[kSizeSlots];
    CPageHeapPool* m_poolForSize[kSizeSlots];
    CHeapPool* m_heapPool;
    CThinManager* m_large;
    u8 m_valid;
    const MemoryManagerConfig* m_config;
    u32 m_largestSmall;
    pthread_mutex_t* m_mutex;
    CMaxMemory m_accounting;

    void BuildSizeClasses();
};

// Releases a block of any manager through the release record named by the
// word before it. A block whose word names no live record of this library is
// ignored; null is ignored.
void ReleaseManagedBlock(void* block);
