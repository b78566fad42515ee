// The page cache every scanned object carries: fixed-size pages of the
// object's content in a few large page heaps, found through a hash table keyed
// by page offset, with an eviction strategy that also keeps a pinned window
// over the start of the object.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/memory/memory_manager_interface.h"
#include "runtime/types.h"

class IScanObject;
class CCacheStrategy;
class CCacheStrategyList;
class CCachePageHeap;
class CManagedBuffer;

// Strategy type numbers of CFileCache::Configure.
enum CacheStrategyType : u32 {
    CACHE_STRATEGY_SEQUENTIAL = 0,
    CACHE_STRATEGY_RANDOM = 1,
    CACHE_STRATEGY_SCAN = 2,
    CACHE_STRATEGY_GEN_CACHE = 3,
};

// Page events the cache reports to its strategy.
enum CachePageEvent : u32 {
    PAGE_ACCESSED = 0,
    PAGE_INSERTED = 1,
    PAGE_UNLISTED = 2,
};

// One cached page; the record comes from the cache's memory manager.
struct Page {
    u64 offset;        // multiple of the page size; the lookup key
    u64 validLength;   // bytes of the page that hold content
    u32 pinCount;      // pinned pages are in no strategy list and never victims
    u8* data;          // page-size bytes inside a heap block
    CCachePageHeap* heap;
    Page* hashNext;
    Page* listNext;
    Page* listPrev;
    CCacheStrategyList* list;
};

// A block of pageCount pages handed out one by one.
class CCachePageHeap : public MemoryBase {
public:
    CCachePageHeap(IMemoryManager* memory, u32 pageCount, u64 pageSize);
    ~CCachePageHeap() override;

    bool IsValid() const { return m_valid != 0; }
    bool HasFree() const { return m_inUse < m_pageCount; }
    u8* Allocate();
    void Release(u8* buffer);
    // Every page is free again; the block is kept.
    void Empty();
    u32 InUse() const { return m_inUse; }

private:
    IMemoryManager* m_memory;
    u8 m_valid;
    u8* m_block;
    u32 m_pageCount;
    u8** m_freeStack;
    u32 m_freeTop;
    u32 m_nextFresh;
    u32 m_inUse;
    u32 m_pageWords;
    u32 m_pageSize;
};

// Page lookup by offset: chained buckets, a power-of-two count of them.
class CCacheTable : public MemoryBase {
public:
    CCacheTable(IMemoryManager* memory, u64 objectSize, u64 totalBytes, u8 pageExponent);
    ~CCacheTable() override;

    bool IsValid() const { return m_valid != 0; }
    Page* Find(u64 offset) const;
    void Insert(Page* page);
    void Remove(Page* page);
    // Frees every page record and empties the buckets.
    void Clear();
    // Gives the buffer of every page in the table back to its heap.
    void ReleaseBuffers();
    u32 BucketCount() const { return m_bucketCount; }
    u32 Entries() const { return m_entries; }
    u32 MaxEntries() const { return m_maxEntries; }
    u32 Collisions() const { return m_collisions; }

private:
    u32 Index(u64 offset) const { return static_cast<u32>(offset >> m_pageExponent) & m_mask; }

    IMemoryManager* m_memory;
    Page** m_buckets;
    u32 m_bucketCount;
    u32 m_pageSize;
    u32 m_pageExponent;
    u32 m_mask;
    u32 m_entries;
    u32 m_maxEntries;
    u32 m_collisions;
    u8 m_valid;
};

class CFileCache : public MemoryBase {
public:
    CFileCache();
    ~CFileCache() override;
    CFileCache(const CFileCache&) = delete;
    CFileCache& operator=(const CFileCache&) = delete;

    // Binds the cache to an object and configures it, once.
    bool Attach(IScanObject* object, u32 strategyType, u32 totalBytes, u8 heapExponent, u8 pageExponent,
                u32 strategyParam);
    bool Configure(u32 strategyType, u32 totalBytes, u8 heapExponent, u8 pageExponent, u32 strategyParam,
                   IMemoryManager* memory);

    bool ReadByte(u64 offset, u8* out);
    bool GetBlock(u64 offset, const u8** out, u64 length, u64* got, bool pinnedOnly, bool allowPartial);
    bool Read(u64 offset, void* dst, u64 length, u64* got);
    // Reads like Read, but loads no page: cached pages answer for their
    // bytes, the object for each stretch between them in one read. For
    // passes over more than the cache holds, which would only load every
    // page to evict it again.
    bool ReadPastPages(u64 offset, void* dst, u64 length, u64* got);
    bool ReadManaged(u64 offset, CManagedBuffer* buffer, u64 length, u64* got);
    bool StoreBlock(u64 offset, const void* src, u64 length);
    void Invalidate();

