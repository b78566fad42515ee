#include "runtime/release_record.h"

#include <cstdlib>

namespace {

// Records are carved from 64 KB blocks aligned on 64 KB, so one byte per
// 64 KB of address space tells whether an address lies in a record block.
const u32 kBlockShift = 16;
const u32 kBlockBytes = 1u << kBlockShift;
const u32 kRecordsPerBlock = kBlockBytes / sizeof(ReleaseRecord);
const u32 kGranules = 1u << (32 - kBlockShift);

std::atomic<u8> g_recordBlocks[kGranules];
pthread_mutex_t g_recordMutex = PTHREAD_MUTEX_INITIALIZER;
ReleaseRecord* g_freeRecords = nullptr;  // linked through `owner`

bool AddRecordBlock() {
    void* block = nullptr;
    if (posix_memalign(&block, kBlockBytes, kBlockBytes) != 0 || !block) return false;
    ReleaseRecord* records = static_cast<ReleaseRecord*>(block);
    for (u32 i = kRecordsPerBlock; i-- > 0;) {
        ReleaseRecord* record = new (&records[i]) ReleaseRecord;
        record->routine.store(nullptr, std::memory_order_relaxed);
        record->owner = g_freeRecords;
        record->mutex = nullptr;
        record->accounting = nullptr;
        g_freeRecords = record;
    }
    // The block is never given back: a stale or foreign word may be checked
    // against it at any time.
    g_recordBlocks[reinterpret_cast<uintptr_t>(block) >> kBlockShift].store(
        1, std::memory_order_release);
    return true;
}

}  // namespace

ReleaseRecord* AcquireReleaseRecord(ReleaseRoutine routine, void* owner, pthread_mutex_t* mutex,
                                    CMaxMemory* accounting) {
    pthread_mutex_lock(&g_recordMutex);
    if (!g_freeRecords && !AddRecordBlock()) {
        pthread_mutex_unlock(&g_recordMutex);
        return nullptr;
    }
    ReleaseRecord* record = g_freeRecords;
    g_freeRecords = static_cast<ReleaseRecord*>(record->owner);
    record->owner = owner;
    record->mutex = mutex;
    record->accounting = accounting;
    record->routine.store(routine, std::memory_order_release);
    pthread_mutex_unlock(&g_recordMutex);
    return record;
}

void DropReleaseRecord(ReleaseRecord* record) {
    if (!record) return;
    pthread_mutex_lock(&g_recordMutex);
    record->routine.store(nullptr, std::memory_order_release);
    record->mutex = nullptr;
    record->accounting = nullptr;
    record->owner = g_freeRecords;
    g_freeRecords = record;
    pthread_mutex_unlock(&g_recordMutex);
}

ReleaseRecord* FindReleaseRecord(uintptr_t address) {
    if (!g_recordBlocks[address >> kBlockShift].load(std::memory_order_acquire)) return nullptr;
    if (address % sizeof(ReleaseRecord) != 0) return nullptr;
    ReleaseRecord* record = reinterpret_cast<ReleaseRecord*>(address);
    return record->routine.load(std::memory_order_acquire) ? record : nullptr;
}
