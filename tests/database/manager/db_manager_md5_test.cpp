// The MD5 database the manager creates: the key bytes, set-heads digest,
// expected size and storage-reuse test it is set up with; digests of the
// loaded sets' detection records found in memory and, through a backing
// file of the host, in the protected store (taken over by a later run); a
// store that cannot be finalized and a malformed backing set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "codecs/digests/md5.h"
#include "database/md5/md5_database.h"
#include "../db_manager_kit.h"
#include "manager_test_fixture.h"
#include "host/objects/memory_container.h"
#include "host/objects/store_directory.h"
#include "../../scanaccess/store/md5_store_fixture.h"

namespace db_manager_md5_test {

namespace {

using namespace mgrtest;
using dattest::Route;

// A detection record with the digests of `seeds`: one id for the record.
Bytes DetectionChunk(const std::vector<u8>& seeds) {
    Bytes b = storetest::Item(5, 0, 0);
    b.push_back(0x20);
    for (u8 seed : seeds) storetest::Append(b, storetest::Digest(seed));
    b.push_back(7);
    b.push_back(0);
    return b;
}

Bytes DigestOf(u8 seed) {
    Bytes d;
    for (int i = 0; i < 16; ++i) d.push_back(static_cast<u8>(seed + i));
    return d;
}

dattest::DatSetDesc WithDigests(dattest::DatSetDesc desc, const std::vector<u8>& seeds) {
    desc.images[0].sections.resize(10);
    desc.images[0].sections[4].chunks = {{3, 0x44, DetectionChunk(seeds)}};
    return desc;
}

// The ids among 1 to 8 that table 24's answer for a digest holds (asked
// through Select: an answer has no rows to walk); `answered` is the query's
// flag.
std::vector<u32> Lookup(void* md5, const Bytes& digest, bool* answered = nullptr) {
    const addr_word key = AddressWord(digest.data());
    void* answer = nullptr;
    const bool ok = RawCall<bool>(md5, DB_SLOT_QUERY, 24u, 0u, &key, &answer);
    if (answered) *answered = ok;
    std::vector<u32> ids;
    if (!answer) return ids;
    for (addr_word id = 1; id <= 8; ++id) {
        void* selected = nullptr;
        EXPECT_TRUE(RawCall<bool>(answer, RS_SLOT_SELECT, 0u, &id, &selected));
        if (selected) {
            ids.push_back(static_cast<u32>(id));
            RawCall<void>(selected, RS_SLOT_RELEASE);
        }
    }
    RawCall<void>(answer, RS_SLOT_RELEASE);
    return ids;
}

bool StorageIntact(void* md5) {
    void* answer = nullptr;
    RawCall<bool>(md5, DB_SLOT_QUERY, 25u, 0u, static_cast<const addr_word*>(nullptr), &answer);
    if (answer) RawCall<void>(answer, RS_SLOT_RELEASE);
    return answer != nullptr;
}

class ManagerMD5 : public ManagerTest {
protected:
    void* MD5() {
        void* md5 = nullptr;
        return RawCall<bool>(kit.Manager(), SLOT_MD5_DATABASE, &md5) ? md5 : nullptr;
    }
};

TEST_F(ManagerMD5, DigestsOfTheSetsAreFoundInMemory) {
    HostSet& a = Keep(DatFiles(dattest::BuildSet(WithDigests(LoadableSet(Route::A, 7), {0x10, 0x20}))));
    HostSet& b = Keep(DatFiles(dattest::BuildSet(WithDigests(LoadableSet(Route::B, 3, false), {0x30, 0x10}))));
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(7, a.Descriptor()));
    ASSERT_TRUE(kit.Register(3, b.Descriptor()));
    ASSERT_TRUE(kit.Load());
    EXPECT_EQ(a.SetStatus(), 0);
    EXPECT_EQ(b.SetStatus(), 0);
    void* md5 = MD5();
    ASSERT_NE(md5, nullptr);
    // One id a detection record, in load order; a digest of both sets
    // answers both ids.
    EXPECT_EQ(Lookup(md5, DigestOf(0x20)), std::vector<u32>{1});
    EXPECT_EQ(Lookup(md5, DigestOf(0x30)), std::vector<u32>{2});
    EXPECT_EQ(Lookup(md5, DigestOf(0x10)), (std::vector<u32>{1, 2}));
    bool answered = false;
    EXPECT_TRUE(Lookup(md5, DigestOf(0x11), &answered).empty());
    EXPECT_TRUE(answered);
}

TEST_F(ManagerMD5, StoreThatCannotBeWrittenFailsTheFirstSetsFindFile) {
    // Product not listed for a newer engine: persistent, and no store at hand.
    HostSet& set = Keep(DatFiles(dattest::BuildSet(
        WithDigests(LoadableSet(Route::A, 3, true, DefaultsRecord(23, "16")), {0x10}))));
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(3, set.Descriptor()));
    EXPECT_TRUE(kit.Load());
    EXPECT_EQ(set.FileStatuses(), (std::vector<u16>{4, 0, 0}));
    EXPECT_EQ(set.SetStatus(), 4);
    EXPECT_EQ(kit.Count(), 1);
}

