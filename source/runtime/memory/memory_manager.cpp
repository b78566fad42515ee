/*
 * Serves each request by size: small ones from per-class pages, medium ones from the heap pool,
 * and the rest, or what those could not serve, from malloc behind a three-word header. The parts
 * charge one shared account, m_accounting, in 4-byte units. Release needs no manager: the word
 * just before a block leads to a release record, whose routine selects the part that takes the
 * block back.
 */
#include "runtime/memory/memory_manager.h"

#include <cstring>

namespace {
const u32 kLargestRequest = 0xC0000000;
const u32 kLargeHeaderBytes = 3 * sizeof(uintptr_t);
}  // namespace

const MemoryManagerConfig kSharedManagerConfig = {
    262144000, 8, 8, 4096, 64, 17, 262144, 131072, 131072, 100, 10, 64, 128, 1, 0,
};
const MemoryManagerConfig kMemoryManagerConfig = {
    262144000, 8, 8, 4096, 64, 17, 262144, 131072, 131072, 100, 10, 64, 128, 1, 0,
};

CThinManager::CThinManager(CMemoryManager* owner, pthread_mutex_t* mutex, CMaxMemory* accounting)
    : m_owner(owner),
      m_record(AcquireReleaseRecord(ReleaseLarge, owner, mutex, accounting)),
      m_accounting(accounting) {}

CThinManager::~CThinManager() { DropReleaseRecord(m_record); }

// The account is charged only after malloc succeeds, so a failed request leaves usage unchanged. A
// request of 102 bytes counts as 25 units; the header is not charged. The record goes in the last
// header word, directly before the returned block, because that is where ReleaseManagedBlock
// looks.
void* CThinManager::Allocate(u32 size) {
    if (!m_record || size > kLargestRequest) return nullptr;
    if (!m_accounting->Allows(size / 4)) return nullptr;
    uintptr_t* header = static_cast<uintptr_t*>(malloc(size + kLargeHeaderBytes));
    if (!header) return nullptr;
    header[0] = reinterpret_cast<uintptr_t>(m_owner);
    header[1] = size;
    header[2] = reinterpret_cast<uintptr_t>(m_record);
    m_accounting->Add(size / 4);
    return header + 3;
}

void CThinManager::ReleaseLarge(ReleaseRecord* record, void* block) {
    uintptr_t* header = static_cast<uintptr_t*>(block) - 3;
    // The owner word must match the record before the account is touched. Removing size / 4 then
    // mirrors the rounding in Allocate, so usage returns to its earlier value.
    if (header[0] != reinterpret_cast<uintptr_t>(record->owner)) return;
    pthread_mutex_t* mutex = record->mutex;
    if (mutex) pthread_mutex_lock(mutex);
    record->accounting->Remove(static_cast<u32>(header[1]) / 4);
    if (mutex) pthread_mutex_unlock(mutex);
    header[2] = 0;
    free(header);
}

void ReleaseManagedBlock(void* block) {
    if (!block) return;
    uintptr_t word;
    memcpy(&word, static_cast<u8*>(block) - sizeof(word), sizeof(word));
    ReleaseRecord* record = FindReleaseRecord(word);
    if (!record) return;
    // The routine is loaded once, so the comparisons below all see the same value. A record with a
    // routine other than these three leaves the block untouched.
    ReleaseRoutine routine = record->routine.load(std::memory_order_acquire);
    // Direct calls, so that the page release (the most frequent) is inlined.
    if (routine == CPageHeap::ReleaseElement) {
        CPageHeap::ReleaseElement(record, block);
    } else if (routine == CHeap::ReleaseBlock) {
        CHeap::ReleaseBlock(record, block);
    } else if (routine == CThinManager::ReleaseLarge) {
        CThinManager::ReleaseLarge(record, block);
    }
}

CMemoryManager::CMemoryManager(const MemoryManagerConfig* config, pthread_mutex_t* mutex)
    : m_heapPool(nullptr),
      m_large(nullptr),
      m_valid(0),
      m_config(config ? config : &kMemoryManagerConfig),
      m_largestSmall(0),
      m_mutex(mutex) {
    // The clamp keeps m_largestSmall a valid index into the two tables of kSizeSlots entries,
    // which are indexed directly by byte size.
    m_largestSmall = m_config->largestSmallSize < kSizeSlots ? m_config->largestSmallSize
                                                             : kSizeSlots - 1;
    memset(m_classPools, 0, sizeof(m_classPools));
    memset(m_currentPage, 0, sizeof(m_currentPage));
    memset(m_poolForSize, 0, sizeof(m_poolForSize));
    m_heapPool = new CHeapPool(m_config, mutex, &m_accounting);
    // Leaving here keeps m_valid at 0 and the class tables and m_large null, so IsValid reports
    // the failure and the destructor still has only null or live pointers to delete.
    if (!m_heapPool || !m_heapPool->IsValid()) return;
    BuildSizeClasses();
    m_large = new CThinManager(this, mutex, &m_accounting);
    m_valid = m_large && m_large->IsValid() ? 1 : 0;
}

