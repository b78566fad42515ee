#include "formats/rar/rar_suballocator.h"

#include "runtime/memory/host_allocator.h"

namespace {

// A free run taken off its list while free runs are merged: a stamp, its
// size in units and the link of the work list.
const u16 kFreeStamp = 0xFFFF;

}  // namespace

// Run sizes of the 38 classes, in units, and the class of each run size.
const u8 SubAllocator::kIndexToUnits[kIndexes] = {1,  2,  3,  4,  6,  8,  10, 12, 15, 18,  21,  24,  28,
                                                  32, 36, 40, 44, 48, 52, 56, 60, 64, 68,  72,  76,  80,
                                                  84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};

const u8 SubAllocator::kUnitsToIndex[128] = {
     0,  1,  2,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  8,  9,
     9,  9, 10, 10, 10, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13,
    14, 14, 14, 14, 15, 15, 15, 15, 16, 16, 16, 16, 17, 17, 17, 17,
    18, 18, 18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21,
    22, 22, 22, 22, 23, 23, 23, 23, 24, 24, 24, 24, 25, 25, 25, 25,
    26, 26, 26, 26, 27, 27, 27, 27, 28, 28, 28, 28, 29, 29, 29, 29,
    30, 30, 30, 30, 31, 31, 31, 31, 32, 32, 32, 32, 33, 33, 33, 33,
    34, 34, 34, 34, 35, 35, 35, 35, 36, 36, 36, 36, 37, 37, 37, 37,
};

SubAllocator::SubAllocator()
    : heapStart(0),
      heapEnd(0),
      pText(0),
      unitsStart(0),
      unitsBytes(0),
      loUnit(0),
      hiUnit(0),
      m_block(nullptr),
      m_blockBytes(0),
      m_megabytes(0),
      m_size(0),
      m_freeList(),
      m_glueCount(0),
      m_refused(0) {}

SubAllocator::~SubAllocator() { Stop(); }

void SubAllocator::Stop() {
    EngineFree(m_block);
    m_block = nullptr;
    m_blockBytes = 0;
    m_megabytes = 0;
    m_size = 0;
    m_refused = 0;
    heapStart = heapEnd = pText = unitsStart = unitsBytes = loUnit = hiUnit = 0;
}

bool SubAllocator::Start(u32 megabytes) {
    if (m_block && megabytes == m_megabytes) return true;
    Stop();
    if (megabytes == 0 || megabytes > kMaxMegabytes) return false;
    u32 size = megabytes << 20;
    // The block is counted in 16-byte units for every 12-byte model unit;
    // the model uses its first unit as the "none" address and the rest from
    // there on, which leaves room to spare at the end.
    u32 bytes = (size / kUnitSize + 1) * 16;
    m_block = static_cast<u8*>(EngineAlloc(bytes));
    if (!m_block) {
        m_refused = 1;
        return false;
    }
    m_blockBytes = bytes;
    m_megabytes = megabytes;
    m_size = size;
    Init();
    return true;
}

void SubAllocator::Init() {
    memset(m_freeList, 0, sizeof(m_freeList));
    m_glueCount = 0;
    if (!m_block) return;
    heapStart = kUnitSize;
    heapEnd = heapStart + m_size;
    unitsBytes = kUnitSize * (m_size / 8 / kUnitSize * 7);
    pText = heapStart;
    unitsStart = loUnit = heapStart + (m_size - unitsBytes);
    hiUnit = heapEnd;
}

void SubAllocator::SplitBlock(u32 block, u32 oldIndex, u32 newIndex) {
    u32 rest = kIndexToUnits[oldIndex] - kIndexToUnits[newIndex];
    u32 p = block + kIndexToUnits[newIndex] * kUnitSize;
    u32 index = kUnitsToIndex[rest - 1];
    if (kIndexToUnits[index] != rest) {
        --index;
        InsertNode(p, index);
        p += kIndexToUnits[index] * kUnitSize;
        rest -= kIndexToUnits[index];
    }
    InsertNode(p, kUnitsToIndex[rest - 1]);
}

