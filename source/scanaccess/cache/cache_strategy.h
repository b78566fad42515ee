// Eviction strategies of the page cache: which unpinned page gives way when
// every page heap is full, and which bytes at the start of the object stay
// pinned as a contiguous window.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/memory/memory_manager_interface.h"
#include "runtime/types.h"
#include "scanaccess/cache/file_cache.h"

// A doubly linked list of pages; a page is in at most one list.
class CCacheStrategyList : public MemoryBase {
public:
    CCacheStrategyList() : m_head(nullptr), m_tail(nullptr) {}
    ~CCacheStrategyList() override {}

    void PushFront(Page* page);
    void PushBack(Page* page);
    void Remove(Page* page);
    void MoveToFront(Page* page);
    void MoveToBack(Page* page);
    // Unlinks every page.
    void Clear();
    Page* Head() const { return m_head; }
    Page* Tail() const { return m_tail; }
    bool IsEmpty() const { return m_head == nullptr; }

private:
    Page* m_head;
    Page* m_tail;
};

class CCacheStrategy : public MemoryBase {
public:
    explicit CCacheStrategy(CFileCache* cache);
    ~CCacheStrategy() override {}

    virtual bool SelectVictim(Page** out);
    virtual void Notify(Page* page, u32 event) = 0;
    virtual void NotifyPinnedAccess(Page* page, u32 event);
    virtual CCacheStrategy* GetInner();
    virtual u64 GetWindowStart();
    virtual u64 GetWindowEnd();
    virtual const u8* GetWindowData();
    virtual u64 GetReservedBytes();
    virtual void Reset();
    virtual bool Control(u32 code, void* arg);
    virtual bool Prepare();

    CFileCache* Cache() const { return m_cache; }
    const CCacheStrategyList& MainList() const { return m_main; }
    u32 Count() const { return m_count; }
    u32 MaxCount() const { return m_maxCount; }

protected:
    void CountUp() {
        if (++m_count > m_maxCount) m_maxCount = m_count;
    }
    void CountDown() {
        if (m_count) --m_count;
    }

    CFileCache* m_cache;
    CCacheStrategyList m_main;
    u32 m_count;
    u32 m_maxCount;
    u64 m_windowStart;
    u64 m_windowEnd;
    const u8* m_windowData;
};

// Most recently used page goes first.
class CStrategySequential : public CCacheStrategy {
public:
    explicit CStrategySequential(CFileCache* cache) : CCacheStrategy(cache) {}
    void Notify(Page* page, u32 event) override;
};

// Least recently used page goes first.
class CStrategyRandom : public CCacheStrategy {
public:
    explicit CStrategyRandom(CFileCache* cache) : CCacheStrategy(cache) {}
    void Notify(Page* page, u32 event) override;
};

// Least recently used, with a pinned window over the start of the object.
class CStrategyScan : public CCacheStrategy {
public:
    CStrategyScan(CFileCache* cache, u32 windowParam) : CCacheStrategy(cache), m_windowParam(windowParam) {}
    void Notify(Page* page, u32 event) override;
    bool Prepare() override;
    virtual void LoadWindow(u32 size);

    u32 WindowParam() const { return m_windowParam; }

protected:
    u32 m_windowParam;
};

// Stored pages start on probation; pages read become protected, at most
// eight of them; victims come from probation first.
class CStrategyGenCache : public CStrategyScan {
public:
    CStrategyGenCache(CFileCache* cache, u32 windowParam)
        : CStrategyScan(cache, windowParam), m_protectedLimit(8) {}
    bool SelectVictim(Page** out) override;
    void Notify(Page* page, u32 event) override;
    void Reset() override;

    const CCacheStrategyList& ProbationList() const { return m_probation; }

private:
    u32 m_protectedLimit;
    CCacheStrategyList m_probation;
};

// A strategy that stands in front of another one.
class CCacheSubStrategy : public CCacheStrategy {
public:
    CCacheSubStrategy(CFileCache* cache, CCacheStrategy* inner) : CCacheStrategy(cache), m_inner(inner) {}
    CCacheStrategy* GetInner() override { return m_inner; }
    virtual void SetCapacity(const u32* bytes) = 0;

protected:
    CCacheStrategy* m_inner;
};

// Keeps up to five pages around one important offset pinned, most used first.
class CImportantBlockSubStrategy : public CCacheSubStrategy {
public:
    CImportantBlockSubStrategy(CFileCache* cache, CCacheStrategy* inner, IMemoryManager* memory);
    ~CImportantBlockSubStrategy() override;

    bool SelectVictim(Page** out) override;
    void Notify(Page* page, u32 event) override;
    void NotifyPinnedAccess(Page* page, u32 event) override;
    u64 GetWindowStart() override;
    u64 GetWindowEnd() override;
    const u8* GetWindowData() override;
    u64 GetReservedBytes() override;
    void Reset() override;
    bool Control(u32 code, void* arg) override;
    bool Prepare() override;
    void SetCapacity(const u32* bytes) override;

    u32 Capacity() const { return m_capacity; }
    u32 KeptCount() const { return m_keptCount; }
    Page* Kept(u32 index) const { return index < m_keptCount ? m_kept[index] : nullptr; }

private:
    bool Concerns(Page* page, u32 event) const;
    void Keep(Page* page, u32 event);
    void PinKept(Page* page);
    void UnpinKept(Page* page);
    void UnpinAll();

    IMemoryManager* m_memory;
    Page** m_kept;
    u32 m_capacity;
    u32 m_keptCount;
    u64 m_importantOffset;
    u8 m_importantSet;
    u8 m_busy;
};