// The product lists of a set's defaults decide, as the set loads, whether
// its digests stay in memory (found after the load) or go to the protected
// store (none at hand here: the first set's find file fails). Each case with
// a manager of its own, which gives every block back when released.
TEST(ManagerProductLists, SetLoadingFollowsTheProductList) {
    struct Case {
        const char* name;
        u16 key;
        const char* list;
        u16 engine;
        bool persistent;
    } const cases[] = {
        {"listed", 23, "5, 17,9", 5300, false},
        {"not listed", 25, "5,9", 5300, true},
        {"17 inside a longer number", 23, "170,1", 5300, true},
        {"listed in an older engine's rows", 30, "17", 5300, true},
        {"older engine, listed in its rows", 30, "4,17", 5299, true},
        {"older engine, not listed", 30, "4", 5299, false},
        {"older engine, listed in a newer engine's rows", 23, "17", 5299, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HostSet> set = DatFiles(dattest::BuildSet(
            WithDigests(LoadableSet(Route::A, 3, true, DefaultsRecord(c.key, c.list)), {0x10})));
        ManagerHost kit(&func_table);
        kit.host.SetEngineVersion(c.engine);
        ASSERT_TRUE(kit.SetMode(2));
        ASSERT_TRUE(kit.Register(3, set->Descriptor()));
        EXPECT_TRUE(kit.Load());
        if (c.persistent) {
            EXPECT_EQ(set->FileStatuses(), (std::vector<u16>{4, 0, 0}));
            EXPECT_EQ(set->SetStatus(), 4);
        } else {
            EXPECT_EQ(set->SetStatus(), 0);
            void* md5 = nullptr;
            ASSERT_TRUE(RawCall<bool>(kit.Manager(), SLOT_MD5_DATABASE, &md5));
            EXPECT_EQ(Lookup(md5, DigestOf(0x10)), std::vector<u32>{1});
        }
        kit.Release();
        EXPECT_EQ(kit.allocator.LiveBlocks(), 0);
    }
}

TEST_F(ManagerMD5, MalformedBackingSetLeavesNoMD5Database) {
    HostSet& set = Keep(DatFiles(dattest::BuildSet(LoadableSet(Route::A, 3))));
    HostSet& backing = Keep(std::unique_ptr<HostSet>(new HostSet));
    backing.Add(Bytes()).Add(Bytes());
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(3, set.Descriptor()));
    ASSERT_TRUE(kit.Register(9, backing.Descriptor()));
    EXPECT_TRUE(kit.Load());
    EXPECT_EQ(backing.SetStatus(), 5);
    EXPECT_EQ(MD5(), nullptr);
    EXPECT_EQ(set.SetStatus(), 0);
}

