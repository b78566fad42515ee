// Release records: every block a memory manager hands out is preceded by a
// word naming the release record of its owner (a page, a heap region or the
// large-block part). The records live in a process-wide table whose pages are
// never given back, so the word before any pointer can be checked against the
// live records without reading through it.
#pragma once

#include <pthread.h>

#include <atomic>

#include "runtime/memory/internal_allocator.h"
#include "runtime/types.h"

struct ReleaseRecord;
typedef void (*ReleaseRoutine)(ReleaseRecord* record, void* block);

struct ReleaseRecord {
    std::atomic<ReleaseRoutine> routine;  // null while the record is not in use
    void* owner;                          // the page, heap region or manager
    pthread_mutex_t* mutex;               // the owner's mutex, or null
    CMaxMemory* accounting;               // the owner's account, or null
};
HOST_LAYOUT_ASSERT(sizeof(ReleaseRecord) == 16, "four words");

// A fresh record, or null when the table cannot grow.
ReleaseRecord* AcquireReleaseRecord(ReleaseRoutine routine, void* owner, pthread_mutex_t* mutex,
                                    CMaxMemory* accounting);
// Takes a record out of service; its address may later name another owner.
void DropReleaseRecord(ReleaseRecord* record);
namespace release_records {
// Records are carved from 64 KB blocks aligned on 64 KB, so one byte per
// 64 KB of address space tells whether an address lies in a record block.
// A 32-bit address space takes one flat map of 64 K bytes; a wider one (the
// development build) a map of that size for each 4 GB of its lower 256 TB,
// made when the first block lands there and never given back.
const u32 kBlockShift = 16;
const u32 kMapBytes = 1u << (32 - kBlockShift);
#if defined(SCANCORE_HOST_LAYOUT)
extern std::atomic<u8> g_recordBlocks[kMapBytes];
inline std::atomic<u8>* BlockFlag(uintptr_t address) { return &g_recordBlocks[address >> kBlockShift]; }
#else
const u32 kMapCount = 1u << 16;  // 4 GB regions below 2^48
extern std::atomic<std::atomic<u8>*> g_recordMaps[kMapCount];
inline std::atomic<u8>* BlockFlag(uintptr_t address) {
    const u64 region = static_cast<u64>(address) >> 32;
    if (region >= kMapCount) return nullptr;
    std::atomic<u8>* map = g_recordMaps[region].load(std::memory_order_acquire);
    return map ? &map[(address >> kBlockShift) & (kMapBytes - 1)] : nullptr;
}
#endif
}  // namespace release_records

// The record in service at `address`, or null when `address` names none.
// Reads nothing outside the table; safe to call from any thread.
inline ReleaseRecord* FindReleaseRecord(uintptr_t address) {
    using namespace release_records;
    std::atomic<u8>* flag = BlockFlag(address);
    if (!flag || !flag->load(std::memory_order_acquire)) return nullptr;
    if (address % sizeof(ReleaseRecord) != 0) return nullptr;
    ReleaseRecord* record = reinterpret_cast<ReleaseRecord*>(address);
    return record->routine.load(std::memory_order_acquire) ? record : nullptr;
}
