// Best-fit heap regions of the memory manager and the pool that holds them.
#pragma once

#include <pthread.h>

#include "runtime/internal_allocator.h"
#include "runtime/page_heap.h"
#include "runtime/release_record.h"
#include "runtime/types.h"

class CHeap;

// Record of one block of a heap region. In the region each block is preceded
// by two header words: the address of its record, then the address of the
// region's release record (0 while the block is free).
//
// Free blocks of fewer than kBinnedUnits units sit in one list per size
// (with a bit map of the sizes that have any); larger free blocks form a
// search tree keyed by size, and blocks of a size already in the tree hang in
// a list off that tree node (`listNext`, `listPrev`; the first member's
// `listPrev` is the tree node itself).
enum FreePlace : u8 { FREE_TREE_NODE = 0, FREE_SAME_SIZE = 1, FREE_BINNED = 2 };

struct HeapBlock {
    u8 inUse;
    u32 units;           // size in 4-byte units, without the two header words
    HeapBlock* next;     // neighbour at the higher address
    HeapBlock* prev;     // neighbour at the lower address
    HeapBlock* larger;   // free tree
    HeapBlock* smaller;
    HeapBlock* parent;
    HeapBlock* listNext; // same-size list
    HeapBlock* listPrev;
    u8 inList;           // FREE_TREE_NODE, FREE_SAME_SIZE or FREE_BINNED
    u8* data;
    CHeap* heap;
};

// One region of `units` 4-byte units from the process heap.
class CHeap : public CInternalAllocator {
public:
    static const u32 kBinnedUnits = 1024;

    CHeap(u32 units, const MemoryManagerConfig* config, pthread_mutex_t* mutex,
          CMaxMemory* accounting);
    ~CHeap() override;

    bool IsValid() const { return m_valid != 0; }
    // The free block of exactly `need` units, else the smallest larger one,
    // else null. `below` receives the size of the largest free block smaller
    // than `need` (0 when there is none).
    HeapBlock* BestFit(u32 need, u32* below) const;
    // Takes a free block found by BestFit for `need` units, splitting off the
    // rest when it is large enough; null (the block stays free) when the limit
    // would be passed.
    void* Take(HeapBlock* block, u32 need, u32 below);
    // One free block spans the whole region.
    bool IsIdle() const;

    // The release routine of heap blocks.
    static void ReleaseBlock(ReleaseRecord* record, void* block);

    // Inspection for tests: the first block in address order.
    const HeapBlock* FirstBlock() const { return m_first; }

private:
    u8* m_region;
    u32 m_units;
    HeapBlock* m_first;
    CHeapPageAllocator* m_blockRecords;
    HeapBlock* m_root;
    u8 m_valid;
    const MemoryManagerConfig* m_config;
    ReleaseRecord* m_record;
    CMaxMemory* m_accounting;
    u32 m_splitUnits;

    void Release(void* data);
    void Insert(HeapBlock* block);
    void Remove(HeapBlock* block);
    void Replace(HeapBlock* node, HeapBlock* with);
    u32 m_tieBreak;
    HeapBlock* m_bins[kBinnedUnits];
    u32 m_binMap[kBinnedUnits / 32];
    void WriteHeader(HeapBlock* block, uintptr_t releaseWord) {
        uintptr_t* header = reinterpret_cast<uintptr_t*>(block->data) - 2;
        header[0] = reinterpret_cast<uintptr_t>(block);
        header[1] = releaseWord;
    }
};

// The heap regions of one manager.
class CHeapPool : public CInternalAllocator {
public:
    CHeapPool(const MemoryManagerConfig* config, pthread_mutex_t* mutex, CMaxMemory* accounting);
    ~CHeapPool() override;

    bool IsValid() const { return m_valid != 0; }
    bool HasTable() const { return m_heaps != nullptr; }
    // Best fit in the current region only.
    void* AllocateInCurrent(u32 need) {
        CHeap* heap = m_heaps[m_current];
        if (!heap) return nullptr;
        u32 below;
        HeapBlock* block = heap->BestFit(need, &below);
        return block ? heap->Take(block, need, below) : nullptr;
    }
    // Best fit in the other regions, then in a new one.
    void* Allocate(u32 need);
    // Destroys idle regions other than the current one beyond those to keep.
    void Trim();
    // Regions in the table (for tests and statistics).
    u32 RegionCount() const;
    const CHeap* Region(u32 index) const { return index < m_tableSize ? m_heaps[index] : nullptr; }

private:
    CHeap** m_heaps;
    u32 m_current;
    u32 m_tableSize;
    const MemoryManagerConfig* m_config;
    u8 m_valid;
    pthread_mutex_t* m_mutex;
    CMaxMemory* m_accounting;

    CHeap* NewRegion(u32 units);
};
