/*
 * Serves reads of a scan object from page-sized buffers kept in memory. Page heaps hand out the
 * buffers, a hash table finds a page by its start offset, and a strategy object hears of accesses
 * and picks the page that gives way once the heaps are full. Reads try the strategy's window and
 * the page used last, then the table, and turn to the object on a miss. Nothing is cached until
 * Configure has succeeded. Invalidate and a new Configure drop the pages and the pointers into
 * them, and a generation counter lets a load in progress notice this.
 */
#include "scanaccess/cache/file_cache.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/cache_strategy.h"
#include "scanaccess/cache/managed_buffer.h"
#include "scanaccess/objects/scan_object_interface.h"

// ---- CCachePageHeap ----

CCachePageHeap::CCachePageHeap(IMemoryManager* memory, u32 pageCount, u64 pageSize)
    : m_memory(memory), m_valid(0), m_block(nullptr), m_pageCount(pageCount), m_freeStack(nullptr), m_freeTop(0),
      m_nextFresh(0), m_inUse(0), m_pageWords(static_cast<u32>(pageSize / 4)), m_pageSize(static_cast<u32>(pageSize)) {
    // The products are formed in 64 bits so that they cannot wrap before the check: 0x10000 pages
    // of 0x10000 bytes give 0x100000000, which is refused and leaves m_valid at 0.
    u64 blockBytes = static_cast<u64>(pageCount) * pageSize;
    u64 stackBytes = static_cast<u64>(pageCount) * sizeof(u8*);
    if (!memory || pageCount == 0 || blockBytes > 0xFFFFFFFFu || stackBytes > 0xFFFFFFFFu) return;
    m_block = static_cast<u8*>(memory->Allocate(static_cast<u32>(blockBytes)));
    m_freeStack = static_cast<u8**>(memory->Allocate(static_cast<u32>(stackBytes)));
    // Either allocation can fail alone. The heap then counts as invalid, and the destructor frees
    // whichever block was obtained.
    m_valid = m_block && m_freeStack ? 1 : 0;
}

CCachePageHeap::~CCachePageHeap() {
    if (m_block) m_memory->Free(m_block);
    if (m_freeStack) m_memory->Free(m_freeStack);
}

// Buffers that came back are reused first, the latest one first; otherwise fresh ones are cut from
// the block in address order. That order lets GetBlock present neighbouring pages as one run.
// m_inUse equals m_nextFresh minus m_freeTop, so with an empty stack the check on m_inUse also
// keeps m_nextFresh inside the block.
u8* CCachePageHeap::Allocate() {
    if (!m_valid || m_inUse >= m_pageCount) return nullptr;
    u8* buffer;
    if (m_freeTop > 0) {
        buffer = m_freeStack[--m_freeTop];
    } else {
        buffer = m_block + static_cast<u64>(m_nextFresh) * m_pageSize;
        ++m_nextFresh;
    }
    ++m_inUse;
    return buffer;
}

// The buffer must come from this heap and be released once per Allocate. A second release would
// put it on the stack twice and later give the same memory to two pages.
void CCachePageHeap::Release(u8* buffer) {
    if (!buffer || m_inUse == 0 || m_freeTop >= m_pageCount) return;
    m_freeStack[m_freeTop++] = buffer;
    --m_inUse;
}

// Resets the counters without looking at the pages that still point into the block. The caller has
// to drop those pages too, since their buffers will be handed out again.
void CCachePageHeap::Empty() {
    m_nextFresh = 0;
    m_freeTop = 0;
    m_inUse = 0;
}

// ---- CCacheTable ----

CCacheTable::CCacheTable(IMemoryManager* memory, u64 objectSize, u64 totalBytes, u8 pageExponent)
    : m_memory(memory), m_buckets(nullptr), m_bucketCount(2), m_pageSize(static_cast<u32>(1ull << pageExponent)),
      m_pageExponent(pageExponent), m_mask(1), m_entries(0), m_maxEntries(0), m_collisions(0), m_valid(0) {
    // The budget is rounded up to a power of two and the bucket count follows from the smaller of
    // that and the object. With a budget of 3 MB, rounded to 4 MB, an object of 1 MB and pages of
    // 8 KB, the span is 1 MB, which makes 128 pages and 128 buckets.
    u64 rounded = 1;
    if (totalBytes >= 2) {
        rounded = 0;
        for (u32 shift = 1; shift <= 31; ++shift) {
            if ((1ull << shift) >= totalBytes) {
                rounded = 1ull << shift;
                break;
            }
        }
    }
    u64 span = objectSize < rounded ? objectSize : rounded;
    u64 pages = span >> pageExponent;
    u32 count = 2;
    while (count < pages && count < 0x8000) count <<= 1;
    // The count is a power of two between 2 and 0x8000, which is what makes count - 1 usable as a
    // bit mask.
    m_bucketCount = count;
    m_mask = count - 1;
    if (!memory) return;
    m_buckets = static_cast<Page**>(memory->Allocate(count * sizeof(Page*)));
    if (!m_buckets) return;
    for (u32 i = 0; i < count; ++i) m_buckets[i] = nullptr;
    m_valid = 1;
}

