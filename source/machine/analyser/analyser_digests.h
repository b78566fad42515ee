// What the file analyser keeps for the digests of one scanned object: the
// area digests computed so far and the answer of the whole-file lookup in
// the MD5 database, made once per object.
#pragma once

#include <cstddef>

#include "database/query/query_interfaces.h"
#include "machine/analyser/md5_cache.h"
#include "runtime/types.h"

// Option-store code that makes every area digest visible to the host (the
// byte 0x40 followed by the letters M, D, 5).
const u32 VM_DIGEST_EXPORT_CODE = 0x404D4435;
// The system buffer that receives a digest for the host.
const u32 VM_DIGEST_BUFFER_ID = 0x60000103;
// Results of the whole-file lookup.
enum FileDigestLookup : u32 {
    FILE_DIGEST_NOT_LISTED = 0,
    FILE_DIGEST_LISTED = 1,
    FILE_DIGEST_NO_ANSWER = 2,
};

struct AnalyserDigests {
    AnalyserDigests() : fileAnswer(nullptr), lookedUp(0) {}
    ~AnalyserDigests() {
        if (fileAnswer) fileAnswer->Release();
    }
    AnalyserDigests(const AnalyserDigests&) = delete;
    AnalyserDigests& operator=(const AnalyserDigests&) = delete;

    MD5Cache cache;
    IResultSet* fileAnswer;  // rows of the file's digest; null when none
    u8 lookedUp;
};

// The host's list of objects, read at these offsets of its records (the
// entry's name follows its detail pointer: at 32 in the product).
enum HostObjectListOffsets : u32 {
    HOST_LIST_WORD = 4,
    HOST_LIST_COUNT = 8,
    HOST_LIST_ENTRIES = 12,
    HOST_ENTRY_ID = 4,
    HOST_ENTRY_FIRST_FLAG = 8,
    HOST_ENTRY_SECOND_FLAG = 12,
    HOST_ENTRY_FIELDS = 16,  // u16, u16, u32, u32 up to 28
    HOST_ENTRY_DETAIL = 28,
    HOST_ENTRY_NAME = HOST_ENTRY_DETAIL + sizeof(void*),
    HOST_DETAIL_WORD = 4,
    HOST_DETAIL_KIND = 8,
    HOST_DETAIL_WORDS = 10,  // three u16 up to 16
    HOST_DETAIL_BYTES = 16,  // 30 bytes copied as they are
    HOST_DETAIL_THIRD_FLAG = 20,
    HOST_DETAIL_BYTE_COUNT = 30,
};

// Request kinds of the object information.
enum ObjectInfoKind : u8 {
    OBJECT_INFO_COUNTS = 3,
    OBJECT_INFO_DETAILS = 4,
    OBJECT_INFO_FLAGS = 5,
    OBJECT_INFO_NAMES = 6,
};

// The option that holds the host's object list.
const u32 VM_OPTION_OBJECT_LIST = 3;

// The kind-3 record: length word, n, the counts of detail kinds 1-3 with the
// second flag clear, then with it set.
struct ObjectInfoCounts {
    u32 length;
    u16 count;
    u16 clear[3];
    u16 set[3];
};
static_assert(offsetof(ObjectInfoCounts, set) + sizeof(ObjectInfoCounts::set) == 18, "ObjectInfoCounts layout");
static_assert(offsetof(ObjectInfoCounts, count) == 4, "ObjectInfoCounts layout");
static_assert(offsetof(ObjectInfoCounts, clear) == 6, "ObjectInfoCounts layout");
static_assert(offsetof(ObjectInfoCounts, set) == 12, "ObjectInfoCounts layout");

// Sizes of the kind-4 record's parts.
enum ObjectInfoSizes : u32 {
    OBJECT_INFO_HEAD = 4,          // length word
    OBJECT_INFO_DETAILS_START = 10,  // after list word and n
    OBJECT_INFO_LIST_START = 6,    // kinds 5 and 6, after n
    OBJECT_INFO_ENTRY_FIELDS = 18,
    OBJECT_INFO_DETAIL_FIELDS = 43,
};
