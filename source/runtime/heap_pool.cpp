/*
 * Serves memory blocks out of large malloc'd regions, measured in units of four bytes. CHeapPool
 * chooses a region or adds one; within it, CHeap finds a free block with BestFit, splits it in
 * Take and merges it with free neighbours in Release. Each block has a record outside the region,
 * linked to its neighbours in address order, and a two-word header before its data that leads back
 * to the record. Free records are also filed by size, small ones in bins and the rest in a binary
 * tree. ReleaseBlock locks the mutex itself, while Allocate and Trim take no lock.
 */
#include "runtime/heap_pool.h"

#include <cstdlib>
#include <cstring>

namespace {
// A remainder smaller than this cannot hold its two header words and a unit.
const u32 kLeastSplit = 3;
}  // namespace

CHeap::CHeap(u32 units, const MemoryManagerConfig* config, pthread_mutex_t* mutex,
             CMaxMemory* accounting)
    : m_region(nullptr),
      m_units(0),
      m_first(nullptr),
      m_blockRecords(nullptr),
      m_root(nullptr),
      m_valid(0),
      m_config(config),
      m_record(nullptr),
      m_accounting(accounting),
      m_splitUnits(config->splitRemainderUnits > kLeastSplit ? config->splitRemainderUnits
                                                             : kLeastSplit),
      m_tieBreak(1) {
    memset(m_bins, 0, sizeof(m_bins));
    memset(m_binMap, 0, sizeof(m_binMap));
    // The upper limit keeps the byte size, four times the units, at or below 7FFFFFFC. An early
    // return from here on leaves m_valid at 0.
    if (units < kLeastSplit || units > 0x1FFFFFFF) return;
    m_region = static_cast<u8*>(malloc(static_cast<size_t>(units) * 4));
    if (!m_region) return;
    m_units = units;
    m_blockRecords = new CHeapPageAllocator(sizeof(HeapBlock), config->blockRecordsPerPage,
                                            config->maxPagesPerClass);
    if (!m_blockRecords || !m_blockRecords->IsValid()) return;
    m_record = AcquireReleaseRecord(ReleaseBlock, this, mutex, accounting);
    if (!m_record) return;
    HeapBlock* first = static_cast<HeapBlock*>(m_blockRecords->TakeRecord());
    if (!first) return;
    first->inUse = 0;
    // Two units go to the header, so a region of 1000 units starts as one free block of 998.
    first->units = units - 2;
    first->next = nullptr;
    first->prev = nullptr;
    first->data = m_region + 8;
    first->heap = this;
    WriteHeader(first, 0);
    Insert(first);
    // This record stays first for the region's whole life: splitting cuts off the upper part, and
    // merging folds a block into its lower neighbour.
    m_first = first;
    m_valid = 1;
}

CHeap::~CHeap() {
    DropReleaseRecord(m_record);
    delete m_blockRecords;
    free(m_region);
}

bool CHeap::IsIdle() const {
    // A free first block that spans all but its own header means that everything has merged back.
    return m_first && !m_first->inUse && m_first->units == m_units - 2;
}

// Answers the smallest free block of at least `need` units, or null. `below` receives the closest
// smaller tree size met on the way, which Take needs for its shortcut.
HeapBlock* CHeap::BestFit(u32 need, u32* below) const {
    *below = 0;
    if (need < kBinnedUnits) {
        // The smallest listed size from `need` up.
        u32 word = need / 32;
        // Masks out the sizes under `need` in the first word: for 5, bits 0 to 4 of word 0 are
        // dropped, and if bit 9 is then the lowest one set, the answer is the head of bin 9.
        u32 bits = m_binMap[word] & (~0u << (need % 32));
        for (;;) {
            if (bits) return m_bins[word * 32 + __builtin_ctz(bits)];
            if (++word == kBinnedUnits / 32) break;
            bits = m_binMap[word];
        }
    }
    // Small requests arrive here too when no bin from `need` up has a block, since the tree holds
    // larger ones.
    HeapBlock* node = m_root;
    HeapBlock* best = nullptr;
    // The largest size below `need` lies on the search path.
    while (node) {
        if (node->units == need) {
            best = node;
            break;
        }
        if (node->units > need) {
            // Fits, but only the smaller side can hold a closer fit.
            best = node;
            node = node->smaller;
        } else {
            *below = node->units;
            node = node->larger;
        }
    }
    // A list member leaves the tree untouched when taken.
    if (best && best->listNext) return best->listNext;
    return best;
}