// The page records are freed here, but not their buffers, which belong to the page heaps.
CCacheTable::~CCacheTable() {
    Clear();
    if (m_buckets) m_memory->Free(m_buckets);
}

// Matches the exact start offset of a page, so callers round an offset down to a page boundary
// before they ask.
Page* CCacheTable::Find(u64 offset) const {
    if (!m_buckets) return nullptr;
    for (Page* page = m_buckets[Index(offset)]; page; page = page->hashNext)
        if (page->offset == offset) return page;
    return nullptr;
}

// Does not look for a page with the same offset. LoadPage and StorePage call Find first, which
// keeps one page per offset.
void CCacheTable::Insert(Page* page) {
    if (!m_buckets) return;
    Page** head = &m_buckets[Index(page->offset)];
    if (*head) ++m_collisions;
    page->hashNext = *head;
    *head = page;
    if (++m_entries > m_maxEntries) m_maxEntries = m_entries;
}

// The bucket is computed from page->offset, so a page must be removed before its offset changes.
// Walking the address of the links lets the head of a chain and a later page be unlinked the same
// way.
void CCacheTable::Remove(Page* page) {
    if (!m_buckets) return;
    for (Page** link = &m_buckets[Index(page->offset)]; *link; link = &(*link)->hashNext) {
        if (*link != page) continue;
        *link = page->hashNext;
        page->hashNext = nullptr;
        --m_entries;
        return;
    }
}

// Gives the buffers back but keeps the records, whose data pointers must not be used afterwards.
// Invalidate calls Clear right after it.
void CCacheTable::ReleaseBuffers() {
    if (!m_buckets) return;
    for (u32 i = 0; i < m_bucketCount; ++i)
        for (Page* page = m_buckets[i]; page; page = page->hashNext)
            if (page->heap) page->heap->Release(page->data);
}

void CCacheTable::Clear() {
    if (!m_buckets) return;
    for (u32 i = 0; i < m_bucketCount; ++i) {
        Page* page = m_buckets[i];
        while (page) {
            // The link is read before the record that holds it is freed.
            Page* next = page->hashNext;
            m_memory->Free(page);
            page = next;
        }
        m_buckets[i] = nullptr;
    }
    m_entries = 0;
}

// ---- CFileCache: set-up ----

CFileCache::CFileCache()
    : m_totalBytes(0), m_pageSize(0), m_pageMask(0), m_heapSize(0), m_object(nullptr),
      m_strategyType(CACHE_STRATEGY_SCAN), m_enabled(0), m_heaps(nullptr), m_table(nullptr), m_strategy(nullptr),
      m_heapCount(0), m_hits(0), m_loads(0), m_objectSize(0), m_windowData(nullptr), m_windowEnd(0),
      m_windowStart(0), m_lastPage(nullptr), m_memory(nullptr), m_windowStale(1), m_smallCache(0), m_nextHeap(0),
      m_generation(0), m_loading(0) {}

CFileCache::~CFileCache() {
    DestroyStrategies();
    DestroyTable();
    FreeHeaps();
    m_enabled = 0;
}

void CFileCache::DestroyStrategies() {
    // A pushed sub-strategy does not own the strategy it stands in front of:
    // the whole chain is released here, outermost first.
    while (m_strategy) {
        CCacheStrategy* inner = m_strategy->GetInner();
        DeleteFromManager(m_memory, m_strategy);
        m_strategy = inner;
    }
}

void CFileCache::DestroyTable() {
    DeleteFromManager(m_memory, m_table);
    m_table = nullptr;
}

// Relies on m_heapCount still describing the present array, which is why Configure calls it before
// working out the new count.
void CFileCache::FreeHeaps() {
    if (!m_heaps) return;
    for (u32 i = 0; i < m_heapCount; ++i) DeleteFromManager(m_memory, m_heaps[i]);
    m_memory->Free(m_heaps);
    m_heaps = nullptr;
}

// Fills the array with null. A null slot stands for a heap that AllocatePage creates when it first
// needs it, so a small object does not cost the whole budget.
bool CFileCache::AllocateHeapArray() {
    u64 bytes = static_cast<u64>(m_heapCount) * sizeof(CCachePageHeap*);
    if (m_heapCount == 0 || bytes > 0xFFFFFFFFu) return false;
    m_heaps = static_cast<CCachePageHeap**>(m_memory->Allocate(static_cast<u32>(bytes)));
    if (!m_heaps) return false;
    for (u32 i = 0; i < m_heapCount; ++i) m_heaps[i] = nullptr;
    return true;
}

// Drops the raw pointers into page memory. It has to run whenever the pages or heaps behind them
// go.
void CFileCache::ForgetWindow() {
    m_windowStart = 0;
    m_windowEnd = 0;
    m_windowData = nullptr;
    m_lastPage = nullptr;
}