void SubAllocator::GlueFreeBlocks() {
    // Every free run comes off its list, class by class, each list from its
    // top, onto the front of one work list.
    u32 head = 0;
    u32 budget = (heapEnd - unitsStart) / kUnitSize;  // more runs than that: a damaged list
    for (u32 i = 0; i < kIndexes; ++i) {
        u32 node = m_freeList[i];
        m_freeList[i] = 0;
        u16 units = kIndexToUnits[i];
        while (node && budget) {
            --budget;
            u32 next = Next(node);
            if (next && !ValidNode(next, i)) next = 0;
            memcpy(m_block + node, &kFreeStamp, 2);
            memcpy(m_block + node + 2, &units, 2);
            SetNext(node, head);
            head = node;
            node = next;
        }
    }
    // Each run absorbs the free runs that follow it directly. The gap
    // between the two allocation fronts is never free.
    for (u32 node = head; node; node = Next(node)) {
        u16 units16;
        memcpy(&units16, m_block + node + 2, 2);
        u32 units = units16;
        if (units == 0) continue;
        for (;;) {
            u32 after = node + units * kUnitSize;
            if (after + kUnitSize > heapEnd || (after == loUnit && loUnit != hiUnit)) break;
            u16 stamp, more;
            memcpy(&stamp, m_block + after, 2);
            memcpy(&more, m_block + after + 2, 2);
            if (stamp != kFreeStamp || more == 0 || units + more >= 0x10000) break;
            units += more;
            u16 zero = 0;
            memcpy(m_block + after + 2, &zero, 2);
        }
        units16 = static_cast<u16>(units);
        memcpy(m_block + node + 2, &units16, 2);
    }
    // Absorbed runs leave the work list before any run goes back: putting a
    // run back writes links inside it, where absorbed runs kept theirs.
    u32 kept = 0;
    for (u32 node = head; node;) {
        u32 next = Next(node);
        u16 units16;
        memcpy(&units16, m_block + node + 2, 2);
        if (units16) {
            if (kept)
                SetNext(kept, node);
            else
                head = node;
            kept = node;
        }
        node = next;
    }
    if (kept)
        SetNext(kept, 0);
    else
        head = 0;
    // The merged runs go back in work-list order, in pieces of class sizes.
    for (u32 node = head; node;) {
        u32 next = Next(node);
        u16 units16;
        memcpy(&units16, m_block + node + 2, 2);
        u32 units = units16;
        if (units) {
            u32 p = node;
            for (; units > 128; units -= 128, p += 128 * kUnitSize) InsertNode(p, kIndexes - 1);
            u32 index = kUnitsToIndex[units - 1];
            if (kIndexToUnits[index] != units) {
                --index;
                u32 tail = units - kIndexToUnits[index];
                InsertNode(p + (units - tail) * kUnitSize, tail - 1);
            }
            InsertNode(p, index);
        }
        node = next;
    }
}

u32 SubAllocator::AllocUnitsRare(u32 index) {
    if (m_glueCount == 0) {
        m_glueCount = 255;
        GlueFreeBlocks();
        if (m_freeList[index]) return RemoveNode(index);
    }
    u32 i = index;
    do {
        if (++i == kIndexes) {
            --m_glueCount;
            u32 bytes = kIndexToUnits[index] * kUnitSize;
            if (unitsStart - pText > bytes) {
                unitsStart -= bytes;
                unitsBytes += bytes;
                return unitsStart;
            }
            return 0;
        }
    } while (!m_freeList[i]);
    u32 block = RemoveNode(i);
    SplitBlock(block, i, index);
    return block;
}

u32 SubAllocator::MoveToLargerRun(u32 block, u32 oldUnits) {
    u32 i0 = kUnitsToIndex[oldUnits - 1];
    u32 grown = AllocUnits(oldUnits + 1);
    if (grown) {
        memmove(m_block + grown, m_block + block, oldUnits * kUnitSize);
        InsertNode(block, i0);
    }
    return grown;
}

u32 SubAllocator::ShrinkUnits(u32 block, u32 oldUnits, u32 newUnits) {
    u32 i0 = kUnitsToIndex[oldUnits - 1];
    u32 i1 = kUnitsToIndex[newUnits - 1];
    if (i0 == i1) return block;
    if (m_freeList[i1]) {
        u32 moved = RemoveNode(i1);
        memmove(m_block + moved, m_block + block, newUnits * kUnitSize);
        InsertNode(block, i0);
        return moved;
    }
    SplitBlock(block, i0, i1);
    return block;
}
