/*
 * Keeps digest records in 256 arrays chosen by the first digest byte and answers lookups by
 * digest. Records are appended unsorted; Sort orders each array, and BuildIndex, which builds
 * nothing before that, adds slot positions that narrow a search. Find scans the whole bucket while
 * the records are unsorted and otherwise goes through FindRun, which relies on the order. Add
 * clears the sorted state and drops the index, so both steps have to be repeated after later
 * additions.
 */
#include "database/md5/md5_store.h"

#include <algorithm>
#include <cstring>

namespace {

// Largest record array the process heap is asked for.
const u32 kMaxRecords = 0x7FFFFFFF / MD5_RECORD_LENGTH;

// Four digest bytes as a big-endian number: numbers order as the bytes do.
u32 LoadHead(const u8* bytes) {
    u32 word;
    memcpy(&word, bytes, 4);
    return __builtin_bswap32(word);
}

bool DigestBefore(const MD5Record& left, const MD5Record& right) {
    return CompareMD5Digests(left.digest, right.digest) < 0;
}

}  // namespace

MD5Store* MD5Store::Create() {
    MD5Store* store = new MD5Store();
    if (!store) return nullptr;
    const u32 bytes = MD5_STORE_BUCKETS * sizeof(Bucket);
    store->m_buckets = static_cast<Bucket*>(EngineAlloc(bytes));
    if (!store->m_buckets) {
        delete store;
        return nullptr;
    }
    // With count and capacity both 0, the first Add sees a full bucket and allocates its array.
    memset(store->m_buckets, 0, bytes);
    return store;
}

MD5Store::~MD5Store() {
    DropIndex();
    if (!m_buckets) return;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) SystemFree(m_buckets[b].records);
    EngineFree(m_buckets);
}

// Grows by a quarter, but at least 100 records: 200 becomes 300, 1000 becomes 1250. Past the limit
// the answer is the limit itself, or 0 for a bucket already there, which Add takes as a refusal.
// The sum is 64-bit so that it cannot wrap before the comparison.
u32 MD5Store::GrownCapacity(u32 count) {
    u64 step = count / 4;
    if (step < MD5_BUCKET_MIN_GROWTH) step = MD5_BUCKET_MIN_GROWTH;
    u64 grown = static_cast<u64>(count) + step;
    if (grown > kMaxRecords) grown = count < kMaxRecords ? kMaxRecords : 0;
    return static_cast<u32>(grown);
}

bool MD5Store::Resize(Bucket* bucket, u32 capacity) {
    if (capacity < bucket->count || capacity > kMaxRecords) return false;
    MD5Record* records = nullptr;
    if (capacity) {
        records = static_cast<MD5Record*>(SystemAlloc(capacity * MD5_RECORD_LENGTH));
        if (!records) return false;
        if (bucket->count) memcpy(records, bucket->records, bucket->count * MD5_RECORD_LENGTH);
    }
    // The old array goes only after the new one is filled, so a failed allocation leaves the
    // bucket as it was. Capacity 0 ends with a null array, as when Trim meets a bucket without
    // records.
    SystemFree(bucket->records);
    bucket->records = records;
    bucket->capacity = capacity;
    return true;
}

bool MD5Store::Reserve(u32 capacity) {
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b)
        if (m_buckets[b].capacity < capacity && !Resize(&m_buckets[b], capacity)) return false;
    return true;
}

bool MD5Store::Add(const u8* digest, u32 value) {
    Bucket* bucket = &m_buckets[digest[0]];
    if (bucket->count == bucket->capacity) {
        u32 grown = GrownCapacity(bucket->count);
        if (grown <= bucket->count || !Resize(bucket, grown)) return false;
    }
    MD5Record* record = &bucket->records[bucket->count++];
    memcpy(record->digest, digest, MD5_RECORD_DIGEST_LENGTH);
    record->value = value;
    m_sorted = 0;
    if (m_index) DropIndex();
    return true;
}

void MD5Store::DropIndex() {
    SystemFree(m_index);
    m_index = nullptr;
    m_indexBits = 0;
}

