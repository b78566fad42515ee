/*
 * Collects digest and value pairs in 256 buckets, then answers lookups either from those buckets
 * in memory or from a store they were written to. BeginPopulate chooses the mode, Add fills the
 * buckets, and Finalize sorts them and, in persistent mode, writes them out one after another.
 * m_state holds the byte offset at which each bucket starts in the store; SaveState and LoadState
 * carry it between runs, so that a reused store can be searched without being filled again.
 * m_enabled goes to 0 when filling or storing fails, while a failed read during a lookup sets the
 * separate m_lookupFailed flag.
 */
#include "database/md5/md5_database.h"

#include <stdint.h>

#include <cstring>

#include "database/md5/md5_result_set.h"
#include "database/md5/md5_store.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Records per bucket for every 5376 bytes of expected size (256 buckets of
// 21 bytes).
const u32 kExpectedBytesPerRecordRow = MD5_STORE_BUCKETS * 21;

// A short read counts as a failure, so a record is compared only when all its bytes have arrived.
bool ReadRecord(IScanObject* store, u64 index, MD5Record* record) {
    u64 done = 0;
    return store->Read(index * MD5_RECORD_LENGTH, record, MD5_RECORD_LENGTH, &done) && done == MD5_RECORD_LENGTH;
}

bool WriteExact(IScanObject* store, u64 offset, const void* bytes, u64 count) {
    u64 done = 0;
    return store->Write(offset, bytes, count, &done) && done == count;
}

int CompareDigest(const MD5Record& stored, const u8* key) { return CompareMD5Digests(stored.digest, key); }

}  // namespace

// m_enabled is computed from m_buckets, so m_buckets has to be declared before it in the class:
// members are initialised in declaration order.
CVMD5DB::CVMD5DB()
    : m_xDatabase(this),
      m_lookupFailed(0),
      m_memoryOnly(0),
      m_buckets(MD5Store::Create()),
      m_idCounter(0),
      m_begun(0),
      m_ready(0),
      m_enabled(m_buckets ? 1 : 0),
      m_storageFlag(1),
      m_host(nullptr),
      m_storageContext(nullptr),
      m_hostBackingFile(nullptr),
      m_expectedSize(0) {
    memset(m_state, 0, sizeof(m_state));
}

CVMD5DB::~CVMD5DB() {
    DropBuckets();
    if (m_key.Count()) memset(m_key.Data(), 0, m_key.Count());
    m_key.Free();
    m_fingerprint.Free();
}

// Has to run before BeginPopulate, which hands these values to the storage stack. The key and
// fingerprint are swapped in, so their contents leave the caller's arrays.
void CVMD5DB::SetUp(IHostServices* host, void* storageContext, u8 storageFlag, TCheckedArray<u8>* key,
                    IScanObject* hostBackingFile, TCheckedArray<u8>* fingerprint, u32 expectedSize) {
    m_host = host;
    m_storageContext = storageContext;
    m_storageFlag = storageFlag;
    if (m_key.Count()) memset(m_key.Data(), 0, m_key.Count());
    m_key.Free();
    m_fingerprint.Free();
    if (key) m_key.Swap(*key);
    if (fingerprint) m_fingerprint.Swap(*fingerprint);
    m_hostBackingFile = hostBackingFile;
    m_expectedSize = expectedSize;
}

void CVMD5DB::DropBuckets() {
    delete m_buckets;
    m_buckets = nullptr;
}

bool CVMD5DB::HasLookupFailed() const { return __atomic_load_n(&m_lookupFailed, __ATOMIC_ACQUIRE) != 0; }

// The release store pairs with the acquire load in HasLookupFailed, so a thread that sees the flag
// also sees what was written before it.
void CVMD5DB::SetLookupFailed() { __atomic_store_n(&m_lookupFailed, 1, __ATOMIC_RELEASE); }

u32 CVMD5DB::NewId() { return ++m_idCounter; }

void CVMD5DB::BeginPopulate(bool persistent) {
    if (m_begun || !m_enabled) return;
    m_begun = 1;
    if (persistent) {
        // A storage stack that cannot be built disables the database for good, because m_begun
        // already blocks a second attempt.
        m_ready = m_storage.BuildStorageStack(this, m_host, m_storageContext, &m_key, m_hostBackingFile,
                                              &m_fingerprint)
                      ? 1
                      : 0;
        if (!m_ready) {
            m_enabled = 0;
            return;
        }
    } else {
        m_memoryOnly = 1;
        m_ready = 1;
    }
    if (!m_storage.IsReused()) {
        if (!m_buckets) {
            // The reservation is per bucket: an expected size of 53760 bytes gives 53760 / 5376 +
            // 1 = 11 records in each. The added 1 keeps it above zero for small or unknown sizes.
            // A reused store skips this, since its records are already written.
            m_ready = 0;
        } else if (!m_buckets->Reserve(m_expectedSize / kExpectedBytesPerRecordRow + 1)) {
            DropBuckets();
            m_ready = 0;
        }
    }
    if (persistent && !m_ready) m_enabled = 0;
}

