/*
 * Maps thread ids to memory managers in a fixed table and keeps released managers on a doubly
 * linked list for reuse. AcquireManager takes a manager from the list or builds one, enters it in
 * the table and then ages the list; ReleaseManager trims a manager, takes it out of the table and
 * puts it at the head of the list. Both change table and list under the registry mutex, while
 * Allocate finds the calling thread's entry through atomics alone. The shared manager has a mutex
 * of its own and does not go on the list.
 */
#include "runtime/memory/res_manager.h"

#include <cstdlib>

namespace {
// Threads whose id is 0 use the spare entry.
const u32 kSpareThreadId = 0;
}  // namespace

CResManager* CResManager::Instance() {
    static CResManager registry;
    return &registry;
}

// The recycle count starts at one and stays one above the number of waiting managers;
// RecycledCount takes the extra one off again.
CResManager::CResManager()
    : m_recycleHead(nullptr),
      m_recycleCursor(nullptr),
      m_recycleCount(1),
      m_nodePage(nullptr),
      m_recycleValid(0),
      m_shared(nullptr),
      m_valid(0) {
    MutexInit(&m_mutex);
    m_nodePage = new CPageHeap(kNodesPerPage, sizeof(RecycleNode), nullptr, nullptr, nullptr);
    if (m_nodePage && !m_nodePage->IsValid()) {
        delete m_nodePage;
        m_nodePage = nullptr;
    }
    m_recycleValid = m_nodePage ? 1 : 0;
    for (u32 i = 0; i < kEntries; ++i) {
        m_entries[i].manager.store(nullptr, std::memory_order_relaxed);
        m_entries[i].threadId.store(0, std::memory_order_relaxed);
        m_entries[i].inUse.store(0, std::memory_order_relaxed);
    }
    m_spare.manager.store(nullptr, std::memory_order_relaxed);
    m_spare.threadId.store(kSpareThreadId, std::memory_order_relaxed);
    m_spare.inUse.store(0, std::memory_order_relaxed);
    MutexInit(&m_sharedMutex);
    m_shared = new CMemoryManager(&kSharedManagerConfig, &m_sharedMutex);
    // Without the shared manager or the node page the registry stays invalid: AcquireManager then
    // returns null and ReleaseManager returns at once.
    m_valid = m_shared && m_shared->IsValid() && m_recycleValid ? 1 : 0;
}

CResManager::~CResManager() {
    // The shared manager was given m_sharedMutex, so it goes before that mutex. The node page goes
    // after the list, whose nodes may lie in it.
    delete m_shared;
    m_shared = nullptr;
    MutexDestroy(&m_sharedMutex);
    while (m_recycleHead) {
        RecycleNode* node = m_recycleHead;
        m_recycleHead = node->next;
        delete node->manager;
        ReleaseNode(node);
    }
    delete m_nodePage;
    MutexDestroy(&m_mutex);
}

u32 CResManager::CurrentThreadId() { return static_cast<u32>(pthread_self()); }

// Probes from the thread's bucket and wraps round: id 5123 has 3 in its low ten bits, so the
// search starts at entry 12. A free entry does not end it, since an entry ahead of the thread's
// own may have been given up later; an unregistered thread passes all 4096.
CResManager::ThreadEntry* CResManager::FindEntry(u32 threadId) {
    if (threadId == kSpareThreadId)
        return m_spare.inUse.load(std::memory_order_acquire) ? &m_spare : nullptr;
    u32 start = (threadId & (kBuckets - 1)) * kEntriesPerBucket;
    for (u32 step = 0; step < kEntries; ++step) {
        ThreadEntry* entry = &m_entries[(start + step) % kEntries];
        if (entry->inUse.load(std::memory_order_acquire) &&
            entry->threadId.load(std::memory_order_relaxed) == threadId)
            return entry;
    }
    return nullptr;
}

IMemoryManager* CResManager::ThreadManager() {
    ThreadEntry* entry = FindEntry(CurrentThreadId());
    return entry ? entry->manager.load(std::memory_order_relaxed) : nullptr;
}

// Needs the registry mutex, or two threads could claim the same free entry.
bool CResManager::Register(IMemoryManager* manager) {
    u32 threadId = CurrentThreadId();
    ThreadEntry* entry = nullptr;
    if (threadId == kSpareThreadId) {
        entry = &m_spare;
    } else {
        u32 start = (threadId & (kBuckets - 1)) * kEntriesPerBucket;
        for (u32 step = 0; step < kEntries && !entry; ++step) {
            ThreadEntry* candidate = &m_entries[(start + step) % kEntries];
            if (!candidate->inUse.load(std::memory_order_relaxed)) entry = candidate;
        }
        if (!entry) return false;
    }
    entry->manager.store(manager, std::memory_order_relaxed);
    entry->threadId.store(threadId, std::memory_order_relaxed);
    // Stored last, with release order, so a lookup that sees the flag also sees the manager and id
    // written above.
    entry->inUse.store(1, std::memory_order_release);
    return true;
}