// Turns a free block into a used one and cuts off the tail if enough is left. `block` and `below`
// must come from the same BestFit call; with fewer units than `need` the unsigned subtraction
// would wrap.
void* CHeap::Take(HeapBlock* block, u32 need, u32 below) {
    u32 units = block->units;
    HeapBlock* rest = nullptr;
    if (units - need >= m_splitUnits) {
        // Without a record for the remainder the whole block is taken.
        rest = static_cast<HeapBlock*>(m_blockRecords->TakeRecord());
    }
    u32 kept = rest ? need : units;
    // Asked before any link changes, so a refusal only has to return the spare record. The amount
    // is what the block really keeps, which can exceed `need` when nothing is cut off.
    if (m_accounting && !m_accounting->Allows(kept)) {
        if (rest) CHeapPageAllocator::GiveRecord(rest);
        return nullptr;
    }
    if (rest) {
        rest->inUse = 0;
        // The remainder pays for its own header: 100 units asked for 40 leave 58, with data
        // starting 168 bytes after the block's.
        rest->units = units - need - 2;
        rest->data = block->data + need * 4 + 8;
        rest->heap = this;
        rest->prev = block;
        rest->next = block->next;
        if (rest->next) rest->next->prev = rest;
        WriteHeader(rest, 0);
        // The shortcut needs a tree node alone in its size; otherwise a node must stay there for
        // the others.
        if (block->inList == FREE_TREE_NODE && !block->listNext && rest->units > below &&
            rest->units >= kBinnedUnits) {
            // No free size lies between the remainder and the block: the
            // remainder takes the block's place in the tree.
            rest->inList = FREE_TREE_NODE;
            rest->listNext = nullptr;
            rest->listPrev = nullptr;
            rest->larger = block->larger;
            rest->smaller = block->smaller;
            if (rest->larger) rest->larger->parent = rest;
            if (rest->smaller) rest->smaller->parent = rest;
            Replace(block, rest);
        } else {
            // Remove finds a bin by block->units, so it must run before the size is cut below.
            Remove(block);
            Insert(rest);
        }
        block->next = rest;
        block->units = need;
    } else {
        Remove(block);
    }
    block->inUse = 1;
    WriteHeader(block, reinterpret_cast<uintptr_t>(m_record));
    // From here `kept` equals block->units, the amount Release takes off again.
    if (m_accounting) m_accounting->Add(kept);
    return block->data;
}

// The function stored in the release record: it reaches the heap through the record's owner. A
// null mutex means no locking.
void CHeap::ReleaseBlock(ReleaseRecord* record, void* block) {
    CHeap* heap = static_cast<CHeap*>(record->owner);
    pthread_mutex_t* mutex = record->mutex;
    if (mutex) pthread_mutex_lock(mutex);
    heap->Release(block);
    if (mutex) pthread_mutex_unlock(mutex);
}

void CHeap::Release(void* data) {
    u8* address = static_cast<u8*>(data);
    // Only a block start inside the region names a block record.
    if (address < m_region + 8 || address >= m_region + static_cast<size_t>(m_units) * 4) return;
    // Data starts a whole number of units from the region start, so other offsets are turned away
    // before a header is read.
    if ((address - m_region) % 4 != 0) return;
    uintptr_t* header = reinterpret_cast<uintptr_t*>(address) - 2;
    HeapBlock* block = reinterpret_cast<HeapBlock*>(header[0]);
    if (!block || block->data != address || block->heap != this || !block->inUse) return;

    // Done before merging, while block->units is still the size that Take charged.
    if (m_accounting) m_accounting->Remove(block->units);
    header[1] = 0;
    block->inUse = 0;
    HeapBlock* next = block->next;
    if (next && !next->inUse) {
        Remove(next);
        // The neighbour's header becomes usable as well: 40 units merged with a free 58 give 100.
        block->units += next->units + 2;
        block->next = next->next;
        if (block->next) block->next->prev = block;
        CHeapPageAllocator::GiveRecord(next);
    }
    HeapBlock* prev = block->prev;
    if (prev && !prev->inUse) {
        // The neighbour leaves its list under its old size; Insert files the merged block under
        // the new one.
        Remove(prev);
        prev->units += block->units + 2;
        prev->next = block->next;
        if (prev->next) prev->next->prev = prev;
        CHeapPageAllocator::GiveRecord(block);
        block = prev;
    }
    // Merging both ways keeps free blocks from lying side by side, so one step in each direction
    // is enough.
    Insert(block);
}