void MD5Store::BuildIndex() {
    DropIndex();
    if (!m_sorted) return;
    u64 total = 0;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) total += m_buckets[b].count;
    // One slot for every two records or so: bits = floor(log2(total)) - 1,
    // at most 24 (a 64 MB index). Eight bits would be the buckets alone.
    u32 bits = 0;
    while (bits < 63 && (total >> (bits + 1)) != 0) ++bits;
    bits = bits > 0 ? bits - 1 : 0;
    if (bits > 24) bits = 24;
    if (bits <= 8) return;
    // 4096 records give 11 bits: 8 slots a bucket, 2048 in all. Shifting a head right by 21 leaves
    // its first 11 bits, and the low three of those pick the slot inside the bucket.
    const u32 perBucket = 1u << (bits - 8);
    const u32 shift = 32 - bits;
    u32* index = static_cast<u32*>(SystemAlloc(static_cast<u32>(sizeof(u32)) << bits));
    if (!index) return;
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) {
        const Bucket& bucket = m_buckets[b];
        u32* slots = index + b * perBucket;
        u32 position = 0;
        for (u32 slot = 0; slot < perBucket; ++slot) {
            // The position carries over from slot to slot, so a bucket is walked once. A slot
            // without records gets the position where the next one starts, or the count, which
            // makes its search length 0.
            while (position < bucket.count && ((LoadHead(bucket.records[position].digest) >> shift) & (perBucket - 1)) < slot)
                ++position;
            slots[slot] = position;
        }
    }
    m_index = index;
    m_indexBits = bits;
}

void MD5Store::Sort() {
    DropIndex();
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b) {
        Bucket& bucket = m_buckets[b];
        if (bucket.count > 1) std::sort(bucket.records, bucket.records + bucket.count, DigestBefore);
    }
    m_sorted = 1;
}

void MD5Store::Trim() {
    for (u32 b = 0; b < MD5_STORE_BUCKETS; ++b)
        if (m_buckets[b].capacity > m_buckets[b].count) Resize(&m_buckets[b], m_buckets[b].count);
}

const MD5Record* MD5Store::FindRun(const u8* digest, u32* count) const {
    *count = 0;
    const Bucket& bucket = m_buckets[digest[0]];
    const MD5Record* end = bucket.records + bucket.count;
    // Lower bound of the digest, halving without branches on its first four
    // bytes as a big-endian number (the whole digest decides only between
    // equal heads); the records either half may look at next are fetched
    // ahead. Then the run of equal records.
    const u32 head = LoadHead(digest);
    const MD5Record* base = bucket.records;
    u32 length = bucket.count;
    if (m_index) {
        // Only the records of the digest's slot can equal it.
        const u32 slot = head >> (32 - m_indexBits);
        const u32 last = (1u << (m_indexBits - 8)) - 1;
        const u32 first = m_index[slot];
        // After a bucket's last slot the index goes on with another bucket, whose positions start
        // from 0 again.
        const u32 stop = (slot & last) != last ? m_index[slot + 1] : bucket.count;
        base += first;
        length = stop - first;
    }
    // The first record not below the digest stays within base and base + length. Both outcomes cut
    // the length alike, 5 to 3 to 2 to 1, and the last record is compared after the loop.
    while (length > 1) {
        const u32 half = length / 2;
        __builtin_prefetch(base + (length - half) / 2);
        __builtin_prefetch(base + half + (length - half) / 2);
        const MD5Record* mid = base + half - 1;
        const u32 midHead = LoadHead(mid->digest);
        const bool below = midHead < head || (midHead == head && CompareMD5Digests(mid->digest, digest) < 0);
        base = below ? base + half : base;
        length -= half;
    }
    if (length == 1 && CompareMD5Digests(base->digest, digest) < 0) ++base;
    // The base may already be the bucket's end, so the end is tested before a record is read.
    const MD5Record* record = base;
    while (record != end && CompareMD5Digests(record->digest, digest) == 0) ++record;
    *count = static_cast<u32>(record - base);
    return base;
}

bool MD5Store::Find(const u8* digest, TCheckedArray<u32>* values) const {
    if (!m_sorted) {
        const Bucket& bucket = m_buckets[digest[0]];
        const MD5Record* end = bucket.records + bucket.count;
        for (const MD5Record* record = bucket.records; record != end; ++record)
            if (CompareMD5Digests(record->digest, digest) == 0 && !values->Append(record->value)) return false;
        return true;
    }
    u32 count = 0;
    const MD5Record* run = FindRun(digest, &count);
    for (u32 i = 0; i < count; ++i)
        if (!values->Append(run[i].value)) return false;
    return true;
}
