// The MD5 database's records while they are in memory: 256 buckets, one per
// first digest byte, each an array of {digest, value} records that grows in
// steps of at least 100 records. The bucket array comes from the engine
// allocator; the record arrays come from the process heap.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/memory/checked_array.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

enum : u32 {
    MD5_RECORD_DIGEST_LENGTH = 16,
    MD5_RECORD_LENGTH = 20,
    MD5_STORE_BUCKETS = 256,
    // Fewest records a bucket grows by.
    MD5_BUCKET_MIN_GROWTH = 100,
};

// One record as it lies in memory and in the store's content: the digest,
// then the value, little-endian.
struct MD5Record {
    u8 digest[MD5_RECORD_DIGEST_LENGTH];
    u32 value;
};

static_assert(sizeof(MD5Record) == MD5_RECORD_LENGTH, "MD5 record layout");
static_assert(offsetof(MD5Record, value) == MD5_RECORD_DIGEST_LENGTH, "MD5 record layout");

// Orders two digests as unsigned bytes (memcmp order), a word at a time.
inline int CompareMD5Digests(const u8* left, const u8* right) {
    for (u32 at = 0; at < MD5_RECORD_DIGEST_LENGTH; at += 4) {
        u32 a;
        u32 b;
        memcpy(&a, left + at, 4);
        memcpy(&b, right + at, 4);
        if (a != b) return __builtin_bswap32(a) < __builtin_bswap32(b) ? -1 : 1;
    }
    return 0;
}

class MD5Store : public MemoryBase {
public:
    struct Bucket {
        u32 count;
        u32 capacity;
        MD5Record* records;
    };

    // Null without memory for the bucket array.
    static MD5Store* Create();
    ~MD5Store() override;
    MD5Store(const MD5Store&) = delete;
    MD5Store& operator=(const MD5Store&) = delete;

    // The capacity a full bucket of `count` records grows to; 0 when it
    // would not fit the allocator's size.
    static u32 GrownCapacity(u32 count);

    // Gives every bucket below `capacity` that capacity. False when memory
    // runs out (buckets already grown keep their arrays).
    bool Reserve(u32 capacity);
    // Appends {digest, value} to the digest's bucket; false, with nothing
    // added, when the bucket cannot grow.
    bool Add(const u8* digest, u32 value);
    // Orders every bucket by digest; lookups then search instead of scan.
    void Sort();
    // Cuts every bucket's array to its count; a failed cut keeps the array.
    void Trim();
    // Sorted buckets: indexes them by the digests' leading bits (a little
    // more than the bucket's first byte: about two records a slot) so that a
    // lookup searches a slot instead of a whole bucket. Without memory for
    // it, or with too few records to gain, lookups search the buckets.
    // Adding or sorting again drops the index.
    void BuildIndex();
    bool HasIndex() const { return m_index != nullptr; }
    // Appends the values of the records equal to `digest`; false without
    // memory for them.
    bool Find(const u8* digest, TCheckedArray<u32>* values) const;
    // Sorted buckets: the first record equal to `digest` and the number of
    // equal records after it (*count 0, and any place, when there is none).
    const MD5Record* FindRun(const u8* digest, u32* count) const;

    const Bucket& GetBucket(u32 index) const { return m_buckets[index & 0xFF]; }
    bool IsSorted() const { return m_sorted != 0; }

private:
    MD5Store() : m_buckets(nullptr), m_index(nullptr), m_indexBits(0), m_sorted(0) {}
    static bool Resize(Bucket* bucket, u32 capacity);
    void DropIndex();

    Bucket* m_buckets;
    // Slot s (the digest's first m_indexBits bits) holds the position in its
    // bucket of the first record whose leading bits are not below s; a
    // bucket's last slot ends at the bucket's count.
    u32* m_index;
    u32 m_indexBits;
    u8 m_sorted;
};
