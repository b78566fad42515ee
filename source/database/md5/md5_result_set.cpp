/*
 * Hands out and takes back the answers of MD5 lookups: Select draws its reply from the pool when
 * there is one, Dispose offers it back, and Take and Keep move answers through the two places by
 * atomic operations.
 */
#include "database/md5/md5_result_set.h"

bool CVMD5ResultSet::Select(u32, const addr_word* key, IResultSet** out) {
    if (!key || !out) return false;
    bool found = false;
    for (u32 i = 0; i < m_values.Count() && !found; ++i) found = m_values[i] == *key;
    if (!found) {
        *out = nullptr;
        return true;
    }
    CVMD5ResultSet* answer = m_pool ? m_pool->Take() : new CVMD5ResultSet();
    if (!answer) return false;
    *out = answer->Face();
    return true;
}

void CVMD5ResultSet::Dispose() {
    if (!m_pool || !m_pool->Keep(this)) delete this;
}

CVMD5AnswerPool::~CVMD5AnswerPool() {
    for (CVMD5ResultSet*& kept : m_kept) {
        delete kept;
        kept = nullptr;
    }
}

CVMD5ResultSet* CVMD5AnswerPool::Take() {
    for (CVMD5ResultSet*& kept : m_kept) {
        CVMD5ResultSet* answer = __atomic_exchange_n(&kept, nullptr, __ATOMIC_ACQUIRE);
        if (answer) return answer;
    }
    return new CVMD5ResultSet(this);
}

bool CVMD5AnswerPool::Keep(CVMD5ResultSet* answer) {
    // Cleared before the exchange publishes it, since another thread may take the answer as soon
    // as it lies in a place.
    answer->Values().Clear();
    for (CVMD5ResultSet*& kept : m_kept) {
        CVMD5ResultSet* none = nullptr;
        if (__atomic_compare_exchange_n(&kept, &none, answer, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return true;
    }
    return false;
}
