/*
 * Serves memory blocks from a growing set of regions. CHeap carves up one region: BestFit finds a
 * free block through size lists and two levels of bit maps, Take marks it in use and splits off
 * the rest, and Release merges it with free neighbours. CHeapPool tries its regions in turn and
 * adds one when none fits. Only ReleaseBlock takes the mutex here, so threads sharing a pool must
 * hold it around the other calls. Block sizes count 4-byte units without the header.
 */
#include "runtime/memory/heap_pool.h"

#include <cstdlib>
#include <cstring>

namespace {
// A remainder smaller than this cannot hold its two header words and a free
// block of the least size.
const u32 kLeastSplit = CHeap::kLeastUnits + CHeap::kHeaderUnits;
}  // namespace

CHeap::CHeap(u32 units, const MemoryManagerConfig* config, pthread_mutex_t* mutex,
             CMaxMemory* accounting)
    : m_region(nullptr),
      m_end(nullptr),
      m_units(0),
      m_valid(0),
      m_splitUnits(config->splitRemainderUnits > kLeastSplit ? config->splitRemainderUnits
                                                             : kLeastSplit),
      m_record(nullptr),
      m_accounting(accounting),
      m_starts(nullptr) {
    memset(m_bins, 0, sizeof(m_bins));
    memset(m_binMap, 0, sizeof(m_binMap));
    memset(m_mapSummary, 0, sizeof(m_mapSummary));
    units -= units % kGrainUnits;
    // The upper bound keeps both the byte count and the size word, units << 2, within 31 bits. A
    // return from here on leaves m_valid 0, and the destructor frees what was obtained.
    if (units < kLeastUnits + kHeaderUnits || units > 0x1FFFFFFF) return;
    m_region = static_cast<u8*>(malloc(static_cast<size_t>(units) * 4));
    if (!m_region) return;
    m_starts = static_cast<u32*>(calloc(units / 32 + 1, sizeof(u32)));
    if (!m_starts) return;
    m_record = AcquireReleaseRecord(ReleaseBlock, this, mutex, accounting);
    if (!m_record) return;
    m_units = units;
    m_end = m_region + static_cast<size_t>(units) * 4;
    // The region starts as one free block. Its kPrevFree bit is clear, so Release never looks for
    // a block before the region's start.
    u8* first = m_region + kHeaderBytes;
    Header(first)[0] = static_cast<uintptr_t>(units - kHeaderUnits) << 2;
    Header(first)[1] = 0;
    SetFooter(first, units - kHeaderUnits);
    Push(first, BinOf(units - kHeaderUnits));
    m_valid = 1;
}

CHeap::~CHeap() {
    DropReleaseRecord(m_record);
    free(m_starts);
    free(m_region);
}

inline u32 CHeap::FindNonEmpty(u32 bin) const {
    if (bin >= kBins) return kBins;
    u32 word = bin / 32;
    // Masks off the lists below `bin` in its own word; later words are found through the summary.
    u32 bits = m_binMap[word] & (~0u << (bin % 32));
    if (bits) return word * 32 + static_cast<u32>(__builtin_ctz(bits));
    ++word;
    for (u32 group = word / 32; group < (kMapWords + 31) / 32; ++group) {
        u32 words = m_mapSummary[group];
        if (group == word / 32) words &= ~0u << (word % 32);
        if (words) {
            word = group * 32 + static_cast<u32>(__builtin_ctz(words));
            // A summary bit is set only while its map word is nonzero, which __builtin_ctz needs:
            // its result for 0 is undefined.
            return word * 32 + static_cast<u32>(__builtin_ctz(m_binMap[word]));
        }
    }
    return kBins;
}

u8* CHeap::BestFit(u32 need) const {
    if (need > m_units) return nullptr;
    u32 bin = BinOf(need);
    // Lists from here on mix sizes: 1100 units fall in list 1026, which covers 1088 to 1119, so a
    // block of 1090 there is too small.
    if (bin >= kExactBins) {
        // The request's own list may hold blocks smaller than the request.
        u8* best = nullptr;
        u32 bestUnits = ~0u;
        for (u8* block = m_bins[bin]; block; block = Links(block)[0]) {
            u32 units = UnitsOf(block);
            if (units >= need && units < bestUnits) {
                best = block;
                bestUnits = units;
                if (units == need) break;
            }
        }
        if (best) return best;
        ++bin;
    }
    bin = FindNonEmpty(bin);
    if (bin >= kBins) return nullptr;
    u8* best = m_bins[bin];
    // An exact list holds a single size, so its head, the block freed last, is as good as the
    // others.
    if (bin < kExactBins) return best;
    // Every block of a higher list holds the request: the smallest of them.
    u32 bestUnits = UnitsOf(best);
    for (u8* block = Links(best)[0]; block; block = Links(block)[0]) {
        u32 units = UnitsOf(block);
        if (units < bestUnits) {
            best = block;
            bestUnits = units;
        }
    }
    return best;
}

