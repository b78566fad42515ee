// Any bytes as the host backing file of the MD5 database. The database is
// begun over it: when the stored database is taken over, every answer of a
// lookup must be a record of the stored content (whatever the stored bucket
// offsets say), and a content laid out as the database writes it must answer
// every record. When the file is emptied instead, records cut from the input
// are filed and each must answer its value. Nothing may leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "database/md5/md5_database.h"
#include "database/md5/md5_store.h"
#include "fuzz/targets/backing_file.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"

namespace {

// The key and fingerprint the seeds were written with (host version 1.0).
const u8 kKey[] = "fuzz-md5db-key-0123456789";
const u8 kFingerprint[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const u32 kMaxProbes = 32;

// One stored record, 20 bytes as the store keeps them.
struct Record {
    u8 digest[16];
    u32 value;
};
static_assert(sizeof(Record) == 20, "a stored record");

std::vector<Record> Cut(const u8* data, size_t size) {
    std::vector<Record> records(size / 20);
    if (!records.empty()) memcpy(records.data(), data, records.size() * 20);
    return records;
}

// The values Select finds among `candidates` in the digest's answer; false
// when the query itself answered false.
bool Answer(IDatabase* database, const u8* digest, const std::vector<u32>& candidates, std::vector<u32>* found) {
    addr_word key = AddressWord(digest);
    IResultSet* answer = nullptr;
    if (!database->Query(DB_TABLE_MD5_LOOKUP, 0, &key, &answer)) {
        FUZZ_CHECK(answer == nullptr);
        return false;
    }
    if (!answer) return true;
    addr_word column = 0;
    FUZZ_CHECK(!answer->First(column, &column));
    for (addr_word value : candidates) {
        IResultSet* selected = nullptr;
        FUZZ_CHECK(answer->Select(0, &value, &selected));
        if (selected) {
            found->push_back(static_cast<u32>(value));
            selected->Release();
        }
    }
    answer->Release();
    return true;
}

bool HasRecord(const std::vector<Record>& records, const u8* digest, u32 value) {
    for (const Record& record : records)
        if (record.value == value && memcmp(record.digest, digest, 16) == 0) return true;
    return false;
}

// The content as the database lays it out: each bucket at its offset, its
// records of that first byte, in order.
bool LaidOut(const std::vector<Record>& records, const std::vector<u32>& state) {
    if (state[0] != 0) return false;
    for (u32 b = 0; b < 256; ++b) {
        u64 begin = state[b];
        u64 end = b < 255 ? state[b + 1] : records.size() * 20ull;
        if (begin % 20 || end % 20 || begin > end || end > records.size() * 20ull) return false;
        for (u64 i = begin / 20; i < end / 20; ++i) {
            if (records[i].digest[0] != b) return false;
            if (i > begin / 20 && CompareMD5Digests(records[i - 1].digest, records[i].digest) > 0) return false;
        }
    }
    return true;
}

void Run(const uint8_t* data, size_t size) {
    testhost::TestHostServices services;
    testhost::StoreHost host(services);
    IScanObject* file =
        fuzzbacking::OpenInputFile(host, fuzzbacking::Folder("md5dbfuzz"), "md5.db", data, size);

    CVMD5DB* db = new CVMD5DB();
    FUZZ_CHECK(db && db->IsEnabled());
    TCheckedArray<u8> key;
    TCheckedArray<u8> fingerprint;
    key.AppendRange(kKey, sizeof(kKey) - 1);
    fingerprint.AppendRange(kFingerprint, sizeof(kFingerprint));
    db->SetUp(&services, nullptr, 1, &key, file, &fingerprint, static_cast<u32>(size));
    db->Populate()->BeginPopulate(true);
    FUZZ_CHECK(db->IsReady());
    IDatabase* database = db->Database();

    std::vector<Record> records;
    bool complete = false;
    if (db->Storage().IsReused()) {
        FUZZ_CHECK(db->Populate()->Add(kFingerprint, 1));
        FUZZ_CHECK(db->Populate()->Finalize());
        IScanObject* store = db->Storage().GetStorageObject();
        u64 contentSize = 0;
        FUZZ_CHECK(store && store->GetSize(&contentSize));
        const std::vector<u8> content = fuzzbacking::ReadContent(store, contentSize);
        records = Cut(content.data(), content.size());
        TCheckedArray<u8> saved;
        db->SaveState(&saved);
        FUZZ_CHECK(saved.Count() == 1024);
        std::vector<u32> state(256);
        memcpy(state.data(), saved.Data(), 1024);
        saved.Free();
        complete = contentSize && contentSize % 20 == 0 && LaidOut(records, state);
    } else {
        records = Cut(data, size < kMaxProbes * 20 ? size : kMaxProbes * 20);
        for (const Record& record : records) FUZZ_CHECK(db->Populate()->Add(record.digest, record.value));
        FUZZ_CHECK(db->Populate()->Finalize());
        complete = !records.empty();
    }

    std::vector<u32> candidates;
    for (size_t i = 0; i < records.size() && i < kMaxProbes; ++i) candidates.push_back(records[i].value);
    candidates.push_back(0xFFFFFFFF);
    for (size_t i = 0; i < records.size() && i < kMaxProbes; ++i) {
        std::vector<u32> found;
        bool answered = Answer(database, records[i].digest, candidates, &found);
        // Whatever the offsets say, an answer holds only stored records.
        for (u32 value : found) FUZZ_CHECK(HasRecord(records, records[i].digest, value));
        if (complete) {
            FUZZ_CHECK(answered && !db->HasLookupFailed());
            bool own = false;
            for (u32 value : found) own = own || value == records[i].value;
            FUZZ_CHECK(own);
        }
    }
    std::vector<u32> found;
    Answer(database, kFingerprint, candidates, &found);
    for (u32 value : found) FUZZ_CHECK(HasRecord(records, kFingerprint, value));
    IResultSet* intact = nullptr;
    if (database->Query(DB_TABLE_MD5_STORAGE, 0, nullptr, &intact) && intact) intact->Release();

    file->Release();
    delete db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    testhost::TestAllocator allocator;
    {
        testhost::ScopedAllocator scoped(&allocator);
        Run(data, size);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
