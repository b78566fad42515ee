// Common ground of the memory manager's parts: their root class, which takes
// its own memory from the process heap, the usage account and the
// configuration record.
#pragma once

#include <cstdlib>
#include <new>

#include "runtime/types.h"

// Root of every part of the memory manager. The parts never come from the
// host allocator: the manager is what a host allocator is built on.
class CInternalAllocator {
public:
    virtual ~CInternalAllocator() {}

    static void* operator new(size_t size) noexcept { return malloc(size); }
    static void operator delete(void* block) noexcept { free(block); }
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

// Usage and limit of one manager, both in 4-byte units.
struct CMaxMemory {
    static const u32 kNoLimit = 0x3FFFFFFF;

    u32 usage = 0;
    u32 limit = kNoLimit;

    // True when `units` more stay within the limit.
    bool Allows(u32 units) const { return static_cast<u64>(usage) + units <= limit; }
    void Add(u32 units) { usage += units; }
    void Remove(u32 units) { usage = units < usage ? usage - units : 0; }
};

// The fifteen configuration words of a memory manager.
struct MemoryManagerConfig {
    u32 reserved;              // 0: not consulted by the manager
    u32 firstClassSize;        // 1: bytes of the first size class
    u32 classStep;             // 2: step between size classes
    u32 classPageBudget;       // 3: elements per page = budget / class size
    u32 largestSmallSize;      // 4: largest block served by the size classes
    u32 splitRemainderUnits;   // 5: least remainder (units) for which a block is split
    u32 largestHeapSize;       // 6: largest block served by the heap pool
    u32 firstRegionUnits;      // 7: units of the first heap region
    u32 regionUnits;           // 8: units of every further heap region
    u32 maxRegions;            // 9: most heap regions
    u32 listRecordsPerPage;    // 10: elements per page of the 8-byte list records
    u32 blockRecordsPerPage;   // 11: elements per page of the 52-byte block records
    u32 maxPagesPerClass;      // 12: most pages per size class
    u32 classIdlePagesKept;    // 13: idle pages a size class keeps when trimmed
    u32 idleRegionsKept;       // 14: idle heap regions kept when trimmed
};
static_assert(sizeof(MemoryManagerConfig) == 15 * 4, "fifteen configuration words");

// The configuration of the registry's shared manager and that of every other
// manager (the same values).
extern const MemoryManagerConfig kSharedManagerConfig;
extern const MemoryManagerConfig kMemoryManagerConfig;
