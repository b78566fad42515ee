// The MD5 database: growth of its buckets, lookups by digest in memory and
// through the protected store (own temporary file, host storage object, host
// backing file taken over by a later run), equal digests, a store changed
// beneath the database, bucket offsets that do not describe the content, a
// store that cannot be built, and the faces as a host calls them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/digests/md5.h"
#include "database/md5/md5_database.h"
#include "database/md5/md5_result_set.h"
#include "database/md5/md5_store.h"
#include "host/raw_call.h"
#include "host/objects/store_directory.h"
#include "host/objects/temp_file_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "../../scanaccess/store/md5_store_fixture.h"
#include "scanaccess/store/md5_store_layout.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace md5_database_test {

namespace {

using md5store::FileBytes;
using md5store::FillArray;
using md5store::StoreFolder;
using md5store::WriteFileBytes;
using testhost::RawCall;
using testhost::ScopedAllocator;
using testhost::TestAllocator;

// The record as it lies in the store's content.
struct RawMD5Record {
    uint8_t digest[16];
    uint32_t value;
};
static_assert(sizeof(RawMD5Record) == 20, "store record layout");
static_assert(offsetof(RawMD5Record, value) == 16, "store record layout");
static_assert(sizeof(MD5Record) == sizeof(RawMD5Record), "store record layout");

struct Digest {
    u8 bytes[16];
    bool operator<(const Digest& other) const { return memcmp(bytes, other.bytes, 16) < 0; }
    bool operator==(const Digest& other) const { return memcmp(bytes, other.bytes, 16) == 0; }
};

Digest Md5Of(const std::string& text) {
    CMD5 md5(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
    Digest digest;
    md5.CopyDigest(digest.bytes);
    return digest;
}

// A digest with a chosen first byte.
Digest WithFirstByte(u8 first, const std::string& text) {
    Digest digest = Md5Of(text);
    digest.bytes[0] = first;
    return digest;
}

enum class Mode { Memory, OwnFile, HostStorage };

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Memory: return "in memory";
        case Mode::OwnFile: return "own temporary file";
        case Mode::HostStorage: return "host storage object";
    }
    return "";
}

// One database with the host doubles it may use.
struct DbRig {
    DbRig() : host(services), db(new CVMD5DB()) {}
    ~DbRig() { delete db; }
    DbRig(const DbRig&) = delete;
    DbRig& operator=(const DbRig&) = delete;

    void SetUp(void* storageContext = nullptr, IScanObject* hostFile = nullptr, u32 expectedSize = 0,
               std::vector<u8> keyBytes = md5store::TestKey(),
               std::vector<u8> fingerprintBytes = md5store::TestFingerprint()) {
        TCheckedArray<u8> key;
        TCheckedArray<u8> fingerprint;
        FillArray(&key, keyBytes);
        FillArray(&fingerprint, fingerprintBytes);
        db->SetUp(&services, storageContext, 1, &key, hostFile, &fingerprint, expectedSize);
        EXPECT_TRUE(key.IsEmpty());
        EXPECT_TRUE(fingerprint.IsEmpty());
    }

    // Set up and begun as `mode` asks.
    void Begin(Mode mode, u32 expectedSize = 0) {
        if (mode == Mode::HostStorage) storage.emplace(services);
        SetUp(mode == Mode::HostStorage ? &context : nullptr, nullptr, expectedSize);
        db->BeginPopulate(mode != Mode::Memory);
    }