bool CFileCache::Attach(IScanObject* object, u32 strategyType, u32 totalBytes, u8 heapExponent, u8 pageExponent,
                        u32 strategyParam) {
    // An enabled cache keeps its object and settings and answers true, even when another object is
    // passed.
    if (m_enabled || heapExponent == 0 || pageExponent == 0) return m_enabled != 0;
    m_object = object;
    if (!object) {
        m_error.SetError(ERR_PARAMETER);
        return false;
    }
    return Configure(strategyType, totalBytes, heapExponent, pageExponent, strategyParam, nullptr);
}

// The exponents are powers of two in bytes: heapExponent 16 and pageExponent 13 give heaps of 64
// KB with 8 pages of 8 KB.
bool CFileCache::Configure(u32 strategyType, u32 totalBytes, u8 heapExponent, u8 pageExponent, u32 strategyParam,
                           IMemoryManager* memory) {
    // Refused parameters leave the previous configuration in place. The answer then tells whether
    // the cache is enabled, not whether the new settings were taken.
    if (heapExponent == 0 || pageExponent == 0 || !m_object) {
        m_windowStale = 1;
        return m_enabled != 0;
    }
    // Heaps are allocated whole and hold whole pages; a budget below one page
    // holds nothing. While a page load waits on the object, the heaps stay.
    if (heapExponent > 31 || pageExponent > heapExponent || totalBytes < (1u << pageExponent) || m_loading) {
        m_error.SetError(ERR_PARAMETER);
        m_windowStale = 1;
        return m_enabled != 0;
    }
    if (!memory) memory = EngineMemoryManager();
    if (!memory) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        m_windowStale = 1;
        return false;
    }

    // Everything of the previous configuration goes back to the manager it
    // came from.
    DestroyStrategies();
    DestroyTable();
    FreeHeaps();
    ForgetWindow();
    ++m_generation;
    m_enabled = 0;
    m_memory = memory;
    m_nextHeap = 0;

    u64 size = 0;
    // An object that cannot tell its size counts as empty. Any offset is then at or past
    // m_objectSize, and ReadByte, GetBlock and Read answer false.
    if (!m_object->GetSize(&size)) size = 0;
    m_objectSize = size;
    m_totalBytes = totalBytes;
    m_heapSize = 1ull << heapExponent;
    // A partial heap counts as a whole one: 100000 bytes with heaps of 65536 give 1 by the shift,
    // 34464 bytes remain, and the count becomes 2.
    m_heapCount = static_cast<u32>(m_totalBytes >> heapExponent);
    if (m_totalBytes & (m_heapSize - 1)) ++m_heapCount;
    m_pageSize = 1ull << pageExponent;
    m_pageMask = m_pageSize - 1;

    bool ok = false;
    m_table = NewFromManager<CCacheTable>(m_memory, m_memory, m_objectSize, m_totalBytes, pageExponent);
    if (m_table && m_table->IsValid() && AllocateHeapArray()) {
        switch (strategyType) {
        case CACHE_STRATEGY_SCAN:
            m_strategy = NewFromManager<CStrategyScan>(m_memory, this, strategyParam);
            break;
        case CACHE_STRATEGY_GEN_CACHE:
            m_strategy = NewFromManager<CStrategyGenCache>(m_memory, this, strategyParam);
            break;
        case CACHE_STRATEGY_SEQUENTIAL:
            m_strategy = NewFromManager<CStrategySequential>(m_memory, this);
            break;
        default:
            m_strategy = NewFromManager<CStrategyRandom>(m_memory, this);
            break;
        }
        ok = m_strategy != nullptr;
    }
    // Parts built before a failure stay allocated until the next Configure or the destructor
    // releases them. m_enabled at 0 keeps reads and stores away from them.
    if (!ok) m_error.SetError(ERR_OUT_OF_MEMORY);
    m_enabled = ok ? 1 : 0;
    m_windowStale = 1;
    return ok;
}

// Counts the trailing zero bits, which is the exact exponent for a power of two: 8192 gives 13.
// Other sizes give their largest power-of-two factor, so 12288 gives 12, pages of 4096 bytes. Zero
// is answered first because the loop would not end on it, and an odd size gives 0, which Configure
// does not accept.
u8 CFileCache::PageExponentOf(u32 pageBytes) {
    if (pageBytes == 0) return 13;
    u8 exponent = 0;
    while (!(pageBytes & 1)) {
        pageBytes >>= 1;
        ++exponent;
    }
    return exponent;
}

bool CFileCache::ConfigureFromByteSizes(u64 totalBytes, u32 pageBytes, u32 strategyParam, u8 heapExponent) {
    // The pages are dropped before the new sizes are looked at, so they are gone even if Configure
    // then refuses.
    Invalidate();
    // A budget that is not a multiple of the page size grows by one page: 20000 bytes with pages
    // of 8192 become 28192.
    if (pageBytes && totalBytes % pageBytes) totalBytes += pageBytes;
    u8 pageExponent = PageExponentOf(pageBytes);
    // In small mode a heap holds exactly one page, and the page size replaces the caller's
    // strategy parameter.
    if (m_smallCache) {
        heapExponent = pageExponent;
        strategyParam = pageBytes;
    }
    return Configure(m_strategyType, LowWord(totalBytes), heapExponent, pageExponent, strategyParam, nullptr);
}