bool CVMD5DB::Add(const u8* digest, u32 value) {
    // A reused store already holds its records, so additions are accepted and dropped.
    if (m_storage.IsReused()) return true;
    if (!m_buckets || !m_enabled) return m_enabled != 0;
    if (!digest) return false;
    if (m_buckets->Add(digest, value)) return true;
    // One failed insertion gives up the whole set: with m_enabled at 0, later calls return false
    // above instead of going on with a partial one.
    DropBuckets();
    m_enabled = 0;
    return false;
}

bool CVMD5DB::Finalize() {
    if (!m_enabled || !m_ready) return m_enabled != 0;
    if (!m_storage.IsReused()) {
        // Lookups depend on this order: the binary search needs ascending digests, and equal
        // digests must be neighbours to be read as one run.
        if (m_buckets) m_buckets->Sort();
        if (m_memoryOnly) {
            if (m_buckets) {
                m_buckets->Trim();
                m_buckets->BuildIndex();
            }
            return m_enabled != 0;
        }
        // The buckets are gone once written: a second call has nothing to
        // write and leaves the offsets alone.
        if (!m_buckets) return m_enabled != 0;
        // Bucket after bucket into the store; bucket b starts at state[b].
        IScanObject* store = m_storage.GetStorageObject();
        bool opened = store && store->OpenWrite();
        bool written = opened;
        u64 offset = 0;
        for (u32 b = 0; b < MD5_STORE_BUCKETS && written; ++b) {
            const MD5Store::Bucket& bucket = m_buckets->GetBucket(b);
            // The count is widened first so that the product cannot wrap before the 32-bit limit
            // is checked.
            u64 length = static_cast<u64>(bucket.count) * MD5_RECORD_LENGTH;
            // The offsets are kept in 32 bits.
            if (offset + length > 0xFFFFFFFFull) {
                written = false;
                break;
            }
            if (length && !WriteExact(store, offset, bucket.records, length)) {
                written = false;
                break;
            }
            // An empty bucket gets the same offset as the one after it. With 3, 0 and 2 records in
            // buckets 0 to 2, the starts are 0, 3 and 3 record lengths, so bucket 1 spans nothing.
            m_state[b] = static_cast<u32>(offset);
            offset += length;
        }
        if (opened) {
            // Both calls are made before their results are combined, so a failed write does not
            // leave the store open.
            bool closed = store->CloseWrite();
            bool committed = store->Commit();
            written = written && closed && committed;
        }
        m_enabled = written ? 1 : 0;
        DropBuckets();
    }
    // Storage is finalized only if the database is still enabled; a failure here disables it too.
    // A reused store comes straight to this step.
    if (!m_memoryOnly) m_enabled = (m_enabled && m_storage.FinalizeStorage()) ? 1 : 0;
    return m_enabled != 0;
}

bool CVMD5DB::IsReady() { return m_ready != 0; }

u32 CVMD5DB::GetStateSize() { return DB_POPULATE_STATE_SIZE; }

void CVMD5DB::SaveState(TCheckedArray<u8>* out) {
    if (!out) return;
    u32 start = out->Count();
    // The state goes after whatever the array already holds; if it cannot grow, nothing is
    // appended.
    if (!out->Resize(static_cast<u64>(start) + DB_POPULATE_STATE_SIZE)) return;
    u8* bytes = out->Data() + start;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) {
        u32 offset = m_state[b];
        // Bytes are written one by one, lowest first, so the format does not depend on the
        // machine's byte order: 0x00012345 becomes 45 23 01 00.
        bytes[4 * b] = static_cast<u8>(offset);
        bytes[4 * b + 1] = static_cast<u8>(offset >> 8);
        bytes[4 * b + 2] = static_cast<u8>(offset >> 16);
        bytes[4 * b + 3] = static_cast<u8>(offset >> 24);
    }
}

// A reused store needs this call before it is searched, because Finalize computes no offsets for
// it. Only the length is checked here; StateFits tests the offsets against the content at lookup
// time.
bool CVMD5DB::LoadState(const u8* state, u32 length) {
    if (!state || length != DB_POPULATE_STATE_SIZE) return false;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b)
        m_state[b] = static_cast<u32>(state[4 * b]) | static_cast<u32>(state[4 * b + 1]) << 8 |
                     static_cast<u32>(state[4 * b + 2]) << 16 | static_cast<u32>(state[4 * b + 3]) << 24;
    return true;
}

ErrorRecord CVMD5DB::GetStatus(u16) { return m_error; }

CVMD5DB::LookupResult CVMD5DB::FindInMemory(const u8* digest, TCheckedArray<u32>* values) {
    // Buckets lost to a failed allocation hold nothing to find.
    if (!m_buckets) return LOOKUP_DONE;
    return m_buckets->Find(digest, values) ? LOOKUP_DONE : LOOKUP_NO_MEMORY;
}