// Files a free block by size: small ones at the head of their bin, others in the tree, where
// blocks of equal size form a list behind a single node.
void CHeap::Insert(HeapBlock* block) {
    block->larger = nullptr;
    block->smaller = nullptr;
    block->parent = nullptr;
    block->listNext = nullptr;
    block->listPrev = nullptr;
    block->inList = FREE_TREE_NODE;
    if (block->units < kBinnedUnits) {
        u32 units = block->units;
        block->inList = FREE_BINNED;
        block->listNext = m_bins[units];
        if (block->listNext) block->listNext->listPrev = block;
        m_bins[units] = block;
        // The bit tells BestFit that this bin has a block.
        m_binMap[units / 32] |= 1u << (units % 32);
        return;
    }
    if (!m_root) {
        m_root = block;
        return;
    }
    HeapBlock* node = m_root;
    for (;;) {
        if (block->units == node->units) {
            block->inList = FREE_SAME_SIZE;
            block->listPrev = node;
            block->listNext = node->listNext;
            if (node->listNext) node->listNext->listPrev = block;
            node->listNext = block;
            return;
        }
        HeapBlock** child = block->units > node->units ? &node->larger : &node->smaller;
        if (!*child) {
            *child = block;
            block->parent = node;
            return;
        }
        node = *child;
    }
}

// Puts `with` (or nothing) where `node` hangs from its parent.
void CHeap::Replace(HeapBlock* node, HeapBlock* with) {
    // Sets only the link to the parent; the caller joins up the children. A node without a parent
    // is the root.
    HeapBlock* parent = node->parent;
    if (with) with->parent = parent;
    if (!parent) {
        m_root = with;
    } else if (parent->larger == node) {
        parent->larger = with;
    } else {
        parent->smaller = with;
    }
}

// Takes a free block out of wherever Insert filed it. A tree node gives its place to a block of
// equal size, to its only child, or to its nearest neighbour in size order.
void CHeap::Remove(HeapBlock* block) {
    if (block->inList == FREE_BINNED) {
        u32 units = block->units;
        if (block->listPrev) {
            block->listPrev->listNext = block->listNext;
        } else {
            m_bins[units] = block->listNext;
            // The bit must go with the last block, or BestFit would answer the null head of an
            // empty bin.
            if (!block->listNext) m_binMap[units / 32] &= ~(1u << (units % 32));
        }
        if (block->listNext) block->listNext->listPrev = block->listPrev;
        block->inList = FREE_TREE_NODE;
        return;
    }
    if (block->inList == FREE_SAME_SIZE) {
        // There is no head case here: a member has the tree node or another member before it.
        block->listPrev->listNext = block->listNext;
        if (block->listNext) block->listNext->listPrev = block->listPrev;
        block->inList = FREE_TREE_NODE;
        return;
    }
    HeapBlock* member = block->listNext;
    if (member) {
        // The first block of the same size takes the node's place.
        member->inList = FREE_TREE_NODE;
        member->listPrev = nullptr;
        member->larger = block->larger;
        member->smaller = block->smaller;
        if (member->larger) member->larger->parent = member;
        if (member->smaller) member->smaller->parent = member;
        Replace(block, member);
        return;
    }
    if (!block->smaller) {
        Replace(block, block->larger);
        return;
    }
    if (!block->larger) {
        Replace(block, block->smaller);
        return;
    }
    HeapBlock* with;
    // Alternate between successor and predecessor to keep the tree balanced.
    m_tieBreak = m_tieBreak * 1103515245 + 12345;
    // Bit 16 decides because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    if (m_tieBreak & 0x10000) {
        // In-order successor: the smallest of the larger side.
        with = block->larger;
        while (with->smaller) with = with->smaller;
        // A successor deeper down is first cut out, its larger child moving up. As a direct child
        // it already has the right larger side.
        if (with != block->larger) {
            with->parent->smaller = with->larger;
            if (with->larger) with->larger->parent = with->parent;
            with->larger = block->larger;
            with->larger->parent = with;
        }
        with->smaller = block->smaller;
        with->smaller->parent = with;
    } else {
        // In-order predecessor: the largest of the smaller side.
        with = block->smaller;
        while (with->larger) with = with->larger;
        // The mirror image of the successor case.
        if (with != block->smaller) {
            with->parent->larger = with->smaller;
            if (with->smaller) with->smaller->parent = with->parent;
            with->smaller = block->smaller;
            with->smaller->parent = with;
        }
        with->larger = block->larger;
        with->larger->parent = with;
    }
    // Must come last: it overwrites with->parent, which the cutting out above still reads.
    Replace(block, with);
}