// ---- pages ----

bool CFileCache::IsPageCached(u64 pageOffset) const { return m_table && m_table->Find(pageOffset); }

const u8* CFileCache::CachedPageData(u64 pageOffset, u64* validLength) const {
    *validLength = 0;
    // A plain lookup: no hit is counted and the strategy is not told, so asking does not change
    // which page gives way next. The returned pointer lasts as long as the page stays cached.
    const Page* page = m_enabled && m_table ? m_table->Find(pageOffset) : nullptr;
    if (!page) return nullptr;
    *validLength = page->validLength;
    return page->data;
}

// The heap must have a free buffer, because the result of its Allocate is not tested here.
// AllocatePage passes either a new heap, which holds at least one page, or one that reported a
// free buffer.
bool CFileCache::TakePageFrom(CCachePageHeap* heap, u32 index, Page** out) {
    Page* page = static_cast<Page*>(m_memory->Allocate(sizeof(Page)));
    if (!page) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return false;
    }
    memset(page, 0, sizeof(Page));
    page->data = heap->Allocate();
    page->heap = heap;
    page->validLength = m_pageSize;
    // Staying with this heap until it is full lets pages loaded in sequence get neighbouring
    // buffers.
    m_nextHeap = index;
    *out = page;
    return true;
}

bool CFileCache::AllocatePage(Page** out) {
    *out = nullptr;
    if (!m_enabled || m_heapCount == 0) return false;
    // The search starts at the heap used last and wraps around: with 3 heaps and m_nextHeap 2 it
    // tries 2, 0 and 1.
    u32 start = m_nextHeap % m_heapCount;
    for (u32 step = 0; step < m_heapCount; ++step) {
        u32 index = (start + step) % m_heapCount;
        CCachePageHeap* heap = m_heaps[index];
        if (!heap) {
            m_nextHeap = index;
            heap = NewFromManager<CCachePageHeap>(m_memory, m_memory, static_cast<u32>(m_heapSize / m_pageSize),
                                                  m_pageSize);
            if (heap && !heap->IsValid()) {
                DeleteFromManager(m_memory, heap);
                heap = nullptr;
            }
            // Lack of memory for a new heap ends the search at once; no cached page is given up
            // for it.
            if (!heap) {
                m_error.SetError(ERR_OUT_OF_MEMORY);
                return false;
            }
            m_heaps[index] = heap;
            return TakePageFrom(heap, index, out);
        }
        if (heap->HasFree()) return TakePageFrom(heap, index, out);
    }
    // Every heap is full: a page gives way, keeping its record and buffer.
    Page* victim = nullptr;
    if (!m_strategy->SelectVictim(&victim) || !victim) return false;
    // The table needs the victim's old offset to find its bucket, so this comes before the caller
    // writes the new one.
    m_table->Remove(victim);
    m_strategy->Notify(victim, PAGE_UNLISTED);
    // A pointer left here would let a read reach the buffer while it is being refilled.
    if (m_lastPage == victim) m_lastPage = nullptr;
    victim->validLength = m_pageSize;
    victim->pinCount = 0;
    victim->hashNext = nullptr;
    victim->listNext = nullptr;
    victim->listPrev = nullptr;
    victim->list = nullptr;
    *out = victim;
    return true;
}

// Meant for a page that is in neither the table nor a list of the strategy, since it takes it out
// of neither.
void CFileCache::FreePage(Page* page) {
    if (!page) return;
    if (page->heap) page->heap->Release(page->data);
    m_memory->Free(page);
}

// A pinned page was taken out of the strategy's lists by PinPage, so its accesses are reported by
// a separate call.
void CFileCache::NotifyAccess(Page* page) {
    if (page->pinCount)
        m_strategy->NotifyPinnedAccess(page, PAGE_ACCESSED);
    else
        m_strategy->Notify(page, PAGE_ACCESSED);
}

bool CFileCache::LoadPage(u64 pageOffset, Page** out, bool* readOk) {
    *out = nullptr;
    *readOk = false;
    Page* page = nullptr;
    if (!AllocatePage(&page)) return false;
    page->offset = pageOffset;
    // The object's Read may call back into this cache. While m_loading is above zero, Configure
    // refuses and Invalidate leaves the buffer being filled alone; the generation shows afterwards
    // whether an Invalidate took place. m_loading is a counter because loads can nest.
    u32 generation = m_generation;
    u64 done = 0;
    ++m_loading;
    bool ok = m_object->Read(pageOffset, page->data, m_pageSize, &done);
    --m_loading;
    ++m_loads;
    if (generation != m_generation) {
        // The object's read emptied the cache: what it delivered may be stale.
        // The buffer was kept taken for this load and goes back now.
        FreePage(page);
        return false;
    }
    *readOk = ok;
    // An empty read also fails the load, but *readOk stays true then, so GetPage can tell it from
    // a read error.
    if (!ok || done == 0) {
        FreePage(page);
        return false;
    }
    if (done > m_pageSize) done = m_pageSize;
    // The read may itself have stored this page (a decoder pushing its output).
    Page* stored = m_table->Find(pageOffset);
    if (stored) {
        FreePage(page);
        page = stored;
    } else {
        page->validLength = done;
        m_table->Insert(page);
    }
    NotifyAccess(page);
    m_lastPage = page;
    *out = page;
    return true;
}