IMemoryManager* CResManager::Unregister() {
    ThreadEntry* entry = FindEntry(CurrentThreadId());
    if (!entry) return nullptr;
    IMemoryManager* manager = entry->manager.load(std::memory_order_relaxed);
    entry->inUse.store(0, std::memory_order_release);
    entry->manager.store(nullptr, std::memory_order_relaxed);
    return manager;
}

CResManager::RecycleNode* CResManager::NewNode() {
    void* node = m_nodePage ? m_nodePage->Take() : nullptr;
    if (node) return static_cast<RecycleNode*>(node);
    // Beyond the page, a node from the process heap behind a zero word.
    uintptr_t* block = static_cast<uintptr_t*>(malloc(sizeof(uintptr_t) + sizeof(RecycleNode)));
    if (!block) return nullptr;
    block[0] = 0;
    return reinterpret_cast<RecycleNode*>(block + 1);
}

// The word before the node tells its origin: zero marks one from malloc, anything else one from
// the node page.
void CResManager::ReleaseNode(RecycleNode* node) {
    uintptr_t* header = reinterpret_cast<uintptr_t*>(node) - 1;
    if (*header == 0) {
        free(header);
    } else {
        CPageHeap::GiveInternal(node);
    }
}

// Must run before ReleaseNode, as it reads the node's links. A cursor on this node moves to the
// next; if that is null, AgeRecycled starts again at the head.
void CResManager::Unlink(RecycleNode* node) {
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        m_recycleHead = node->next;
    }
    if (node->next) node->next->prev = node->prev;
    if (m_recycleCursor == node) m_recycleCursor = node->next;
    --m_recycleCount;
}

// Ages one node per call and stays on it until it leaves the list. With one manager waiting the
// count is 2 and the limit 10, so the eleventh call deletes it.
void CResManager::AgeRecycled() {
    if (!m_recycleHead) return;
    RecycleNode* node = m_recycleCursor ? m_recycleCursor : m_recycleHead;
    m_recycleCursor = node;
    ++node->age;
    if (node->age <= 5 * m_recycleCount) return;
    delete node->manager;
    Unlink(node);
    ReleaseNode(node);
}

IMemoryManager* CResManager::AcquireManager(u32 kind) {
    MutexGuard guard(&m_mutex);
    if (!m_valid) return nullptr;
    IMemoryManager* manager = nullptr;
    if (kind == KIND_SHARED) {
        manager = m_shared;
    } else if (kind == KIND_OWN) {
        if (m_recycleHead) {
            RecycleNode* node = m_recycleHead;
            manager = node->manager;
            Unlink(node);
            ReleaseNode(node);
        } else {
            manager = new CMemoryManager(&kMemoryManagerConfig, nullptr);
            if (manager && !manager->IsValid()) {
                delete manager;
                manager = nullptr;
            }
        }
    }
    // Registration fails when the table is full; a manager of the thread's own is then deleted,
    // while the shared one stays.
    if (manager && !Register(manager)) {
        if (kind == KIND_OWN) delete manager;
        manager = nullptr;
    }
    AgeRecycled();
    return manager;
}

void CResManager::ReleaseManager(IMemoryManager* manager) {
    if (!m_valid) return;
    // Done before the registry mutex is taken, so other threads can acquire and release meanwhile.
    if (manager) manager->Trim();
    MutexGuard guard(&m_mutex);
    if (ThreadManager() == manager && manager) Unregister();
    if (!manager || manager == m_shared) return;
    RecycleNode* node = NewNode();
    // With no node to hold it the manager cannot wait for reuse, so it is deleted.
    if (!node) {
        delete manager;
        return;
    }
    node->manager = manager;
    node->age = 0;
    node->prev = nullptr;
    node->next = m_recycleHead;
    if (m_recycleHead) m_recycleHead->prev = node;
    m_recycleHead = node;
    ++m_recycleCount;
}

bool CResManager::RegisterThreadManager(IMemoryManager* manager) {
    MutexGuard guard(&m_mutex);
    return Register(manager);
}

// Hands the manager back to the caller, neither recycled nor deleted.
IMemoryManager* CResManager::UnregisterThreadManager() {
    MutexGuard guard(&m_mutex);
    return Unregister();
}

void* CResManager::Allocate(u32 size) {
    IMemoryManager* manager = ThreadManager();
    if (!manager) return nullptr;
    if (manager != m_shared) return manager->Allocate(size);
    MutexGuard guard(&m_sharedMutex);
    return manager->Allocate(size);
}

void CResManager::Free(void* block) { ReleaseManagedBlock(block); }

// Null means either that the thread is unregistered or that it uses the shared manager.
IMemoryManager* CResManager::GetMemoryManager() {
    IMemoryManager* manager = ThreadManager();
    return manager == m_shared ? nullptr : manager;
}

void CResManager::Trim() {
    IMemoryManager* manager = ThreadManager();
    if (manager) manager->Trim();
    // The shared manager takes its own mutex while it trims.
    if (m_shared && m_shared->IsValid()) m_shared->Trim();
}
