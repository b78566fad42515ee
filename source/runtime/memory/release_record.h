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
const u32 kBlockShift = 16;
#if defined(SCANCORE_HOST_LAYOUT)
extern std::atomic<u8> g_recordBlocks[1u << (32 - kBlockShift)];
inline bool InRecordBlock(uintptr_t address) {
    return g_recordBlocks[address >> kBlockShift].load(std::memory_order_acquire) != 0;
}
#else
// Wider addresses: the bytes of 48 bits of address space are kept in maps of
// 64K blocks each, made when a record block first lands in their range and
// never given back; the first level names them by the top 16 bits.
const u32 kMapBits = 16;
extern std::atomic<std::atomic<u8>*> g_recordBlockMaps[1u << kMapBits];
inline bool InRecordBlock(uintptr_t address) {
    const uintptr_t block = address >> kBlockShift;
    if (block >> (2 * kMapBits)) return false;
    std::atomic<u8>* map = g_recordBlockMaps[block >> kMapBits].load(std::memory_order_acquire);
    return map && map[block & ((1u << kMapBits) - 1)].load(std::memory_order_acquire) != 0;
}
#endif
}  // namespace release_records

// The record in service at `address`, or null when `address` names none.
// Reads nothing outside the table; safe to call from any thread.
inline ReleaseRecord* FindReleaseRecord(uintptr_t address) {
    using namespace release_records;
    if (!InRecordBlock(address)) return nullptr;
    if (address % sizeof(ReleaseRecord) != 0) return nullptr;
    ReleaseRecord* record = reinterpret_cast<ReleaseRecord*>(address);
    return record->routine.load(std::memory_order_acquire) ? record : nullptr;
}