bool CFileCache::ObtainPage(u64 pageOffset, bool pinnedOnly, Page** out, bool* readOk) {
    *out = nullptr;
    *readOk = true;
    Page* page = m_table->Find(pageOffset);
    if (page) {
        // With pinnedOnly an unpinned page counts as absent and nothing is loaded. *readOk stays
        // true, as no read was tried.
        if (pinnedOnly && page->pinCount == 0) return false;
        NotifyAccess(page);
        ++m_hits;
        m_lastPage = page;
        *out = page;
        return true;
    }
    if (pinnedOnly) return false;
    return LoadPage(pageOffset, out, readOk);
}

bool CFileCache::GetPage(u64 pageOffset, u8** data, u64* validLength, bool pinnedOnly) {
    *data = nullptr;
    *validLength = 0;
    if (!m_enabled || !PrepareWindow()) return false;
    Page* page = nullptr;
    bool readOk = false;
    // A page for which the object's read succeeded but gave no bytes is answered with true, a null
    // *data and a zero *validLength, so callers have to look at these as well.
    if (!ObtainPage(pageOffset, pinnedOnly, &page, &readOk)) return page == nullptr && readOk && !pinnedOnly;
    *data = page->data;
    *validLength = page->validLength;
    return true;
}

bool CFileCache::PrepareWindow() {
    if (!m_enabled || !m_windowStale) return true;
    // Cleared before Prepare runs, so a call back into the cache does not start it again. A failed
    // Prepare fails this call and is not repeated until the window is marked stale once more.
    m_windowStale = 0;
    if (!m_strategy->Prepare()) return false;
    m_windowStart = m_strategy->GetWindowStart();
    m_windowEnd = m_strategy->GetWindowEnd();
    m_windowData = m_strategy->GetWindowData();
    return true;
}

// ---- reads ----

bool CFileCache::ReadByte(u64 offset, u8* out) {
    if (!m_enabled || offset >= m_objectSize) return false;
    if (!PrepareWindow()) return false;
    if (m_windowData && offset >= m_windowStart && offset < m_windowEnd) {
        *out = m_windowData[offset - m_windowStart];
        ++m_hits;
        return true;
    }
    if (m_lastPage) {
        Page* page = m_lastPage;
        // The position inside the page is compared, not the sum of offset and length, so large
        // offsets cannot overflow.
        if (offset >= page->offset && offset - page->offset < page->validLength) {
            NotifyAccess(page);
            ++m_hits;
            *out = page->data[offset - page->offset];
            return true;
        }
        m_lastPage = nullptr;
    }
    // Clears the low bits: with pages of 8192, offset 20000 belongs to the page at 16384, at
    // position 3616.
    u64 pageOffset = offset & ~m_pageMask;
    Page* page = m_table->Find(pageOffset);
    if (page) {
        // The page is shorter than the position asked for. It is not loaded again; the byte counts
        // as unavailable.
        if (offset - pageOffset >= page->validLength) return false;
        ++m_hits;
        m_lastPage = page;
        *out = page->data[offset - pageOffset];
        return true;
    }
    bool readOk = false;
    if (!LoadPage(pageOffset, &page, &readOk)) return false;
    if (offset - pageOffset >= page->validLength) return false;
    *out = page->data[offset - pageOffset];
    return true;
}

void CFileCache::UnpinRun(u64 firstPage, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        // The pages are looked up again by offset, because an Invalidate during the loads may have
        // freed the records.
        Page* page = m_table->Find(firstPage + i * m_pageSize);
        if (page) UnpinPage(page);
    }
}