    bool GetPage(u64 pageOffset, u8** data, u64* validLength, bool pinnedOnly);
    bool AllocatePage(Page** out);
    bool PinPage(Page* page);
    bool UnpinPage(Page* page);
    bool PinRange(u64 offset, u64 length);
    bool UnpinRange(u64 offset, u64 length);
    bool EvictRange(u64 offset, u64 length);

    void SetSmallCache(u8 flag) { m_smallCache = flag; }
    bool ConfigureFromByteSizes(u64 totalBytes, u32 pageBytes, u32 strategyParam, u8 heapExponent);
    static u8 PageExponentOf(u32 pageBytes);

    bool PushImportantBlockStrategy(u32 kind, const u32* bytes);
    bool PopStrategy();
    bool ControlStrategy(u32 code, void* arg);

    // Binds the object without configuring anything.
    void SetObject(IScanObject* object) { m_object = object; }
    IScanObject* Object() const { return m_object; }
    bool IsEnabled() const { return m_enabled != 0; }
    ErrorRecord* Error() { return &m_error; }
    u64 ObjectSize() const { return m_objectSize; }
    void SetObjectSize(u64 size) { m_objectSize = size; }
    u64 TotalBytes() const { return m_totalBytes; }
    u64 PageSize() const { return m_pageSize; }
    u64 HeapSize() const { return m_heapSize; }
    u32 HeapCount() const { return m_heapCount; }
    IMemoryManager* Memory() const { return m_memory; }
    CCacheStrategy* Strategy() const { return m_strategy; }
    const CCacheTable* Table() const { return m_table; }
    u8 SmallCache() const { return m_smallCache; }
    u32 Hits() const { return m_hits; }
    u32 Loads() const { return m_loads; }
    // Changes whenever the cached bytes are thrown away (a configuration, an
    // invalidation after a write): a copy taken earlier may be stale.
    u32 Generation() const { return m_generation; }
    u64 WindowStart() const { return m_windowStart; }
    u64 WindowEnd() const { return m_windowEnd; }
    const u8* WindowData() const { return m_windowData; }
    // True when the page at this offset is in the table.
    bool IsPageCached(u64 pageOffset) const;
    // The bytes of the page at this offset when it is in the table, without
    // loading it or counting an access; null otherwise.
    const u8* CachedPageData(u64 pageOffset, u64* validLength) const;

private:
    bool PrepareWindow();
    void NotifyAccess(Page* page);
    bool ObtainPage(u64 pageOffset, bool pinnedOnly, Page** out, bool* readOk);
    bool LoadPage(u64 pageOffset, Page** out, bool* readOk);
    bool TakePageFrom(CCachePageHeap* heap, u32 index, Page** out);
    void FreePage(Page* page);
    bool StorePage(u64 offset, const u8* src, u64 length);
    bool AllocateHeapArray();
    void FreeHeaps();
    void DestroyStrategies();
    void DestroyTable();
    void ForgetWindow();
    // Pages of [offset, offset + length) clipped to the object; false when
    // the range holds no page.
    bool PageRange(u64 offset, u64 length, u64* first, u64* count) const;
    bool SetRangePinned(u64 offset, u64 length, bool pin);
    void UnpinRun(u64 firstPage, u64 count);

    u64 m_totalBytes;
    u64 m_pageSize;
    u64 m_pageMask;
    u64 m_heapSize;
    IScanObject* m_object;
    u32 m_strategyType;
    u8 m_enabled;
    CCachePageHeap** m_heaps;
    CCacheTable* m_table;
    CCacheStrategy* m_strategy;
    u32 m_heapCount;
    ErrorRecord m_error;
    u32 m_hits;
    u32 m_loads;
    u64 m_objectSize;
    const u8* m_windowData;
    u64 m_windowEnd;
    u64 m_windowStart;
    Page* m_lastPage;
    IMemoryManager* m_memory;
    u8 m_windowStale;
    u8 m_smallCache;
    u32 m_nextHeap;
    // Counts configurations and invalidations, so that a page load notices
    // when the object's read emptied the cache under it.
    u32 m_generation;
    // Page loads waiting on the object's read: their buffers are being
    // filled and may neither be handed out again nor freed meanwhile.
    u32 m_loading;
};

// Objects of memory-manager storage: construction in place and release.
template <class T, class... Args>
T* NewFromManager(IMemoryManager* memory, Args... args) {
    if (!memory) return nullptr;
    void* block = memory->Allocate(sizeof(T));
    if (!block) return nullptr;
    return ::new (block) T(args...);
}

template <class T>
void DeleteFromManager(IMemoryManager* memory, T* object) {
    if (!object) return;
    object->~T();
    memory->Free(object);
}