inline void CHeap::Push(u8* block, u32 bin) {
    u8* head = m_bins[bin];
    Links(block)[0] = head;
    Links(block)[1] = nullptr;
    if (head) {
        Links(head)[1] = block;
    } else {
        // The list was empty, so its bit and the summary bit of its map word are set; Unlink
        // clears them when the list, then the word, runs empty.
        m_binMap[bin / 32] |= 1u << (bin % 32);
        m_mapSummary[bin / 1024] |= 1u << ((bin / 32) % 32);
    }
    m_bins[bin] = block;
}

inline void CHeap::Unlink(u8* block, u32 bin) {
    // `bin` must come from the size under which the block was pushed, so callers unlink before
    // they rewrite its size word.
    u8* next = Links(block)[0];
    u8* prev = Links(block)[1];
    if (prev) {
        Links(prev)[0] = next;
    } else {
        m_bins[bin] = next;
        if (!next) {
            m_binMap[bin / 32] &= ~(1u << (bin % 32));
            if (!m_binMap[bin / 32]) m_mapSummary[bin / 1024] &= ~(1u << ((bin / 32) % 32));
        }
    }
    if (next) Links(next)[1] = prev;
}

// `with` takes the place of `block` in the list `bin`.
inline void CHeap::ReplaceFree(u8* block, u8* with, u32 bin) {
    // The list keeps its length, so the bit maps need no change.
    u8* next = Links(block)[0];
    u8* prev = Links(block)[1];
    Links(with)[0] = next;
    Links(with)[1] = prev;
    if (prev)
        Links(prev)[0] = with;
    else
        m_bins[bin] = with;
    if (next) Links(next)[1] = with;
}

void* CHeap::Take(u8* block, u32 need) {
    uintptr_t* header = Header(block);
    uintptr_t word = header[0];
    u32 units = static_cast<u32>(word >> 2);
    // With two-unit headers and a split limit of 5, a request for 40 from a block of 100 keeps 40
    // and leaves a free block of 58; a request for 97 would leave 3 and so takes all 100.
    u32 kept = units - need >= m_splitUnits ? need : units;
    // Asked before anything is changed, so a refusal leaves the block free and listed.
    if (m_accounting && !m_accounting->Allows(kept)) return nullptr;
    u32 bin = BinOf(units);
    if (kept != units) {
        // The remainder stays free; the block after it still follows a free
        // block and the end of the old block is the remainder's end.
        u8* rest = block + need * 4 + kHeaderBytes;
        u32 restUnits = units - need - kHeaderUnits;
        // This header lies past the old block's two links, because `need` is at least kLeastUnits;
        // the links are still read below.
        Header(rest)[0] = static_cast<uintptr_t>(restUnits) << 2;
        Header(rest)[1] = 0;
        SetFooter(rest, restUnits);
        u32 restBin = BinOf(restUnits);
        if (restBin == bin) {
            ReplaceFree(block, rest, bin);
        } else {
            Unlink(block, bin);
            Push(rest, restBin);
        }
        header[0] = (static_cast<uintptr_t>(need) << 2) | kInUse | (word & kPrevFree);
    } else {
        Unlink(block, bin);
        header[0] = word | kInUse;
        u8* after = block + units * 4;
        // The follower must no longer look for a free block before it, since this data area now
        // belongs to the caller.
        if (after < m_end) reinterpret_cast<uintptr_t*>(after)[0] &= ~kPrevFree;
    }
    header[1] = reinterpret_cast<uintptr_t>(m_record);
    u32 unit = static_cast<u32>(block - m_region) / 4;
    m_starts[unit / 32] |= 1u << (unit % 32);
    if (m_accounting) m_accounting->Add(kept);
    return block;
}

void CHeap::ReleaseBlock(ReleaseRecord* record, void* block) {
    CHeap* heap = static_cast<CHeap*>(record->owner);
    pthread_mutex_t* mutex = record->mutex;
    if (mutex) pthread_mutex_lock(mutex);
    heap->Release(block);
    if (mutex) pthread_mutex_unlock(mutex);
}