bool CFileCache::GetBlock(u64 offset, const u8** out, u64 length, u64* got, bool pinnedOnly, bool allowPartial) {
    *out = nullptr;
    *got = 0;
    // The block is lent in place, so the pointer holds until its page is replaced or dropped. A
    // false answer does not mean that the bytes are unreadable: Read then asks the object itself.
    if (!m_enabled || offset >= m_objectSize) return false;
    if (!PrepareWindow()) return false;

    // 1. The window answers whole blocks only.
    if (m_windowData && offset >= m_windowStart && offset < m_windowEnd && length <= m_windowEnd - offset) {
        *out = m_windowData + (offset - m_windowStart);
        *got = length;
        ++m_hits;
        return true;
    }

    // 2. The page of the most recent access.
    if (Page* page = m_lastPage) {
        if (offset >= page->offset && offset - page->offset < page->validLength) {
            u64 inPage = offset - page->offset;
            u64 available = page->validLength - inPage;
            if (length <= available || allowPartial) {
                *out = page->data + inPage;
                *got = length <= available ? length : available;
                NotifyAccess(page);
                ++m_hits;
                return true;
            }
        }
    }

    // 3. A run of pages whose buffers follow one another inside one heap.
    if (length > m_heapSize) return false;
    u64 inPage = offset & m_pageMask;
    // Rounds the request out to whole pages. With pages of 8192, offset 20000 and length 10000,
    // inPage is 3616, the end lies at 13616, the span is 16384 and the run has 2 pages from base
    // 16384.
    u64 span = (inPage + length + m_pageMask) & ~m_pageMask;
    if (span > m_heapSize) return false;
    u64 reserved = m_strategy->GetReservedBytes();
    u64 maxPages = 1;
    // The run may use what the strategy's reserve leaves of the budget, but at least one page.
    // With 65536 bytes in total and 49152 reserved, that is 2 pages of 8192.
    if (reserved < m_totalBytes) {
        maxPages = (m_totalBytes - reserved) / m_pageSize;
        if (maxPages == 0) maxPages = 1;
    }
    u64 pages = span / m_pageSize;
    if (pages > maxPages) pages = maxPages;
    u64 base = offset - inPage;

    // Pages of the run stay pinned while the later ones load, so that no
    // strategy can hand an earlier page of the run out as a victim.
    u64 pinned = 0;
    // Counts from the start of the first page, not from offset, so inPage is added to or taken off
    // it below.
    u64 sum = 0;
    const u8* start = nullptr;
    const u8* expected = nullptr;
    bool failed = false;
    for (u64 i = 0; i < pages; ++i) {
        u64 pageOffset = base + i * m_pageSize;
        Page* page = nullptr;
        bool readOk = false;
        if (!ObtainPage(pageOffset, pinnedOnly, &page, &readOk)) {
            failed = true;
            break;
        }
        if (i == 0) {
            start = page->data + inPage;
        } else if (page->data != expected) {
            break;
        }
        sum += page->validLength;
        expected = page->data + m_pageSize;
        // A short page ends the content the run can present.
        if (page->validLength < m_pageSize || m_objectSize - pageOffset <= m_pageSize) break;
        // The last page needs no pin, as nothing is loaded after it.
        if (i + 1 < pages) {
            PinPage(page);
            ++pinned;
        }
    }
    // Unpinning comes before the failure return so that no page stays pinned by accident.
    UnpinRun(base, pinned);
    if (failed) return false;

    // 4. What the run covers.
    if (sum >= inPage + length) {
        *out = start;
        *got = length;
        return true;
    }
    // If just the first page of that example could be used, sum is 8192 and 8192 - 3616 = 4576
    // bytes are lent.
    if (allowPartial && sum > inPage) {
        *out = start;
        *got = sum - inPage;
        return true;
    }
    return false;
}

bool CFileCache::Read(u64 offset, void* dst, u64 length, u64* got) {
    *got = 0;
    if (!m_enabled || offset >= m_objectSize) return false;
    if (!PrepareWindow()) return false;
    // A request beyond the object's end reads what exists.
    if (length > m_objectSize - offset) length = m_objectSize - offset;
    u8* out = static_cast<u8*>(dst);
    u64 total = 0;

    if (length <= m_heapSize && m_windowData && offset >= m_windowStart && offset < m_windowEnd) {
        u64 part = m_windowEnd - offset;
        if (part > length) part = length;
        memcpy(out, m_windowData + (offset - m_windowStart), part);
        ++m_hits;
        total = part;
        *got = total;
        // Nothing is left to fetch when the window covered the request or reaches the object's
        // end.
        if (part == length || m_windowEnd >= m_objectSize) return true;
        offset += part;
        out += part;
        length -= part;
    }

    // A request larger than a heap goes straight to the object and stores no page.
    if (length > m_heapSize) {
        u64 done = 0;
        bool ok = m_object->Read(offset, out, length, &done);
        if (done > length) done = length;
        *got = total + done;
        return ok;
    }

    // GetBlock may lend less than the rest, so the loop continues behind each piece. When it lends
    // nothing, the object is asked for the whole rest, which is not cached here.
    while (length > 0) {
        const u8* block = nullptr;
        u64 count = 0;
        if (GetBlock(offset, &block, length, &count, false, true)) {
            if (count == 0 || !block) break;
            if (count > length) count = length;
            memcpy(out, block, count);
        } else {
            if (offset >= m_objectSize) break;
            u64 done = 0;
            bool ok = m_object->Read(offset, out, length, &done);
            if (done > length) done = length;
            if (!ok) {
                *got = total;
                return false;
            }
            count = done;
        }
        // Ends the loop when the object has no more bytes to give; without this it would not
        // advance.
        if (count == 0) break;
        offset += count;
        out += count;
        length -= count;
        total += count;
    }
    *got = total;
    return true;
}