CHeapPool::CHeapPool(const MemoryManagerConfig* config, pthread_mutex_t* mutex,
                     CMaxMemory* accounting)
    : m_heaps(nullptr),
      m_current(0),
      m_tableSize(0),
      m_config(config),
      m_valid(0),
      m_mutex(mutex),
      m_accounting(accounting) {
    if (config->maxRegions == 0) return;
    m_heaps = static_cast<CHeap**>(calloc(config->maxRegions, sizeof(CHeap*)));
    if (!m_heaps) return;
    // Set only once the table exists, so without one the loops over it run zero times.
    m_tableSize = config->maxRegions;
    // The first region has a configured size of its own; those added later use regionUnits.
    m_heaps[0] = NewRegion(config->firstRegionUnits);
    m_valid = m_heaps[0] ? 1 : 0;
}

CHeapPool::~CHeapPool() {
    for (u32 i = 0; i < m_tableSize; ++i) delete m_heaps[i];
    free(m_heaps);
}

CHeap* CHeapPool::NewRegion(u32 units) {
    CHeap* heap = new CHeap(units, m_config, m_mutex, m_accounting);
    // A region that could not be fully built is deleted, so the table holds only valid ones.
    if (heap && !heap->IsValid()) {
        delete heap;
        heap = nullptr;
    }
    return heap;
}

// Tries the region before the current one, then the rest in table order, and last adds a region.
// It passes over the one that is current on entry; whichever serves the request becomes current.
void* CHeapPool::Allocate(u32 need) {
    if (!m_heaps) return nullptr;
    u32 tried = m_current;
    // m_tableSize is not a valid index and stands for none, here and in firstEmpty.
    u32 triedBefore = m_tableSize;
    if (m_current > 0 && m_heaps[m_current - 1]) {
        triedBefore = m_current - 1;
        CHeap* heap = m_heaps[triedBefore];
        u32 below;
        HeapBlock* block = heap->BestFit(need, &below);
        void* data = block ? heap->Take(block, need, below) : nullptr;
        if (data) {
            m_current = triedBefore;
            return data;
        }
    }
    // Checked early so that no region is created for a request the accounting would refuse.
    if (m_accounting && !m_accounting->Allows(need)) return nullptr;
    u32 firstEmpty = m_tableSize;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CHeap* heap = m_heaps[i];
        if (!heap) {
            if (firstEmpty == m_tableSize) firstEmpty = i;
            continue;
        }
        if (i == tried || i == triedBefore) continue;
        u32 below;
        HeapBlock* block = heap->BestFit(need, &below);
        void* data = block ? heap->Take(block, need, below) : nullptr;
        if (data) {
            m_current = i;
            return data;
        }
    }
    if (firstEmpty == m_tableSize) return nullptr;
    CHeap* heap = NewRegion(m_config->regionUnits);
    if (!heap) return nullptr;
    m_heaps[firstEmpty] = heap;
    m_current = firstEmpty;
    u32 below;
    HeapBlock* block = heap->BestFit(need, &below);
    // A new region offers regionUnits - 2 units at most, so a larger request ends in null.
    return block ? heap->Take(block, need, below) : nullptr;
}

void CHeapPool::Trim() {
    if (!m_heaps) return;
    u32 busy = 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CHeap* heap = m_heaps[i];
        // The current region counts as busy even when idle, and it is not deleted below.
        if (heap && (i == m_current || !heap->IsIdle())) ++busy;
    }
    // With idleRegionsKept at 4 and 3 busy regions, one idle region stays, the lowest in the
    // table. The comparison keeps the unsigned difference from wrapping when more are busy.
    u32 keep = m_config->idleRegionsKept > busy ? m_config->idleRegionsKept - busy : 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CHeap* heap = m_heaps[i];
        if (!heap || i == m_current || !heap->IsIdle()) continue;
        if (keep > 0) {
            --keep;
            continue;
        }
        delete heap;
        // An empty slot can be filled again by Allocate.
        m_heaps[i] = nullptr;
    }
}

u32 CHeapPool::RegionCount() const {
    u32 count = 0;
    // The whole table is walked because Trim can leave gaps in it.
    for (u32 i = 0; i < m_tableSize; ++i)
        if (m_heaps[i]) ++count;
    return count;
}