    // Table 24: the answer (null for none) and whether the query answered true.
    IResultSet* Lookup(const Digest& digest, bool* answered) {
        addr_word key = AddressWord(digest.bytes);
        IResultSet* out = nullptr;
        *answered = db->Database()->Query(DB_TABLE_MD5_LOOKUP, 0, &key, &out);
        return out;
    }
    // The ids of `candidates` that Select finds in the digest's answer.
    std::vector<u32> IdsOf(const Digest& digest, const std::vector<u32>& candidates) {
        bool answered = false;
        IResultSet* answer = Lookup(digest, &answered);
        EXPECT_TRUE(answered);
        std::vector<u32> found;
        if (!answer) return found;
        for (addr_word id : candidates) {
            IResultSet* selected = nullptr;
            EXPECT_TRUE(answer->Select(0, &id, &selected));
            if (selected) {
                found.push_back(static_cast<u32>(id));
                selected->Release();
            }
        }
        answer->Release();
        return found;
    }
    // Table 25 from a null start: whether an answer came back.
    bool StorageIntact(bool* answered) {
        IResultSet* out = nullptr;
        *answered = db->Database()->Query(DB_TABLE_MD5_STORAGE, 0, nullptr, &out);
        if (out) out->Release();
        return out != nullptr;
    }
    std::vector<u8> Content() {
        std::vector<u8> bytes;
        IScanObject* store = db->Storage().GetStorageObject();
        u64 size = 0;
        if (store && store->GetSize(&size)) md5store::ReadBack(store, 0, size, &bytes);
        return bytes;
    }
    std::vector<u32> State() {
        TCheckedArray<u8> saved;
        db->SaveState(&saved);
        std::vector<u32> offsets(256);
        if (saved.Count() == 1024) memcpy(offsets.data(), saved.Data(), 1024);
        saved.Free();
        return offsets;
    }

    testhost::TestHostServices services;
    testhost::StoreHost host;
    std::optional<testhost::TempHost> storage;
    int context = 0;
    CVMD5DB* db;
};

class Md5DatabaseTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scope{&allocator};
    StoreFolder folder;
    std::optional<DbRig> rig;

    void SetUp() override { rig.emplace(); }
    void TearDown() override {
        rig.reset();
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
};