bool CFileCache::ReadPastPages(u64 offset, void* dst, u64 length, u64* got) {
    *got = 0;
    // Copies from pages already cached and reads the gaps from the object without storing them.
    // With pages of 8192, a read of 30000 bytes from 0 and just the page at 16384 cached, it reads
    // 16384 bytes, copies 8192 and reads the last 5424.
    if (!m_enabled || offset >= m_objectSize) return false;
    if (!PrepareWindow()) return false;
    if (length > m_objectSize - offset) length = m_objectSize - offset;
    u8* out = static_cast<u8*>(dst);
    const u64 end = offset + length;
    u64 at = offset;
    // The object's read may configure the cache anew, or fail to and leave
    // it disabled: the read ends there, failed.
    while (at < end && m_enabled) {
        const u64 pageOffset = at & ~m_pageMask;
        const Page* page = m_table->Find(pageOffset);
        // A short cached page serves the bytes it has; the position after them is asked from the
        // object.
        if (page && at - pageOffset < page->validLength) {
            u64 count = page->validLength - (at - pageOffset);
            if (count > end - at) count = end - at;
            memcpy(out + (at - offset), page->data + (at - pageOffset), static_cast<size_t>(count));
            ++m_hits;
            at += count;
            continue;
        }
        // Up to the next cached page, in one read; the last page of the
        // offset range ends at end.
        u64 stop = end - pageOffset > m_pageSize ? pageOffset + m_pageSize : end;
        while (stop < end && !m_table->Find(stop)) stop = end - stop > m_pageSize ? stop + m_pageSize : end;
        u64 done = 0;
        const bool ok = m_object->Read(at, out + (at - offset), stop - at, &done);
        if (done > stop - at) done = stop - at;
        at += done;
        if (!ok) {
            *got = at - offset;
            return false;
        }
        // The object gave what it holds.
        if (at < stop) break;
    }
    *got = at - offset;
    return m_enabled != 0;
}

bool CFileCache::ReadManaged(u64 offset, CManagedBuffer* buffer, u64 length, u64* got) {
    *got = 0;
    if (!buffer || !m_enabled) return false;
    if (!PrepareWindow()) return false;
    const u8* block = nullptr;
    u64 count = 0;
    // This first try loads no pages for the block and accepts just a complete one. The length
    // check keeps the count within the 32 bits that SetView takes.
    if (length <= 0xFFFFFFFFu && GetBlock(offset, &block, length, &count, true, false) && count) {
        buffer->SetView(block, static_cast<u32>(count));
        *got = count;
        return true;
    }
    // The copy never goes beyond the buffer's own storage.
    if (!buffer->Own() || buffer->OwnCapacity() == 0) return false;
    // The copy is cut to the storage: with room for 4096 bytes, a request for 10000 delivers at
    // most 4096, and *got tells how many came.
    u32 fill = length < buffer->OwnCapacity() ? static_cast<u32>(length) : buffer->OwnCapacity();
    u8* storage = buffer->PrepareFill(fill);
    bool ok = Read(offset, storage, fill, &count);
    // Set after the read, also when it failed, so that the buffer's length matches the bytes that
    // arrived.
    buffer->SetLength(static_cast<u32>(count));
    *got = count;
    return ok;
}

// ---- stores and invalidation ----

bool CFileCache::StorePage(u64 offset, const u8* src, u64 length) {
    // StoreBlock makes sure that offset is a page boundary and that length fits into one page; the
    // copy below relies on it.
    if (length == 0) return false;
    Page* page = m_table->Find(offset);
    if (page) {
        // Cached content is never overwritten.
        m_lastPage = page;
        return false;
    }
    if (!AllocatePage(&page)) {
        m_lastPage = nullptr;
        return false;
    }
    page->offset = offset;
    memcpy(page->data, src, length);
    page->validLength = length;
    m_table->Insert(page);
    m_strategy->Notify(page, PAGE_INSERTED);
    m_lastPage = page;
    return true;
}

// Cuts the data into pages: 20000 bytes at offset 0 with pages of 8192 become pieces of 8192, 8192
// and 3616. A piece that is refused, for instance because its page is already cached, does not
// stop the later ones, so false means that at least one was not stored.
bool CFileCache::StoreBlock(u64 offset, const void* src, u64 length) {
    if (!m_enabled || !src || (offset & m_pageMask)) return false;
    if (length > ~0ull - offset) return false;
    const u8* bytes = static_cast<const u8*>(src);
    if (length <= m_pageSize) return StorePage(offset, bytes, length);
    bool all = true;
    for (u64 done = 0; done < length; done += m_pageSize) {
        u64 piece = length - done < m_pageSize ? length - done : m_pageSize;
        if (!StorePage(offset + done, bytes + done, piece)) all = false;
    }
    return all;
}

