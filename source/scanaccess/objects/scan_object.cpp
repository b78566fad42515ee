/*
 * Gives a scanned object its page cache on demand. An external cache takes precedence; otherwise
 * the embedded one is configured at the first full request, with the set-up chosen by m_small at
 * that moment.
 */
#include "scanaccess/objects/scan_object.h"

// The heap exponents match the totals: 2^18 = 262144 and 2^15 = 32768.
const ScanObjectCacheSetup g_normalObjectCache = {CACHE_STRATEGY_SCAN, 262144, 18, 13, 65536};
const ScanObjectCacheSetup g_smallObjectCache = {CACHE_STRATEGY_SCAN, 32768, 15, 9, 4096};

CScanObject::CScanObject(ErrorRecord* error)
    : m_parent(nullptr), m_error(error), m_externalCache(nullptr), m_notBuilt(1), m_ready(0), m_small(0) {}

CScanObject::~CScanObject() {}

ErrorRecord* CScanObject::ClearError() {
    if (m_error) m_error->Clear();
    return m_error;
}

void CScanObject::SetSmallCache(u8 small) {
    m_small = small;
    m_cache.SetSmallCache(small);
}

CFileCache* CScanObject::ObtainFileCache(bool attachOnly) {
    if (m_externalCache) return m_externalCache;
    if (m_notBuilt) {
        // Binding alone leaves m_notBuilt set, so a later full request still configures the cache.
        if (attachOnly) {
            m_cache.SetObject(ScanObjectInterface());
        } else {
            // Cleared before the attempt, so a failed Attach is not repeated; later full requests
            // return null and copy the cache's error again.
            m_notBuilt = 0;
            const ScanObjectCacheSetup& setup = m_small ? g_smallObjectCache : g_normalObjectCache;
            if (m_cache.Attach(ScanObjectInterface(), setup.strategyType, setup.totalBytes, setup.heapExponent,
                               setup.pageExponent, setup.strategyParam))
                m_ready = 1;
        }
    }
    if (m_ready || attachOnly) return &m_cache;
    if (m_error) m_error->CopyFrom(*m_cache.Error());
    return nullptr;
}

bool ReadFromCacheOrObject(CFileCache* cache, IScanObject* object, u64 offset, u8* buffer, u64 count, u64* done) {
    if (cache) return cache->Read(offset, buffer, count, done);
    if (object) return object->Read(offset, buffer, count, done);
    if (done) *done = 0;
    return false;
}