// Persistent records in a host backing file (the type-9 set): a second run
// with the same sets takes the stored database over.
TEST_F(ManagerMD5, BackingFileRoundTrip) {
    md5store::StoreFolder folder;
    const dattest::BuiltSet built =
        dattest::BuildSet(WithDigests(LoadableSet(Route::A, 3, true, DefaultsRecord(23, "16")), {0x10, 0x20}));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ManagerHost host(&func_table);
        testhost::StoreHost store(host.host);
        IScanObject* file = nullptr;
        {
            testhost::ListingDirectory* directory = new testhost::ListingDirectory(&store);
            DirectoryOpenParams params = {folder.path.c_str(), nullptr, 0};
            ASSERT_TRUE(directory->OpenDirectory(&params));
            ASSERT_TRUE(directory->OpenEntry("md5.db", 1, &file));
            directory->Release();
        }
        std::unique_ptr<HostSet> set = DatFiles(built), backing(new HostSet);
        backing->streams.push_back(file);
        backing->files.push_back(std::unique_ptr<DatFileStatus>(new DatFileStatus{}));
        ASSERT_TRUE(host.SetMode(2));
        ASSERT_TRUE(host.Register(3, set->Descriptor()));
        ASSERT_TRUE(host.Register(9, backing->Descriptor()));
        ASSERT_TRUE(host.Load());
        EXPECT_EQ(set->SetStatus(), 0);
        EXPECT_EQ(backing->SetStatus(), 0);
        EXPECT_EQ(backing->File(0).kind, 5);
        void* md5 = nullptr;
        ASSERT_TRUE(RawCall<bool>(host.Manager(), SLOT_MD5_DATABASE, &md5));
        EXPECT_EQ(Lookup(md5, DigestOf(0x20)), std::vector<u32>{1});
        EXPECT_TRUE(Lookup(md5, DigestOf(0x21)).empty());
        EXPECT_TRUE(StorageIntact(md5));
        host.Release();
        file->Release();
        set.reset();
        EXPECT_EQ(host.allocator.LiveBlocks(), 0);
    }
}

// The pieces the MD5 database is set up with.
class MD5SetUp : public testing::Test {
protected:
    MD5SetUp() {
        host.SetCryptoProvider(&crypto);
        host.Registry().Register(10, &bzip2Factory);
        manager = new CDBManager(&host);
    }
    ~MD5SetUp() override {
        delete manager;
        sets.clear();
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
    HostSet& Keep(std::unique_ptr<HostSet> set) {
        sets.push_back(std::move(set));
        return *sets.back();
    }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    testhost::Bzip2ContainerFactory bzip2Factory;
    testhost::TestHostServices host;
    CDBManager* manager;
    std::vector<std::unique_ptr<HostSet>> sets;
    MD5SetUpInputs inputs;
};

TEST_F(MD5SetUp, KeyBytesComeFromTheFirstSetInLoadOrder) {
    Bytes bytes(191 + 1400);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
    struct Case {
        const char* name;
        size_t size;
        bool refuse;
        u32 length;
        u32 copied;  // bytes of the stream in the key
    } const cases[] = {
        {"whole key", bytes.size(), false, 1321, 1321},
        {"109 bytes", 191 + 109, false, 109, 109},
        {"20 bytes keep the whole buffer", 191 + 20, false, 1321, 20},
        {"nothing past the offset", 100, false, 1321, 0},
        {"failed read", bytes.size(), true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete manager;
        manager = new CDBManager(&host);
        ASSERT_TRUE(manager->SetDatabaseMode(2));
        // Type 3 loads after type 7, whose set has no streams.
        HostSet& later = Keep(Single(Bytes(2000, 0xEE)));
        std::unique_ptr<HostSet> first(new HostSet);
        first->Add(Bytes(bytes.begin(), bytes.begin() + c.size));
        if (c.refuse) first->objects[0]->RefuseAllReads(true);
        HostSet& none = Keep(std::unique_ptr<HostSet>(new HostSet));
        none.Add(Bytes());
        DatSetDescriptor* empty = none.Descriptor();
        empty->streamCount = 0;
        ASSERT_TRUE(manager->RegisterDatabaseSet(3, later.Descriptor()));
        ASSERT_TRUE(manager->RegisterDatabaseSet(7, empty));
        ASSERT_TRUE(manager->RegisterDatabaseSet(8, first->Descriptor()));
        manager->ReadKeyBytes(inputs);
        EXPECT_EQ(inputs.keyLength, c.length);
        Bytes expected(1321, 0);
        std::copy(bytes.begin() + 191, bytes.begin() + 191 + c.copied, expected.begin());
        EXPECT_EQ(Bytes(inputs.key, inputs.key + 1321), expected);
        delete manager;
        manager = nullptr;
        first.reset();
    }
}

TEST_F(MD5SetUp, SetHeadsAreDigestedInLoadOrder) {
    HostSet& a = Keep(Single(Bytes(100, 0xA1)));
    HostSet& b = Keep(std::unique_ptr<HostSet>(new HostSet));
    b.Add(Bytes(100, 0xB0)).Add(Bytes(30, 0xB1)).Add(Bytes(100, 0xB2));
    b.File(0).status = 3;  // skipped: the next file of kind 0 contributes
    ASSERT_TRUE(manager->SetDatabaseMode(2));
    ASSERT_TRUE(manager->RegisterDatabaseSet(3, a.Descriptor()));
    ASSERT_TRUE(manager->RegisterDatabaseSet(7, b.Descriptor()));
    manager->DigestSetHeads(inputs);
    ASSERT_TRUE(inputs.hasDigest);
    Bytes heads(30, 0xB1);
    heads.resize(80, 0);
    heads.insert(heads.end(), 80, 0xA1);
    CMD5 md5(heads.data(), static_cast<u32>(heads.size()));
    u8 expected[16];
    md5.CopyDigest(expected);
    EXPECT_EQ(Bytes(inputs.digest, inputs.digest + 16), Bytes(expected, expected + 16));

    a.File(0).status = 2;
    b.File(1).status = 2;
    b.File(2).status = 2;
    manager->DigestSetHeads(inputs);
    EXPECT_FALSE(inputs.hasDigest);
}

TEST_F(MD5SetUp, ExpectedSizeNeverExceedsTheStreams) {
    // A bzip2 body of 200 KB of zeros: the header's content size is far
    // above the file's own size; the file's size counts.
    dattest::DatSetDesc desc = LoadableSet(Route::A, 3, false);
    desc.images[0].sections[0].raw.assign(200000, 0);
    const dattest::BuiltSet packed = dattest::BuildSet(desc);
    const dattest::BuiltSet stored = dattest::BuildSet(LoadableSet(Route::A, 7));
    ASSERT_LT(packed.files[0].size(), 200000u);
    HostSet& a = Keep(DatFiles(packed));
    HostSet& b = Keep(DatFiles(stored));
    ASSERT_TRUE(manager->SetDatabaseMode(2));
    ASSERT_TRUE(manager->RegisterDatabaseSet(3, a.Descriptor()));
    ASSERT_TRUE(manager->RegisterDatabaseSet(7, b.Descriptor()));
    const size_t storedContent = stored.images[0].size() - 48;
    EXPECT_EQ(manager->ExpectedMD5Size(), packed.files[0].size() + storedContent);

    // Decoded images: the streams' sizes.
    delete manager;
    manager = new CDBManager(&host);
    HostSet& images = Keep(Images(stored));
    ASSERT_TRUE(manager->SetDatabaseMode(1));
    ASSERT_TRUE(manager->RegisterDatabaseSet(2, images.Descriptor()));
    EXPECT_EQ(manager->ExpectedMD5Size(), stored.images[0].size());
}

// A container that also answers the temporary-storage interface.
class StorageContainer : public testhost::MemoryContainer {
public:
    u32 QueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber != 24 || !out) return MemoryContainer::QueryInterface(interfaceNumber, out);
        *out = Itf();
        AddRef();
        return 0;
    }
};

