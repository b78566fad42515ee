#include "runtime/memory/release_record.h"

#include <cstdlib>

namespace release_records {
#if defined(SCANCORE_HOST_LAYOUT)
std::atomic<u8> g_recordBlocks[kMapBytes];
#else
std::atomic<std::atomic<u8>*> g_recordMaps[kMapCount];
#endif
}  // namespace release_records

namespace {

using release_records::BlockFlag;
using release_records::kBlockShift;
const u32 kBlockBytes = 1u << kBlockShift;
const u32 kRecordsPerBlock = kBlockBytes / sizeof(ReleaseRecord);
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
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
#if !defined(SCANCORE_HOST_LAYOUT)
    // Called under the record mutex: the map of the block's region is made
    // once and published before any flag in it is set.
    const u64 region = static_cast<u64>(address) >> 32;
    if (region >= release_records::kMapCount) {
        free(block);
        return false;
    }
    if (!release_records::g_recordMaps[region].load(std::memory_order_acquire)) {
        std::atomic<u8>* map = static_cast<std::atomic<u8>*>(calloc(release_records::kMapBytes, 1));
        if (!map) {
            free(block);
            return false;
        }
        release_records::g_recordMaps[region].store(map, std::memory_order_release);
    }
#endif
    BlockFlag(address)->store(1, std::memory_order_release);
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
