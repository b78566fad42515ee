/*
 * Carves fixed-size elements out of single malloc blocks and groups such pages into a pool with a
 * fixed table of slots. A page hands out elements from its free stack first, then from the
 * untouched area that m_nextUnused walks through. The pool steers requests to a page with room
 * through m_current, opens pages on demand, and destroys idle ones in Trim. Failed construction is
 * reported through IsValid, so callers must check it before use.
 */
#include "runtime/memory/page_heap.h"

#include <cstdlib>

CPageHeap::CPageHeap(u32 capacity, u32 elementSize, ReleaseRoutine routine,
                     pthread_mutex_t* mutex, CMaxMemory* accounting)
    : m_valid(0),
      m_storage(nullptr),
      m_capacity(0),
      m_freeBase(nullptr),
      m_freeTop(nullptr),
      m_end(nullptr),
      m_nextUnused(nullptr),
      m_inUse(0),
      m_strideWords(StrideBytes(elementSize) / 4),
      m_strideBytes(StrideBytes(elementSize)),
      m_strideLowMask(0),
      m_strideShift(0),
      m_strideOddInverse(1),
      m_oddLimit(0xFFFFFFFF),
      m_record(nullptr),
      m_tag(reinterpret_cast<uintptr_t>(this)),
      m_accounting(accounting) {
    if (capacity == 0 || elementSize == 0 || elementSize % 4 != 0) return;
    // Elements with their headers, then one free-stack word per element.
    u64 bytes = static_cast<u64>(capacity) * (m_strideBytes + sizeof(u8*));
    // This bound also keeps capacity * m_strideBytes and the element offsets in Holds within 32
    // bits.
    if (bytes > 0x7FFFFFFF) return;
    m_storage = static_cast<u8*>(malloc(static_cast<size_t>(bytes)));
    if (!m_storage) return;
    if (routine) {
        m_record = AcquireReleaseRecord(routine, this, mutex, accounting);
        if (!m_record) {
            free(m_storage);
            m_storage = nullptr;
            return;
        }
        // Caller blocks carry the record's address in their header instead of the page's, so
        // release goes through the record lookup.
        m_tag = reinterpret_cast<uintptr_t>(m_record);
    }
    m_strideShift = static_cast<u32>(__builtin_ctz(m_strideBytes));
    m_strideLowMask = (1u << m_strideShift) - 1;
    u32 odd = m_strideBytes >> m_strideShift;
    // Newton's iteration doubles the correct low bits of the inverse.
    u32 inverse = odd;
    for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
    // For a stride of 24 the shift is 3, the odd part 3, the inverse 0xAAAAAAAB and the limit
    // 0x55555555. Offset 48 gives 6 * inverse = 2, which is accepted; offset 8 gives the inverse
    // itself, which exceeds the limit and is rejected.
    m_strideOddInverse = inverse;
    m_oddLimit = 0xFFFFFFFFu / odd;
    m_capacity = capacity;
    m_nextUnused = m_storage;
    m_end = m_storage + capacity * m_strideBytes;
    // The free stack starts where the elements end. It has one slot per element, so it has room
    // even when every element has been given back.
    m_freeBase = reinterpret_cast<u8**>(m_end);
    m_freeTop = m_freeBase;
    m_valid = 1;
}

CPageHeap::~CPageHeap() {
    DropReleaseRecord(m_record);
    free(m_storage);
}

// Valid only for pages built without a routine, since only their headers hold the page address.
void CPageHeap::GiveInternal(void* block) {
    CPageHeap* page = *reinterpret_cast<CPageHeap**>(static_cast<u8*>(block) - kTagBytes);
    page->Give(block);
}

CPageHeapPool::CPageHeapPool(u32 elementSize, u32 elementsPerPage, u32 smallestSize,
                             u32 tableSize, u32 idlePagesKept, ReleaseRoutine routine,
                             pthread_mutex_t* mutex, CMaxMemory* accounting)
    : m_pages(nullptr),
      m_current(0),
      m_elementsPerPage(elementsPerPage),
      m_elementSize(elementSize),
      m_usedSinceTrim(1),
      m_smallestSize(smallestSize),
      m_largestSize(elementSize),
      m_valid(0),
      m_tableSize(0),
      m_idlePagesKept(idlePagesKept),
      m_routine(routine),
      m_mutex(mutex),
      m_accounting(accounting) {
    if (tableSize == 0 || elementsPerPage == 0) return;
    m_pages = static_cast<CPageHeap**>(calloc(tableSize, sizeof(CPageHeap*)));
    if (!m_pages) return;
    m_tableSize = tableSize;
    m_valid = 1;
}

CPageHeapPool::~CPageHeapPool() {
    for (u32 i = 0; i < m_tableSize; ++i) delete m_pages[i];
    free(m_pages);
}

CPageHeap* CPageHeapPool::NewPage() {
    CPageHeap* page =
        new CPageHeap(m_elementsPerPage, m_elementSize, m_routine, m_mutex, m_accounting);
    if (page && !page->IsValid()) {
        delete page;
        page = nullptr;
    }
    return page;
}

CPageHeap* CPageHeapPool::GetPage() {
    if (!m_valid) return nullptr;
    CPageHeap* current = m_pages[m_current];
    if (!current) {
        // A failed attempt stores null again, so the next call simply retries this slot.
        m_pages[m_current] = NewPage();
        return m_pages[m_current];
    }
    if (current->HasRoom()) return current;
    // The neighbouring slot is a cheap guess before the full scan, which also remembers the first
    // empty slot in case no page has room.
    if (m_current > 0 && m_pages[m_current - 1] && m_pages[m_current - 1]->HasRoom()) {
        --m_current;
        return m_pages[m_current];
    }
    u32 firstEmpty = m_tableSize;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CPageHeap* page = m_pages[i];
        if (!page) {
            if (firstEmpty == m_tableSize) firstEmpty = i;
        } else if (page->HasRoom()) {
            m_current = i;
            return page;
        }
    }
    if (firstEmpty == m_tableSize) return nullptr;
    // Opening a further page requires headroom of a quarter of its element count in units, 128 for
    // 512 elements. Nothing is charged here; Take charges per element.
    if (m_accounting && !m_accounting->Allows(m_elementsPerPage / 4)) return nullptr;
    CPageHeap* page = NewPage();
    if (!page) return nullptr;
    m_pages[firstEmpty] = page;
    m_current = firstEmpty;
    return page;
}

void CPageHeapPool::Trim() {
    if (!m_valid) return;
    // The current page counts as busy even when idle, because it is never destroyed. Busy pages
    // use up the allowance: with 3 to keep, an idle current page and one page in use, only 1 other
    // idle page survives.
    u32 busy = 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CPageHeap* page = m_pages[i];
        if (page && (i == m_current || !page->IsIdle())) ++busy;
    }
    u32 keep = m_idlePagesKept > busy ? m_idlePagesKept - busy : 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CPageHeap* page = m_pages[i];
        if (!page || i == m_current || !page->IsIdle()) continue;
        if (keep > 0) {
            --keep;
            continue;
        }
        delete page;
        m_pages[i] = nullptr;
    }
}

u32 CPageHeapPool::PageCount() const {
    u32 count = 0;
    for (u32 i = 0; i < m_tableSize; ++i)
        if (m_pages[i]) ++count;
    return count;
}