bool CVMD5DB::StateFits(u64 contentSize) const {
    u32 previous = 0;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) {
        // Each offset must fall on a record boundary and not lie before the previous one. Equal
        // offsets are allowed, as they mark empty buckets.
        if (m_state[b] % MD5_RECORD_LENGTH || m_state[b] < previous) return false;
        previous = m_state[b];
    }
    return previous <= contentSize;
}

CVMD5DB::LookupResult CVMD5DB::FindInStorage(const u8* digest, TCheckedArray<u32>* values) {
    IScanObject* store = m_storage.GetStorageObject();
    u64 size = 0;
    if (!store || !store->GetSize(&size) || size == 0 || size % MD5_RECORD_LENGTH) return LOOKUP_STORE_FAILED;
    // Offsets taken over from a reused store are checked before they are
    // used: a state that does not describe this content finds nothing.
    if (!StateFits(size)) return LOOKUP_STORE_FAILED;
    const u64 total = size / MD5_RECORD_LENGTH;
    const u32 b = digest[0];
    const u64 first = m_state[b] / MD5_RECORD_LENGTH;
    // The first digest byte selects the bucket, whose records are first up to but not including
    // end. The last bucket has no successor, so it runs to the end of the store.
    const u64 end = b + 1 < MD5_STORE_BUCKETS ? m_state[b + 1] / MD5_RECORD_LENGTH : total;

    u64 lo = first;
    u64 hi = end;
    // A match equal to end means not found, as no record of the bucket has that index.
    u64 match = end;
    MD5Record record;
    while (lo < hi) {
        // The hit can be anywhere in a run of equal digests. With first 10, end 15 and equal
        // records at 11 to 13, mid is 10 + 5 / 2 = 12; the steps below go back to 11, then collect
        // 11, 12 and 13 and stop at 14.
        u64 mid = lo + (hi - lo) / 2;
        if (!ReadRecord(store, mid, &record)) return LOOKUP_STORE_FAILED;
        int order = CompareDigest(record, digest);
        if (order < 0) {
            lo = mid + 1;
        } else if (order > 0) {
            hi = mid;
        } else {
            match = mid;
            break;
        }
    }
    if (match == end) return LOOKUP_DONE;
    // Back to the first equal record, then forward through the run; equal
    // digests never leave their bucket.
    while (match > first) {
        if (!ReadRecord(store, match - 1, &record)) return LOOKUP_STORE_FAILED;
        if (CompareDigest(record, digest) != 0) break;
        --match;
    }
    for (u64 index = match; index < end; ++index) {
        if (!ReadRecord(store, index, &record)) return LOOKUP_STORE_FAILED;
        if (CompareDigest(record, digest) != 0) break;
        if (!values->Append(record.value)) return LOOKUP_NO_MEMORY;
    }
    return LOOKUP_DONE;
}

// True with a null *out means that nothing was found; false means that no answer could be given,
// and *out is left as it was.
bool CVMD5DB::Query(u32 table, u32, const addr_word* key, IResultSet** out) {
    if (HasLookupFailed() || !out) return false;
    if (table == DB_TABLE_MD5_LOOKUP) {
        const u8* digest = key ? WordAddress<const u8>(*key) : nullptr;
        if (!digest) return false;
        // A digest held in sorted memory is found without memory; only a
        // hit takes an answer (a kept one when there is one).
        if (m_memoryOnly && (!m_buckets || m_buckets->IsSorted())) {
            u32 count = 0;
            const MD5Record* run = m_buckets ? m_buckets->FindRun(digest, &count) : nullptr;
            if (count == 0) {
                *out = nullptr;
                return true;
            }
            CVMD5ResultSet* answer = m_answers.Take();
            if (!answer) return false;
            for (u32 i = 0; i < count; ++i) {
                if (!answer->Values().Append(run[i].value)) {
                    // The answer was already taken, so it has to be given up before leaving.
                    answer->Dispose();
                    return false;
                }
            }
            *out = answer->Face();
            return true;
        }
        TCheckedArray<u32> values;
        LookupResult result = m_memoryOnly ? FindInMemory(digest, &values) : FindInStorage(digest, &values);
        if (result == LOOKUP_NO_MEMORY) return false;
        if (result == LOOKUP_STORE_FAILED) {
            // This query still returns true with no result, and values read before the failure are
            // discarded. While the flag is set, further queries return false at the first check.
            SetLookupFailed();
            values.Clear();
        }
        if (values.IsEmpty()) {
            *out = nullptr;
            return true;
        }
        CVMD5ResultSet* answer = m_answers.Take();
        if (!answer) return false;
        answer->Values().Swap(values);
        *out = answer->Face();
        return true;
    }
    if (table == DB_TABLE_MD5_STORAGE) {
        // Here the presence of an answer object is itself the answer: null says that the storage
        // is invalid.
        if (m_storage.IsStorageInvalid()) {
            *out = nullptr;
            return true;
        }
        CVMD5ResultSet* answer = m_answers.Take();
        if (!answer) return false;
        *out = answer->Face();
        return true;
    }
    return false;
}