TEST_F(MD5SetUp, StorageIsReusedOnlyThroughAStorageContainer) {
    StorageContainer* storage = new StorageContainer;
    testhost::MemoryContainer* plain = new testhost::MemoryContainer;
    HostSet& backing = Keep(Single(Bytes(10, 0)));
    HostSet& set = Keep(DatFiles(dattest::BuildSet(LoadableSet(Route::A, 3))));
    ASSERT_TRUE(manager->SetDatabaseMode(2));
    ASSERT_TRUE(manager->RegisterDatabaseSet(3, set.Descriptor()));
    EXPECT_FALSE(manager->StorageReusable());  // no backing set
    ASSERT_TRUE(manager->RegisterDatabaseSet(9, backing.Descriptor()));
    EXPECT_FALSE(manager->StorageReusable());  // no container
    backing.objects[0]->SetContainer(plain->Itf());
    EXPECT_FALSE(manager->StorageReusable());
    backing.objects[0]->SetContainer(storage->Itf());
    EXPECT_TRUE(manager->StorageReusable());
    EXPECT_EQ(storage->RefCount(), 1u);
    backing.File(0).status = 3;
    EXPECT_FALSE(manager->StorageReusable());
    backing.objects[0]->SetContainer(nullptr);
    storage->Release();
    plain->Release();
}

}  // namespace

}  // namespace db_manager_md5_test
