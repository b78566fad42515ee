// Best-fit heap regions of the memory manager and the pool that holds them.
#pragma once

#include <pthread.h>

#include "runtime/memory/internal_allocator.h"
#include "runtime/memory/release_record.h"
#include "runtime/types.h"

// One region of `units` 4-byte units from the process heap, carved into
// blocks that follow each other without gaps. Each block is preceded by two
// header words (address words: two units in the product, four in the
// development build, where every block also spans an even number of units so
// that its words stay aligned): its size word (units << 2, with kInUse and
// kPrevFree), then
// the release word (the region's release record while the block is in use,
// 0 while it is free). A free block keeps its free-list links in its first
// two data words and its size in units in its last data word, so that the
// block after it can find its start. Two free blocks are never neighbours.
//
// Free blocks are kept in lists by size: one list per size below
// kExactBins units, and above that lists covering 1/32 of a power of two
// each, with a bit map of the lists that hold any. Best fit takes the
// smallest free size that holds the request; among blocks of that size the
// one freed last.
class CHeap : public CInternalAllocator {
public:
    static const u32 kExactBins = 1024;
    static const u32 kClassBits = 5;
    static const u32 kBins = kExactBins + 20 * (1u << kClassBits);
    static const u32 kMapWords = kBins / 32;
    // The two header words before a block, in bytes and in units.
    static const u32 kHeaderBytes = 2 * sizeof(uintptr_t);
    static const u32 kHeaderUnits = kHeaderBytes / 4;
    // Every block size is a multiple of this many units.
    static const u32 kGrainUnits = sizeof(uintptr_t) / 4;
    // The least size of a block: room for two links and the size word.
    static const u32 kLeastUnits = (2 * sizeof(u8*) + sizeof(uintptr_t)) / 4;
    // A request of `need` units as the block size it takes.
    static u32 Need(u32 need) {
        if (need < kLeastUnits) need = kLeastUnits;
        return need + (kGrainUnits - need % kGrainUnits) % kGrainUnits;
    }

    static const uintptr_t kInUse = 1;
    static const uintptr_t kPrevFree = 2;

    CHeap(u32 units, const MemoryManagerConfig* config, pthread_mutex_t* mutex,
          CMaxMemory* accounting);
    ~CHeap() override;

    bool IsValid() const { return m_valid != 0; }
    // The free block (its data address) of the smallest size from `need`
    // units up, or null. `need` is at least kLeastUnits.
    u8* BestFit(u32 need) const;
    // Takes a free block found by BestFit for `need` units, splitting off the
    // rest when it is large enough; null (the block stays free) when the limit
    // would be passed.
    void* Take(u8* block, u32 need);
    // One free block spans the whole region.
    bool IsIdle() const {
        return m_valid && SizeWord(m_region + kHeaderBytes) == static_cast<uintptr_t>(m_units - kHeaderUnits) << 2;
    }

    // The release routine of heap blocks.
    static void ReleaseBlock(ReleaseRecord* record, void* block);

    // Inspection for tests: the blocks in address order.
    struct BlockView {
        const u8* data;  // null past the last block
        u32 units;
        bool inUse;
    };
    BlockView FirstBlock() const { return View(m_valid ? m_region + kHeaderBytes : nullptr); }
    BlockView NextBlock(const BlockView& block) const {
        const u8* next = block.data ? block.data + block.units * 4 + kHeaderBytes : nullptr;
        return View(next && next <= m_end ? next : nullptr);
    }
    // Units of a block handed out by some region.
    static u32 UnitsOf(const void* data) {
        return static_cast<u32>(SizeWord(static_cast<const u8*>(data)) >> 2);
    }

private:
    u8* m_region;
    u8* m_end;
    u32 m_units;
    u8 m_valid;
    u32 m_splitUnits;
    ReleaseRecord* m_record;
    CMaxMemory* m_accounting;
    // One bit per unit of the region, set at the data address of every block
    // in use: a release names a block only when its bit is set.
    u32* m_starts;
    u32 m_mapSummary[(kMapWords + 31) / 32];
    u32 m_binMap[kMapWords];
    u8* m_bins[kBins];

    void Release(void* data);

    static uintptr_t* Header(u8* data) { return reinterpret_cast<uintptr_t*>(data) - 2; }
    static uintptr_t SizeWord(const u8* data) {
        return reinterpret_cast<const uintptr_t*>(data)[-2];
    }
    static u8** Links(u8* data) { return reinterpret_cast<u8**>(data); }
    // The size word at the end of a free block; the last block of the
    // region has no follower to read it, so its last page stays untouched.
    void SetFooter(u8* data, u32 units) const {
        u8* end = data + units * 4;
        if (end < m_end) reinterpret_cast<uintptr_t*>(end)[-1] = units;
    }
    static u32 BinOf(u32 units) {
        if (units < kExactBins) return units;
        u32 top = 31 - static_cast<u32>(__builtin_clz(units));
        return kExactBins + ((top - 10) << kClassBits) +
               ((units >> (top - kClassBits)) & ((1u << kClassBits) - 1));
    }
    u32 FindNonEmpty(u32 bin) const;
    void Push(u8* block, u32 bin);
    void Unlink(u8* block, u32 bin);
    void ReplaceFree(u8* block, u8* with, u32 bin);
    BlockView View(const u8* data) const {
        if (!data || data >= m_end) return {nullptr, 0, false};
        uintptr_t word = SizeWord(data);
        return {data, static_cast<u32>(word >> 2), (word & kInUse) != 0};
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
        need = CHeap::Need(need);
        u8* block = heap->BestFit(need);
        return block ? heap->Take(block, need) : nullptr;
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
    void* TryRegion(u32 index, u32 need);
};
