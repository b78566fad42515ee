#include "runtime/memory/release_record.h"

#include <cstdlib>

namespace release_records {
#if defined(SCANCORE_HOST_LAYOUT)
std::atomic<u8> g_recordBlocks[1u << (32 - kBlockShift)];
#else
std::atomic<std::atomic<u8>*> g_recordBlockMaps[1u << kMapBits];
#endif
}  // namespace release_records

namespace {

using release_records::kBlockShift;
const u32 kBlockBytes = 1u << kBlockShift;
const u32 kRecordsPerBlock = kBlockBytes / sizeof(ReleaseRecord);
pthread_mutex_t g_recordMutex = PTHREAD_MUTEX_INITIALIZER;
ReleaseRecord* g_freeRecords = nullptr;  // linked through `owner`
const u32 kTrackedBlocks = 1024;         // 64 MB of records
void* g_blocks[kTrackedBlocks];
u32 g_blockCount = 0;

// The byte that marks the record block at `block`; null when it cannot be
// kept (called with g_recordMutex held).
std::atomic<u8>* BlockMark(void* block) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(block) >> kBlockShift;
#if defined(SCANCORE_HOST_LAYOUT)
    return &release_records::g_recordBlocks[number];
#else
    using release_records::g_recordBlockMaps;
    using release_records::kMapBits;
    if (number >> (2 * kMapBits)) return nullptr;
    std::atomic<std::atomic<u8>*>& slot = g_recordBlockMaps[number >> kMapBits];
    std::atomic<u8>* map = slot.load(std::memory_order_acquire);
    if (!map) {
        map = static_cast<std::atomic<u8>*>(calloc(1u << kMapBits, sizeof(std::atomic<u8>)));
        if (!map) return nullptr;
        slot.store(map, std::memory_order_release);
    }
    return &map[number & ((1u << kMapBits) - 1)];
#endif
}

bool AddRecordBlock() {
    void* block = nullptr;
    if (posix_memalign(&block, kBlockBytes, kBlockBytes) != 0 || !block) return false;
    std::atomic<u8>* mark = BlockMark(block);
    if (!mark) {
        free(block);
        return false;
    }
    ReleaseRecord* records = static_cast<ReleaseRecord*>(block);
    for (u32 i = kRecordsPerBlock; i-- > 0;) {
        ReleaseRecord* record = new (&records[i]) ReleaseRecord;
        record->routine.store(nullptr, std::memory_order_relaxed);
        record->owner = g_freeRecords;
        record->mutex = nullptr;
        record->accounting = nullptr;
        g_freeRecords = record;
    }
    // The block is not given back while the library is loaded: a stale or
    // foreign word may be checked against it at any time. It goes when the
    // library is unloaded (FreeRecordBlocks).
    mark->store(1, std::memory_order_release);
    if (g_blockCount < kTrackedBlocks) g_blocks[g_blockCount++] = block;
    return true;
}

// Unloading the library gives back the record blocks (the first
// kTrackedBlocks of them; a process that made more keeps the rest) and the
// block maps; nothing reads them once the library's code is gone.
__attribute__((destructor)) void FreeRecordBlocks() {
    pthread_mutex_lock(&g_recordMutex);
    for (u32 i = 0; i < g_blockCount; ++i) free(g_blocks[i]);
    g_blockCount = 0;
    g_freeRecords = nullptr;
#if !defined(SCANCORE_HOST_LAYOUT)
    for (std::atomic<std::atomic<u8>*>& slot : release_records::g_recordBlockMaps)
        free(slot.exchange(nullptr, std::memory_order_acq_rel));
#endif
    pthread_mutex_unlock(&g_recordMutex);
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
