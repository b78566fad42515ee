#include "scanaccess/cache/cache_strategy.h"

#include "scanaccess/objects/scan_object_interface.h"

// ---- CCacheStrategyList ----

void CCacheStrategyList::PushFront(Page* page) {
    if (!page || page->list) return;
    page->list = this;
    page->listPrev = nullptr;
    page->listNext = m_head;
    if (m_head)
        m_head->listPrev = page;
    else
        m_tail = page;
    m_head = page;
}

void CCacheStrategyList::PushBack(Page* page) {
    if (!page || page->list) return;
    page->list = this;
    page->listNext = nullptr;
    page->listPrev = m_tail;
    if (m_tail)
        m_tail->listNext = page;
    else
        m_head = page;
    m_tail = page;
}

void CCacheStrategyList::Remove(Page* page) {
    if (!page || page->list != this) return;
    if (page->listPrev)
        page->listPrev->listNext = page->listNext;
    else
        m_head = page->listNext;
    if (page->listNext)
        page->listNext->listPrev = page->listPrev;
    else
        m_tail = page->listPrev;
    page->listNext = nullptr;
    page->listPrev = nullptr;
    page->list = nullptr;
}

void CCacheStrategyList::MoveToFront(Page* page) {
    if (!page || page->list != this || m_head == page) return;
    Remove(page);
    PushFront(page);
}

void CCacheStrategyList::MoveToBack(Page* page) {
    if (!page || page->list != this || m_tail == page) return;
    Remove(page);
    PushBack(page);
}

void CCacheStrategyList::Clear() {
    while (m_head) Remove(m_head);
}

// ---- CCacheStrategy ----

CCacheStrategy::CCacheStrategy(CFileCache* cache)
    : m_cache(cache), m_count(0), m_maxCount(0), m_windowStart(0), m_windowEnd(0), m_windowData(nullptr) {}

bool CCacheStrategy::SelectVictim(Page** out) {
    Page* victim = m_main.Head();
    if (!victim) return false;
    m_main.Remove(victim);
    CountDown();
    *out = victim;
    return true;
}

void CCacheStrategy::NotifyPinnedAccess(Page*, u32) {}
CCacheStrategy* CCacheStrategy::GetInner() { return nullptr; }
u64 CCacheStrategy::GetWindowStart() { return m_windowStart; }
u64 CCacheStrategy::GetWindowEnd() { return m_windowEnd; }
const u8* CCacheStrategy::GetWindowData() { return m_windowData; }
u64 CCacheStrategy::GetReservedBytes() { return m_windowEnd; }

void CCacheStrategy::Reset() {
    m_main.Clear();
    m_count = 0;
    m_windowStart = 0;
    m_windowEnd = 0;
    m_windowData = nullptr;
}

bool CCacheStrategy::Control(u32, void*) { return false; }
bool CCacheStrategy::Prepare() { return true; }

// ---- the front and back rules ----

void CStrategySequential::Notify(Page* page, u32 event) {
    switch (event) {
    case PAGE_ACCESSED:
        if (page->list) {
            m_main.MoveToFront(page);
        } else {
            m_main.PushFront(page);
            CountUp();
        }
        break;
    case PAGE_INSERTED:
        if (!page->list) {
            m_main.PushFront(page);
            CountUp();
        }
        break;
    case PAGE_UNLISTED:
        if (page->list) {
            m_main.Remove(page);
            CountDown();
        }
        break;
    }
}

namespace {

void BackRule(CCacheStrategyList* list, Page* page, u32 event, u32* count, u32* maxCount) {
    switch (event) {
    case PAGE_ACCESSED:
    case PAGE_INSERTED:
        if (page->list) {
            list->MoveToBack(page);
        } else {
            list->PushBack(page);
            if (++*count > *maxCount) *maxCount = *count;
        }
        break;
    case PAGE_UNLISTED:
        if (page->list) {
            list->Remove(page);
            if (*count) --*count;
        }
        break;
    }
}

}  // namespace

void CStrategyRandom::Notify(Page* page, u32 event) { BackRule(&m_main, page, event, &m_count, &m_maxCount); }

void CStrategyScan::Notify(Page* page, u32 event) { BackRule(&m_main, page, event, &m_count, &m_maxCount); }

bool CStrategyScan::Prepare() {
    LoadWindow(m_windowParam);
    return true;
}

void CStrategyScan::LoadWindow(u32 size) {
    IScanObject* object = m_cache ? m_cache->Object() : nullptr;
    if (!object || size == 0) return;
    u64 objectSize = 0;
    if (!object->GetSize(&objectSize)) return;
    u64 wanted = size < objectSize ? size : objectSize;
    if (wanted == 0) return;
    const u8* data = nullptr;
    u64 got = 0;
    if (!m_cache->GetBlock(0, &data, wanted, &got, false, true) || got == 0 || !data) return;
    if (!m_cache->PinRange(0, got)) return;
    m_windowStart = 0;
    m_windowEnd = got;
    m_windowData = data;
}

// ---- CStrategyGenCache ----

bool CStrategyGenCache::SelectVictim(Page** out) {
    Page* victim = m_probation.Head();
    if (victim) {
        m_probation.Remove(victim);
        *out = victim;
        return true;
    }
    return CCacheStrategy::SelectVictim(out);
}