// Full buckets grow by a quarter, at least 100 records; an empty bucket
// without capacity gets 100 at its first record.
TEST(Md5StoreTest, FullBucketsGrowByAQuarterAtLeastAHundred) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    struct Case {
        u32 reserved;
        u32 capacity;  // after one record more than `reserved`
    };
    const Case cases[] = {{0, 100}, {1, 101}, {300, 400}, {400, 500}, {1000, 1250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserved);
        MD5Store* store = MD5Store::Create();
        ASSERT_NE(store, nullptr);
        if (c.reserved) {
            ASSERT_TRUE(store->Reserve(c.reserved));
        }
        for (u32 i = 0; i <= c.reserved; ++i) {
            Digest digest = WithFirstByte(7, std::to_string(i));
            ASSERT_TRUE(store->Add(digest.bytes, i));
        }
        EXPECT_EQ(store->GetBucket(7).count, c.reserved + 1);
        EXPECT_EQ(store->GetBucket(7).capacity, c.capacity);
        EXPECT_EQ(store->GetBucket(6).capacity, c.reserved);
        // Sorted, the records are in digest order and all still there.
        store->Sort();
        const MD5Store::Bucket& bucket = store->GetBucket(7);
        for (u32 i = 1; i < bucket.count; ++i)
            ASSERT_LE(memcmp(bucket.records[i - 1].digest, bucket.records[i].digest, 16), 0);
        TCheckedArray<u32> values;
        Digest last = WithFirstByte(7, std::to_string(c.reserved));
        ASSERT_TRUE(store->Find(last.bytes, &values));
        ASSERT_EQ(values.Count(), 1u);
        EXPECT_EQ(values[0], c.reserved);
        values.Free();
        store->Trim();
        EXPECT_EQ(store->GetBucket(7).capacity, c.reserved + 1);
        EXPECT_EQ(store->GetBucket(9).capacity, 0u);
        delete store;
    }
    EXPECT_EQ(MD5Store::GrownCapacity(0xFFFFFFFFu), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Indexed by leading bits, a store answers every digest as a search of the
// whole bucket does: runs of equal digests in their sorted order, digests at
// the first and last slot of a bucket (the last slot of bucket 255 ends the
// index), digests that fall in empty slots. Adding a record drops the index;
// sorting again and indexing again finds the new record.
TEST(Md5StoreTest, IndexedLookupsAnswerAsTheBucketSearch) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    MD5Store* store = MD5Store::Create();
    ASSERT_NE(store, nullptr);
    std::vector<std::pair<Digest, u32>> added;
    auto add = [&](const Digest& digest) {
        u32 value = static_cast<u32>(added.size()) + 1;
        ASSERT_TRUE(store->Add(digest.bytes, value));
        added.emplace_back(digest, value);
    };
    for (u32 i = 0; i < 3000; ++i) add(Md5Of("indexed-" + std::to_string(i)));
    // Slot edges: after the first byte, all zero bits or all one bits.
    for (u32 first : {0x00u, 0x7Fu, 0xFFu}) {
        for (u8 fill : {u8{0x00}, u8{0xFF}}) {
            Digest digest = WithFirstByte(static_cast<u8>(first), "edge");
            memset(digest.bytes + 1, fill, 15);
            add(digest);
        }
    }
    // Runs of equal digests: three of one, two of another in the last bucket.
    for (u32 copy = 0; copy < 3; ++copy) add(added[17].first);
    for (u32 copy = 0; copy < 2; ++copy) add(added[3000 + 5].first);
    store->Sort();
    store->BuildIndex();
    ASSERT_TRUE(store->HasIndex());

    // The expected answer of a digest: the values of its records in the
    // order the bucket holds them.
    auto bucketAnswer = [&](const Digest& digest) {
        std::vector<u32> values;
        const MD5Store::Bucket& bucket = store->GetBucket(digest.bytes[0]);
        for (u32 r = 0; r < bucket.count; ++r)
            if (memcmp(bucket.records[r].digest, digest.bytes, 16) == 0) values.push_back(bucket.records[r].value);
        return values;
    };
    auto indexedAnswer = [&](const Digest& digest) {
        u32 count = 0;
        const MD5Record* run = store->FindRun(digest.bytes, &count);
        std::vector<u32> values;
        for (u32 i = 0; i < count; ++i) values.push_back(run[i].value);
        return values;
    };
    for (const auto& entry : added) {
        std::vector<u32> expected = bucketAnswer(entry.first);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(indexedAnswer(entry.first), expected);
    }
    EXPECT_EQ(indexedAnswer(added[17].first).size(), 4u);
    for (u32 i = 0; i < 2000; ++i) {
        Digest unknown = Md5Of("not-there-" + std::to_string(i));
        if (i % 5 == 0) memset(unknown.bytes + 1, i % 2 ? 0xFF : 0x00, 15);
        ASSERT_EQ(indexedAnswer(unknown), bucketAnswer(unknown)) << i;
    }

    Digest late = Md5Of("added-late");
    ASSERT_TRUE(store->Add(late.bytes, 9999));
    EXPECT_FALSE(store->HasIndex());
    store->Sort();
    store->BuildIndex();
    ASSERT_TRUE(store->HasIndex());
    EXPECT_EQ(indexedAnswer(late), std::vector<u32>{9999});
    delete store;
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Many digests, the first and last buckets included, answer their ids and
// only theirs; unknown digests answer nothing; the store's content is the
// buckets in order, each sorted, at the offsets of the state.
TEST_F(Md5DatabaseTest, ManyDigestsAnswerTheirIdsInEveryMode) {
    for (Mode mode : {Mode::Memory, Mode::OwnFile, Mode::HostStorage}) {
        SCOPED_TRACE(ModeName(mode));
        rig.emplace();
        rig->Begin(mode);
        ASSERT_TRUE(rig->db->IsReady());
        EXPECT_EQ(rig->db->IsMemoryOnly(), mode == Mode::Memory);

        std::vector<std::pair<Digest, u32>> added;
        for (u32 i = 0; i < 6000; ++i) {
            // A few in bucket 0 and in bucket 255, which ends at the content's end.
            Digest digest = i % 97 == 0 ? WithFirstByte(i % 2 ? 0xFF : 0x00, "edge" + std::to_string(i))
                                        : Md5Of("file-" + std::to_string(i));
            u32 id = rig->db->NewId();
            ASSERT_EQ(id, i + 1);
            ASSERT_TRUE(rig->db->Add(digest.bytes, id));
            added.emplace_back(digest, id);
        }
        // Sized for one record per bucket, the buckets grew while filling.
        const MD5Store* buckets = rig->db->Buckets();
        ASSERT_NE(buckets, nullptr);
        EXPECT_GE(buckets->GetBucket(0x00).capacity, 100u);
        EXPECT_EQ(buckets->GetBucket(0xFF).capacity, 101u);
        ASSERT_TRUE(rig->db->Finalize());
        EXPECT_EQ(rig->db->Buckets() == nullptr, mode != Mode::Memory);
        // A second finalization has nothing more to do and changes nothing.
        std::vector<u32> finalState = rig->State();
        EXPECT_TRUE(rig->db->Finalize());
        EXPECT_EQ(rig->State(), finalState);

        const size_t step = mode == Mode::Memory ? 1 : 13;
        for (size_t i = 0; i < added.size(); ++i) {
            if (i % 97 && i % step) continue;
            const u32 id = added[i].second;
            ASSERT_EQ(rig->IdsOf(added[i].first, {id, id + 1, id - 1}), std::vector<u32>{id}) << i;
        }
        for (u32 i = 0; i < 300; ++i) {
            Digest unknown = i % 3 ? Md5Of("other-" + std::to_string(i))
                                   : WithFirstByte(i % 2 ? 0xFF : 0x00, "none" + std::to_string(i));
            bool answered = false;
            EXPECT_EQ(rig->Lookup(unknown, &answered), nullptr) << i;
            EXPECT_TRUE(answered);
        }
        bool answered = false;
        EXPECT_TRUE(rig->StorageIntact(&answered));
        EXPECT_TRUE(answered);
        EXPECT_FALSE(rig->db->HasLookupFailed());
        IResultSet* out = nullptr;
        EXPECT_FALSE(rig->db->Database()->Query(23, 0, nullptr, &out));
        EXPECT_EQ(out, nullptr);

        if (mode == Mode::Memory) continue;
        std::vector<u8> content = rig->Content();
        ASSERT_EQ(content.size(), 20 * added.size());
        std::vector<std::pair<Digest, u32>> expected = added;
        std::sort(expected.begin(), expected.end(),
                  [](const std::pair<Digest, u32>& a, const std::pair<Digest, u32>& b) { return a.first < b.first; });
        std::vector<u32> state = rig->State();
        for (size_t r = 0; r < expected.size(); ++r) {
            RawMD5Record record;
            memcpy(&record, &content[20 * r], 20);
            ASSERT_EQ(memcmp(record.digest, expected[r].first.bytes, 16), 0) << r;
            // The first record of each bucket sits at its offset.
            if (r == 0 || record.digest[0] != expected[r - 1].first.bytes[0]) {
                EXPECT_EQ(state[record.digest[0]], 20 * r);
            }
        }
        for (u32 b = 1; b < 256; ++b) EXPECT_GE(state[b], state[b - 1]);
    }
}

// The digests an independent MD5 gives are found by the library's own
// digests of the same texts. Made with:
//   python3 -c "import hashlib
//   for i in range(16): print(hashlib.md5(('sample-%d' % i).encode()).hexdigest())"
TEST_F(Md5DatabaseTest, DigestsOfAnIndependentMd5AreFound) {
    const char* const hexDigests[] = {
        "dc8408b2861e12618292b58dfa4fb551",
        "9a79e2fee965907e2b9df462c0d65c0b",
        "8f9448673d9d417d51d3ebafa175c8c7",
        "067f652f7d3cf3e0c8906078f1aa2233",
        "5816d968cb2b7c2f2269152aab347ab3",
        "f4361364737bbc6eba8f98032b2e491a",
        "a714e0736318127a16e7fd42fcf5573d",
        "6578597a37e5f02982993b7b44a327d5",
        "500eb2f2f6aeeb3eb34e1df228245a65",
        "bfc3a4c1033e73080eeea7925517a829",
        "fb4c5c19c743dfc5f7190d08d1d1bff4",
        "f8f3f5d7cb5c2ea67ecac25a821fbf2c",
        "1847cbbbc3868c037f39e7bf06951ce1",
        "4db0dd49153afc7c2c2ccc47f17932a9",
        "532596ad258bf560671b932d9e653a3f",
        "a0c95ea75fa93694001289542c7d5e37",
    };
    std::vector<Digest> digests;
    for (const char* hex : hexDigests) {
        Digest digest;
        for (int i = 0; i < 16; ++i) {
            unsigned byte = 0;
            ASSERT_EQ(sscanf(hex + 2 * i, "%2x", &byte), 1);
            digest.bytes[i] = static_cast<u8>(byte);
        }
        digests.push_back(digest);
    }

    for (Mode mode : {Mode::Memory, Mode::OwnFile}) {
        SCOPED_TRACE(ModeName(mode));
        rig.emplace();
        rig->Begin(mode, 16 * 20);
        for (const Digest& digest : digests) ASSERT_TRUE(rig->db->Add(digest.bytes, rig->db->NewId()));
        ASSERT_TRUE(rig->db->Finalize());
        for (u32 i = 0; i < 16; ++i)
            EXPECT_EQ(rig->IdsOf(Md5Of("sample-" + std::to_string(i)), {i + 1}), std::vector<u32>{i + 1}) << i;
        for (u32 i = 16; i < 48; ++i) EXPECT_TRUE(rig->IdsOf(Md5Of("sample-" + std::to_string(i)), {1}).empty());
    }
}

// One digest filed with ids 1 and 2 answers both and nothing else; the
// answer has no rows to walk.
TEST_F(Md5DatabaseTest, EqualDigestsAnswerBothIds) {
    for (Mode mode : {Mode::Memory, Mode::OwnFile}) {
        SCOPED_TRACE(ModeName(mode));
        rig.emplace();
        rig->Begin(mode);
        Digest twice = Md5Of("twice");
        Digest neighbour = twice;
        neighbour.bytes[15] ^= 1;
        ASSERT_TRUE(rig->db->Add(twice.bytes, 1));
        ASSERT_TRUE(rig->db->Add(neighbour.bytes, 3));
        ASSERT_TRUE(rig->db->Add(twice.bytes, 2));
        ASSERT_TRUE(rig->db->Finalize());
        EXPECT_EQ(rig->IdsOf(twice, {1, 2, 3}), (std::vector<u32>{1, 2}));
        EXPECT_EQ(rig->IdsOf(neighbour, {1, 2, 3}), std::vector<u32>{3});

        bool answered = false;
        IResultSet* answer = rig->Lookup(twice, &answered);
        ASSERT_NE(answer, nullptr);
        addr_word value = 0xAAAA;
        IResultSet* other = nullptr;
        EXPECT_FALSE(answer->First(0, &value));
        EXPECT_FALSE(answer->Next(0, &value));
        EXPECT_FALSE(answer->GetValue(0, &value));
        EXPECT_FALSE(answer->GetExtraValue(0, 1, &value));
        EXPECT_FALSE(answer->Clone(&other));
        EXPECT_EQ(value, 0xAAAAu);
        EXPECT_EQ(other, nullptr);
        EXPECT_FALSE(answer->Select(0, nullptr, &other));
        answer->Release();
    }
}

// Without records the store's content is empty: the first lookup finds
// nothing and fails, every later query answers false.
TEST_F(Md5DatabaseTest, EmptyPersistentStoreFindsNothingThenRefuses) {
    rig->Begin(Mode::OwnFile);
    ASSERT_TRUE(rig->db->Finalize());
    bool answered = false;
    EXPECT_EQ(rig->Lookup(Md5Of("x"), &answered), nullptr);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(rig->db->HasLookupFailed());
    EXPECT_EQ(rig->Lookup(Md5Of("x"), &answered), nullptr);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(rig->StorageIntact(&answered));
    EXPECT_FALSE(answered);
}

// A byte changed in the backing file fails the lookup that reads its block;
// table 25 leaves its answer null from then on.
TEST_F(Md5DatabaseTest, ChangedStoreBlockFailsLookupAndStorageCheck) {
    rig->Begin(Mode::OwnFile);
    std::vector<Digest> digests;
    for (u32 i = 0; i < 1000; ++i) {
        digests.push_back(Md5Of("block-" + std::to_string(i)));
        ASSERT_TRUE(rig->db->Add(digests.back().bytes, i + 1));
    }
    ASSERT_TRUE(rig->db->Finalize());
    std::string path = md5store::OwnFilePath(&rig->db->Storage());
    ASSERT_FALSE(path.empty());
    // The lowest digest lies in the content's first block.
    Digest lowest = *std::min_element(digests.begin(), digests.end());
    std::vector<u8> raw = FileBytes(path);
    ASSERT_GT(raw.size(), 4096u + 20);
    raw[4096 + 8] ^= 0x10;
    WriteFileBytes(path, raw);

    bool answered = false;
    EXPECT_EQ(rig->Lookup(lowest, &answered), nullptr);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(rig->db->HasLookupFailed());
    EXPECT_TRUE(rig->db->Storage().IsStorageInvalid());
    EXPECT_FALSE(rig->StorageIntact(&answered));
    EXPECT_EQ(rig->Lookup(digests[500], &answered), nullptr);
    EXPECT_FALSE(answered);
}

// A store that cannot be built disables the database: adds and
// finalization answer false, lookups find nothing, table 25 then refuses.
TEST_F(Md5DatabaseTest, StoreThatCannotBeBuiltDisablesTheDatabase) {
    struct Case {
        const char* name;
        bool emptyKey;
        bool refuseDirectory;
    };
    const Case cases[] = {{"no key", true, false}, {"directory refuses the file", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.emplace();
        rig->host.refuseOpenEntry = c.refuseDirectory;
        rig->SetUp(nullptr, nullptr, 0, c.emptyKey ? std::vector<u8>() : md5store::TestKey());
        rig->db->BeginPopulate(true);
        EXPECT_FALSE(rig->db->IsReady());
        EXPECT_FALSE(rig->db->IsEnabled());
        EXPECT_EQ(rig->db->Storage().GetStorageObject(), nullptr);
        EXPECT_FALSE(rig->db->Add(Md5Of("a").bytes, rig->db->NewId()));
        EXPECT_FALSE(rig->db->Finalize());
        bool answered = false;
        EXPECT_EQ(rig->Lookup(Md5Of("a"), &answered), nullptr);
        EXPECT_TRUE(answered);
        EXPECT_FALSE(rig->StorageIntact(&answered));
        EXPECT_FALSE(answered);
        EXPECT_TRUE(folder.Names().empty());
    }
}

// Opens (creating) a host backing file in the folder through the directory
// double.
IScanObject* OpenHostFile(DbRig& rig, const std::string& folder, const char* name) {
    testhost::ListingDirectory* directory = new testhost::ListingDirectory(&rig.host);
    DirectoryOpenParams params = {folder.c_str(), nullptr, 0};
    IScanObject* file = nullptr;
    if (directory->OpenDirectory(&params)) directory->OpenEntry(name, 1, &file);
    directory->Release();
    return file;
}

// A database written over a host backing file is taken over by a later run
// with the same key, set and host version: nothing is added or written
// again and the same digests answer. Bucket offsets changed in the stored
// state are refused before use: the lookup answers no rows and fails.
TEST_F(Md5DatabaseTest, HostBackingFileRoundTripAndChangedOffsets) {
    std::vector<Digest> digests;
    for (u32 i = 0; i < 800; ++i) digests.push_back(Md5Of("kept-" + std::to_string(i)));
    digests.push_back(WithFirstByte(0xFF, "last"));
    const std::string path = folder.Path("md5.db");
    std::vector<u32> firstState;
    {
        IScanObject* file = OpenHostFile(*rig, folder.path, "md5.db");
        ASSERT_NE(file, nullptr);
        rig->SetUp(nullptr, file, 800 * 20);
        rig->db->BeginPopulate(true);
        ASSERT_TRUE(rig->db->IsReady());
        EXPECT_FALSE(rig->db->Storage().IsReused());
        for (const Digest& digest : digests) ASSERT_TRUE(rig->db->Add(digest.bytes, rig->db->NewId()));
        ASSERT_TRUE(rig->db->Finalize());
        firstState = rig->State();
        file->Release();
        rig.emplace();
    }
    const std::vector<u8> stored = FileBytes(path);
    ASSERT_GT(stored.size(), 4096u + 20 * digests.size());

    // Reopens the file in a fresh run; whether the run took it over.
    auto reopen = [&]() {
        rig.emplace();
        IScanObject* file = OpenHostFile(*rig, folder.path, "md5.db");
        EXPECT_NE(file, nullptr);
        rig->SetUp(nullptr, file, 800 * 20);
        rig->db->BeginPopulate(true);
        file->Release();  // the store holds its own reference
        return rig->db->IsReady() && rig->db->Storage().IsReused();
    };

    ASSERT_TRUE(reopen());
    EXPECT_EQ(rig->State(), firstState);
    Digest late = Md5Of("added in the second run");
    EXPECT_TRUE(rig->db->Add(late.bytes, 5000));
    ASSERT_TRUE(rig->db->Finalize());
    for (u32 i = 0; i < digests.size(); i += 7) EXPECT_EQ(rig->IdsOf(digests[i], {i + 1}), std::vector<u32>{i + 1});
    EXPECT_EQ(rig->IdsOf(digests.back(), {801}), std::vector<u32>{801});
    EXPECT_TRUE(rig->IdsOf(late, {5000}).empty());
    bool answered = false;
    EXPECT_TRUE(rig->StorageIntact(&answered));
    rig.emplace();
    EXPECT_EQ(FileBytes(path), stored);

    // The stored state lies masked after the 24-byte reuse header.
    const std::vector<u8> key = md5store::TestKey();
    auto patchOffset = [&](std::vector<u8>& raw, u32 bucket, u32 value) {
        for (u32 i = 0; i < 4; ++i) {
            size_t at = MD5_STORE_STATE_OFFSET + 4 * bucket + i;
            raw[at] = static_cast<u8>((value >> (8 * i)) ^ key[at % key.size()]);
        }
    };
    const u32 content = static_cast<u32>(20 * digests.size());
    size_t probe = 0;
    while (digests[probe].bytes[0] == 0 || digests[probe].bytes[0] == 0xFF) ++probe;
    const u8 bucket = digests[probe].bytes[0];
    struct Case {
        const char* name;
        u32 patchedBucket;
        u32 value;
    };
    const Case cases[] = {
        {"offset inside a record", bucket, firstState[bucket] + 6},
        {"offsets decreasing", bucket, firstState[bucket + 1u] + 20},
        {"offset past the content", 255, content + 20},
        {"offset far past the content", 255, 0xFFFFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> raw = stored;
        patchOffset(raw, c.patchedBucket, c.value);
        WriteFileBytes(path, raw);
        ASSERT_TRUE(reopen());
        ASSERT_TRUE(rig->db->Finalize());
        EXPECT_EQ(rig->Lookup(digests[probe], &answered), nullptr);
        EXPECT_TRUE(answered);
        EXPECT_TRUE(rig->db->HasLookupFailed());
        EXPECT_FALSE(rig->StorageIntact(&answered));
        EXPECT_FALSE(rig->db->Storage().IsStorageInvalid());
        rig.emplace();
    }
}

// The state is 256 little-endian offsets, appended when saved and taken
// only at its exact size.
TEST_F(Md5DatabaseTest, StateIsTakenOnlyAtItsSize) {
    EXPECT_EQ(rig->db->GetStateSize(), 1024u);
    std::vector<u8> state(1025);
    for (u32 b = 0; b < 256; ++b) {
        u32 offset = 20 * b * 3 + (b << 24);
        memcpy(&state[4 * b], &offset, 4);
    }
    EXPECT_FALSE(rig->db->LoadState(state.data(), 1023));
    EXPECT_FALSE(rig->db->LoadState(state.data(), 1025));
    EXPECT_EQ(rig->State(), std::vector<u32>(256, 0));
    ASSERT_TRUE(rig->db->LoadState(state.data(), 1024));
    TCheckedArray<u8> saved;
    saved.Append(0x5A);
    rig->db->SaveState(&saved);
    ASSERT_EQ(saved.Count(), 1025u);
    EXPECT_EQ(saved[0], 0x5A);
    EXPECT_EQ(memcmp(saved.Data() + 1, state.data(), 1024), 0);
    saved.Free();
}

// The faces as a host reaches them, slot by slot; a second begin with the
// other flag changes nothing.
TEST_F(Md5DatabaseTest, PopulateAndDatabaseSlots) {
    rig->SetUp();
    void* populate = rig->db->Populate();
    EXPECT_EQ((RawCall<u32>(populate, 0)), 1u);
    EXPECT_EQ((RawCall<u32>(populate, 0)), 2u);
    RawCall<void, bool>(populate, 3, false);
    RawCall<void, bool>(populate, 3, true);
    EXPECT_TRUE(rig->db->IsMemoryOnly());
    EXPECT_EQ(rig->db->Storage().GetStorageObject(), nullptr);
    EXPECT_TRUE((RawCall<bool>(populate, 4)));
    EXPECT_EQ((RawCall<u32>(populate, 7)), 1024u);
    Digest digest = Md5Of("slots");
    EXPECT_TRUE((RawCall<bool, const u8*, u32>(populate, 1, digest.bytes, 2)));
    u8 state[1024] = {};
    EXPECT_FALSE((RawCall<bool, const u8*, u32>(populate, 5, state, 1023)));
    EXPECT_TRUE((RawCall<bool>(populate, 2)));

    void* database = rig->db->Database();
    EXPECT_EQ((RawCall<u32, u32>(database, 1, 24)), 5u);
    ErrorRecord status = rig->db->Database()->GetStatus(3);
    EXPECT_FALSE(status.IsSet());
    EXPECT_EQ(status.code, ERR_NOT_INITIALISED);
    addr_word key = AddressWord(digest.bytes);
    IResultSet* answer = nullptr;
    ASSERT_TRUE((RawCall<bool, u32, u32, const addr_word*, IResultSet**>(database, 2, 24, 0, &key, &answer)));
    ASSERT_NE(answer, nullptr);
    addr_word id = 2;
    IResultSet* selected = nullptr;
    addr_word value = 0;
    EXPECT_FALSE((RawCall<bool, u32, addr_word*>(answer, 0, 0, &value)));
    ASSERT_TRUE((RawCall<bool, u32, const addr_word*, IResultSet**>(answer, 4, 0, &id, &selected)));
    ASSERT_NE(selected, nullptr);
    RawCall<void>(selected, 6);
    RawCall<void>(answer, 6);
    IResultSet* intact = nullptr;
    ASSERT_TRUE((RawCall<bool, u32, u32, const addr_word*, IResultSet**>(database, 2, 25, 0, nullptr, &intact)));
    ASSERT_NE(intact, nullptr);
    RawCall<void>(intact, 6);
    EXPECT_FALSE((RawCall<bool, u32, u32, const addr_word*, IResultSet**>(database, 2, 24, 0, &key, nullptr)));
}

// Without memory for an answer the query answers false and nothing is
// lost: the same lookup succeeds once memory is back.
TEST_F(Md5DatabaseTest, NoMemoryForAnAnswerAnswersFalse) {
    rig->Begin(Mode::Memory);
    Digest digest = Md5Of("memory");
    ASSERT_TRUE(rig->db->Add(digest.bytes, 9));
    ASSERT_TRUE(rig->db->Finalize());
    IResultSet* out = nullptr;
    allocator.RefuseAfter(0);
    EXPECT_FALSE(rig->db->Database()->Query(DB_TABLE_MD5_STORAGE, 0, nullptr, &out));
    allocator.RefuseAfter(-1);
    for (long allowed : {0L, 1L}) {
        allocator.RefuseAfter(allowed);
        bool answered = true;
        EXPECT_EQ(rig->Lookup(digest, &answered), nullptr);
        EXPECT_FALSE(answered);
        allocator.RefuseAfter(-1);
    }
    // The answer made for the last lookup was kept: the next query needs no
    // memory for one.
    allocator.RefuseAfter(0);
    ASSERT_TRUE(rig->db->Database()->Query(DB_TABLE_MD5_STORAGE, 0, nullptr, &out));
    allocator.RefuseAfter(-1);
    ASSERT_NE(out, nullptr);
    out->Release();
    bool answered = false;
    IResultSet* answer = rig->Lookup(digest, &answered);
    ASSERT_NE(answer, nullptr);
    addr_word id = 9;
    IResultSet* selected = nullptr;
    allocator.RefuseAfter(0);
    EXPECT_FALSE(answer->Select(0, &id, &selected));
    allocator.RefuseAfter(-1);
    answer->Release();
    EXPECT_FALSE(rig->db->HasLookupFailed());
}

// Without memory for the bucket array the database starts disabled.
TEST_F(Md5DatabaseTest, NoMemoryForBucketsDisables) {
    rig.reset();
    allocator.RefuseAfter(1);  // the database object only
    rig.emplace();
    allocator.RefuseAfter(-1);
    ASSERT_NE(rig->db, nullptr);
    EXPECT_FALSE(rig->db->IsEnabled());
    rig->SetUp();
    rig->db->BeginPopulate(false);
    EXPECT_FALSE(rig->db->IsReady());
    EXPECT_FALSE(rig->db->Add(Md5Of("a").bytes, 1));
    EXPECT_FALSE(rig->db->Finalize());
}

}  // namespace

}  // namespace md5_database_test