void CFileCache::Invalidate() {
    // The object's size is not asked again here; m_objectSize stays as Configure read it.
    ++m_generation;
    // The strategy is reset while the page records still exist, because Clear frees them below.
    if (m_strategy) m_strategy->Reset();
    // Emptying the heaps during a load would let them hand out the buffer being filled a second
    // time.
    if (m_loading) {
        // A load in progress is filling a buffer of its own: only the pages
        // of the table give theirs back.
        if (m_table) m_table->ReleaseBuffers();
    } else if (m_heaps) {
        for (u32 i = 0; i < m_heapCount; ++i)
            if (m_heaps[i]) m_heaps[i]->Empty();
    }
    if (m_table) m_table->Clear();
    ForgetWindow();
    m_windowStale = 1;
}

// ---- pinning ----

bool CFileCache::PinPage(Page* page) {
    if (!m_enabled || !page) return false;
    // The first pin takes the page out of the strategy's lists, which keeps it from being chosen
    // as a victim. Further pins just raise the count and need as many unpins.
    if (page->pinCount == 0) m_strategy->Notify(page, PAGE_UNLISTED);
    ++page->pinCount;
    return true;
}

bool CFileCache::UnpinPage(Page* page) {
    if (!m_enabled || !page) return false;
    if (page->pinCount == 0) return true;
    // The last unpin hands the page back to the strategy as if it had just been used.
    if (--page->pinCount == 0) m_strategy->Notify(page, PAGE_ACCESSED);
    return true;
}

bool CFileCache::PageRange(u64 offset, u64 length, u64* first, u64* count) const {
    // The offset must lie below m_objectSize, or the subtraction would wrap; the callers check
    // this. For a size of 30000, offset 20000 and length 50000, the length becomes 10000, the
    // first page is 16384 and the count is 2.
    if (length > m_objectSize - offset) length = m_objectSize - offset;
    u64 inPage = offset & m_pageMask;
    *first = offset - inPage;
    *count = (inPage + length + m_pageMask) / m_pageSize;
    // Without this, an empty range inside a page would count as one page.
    if (length == 0) *count = 0;
    return *count != 0;
}

bool CFileCache::PinRange(u64 offset, u64 length) { return SetRangePinned(offset, length, true); }

bool CFileCache::UnpinRange(u64 offset, u64 length) { return SetRangePinned(offset, length, false); }

bool CFileCache::SetRangePinned(u64 offset, u64 length, bool pin) {
    if (!m_enabled || offset >= m_objectSize) return false;
    u64 first = 0, count = 0;
    if (!PageRange(offset, length, &first, &count)) return false;
    for (u64 i = 0; i < count; ++i) {
        Page* page = m_table->Find(first + i * m_pageSize);
        // Pages that are not cached are not loaded. The pages before the gap keep their new pin
        // state, so false does not mean that nothing changed.
        if (!page) return false;
        if (pin)
            PinPage(page);
        else
            UnpinPage(page);
    }
    return true;
}

bool CFileCache::EvictRange(u64 offset, u64 length) {
    if (!m_enabled || offset >= m_objectSize) return false;
    u64 first = 0, count = 0;
    if (!PageRange(offset, length, &first, &count)) return true;
    // All pages are checked before the first one goes, so a pinned page makes the call fail with
    // the range untouched.
    for (u64 i = 0; i < count; ++i) {
        Page* page = m_table->Find(first + i * m_pageSize);
        if (page && page->pinCount) return false;
    }
    for (u64 i = 0; i < count; ++i) {
        Page* page = m_table->Find(first + i * m_pageSize);
        if (!page) continue;
        if (page->heap) page->heap->Release(page->data);
        // The strategy and the table still need the record, so it is freed last.
        m_strategy->Notify(page, PAGE_UNLISTED);
        m_table->Remove(page);
        if (m_lastPage == page) m_lastPage = nullptr;
        m_memory->Free(page);
    }
    return true;
}

// ---- strategy chain ----

bool CFileCache::PushImportantBlockStrategy(u32 kind, const u32* bytes) {
    if (kind != 0 || !m_enabled || !m_strategy) return false;
    // The new strategy takes the present one as its inner strategy, through which PopStrategy and
    // DestroyStrategies find it again.
    CImportantBlockSubStrategy* sub = NewFromManager<CImportantBlockSubStrategy>(m_memory, this, m_strategy, m_memory);
    if (!sub) return false;
    sub->SetCapacity(bytes);
    m_strategy = sub;
    return true;
}

bool CFileCache::PopStrategy() {
    if (!m_strategy) return false;
    CCacheStrategy* inner = m_strategy->GetInner();
    // The innermost strategy cannot be popped, because an enabled cache uses m_strategy without
    // testing it.
    if (!inner) return false;
    DeleteFromManager(m_memory, m_strategy);
    m_strategy = inner;
    return true;
}

bool CFileCache::ControlStrategy(u32 code, void* arg) { return m_strategy ? m_strategy->Control(code, arg) : false; }
