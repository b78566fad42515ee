// The unit memory of the PPM model. One block holds a text area that grows
// from the bottom and a units area handed out in runs of 12-byte units:
// contexts from the top down, symbol arrays from the bottom up, freed runs
// kept on 38 free lists by size class and merged again (glued) when a class
// runs empty. Everything is addressed by 32-bit byte offsets into the block;
// offset 0 is never a valid address and stands for "none". The order in
// which runs are reused decides when the memory runs out and the model
// restarts, so it follows the format's allocator exactly.
#pragma once

#include <cstring>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class SubAllocator : public MemoryBase {
public:
    enum : u32 {
        kUnitSize = 12,
        kIndexes = 38,
        // Largest model memory, in megabytes: all a block header can ask for
        // (its memory byte plus one). The largest model takes about 341 MB
        // of the address space; a request the host's allocator refuses
        // fails the block like any failed allocation.
        kMaxMegabytes = 256,
    };

    SubAllocator();
    ~SubAllocator() override;
    SubAllocator(const SubAllocator&) = delete;
    SubAllocator& operator=(const SubAllocator&) = delete;

    // Makes sure a block for `megabytes` MB of model memory is held: nothing
    // when that size is held already, else the old block is freed and a new
    // one taken. False (and no memory held) when the size is 0, above
    // kMaxMegabytes or the allocation fails.
    bool Start(u32 megabytes);
    void Stop();
    bool HasMemory() const { return m_block != nullptr; }
    // True when the last Start failed because the allocator refused the
    // block (not for a size out of range); Stop clears it.
    bool Refused() const { return m_refused != 0; }
    u32 Megabytes() const { return m_megabytes; }
    // Bytes asked from the engine allocator for the block held.
    u32 BlockBytes() const { return m_blockBytes; }

    // The empty layout: all text and units free, free lists empty.
    void Init();

    // One unit for a context; 0 when the memory is exhausted.
    u32 AllocContext() {
        if (hiUnit != loUnit) return hiUnit -= kUnitSize;
        if (m_freeList[0]) return RemoveNode(0);
        return AllocUnitsRare(0);
    }
    // A run of `units` units (1 to 128); 0 when the memory is exhausted.
    u32 AllocUnits(u32 units) {
        u32 index = kUnitsToIndex[units - 1];
        if (m_freeList[index]) return RemoveNode(index);
        u32 size = kIndexToUnits[index] * kUnitSize;
        if (hiUnit - loUnit >= size) {
            u32 block = loUnit;
            loUnit += size;
            return block;
        }
        return AllocUnitsRare(index);
    }
    // Grows a run of `oldUnits` units by one unit; 0 when that fails (the
    // old run is kept then).
    u32 ExpandUnits(u32 block, u32 oldUnits) {
        if (kUnitsToIndex[oldUnits - 1] == kUnitsToIndex[oldUnits]) return block;
        return MoveToLargerRun(block, oldUnits);
    }
    // Shrinks a run from `oldUnits` to `newUnits` units.
    u32 ShrinkUnits(u32 block, u32 oldUnits, u32 newUnits);
    void FreeUnits(u32 block, u32 units) { InsertNode(block, kUnitsToIndex[units - 1]); }

    u8* Memory() const { return m_block; }

    // The layout, as byte offsets into Memory().
    u32 heapStart;
    u32 heapEnd;
    u32 pText;  // top of the text area
    u32 unitsStart;
    u32 unitsBytes;  // heapEnd - unitsStart

    // Whether [at, at + bytes) lies inside the units area of a started
    // allocator, which is far larger than any run asked about (128 units,
    // or 256 states, at most).
    bool InUnits(u32 at, u32 bytes) const { return at - unitsStart <= unitsBytes - bytes; }
    u32 loUnit;
    u32 hiUnit;

    static const u8 kIndexToUnits[kIndexes];
    static const u8 kUnitsToIndex[128];

private:
    u32 Next(u32 node) const {
        u32 v;
        memcpy(&v, m_block + node + 4, 4);
        return v;
    }
    void SetNext(u32 node, u32 next) { memcpy(m_block + node + 4, &next, 4); }
    void InsertNode(u32 node, u32 index) {
        SetNext(node, m_freeList[index]);
        m_freeList[index] = node;
    }
    // A list link that does not lead to a run of the list's size inside the
    // units area ends the list: a damaged model cannot steer allocation
    // outside the block.
    bool ValidNode(u32 node, u32 index) const { return InUnits(node, kIndexToUnits[index] * kUnitSize); }
    u32 RemoveNode(u32 index) {
        u32 node = m_freeList[index];
        u32 next = Next(node);
        m_freeList[index] = next && ValidNode(next, index) ? next : 0;
        return node;
    }
    void SplitBlock(u32 block, u32 oldIndex, u32 newIndex);
    // ExpandUnits when the grown run needs a larger size class.
    u32 MoveToLargerRun(u32 block, u32 oldUnits);
    void GlueFreeBlocks();
    u32 AllocUnitsRare(u32 index);

    u8* m_block;
    u32 m_blockBytes;
    u32 m_megabytes;
    u32 m_size;  // model memory in bytes
    u32 m_freeList[kIndexes];
    u32 m_glueCount;
    u8 m_refused;
};