void CHeap::Release(void* data) {
    u8* block = static_cast<u8*>(data);
    // Only the start of a block in use names a block: the start bits are
    // checked before anything in the region is read.
    if (block < m_region + kHeaderBytes || block >= m_end) return;
    u32 offset = static_cast<u32>(block - m_region);
    if (offset % 4 != 0) return;
    u32 unit = offset / 4;
    u32 bit = 1u << (unit % 32);
    // A second release of the same address finds the bit cleared and returns without touching the
    // lists or the accounting.
    if (!(m_starts[unit / 32] & bit)) return;
    m_starts[unit / 32] &= ~bit;

    uintptr_t* header = Header(block);
    uintptr_t word = header[0];
    u32 units = static_cast<u32>(word >> 2);
    // Removes the same count that Take added, as the size word does not change while the block is
    // in use.
    if (m_accounting) m_accounting->Remove(units);
    header[1] = 0;
    u8* start = block;
    u32 total = units;
    // `after` is the header of the block after the merged one, or the end.
    u8* after = block + units * 4;
    if (after < m_end) {
        uintptr_t nextWord = reinterpret_cast<uintptr_t*>(after)[0];
        if (!(nextWord & kInUse)) {
            u32 nextUnits = static_cast<u32>(nextWord >> 2);
            // One step each way is enough, since free blocks are never neighbours. The merged
            // header's units join the total too.
            Unlink(after + kHeaderBytes, BinOf(nextUnits));
            total += nextUnits + kHeaderUnits;
            after += nextUnits * 4 + kHeaderBytes;
        }
    }
    if (word & kPrevFree) {
        // The word just before this header is the free block's footer, its size in units. With
        // two-unit headers, releasing 20 units between free blocks of 10 and 30 gives 20 + 32 + 12
        // = 64.
        u32 prevUnits = static_cast<u32>(header[-1]);
        u8* prev = block - kHeaderBytes - prevUnits * 4;
        Unlink(prev, BinOf(prevUnits));
        total += prevUnits + kHeaderUnits;
        start = prev;
    }
    // Both flags are clear: the block is free, and a free block before it has just been merged.
    Header(start)[0] = static_cast<uintptr_t>(total) << 2;
    Header(start)[1] = 0;
    SetFooter(start, total);
    if (after < m_end) reinterpret_cast<uintptr_t*>(after)[0] |= kPrevFree;
    Push(start, BinOf(total));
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
    m_tableSize = config->maxRegions;
    m_heaps[0] = NewRegion(config->firstRegionUnits);
    // The pool is valid only with its first region; HasTable can be true while IsValid is false.
    m_valid = m_heaps[0] ? 1 : 0;
}

CHeapPool::~CHeapPool() {
    for (u32 i = 0; i < m_tableSize; ++i) delete m_heaps[i];
    free(m_heaps);
}

CHeap* CHeapPool::NewRegion(u32 units) {
    CHeap* heap = new CHeap(units, m_config, m_mutex, m_accounting);
    if (heap && !heap->IsValid()) {
        delete heap;
        heap = nullptr;
    }
    return heap;
}

void* CHeapPool::TryRegion(u32 index, u32 need) {
    CHeap* heap = m_heaps[index];
    u8* block = heap->BestFit(need);
    void* data = block ? heap->Take(block, need) : nullptr;
    // A success makes this region the current one, where AllocateInCurrent looks next.
    if (data) m_current = index;
    return data;
}

void* CHeapPool::Allocate(u32 need) {
    if (!m_heaps) return nullptr;
    need = CHeap::Need(need);
    // The current region is skipped here, so AllocateInCurrent has to be called first. The region
    // just below it gets the first try.
    u32 tried = m_current;
    u32 triedBefore = m_tableSize;
    if (m_current > 0 && m_heaps[m_current - 1]) {
        triedBefore = m_current - 1;
        void* data = TryRegion(triedBefore, need);
        if (data) return data;
    }
    // Ends the search before a region is created for a request that the limit would refuse anyway.
    if (m_accounting && !m_accounting->Allows(need)) return nullptr;
    u32 firstEmpty = m_tableSize;
    for (u32 i = 0; i < m_tableSize; ++i) {
        if (!m_heaps[i]) {
            // Remembers the lowest empty slot, which a new region fills if no existing one can
            // serve the request.
            if (firstEmpty == m_tableSize) firstEmpty = i;
            continue;
        }
        if (i == tried || i == triedBefore) continue;
        void* data = TryRegion(i, need);
        if (data) return data;
    }
    if (firstEmpty == m_tableSize) return nullptr;
    CHeap* heap = NewRegion(m_config->regionUnits);
    if (!heap) return nullptr;
    m_heaps[firstEmpty] = heap;
    m_current = firstEmpty;
    return TryRegion(firstEmpty, need);
}

void CHeapPool::Trim() {
    if (!m_heaps) return;
    u32 busy = 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CHeap* heap = m_heaps[i];
        if (heap && (i == m_current || !heap->IsIdle())) ++busy;
    }
    // Busy regions count towards the number to keep: with idleRegionsKept 3 and 2 busy, one idle
    // region stays, the one with the lowest index.
    u32 keep = m_config->idleRegionsKept > busy ? m_config->idleRegionsKept - busy : 0;
    for (u32 i = 0; i < m_tableSize; ++i) {
        CHeap* heap = m_heaps[i];
        if (!heap || i == m_current || !heap->IsIdle()) continue;
        if (keep > 0) {
            --keep;
            continue;
        }
        delete heap;
        // The emptied slot can be filled again by Allocate.
        m_heaps[i] = nullptr;
    }
}

u32 CHeapPool::RegionCount() const {
    u32 count = 0;
    // Trim can leave gaps in the table, so the whole of it is scanned.
    for (u32 i = 0; i < m_tableSize; ++i)
        if (m_heaps[i]) ++count;
    return count;
}