void CMemoryManager::BuildSizeClasses() {
    const MemoryManagerConfig& config = *m_config;
    if (config.firstClassSize == 0 || config.classStep == 0) return;
    u32 classes = 0;
    for (u32 size = config.firstClassSize; size <= m_largestSmall && classes < kClassSlots;
         size += config.classStep, ++classes) {
        // With the default budget of 4096, class 8 gets 512 elements per page and class 24 gets
        // 170. A class larger than the budget gets 0, which makes its pool invalid, and it is
        // dropped below.
        u32 perPage = config.classPageBudget / size;
        CPageHeapPool* pool =
            new CPageHeapPool(size, perPage, size - config.classStep + 1, config.maxPagesPerClass,
                              config.classIdlePagesKept, CPageHeap::ReleaseElement, m_mutex,
                              &m_accounting);
        if (pool && !pool->IsValid()) {
            delete pool;
            pool = nullptr;
        }
        m_classPools[classes] = pool;
    }
    // Sizes up to the first class size take the first class; each later size
    // the smallest class that holds it. A class without a pool leaves its
    // sizes to the large-block path.
    for (u32 size = 0; size <= m_largestSmall; ++size) {
        // Rounds up to the next class. With first size and step both 8, size 17 gives (17 - 8 + 7)
        // / 8 = 2, the 24-byte class.
        u32 index = size <= config.firstClassSize
                        ? 0
                        : (size - config.firstClassSize + config.classStep - 1) / config.classStep;
        m_poolForSize[size] = index < classes ? m_classPools[index] : nullptr;
    }
}

CMemoryManager::~CMemoryManager() {
    // The parts hold pointers to m_accounting, which as a member outlives this body.
    delete m_heapPool;
    for (u32 i = 0; i < kClassSlots; ++i) delete m_classPools[i];
    delete m_large;
}

void* CMemoryManager::Allocate(u32 size) {
    if (size == 0 || size > kLargestRequest) return nullptr;
    if (size <= m_largestSmall) {
        // The page last used for this exact size is tried first, which skips the pool's search.
        // When it is full or refuses, the pool picks another page and the cache is updated.
        CPageHeap* page = m_currentPage[size];
        if (page) {
            void* block = page->Take();
            if (block) return block;
        }
        CPageHeapPool* pool = m_poolForSize[size];
        if (pool) {
            page = pool->GetPage();
            if (page) {
                pool->MarkUsed();
                m_currentPage[size] = page;
                void* block = page->Take();
                if (block) return block;
            }
        }
    } else if (size <= m_config->largestHeapSize) {
        if (!m_heapPool) return nullptr;
        if (m_heapPool->HasTable()) {
            // Rounds up to 4-byte units and adds one more: 65 bytes need 17 units, so 18 are
            // requested.
            u32 need = (size + 7) / 4;
            void* block = m_heapPool->AllocateInCurrent(need);
            if (!block) block = m_heapPool->Allocate(need);
            if (block) return block;
        }
    }
    return m_large ? m_large->Allocate(size) : nullptr;
}

bool CMemoryManager::GetLimit(u32 kind, u32* out) {
    if (kind != 0 || !out) return false;
    *out = m_accounting.limit * 4;
    return true;
}

// The limit is stored in whole units, so 10 bytes become 2 units and read back as 8. Lowering it
// below the current usage releases nothing; it only makes later requests fail.
void CMemoryManager::SetLimit(u32 kind, u32 bytes) {
    if (kind == 0) m_accounting.limit = bytes / 4;
}

void CMemoryManager::Free(void* block) { ReleaseManagedBlock(block); }

void CMemoryManager::Trim() {
    if (!m_valid) return;
    if (m_mutex) pthread_mutex_lock(m_mutex);
    m_heapPool->Trim();
    for (u32 i = 0; i < kClassSlots; ++i) {
        CPageHeapPool* pool = m_classPools[i];
        if (!pool) continue;
        pool->Trim();
        // Trimming may have destroyed pages that m_currentPage still names, so each size of a used
        // pool is pointed at the pool's current page, which Trim never destroys. A pool not used
        // since the last trim has handed out no other page, so its entries are still good.
        if (pool->UsedSinceTrim()) {
            CPageHeap* current = pool->CurrentPage();
            for (u32 size = 0; size <= m_largestSmall; ++size)
                if (m_poolForSize[size] == pool) m_currentPage[size] = current;
            pool->ClearUsed();
        }
    }
    if (m_mutex) pthread_mutex_unlock(m_mutex);
}