void CStrategyGenCache::Notify(Page* page, u32 event) {
    switch (event) {
    case PAGE_INSERTED:
        if (!page->list) m_probation.PushBack(page);
        break;
    case PAGE_UNLISTED:
        if (page->list == &m_main) {
            m_main.Remove(page);
            CountDown();
        } else if (page->list == &m_probation) {
            m_probation.Remove(page);
        }
        break;
    case PAGE_ACCESSED:
        if (page->list == &m_main) {
            m_main.MoveToBack(page);
            break;
        }
        if (page->list == &m_probation) m_probation.Remove(page);
        m_main.PushBack(page);
        if (m_count >= m_protectedLimit) {
            Page* oldest = m_main.Head();
            m_main.Remove(oldest);
            m_probation.PushBack(oldest);
        } else {
            CountUp();
        }
        break;
    }
}

void CStrategyGenCache::Reset() {
    CStrategyScan::Reset();
    m_probation.Clear();
}

// ---- CImportantBlockSubStrategy ----

CImportantBlockSubStrategy::CImportantBlockSubStrategy(CFileCache* cache, CCacheStrategy* inner,
                                                       IMemoryManager* memory)
    : CCacheSubStrategy(cache, inner), m_memory(memory), m_kept(nullptr), m_capacity(0), m_keptCount(0),
      m_importantOffset(0), m_importantSet(0), m_busy(0) {}

CImportantBlockSubStrategy::~CImportantBlockSubStrategy() {
    UnpinAll();
    if (m_kept && m_memory) m_memory->Free(m_kept);
    m_kept = nullptr;
    m_capacity = 0;
}

void CImportantBlockSubStrategy::SetCapacity(const u32* bytes) {
    UnpinAll();
    if (m_kept && m_memory) m_memory->Free(m_kept);
    m_kept = nullptr;
    m_capacity = 0;
    m_keptCount = 0;
    u64 pageSize = m_cache ? m_cache->PageSize() : 0;
    if (!bytes || pageSize == 0) return;
    u64 capacity = *bytes / pageSize;
    if (capacity > 5) capacity = 5;
    if (capacity == 0 || !m_memory) return;
    m_kept = static_cast<Page**>(m_memory->Allocate(static_cast<u32>(capacity * sizeof(Page*))));
    if (!m_kept) return;
    for (u32 i = 0; i < capacity; ++i) m_kept[i] = nullptr;
    m_capacity = static_cast<u32>(capacity);
}

bool CImportantBlockSubStrategy::SelectVictim(Page** out) { return m_inner->SelectVictim(out); }

bool CImportantBlockSubStrategy::Concerns(Page* page, u32 event) const {
    // Only accesses are kept; inserts and unlisting stay with the inner
    // strategy, which owns the lists.
    return event == PAGE_ACCESSED && !m_busy && m_importantSet && m_kept && page->offset <= m_importantOffset &&
           m_importantOffset - page->offset <= page->validLength;
}

void CImportantBlockSubStrategy::Notify(Page* page, u32 event) {
    if (Concerns(page, event))
        Keep(page, event);
    else
        m_inner->Notify(page, event);
}

void CImportantBlockSubStrategy::NotifyPinnedAccess(Page* page, u32 event) {
    if (Concerns(page, event))
        Keep(page, event);
    else
        m_inner->NotifyPinnedAccess(page, event);
}

void CImportantBlockSubStrategy::Keep(Page* page, u32 event) {
    if (event != PAGE_ACCESSED) return;
    for (u32 i = 0; i < m_keptCount; ++i) {
        if (m_kept[i] != page) continue;
        if (i > 0) {
            m_kept[i] = m_kept[i - 1];
            m_kept[i - 1] = page;
        }
        return;
    }
    m_busy = 1;
    if (m_keptCount == m_capacity) {
        Page* last = m_kept[m_keptCount - 1];
        m_kept[--m_keptCount] = nullptr;
        UnpinKept(last);
    }
    m_kept[m_keptCount++] = page;
    PinKept(page);
    m_busy = 0;
}

void CImportantBlockSubStrategy::PinKept(Page* page) { m_cache->PinPage(page); }
void CImportantBlockSubStrategy::UnpinKept(Page* page) { m_cache->UnpinPage(page); }

void CImportantBlockSubStrategy::UnpinAll() {
    m_busy = 1;
    for (u32 i = 0; i < m_keptCount; ++i) {
        UnpinKept(m_kept[i]);
        m_kept[i] = nullptr;
    }
    m_keptCount = 0;
    m_busy = 0;
}

u64 CImportantBlockSubStrategy::GetWindowStart() { return m_inner->GetWindowStart(); }
u64 CImportantBlockSubStrategy::GetWindowEnd() { return m_inner->GetWindowEnd(); }
const u8* CImportantBlockSubStrategy::GetWindowData() { return m_windowData; }

u64 CImportantBlockSubStrategy::GetReservedBytes() {
    return m_inner->GetWindowEnd() + static_cast<u64>(m_capacity) * m_cache->PageSize();
}

void CImportantBlockSubStrategy::Reset() {
    UnpinAll();
    m_inner->Reset();
}

bool CImportantBlockSubStrategy::Control(u32 code, void* arg) {
    if (code == 1 && arg) {
        m_importantOffset = *static_cast<const u64*>(arg);
        m_importantSet = 1;
        return true;
    }
    if (code == 0 && m_importantSet) {
        m_importantOffset = 0;
        m_importantSet = 0;
        return true;
    }
    return m_inner->Control(code, arg);
}

bool CImportantBlockSubStrategy::Prepare() { return m_inner->Prepare(); }
