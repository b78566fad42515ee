// The protected MD5 store in one process: the stack over its own temporary
// file, a host backing file with its reuse header, a host storage object;
// protection at rest checked from outside with an independent reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "codecs/digests/md5.h"
#include "host/objects/memory_file_content.h"
#include "host/objects/temp_file_host.h"
#include "md5_store_fixture.h"
#include "scanaccess/decorators/write_buffer_decorator.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/write_buffer_layer.h"
#include "scanaccess/store/engine_temp_signature.h"
#include "scanaccess/store/md5_store_layout.h"

namespace md5_temp_store_test {

namespace {

using namespace md5store;
using testhost::TestAllocator;
using testhost::ScopedAllocator;

const u32 kBlock = 4096;

// Runs the independent reader; its output lines and exit status.
int RunReader(const std::string& path, const std::vector<u8>& key, const std::string& extra,
              std::vector<std::string>* lines) {
    std::string command = "python3 " SCANCORE_SOURCE_DIR "/tests/tools/md5_store_reader.py '" + path + "' --key " +
                          Hex(key.data(), key.size()) + " " + extra;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines->push_back(text);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SignatureText() {
    u8 bytes[EngineTempFileSignatureLength];
    BuildEngineTempFileSignature(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), EngineTempFileSignatureLength - 1);
}

class Md5TempStoreTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scope{&allocator};
    StoreFolder folder;
    std::optional<StoreRig> rig;

    void SetUp() override { rig.emplace(); }
    void TearDown() override {
        rig.reset();
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }
};

TEST_F(Md5TempStoreTest, ContentRoundTripsThroughProtectedTempFile) {
    std::vector<u8> content = Random(5 * kBlock + 1000, 1);
    ASSERT_TRUE(rig->Build());
    std::string path = OwnFilePath(rig->manager);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(folder.Names().size(), 1u);
    EXPECT_EQ(folder.Names()[0].compare(0, 2, "QV"), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    IScanObject* store = rig->Store();
    // Written in 20-byte records, as the database writes its buckets.
    for (size_t at = 0; at < content.size(); at += 20) {
        size_t n = std::min<size_t>(20, content.size() - at);
        u64 done = 0;
        ASSERT_TRUE(store->Write(at, content.data() + at, n, &done));
        ASSERT_EQ(done, n);
    }
    ASSERT_TRUE(rig->manager->FinalizeStorage());
    ASSERT_EQ(rig->services.ForkRegistrations().size(), 1u);

    u64 size = 0;
    ASSERT_TRUE(store->GetSize(&size));
    EXPECT_EQ(size, content.size());
    std::vector<u8> back;
    ASSERT_TRUE(ReadBack(store, 0, size, &back));
    EXPECT_EQ(back, content);
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        u64 at = rng() % (content.size() - 20);
        ASSERT_TRUE(ReadBack(store, at, 20, &back));
        ASSERT_TRUE(std::equal(back.begin(), back.end(), content.begin() + at)) << at;
    }
    EXPECT_FALSE(rig->manager->IsStorageInvalid());

    // From outside: the signature in the clear, the content masked whole
    // blocks after the 4096-byte header, each block's digest as recorded.
    std::vector<u8> raw = FileBytes(path);
    ASSERT_EQ(raw.size(), kBlock + 6u * kBlock);
    for (size_t i = 0; i < content.size(); ++i)
        ASSERT_EQ(raw[kBlock + i], content[i] ^ TestKey()[i % TestKey().size()]) << i;
    std::vector<std::string> lines;
    ASSERT_EQ(RunReader(path, TestKey(), "--signature '" + SignatureText() + "'", &lines), 0)
        << (lines.empty() ? "" : lines.back());
    ASSERT_EQ(lines.size(), 7u);
    for (u32 b = 0; b < 6; ++b) {
        const u8* digest = rig->manager->HashStore().FindDigest(b * kBlock);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(lines[b], "block " + std::to_string(b * kBlock) + " " + Hex(digest, 16));
    }

    // A normal teardown leaves no file and unregisters the fork notification.
    CForkNotify* notify = rig->services.ForkRegistrations()[0];
    rig->DropManager();
    EXPECT_TRUE(folder.Names().empty());
    bool unregistered = false;
    for (auto& call : rig->services.ForkCalls())
        if (call.first == FORK_NOTIFY_UNREGISTER && call.second == notify) unregistered = true;
    EXPECT_TRUE(unregistered);
}

// Any change beneath the store fails the read of the block it touches,
// marks the storage invalid for good and never hands out the changed bytes.
TEST_F(Md5TempStoreTest, ChangeBeneathFailsReadsAndInvalidatesForGood) {
    struct Case {
        const char* name;
        void (*change)(int fd);
    };
    const Case cases[] = {
        {"rewritten byte",
         [](int fd) {
             u8 byte = 0;
             ASSERT_EQ(pread(fd, &byte, 1, 2 * kBlock + 10), 1);
             byte ^= 0x20;
             ASSERT_EQ(pwrite(fd, &byte, 1, 2 * kBlock + 10), 1);
         }},
        {"truncated", [](int fd) { ASSERT_EQ(ftruncate(fd, 2 * kBlock + 100), 0); }},
        {"hole",
         [](int fd) {
             ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kBlock, kBlock), 0);
         }},
    };
    std::vector<u8> content = Random(3 * kBlock, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.emplace();
        ASSERT_TRUE(rig->Build());
        ASSERT_TRUE(rig->Fill(content));
        std::string path = OwnFilePath(rig->manager);
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        c.change(fd);
        close(fd);

        IScanObject* store = rig->Store();
        std::vector<u8> buffer(kBlock, 0xEE);
        u64 done = 99;
        EXPECT_FALSE(store->Read(kBlock + 5, buffer.data(), 20, &done));
        EXPECT_EQ(done, 0u);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](u8 b) { return b == 0xEE; }));
        EXPECT_TRUE(rig->manager->IsStorageInvalid());
        // Block 0 is intact and still reads; the storage stays invalid.
        std::vector<u8> back;
        ASSERT_TRUE(ReadBack(store, 0, 100, &back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), content.begin()));
        EXPECT_TRUE(rig->manager->IsStorageInvalid());
        EXPECT_FALSE(store->Read(kBlock, buffer.data(), kBlock, &done));
    }
}

TEST_F(Md5TempStoreTest, FinalizedStoreRefusesEveryChange) {
    std::vector<u8> content = Random(kBlock + 77, 3);
    ASSERT_TRUE(rig->Build());
    ASSERT_TRUE(rig->Fill(content));
    std::vector<u8> before = FileBytes(OwnFilePath(rig->manager));
    IScanObject* store = rig->Store();
    u64 done = 0;
    EXPECT_FALSE(store->Write(0, "xyz", 3, &done));
    EXPECT_FALSE(store->Write(content.size(), "xyz", 3, &done));
    EXPECT_FALSE(store->SetSize(10));
    EXPECT_FALSE(store->OpenWrite());
    EXPECT_FALSE(store->CloseWrite());
    EXPECT_FALSE(store->Commit());
    EXPECT_FALSE(store->Delete());
    EXPECT_FALSE(store->Rename("other"));
    EXPECT_EQ(FileBytes(OwnFilePath(rig->manager)), before);
    std::vector<u8> back;
    ASSERT_TRUE(ReadBack(store, 0, content.size(), &back));
    EXPECT_EQ(back, content);
    // Reads beyond the content deliver nothing of the header or digests.
    EXPECT_FALSE(ReadBack(store, content.size(), 10, &back));
}

TEST_F(Md5TempStoreTest, BuildFailuresLeaveNoStackAndNoFile) {
    // No key: nothing is created.
    ASSERT_FALSE(rig->Build(nullptr, nullptr, {}));
    EXPECT_EQ(rig->Store(), nullptr);
    EXPECT_TRUE(folder.Names().empty());

    // Every allocation refused in turn: the build fails cleanly or succeeds.
    bool built = false;
    for (long n = 0; !built && n < 400; ++n) {
        rig.emplace();
        allocator.RefuseAfter(n);
        built = rig->Build();
        allocator.RefuseAfter(-1);
        if (!built) {
            EXPECT_EQ(rig->Store(), nullptr);
            EXPECT_TRUE(folder.Names().empty()) << n;
        }
    }
    ASSERT_TRUE(built);
    ASSERT_TRUE(rig->Fill(Random(100, 4)));
}

TEST_F(Md5TempStoreTest, RefusedForkRegistrationFailsFinalize) {
    rig->services.SetForkAnswer(false);
    ASSERT_TRUE(rig->Build());
    ASSERT_TRUE(WriteAll(rig->Store(), 0, Random(100, 5)));
    EXPECT_FALSE(rig->manager->FinalizeStorage());
}

// A storage context selects the host's temporary-storage component and the
// serialising reader; no lock, no sweep, no file in the folder.
TEST_F(Md5TempStoreTest, StorageContextKeepsTheStoreInHostStorage) {
    testhost::TempHost storageHost(rig->services);
    int context = 0;
    ASSERT_TRUE(rig->Build(nullptr, &context));
    EXPECT_EQ(rig->manager->FileLocker(), nullptr);
    std::vector<u8> content = Random(2 * kBlock + 3, 6);
    ASSERT_TRUE(rig->Fill(content));
    std::vector<u8> back;
    ASSERT_TRUE(ReadBack(rig->Store(), 0, content.size(), &back));
    EXPECT_EQ(back, content);
    ASSERT_EQ(storageHost.storageRequests.size(), 1u);
    EXPECT_EQ(storageHost.storageRequests[0].callback, &context);
    EXPECT_TRUE(folder.Names().empty());
    ASSERT_NE(storageHost.lastStorageObject, nullptr);
    EXPECT_EQ(storageHost.lastStorageObject->Content().size(), kBlock + 3u * kBlock);
}

// A test allocator that many threads may share.
class SharedAllocator : public TestAllocator {
public:
    void* Allocate(u32 size) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return TestAllocator::Allocate(size);
    }
    void Free(void* block) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        TestAllocator::Free(block);
    }

private:
    std::mutex m_mutex;
};

// Many threads read one finished store at random at the same time, over
// each reader at the bottom of the stack (the own temporary file with its
// own handle and lock; a host storage object behind the serialising reader):
// whole blocks, 20-byte records and spans across blocks all give the written
// bytes, and no read counts as a failed check.
TEST(Md5TempStoreThreads, ConcurrentReadersGetTheWrittenBytes) {
    SharedAllocator allocator;
    ScopedAllocator scope(&allocator);
    StoreFolder folder;
    const std::vector<u8> content = Random(24 * kBlock + 300, 21);
    for (bool hostStorage : {false, true}) {
        SCOPED_TRACE(hostStorage ? "host storage object" : "own temporary file");
        StoreRig rig;
        std::optional<testhost::TempHost> storageHost;
        int context = 0;
        if (hostStorage) storageHost.emplace(rig.services);
        ASSERT_TRUE(rig.Build(nullptr, hostStorage ? &context : nullptr));
        ASSERT_TRUE(rig.Fill(content));
        IScanObject* store = rig.Store();
        std::atomic<int> failures{0};
        std::vector<std::thread> readers;
        for (u32 t = 0; t < 4; ++t) {
            readers.emplace_back([&, t]() {
                std::mt19937 rng(100 + t);
                std::vector<u8> back;
                for (int i = 0; i < 150; ++i) {
                    u64 offset;
                    u64 count;
                    switch (rng() % 3) {
                        case 0:  // a whole block
                            offset = (rng() % 25) * kBlock;
                            count = std::min<u64>(kBlock, content.size() - offset);
                            break;
                        case 1:  // a record
                            offset = (rng() % (content.size() / 20)) * 20;
                            count = 20;
                            break;
                        default:  // across blocks
                            offset = rng() % (content.size() - 1);
                            count = 1 + rng() % std::min<u64>(3 * kBlock, content.size() - offset);
                            break;
                    }
                    if (!ReadBack(store, offset, count, &back) ||
                        !std::equal(back.begin(), back.end(), content.begin() + static_cast<long>(offset)))
                        ++failures;
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_FALSE(rig.manager->IsStorageInvalid());
        // The stack releases its storage object, which the storage host
        // (made after the rig) still holds: the stack goes first.
        rig.DropManager();
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Key bytes never stay behind in freed memory: every block is scanned for an
// 8-byte run of the key as it is freed. Blocks are handed out filled with a
// pattern: malloc hands back memory with whatever its earlier owner left
// there (the tests' own key vectors, masked zeros read from a hole), and a
// block the store only partly writes, such as the write buffer, must not be
// blamed for bytes it never wrote.
class KeyWatchAllocator : public TestAllocator {
public:
    static const size_t kRun = 8;
    explicit KeyWatchAllocator(std::vector<u8> key) : m_key(std::move(key)) {}
    void* Allocate(u32 size) override {
        void* block = TestAllocator::Allocate(size);
        if (block) {
            memset(block, 0xA5, size);
            m_sizes[block] = size;
        }
        return block;
    }
    void Free(void* block) override {
        auto it = m_sizes.find(block);
        if (it != m_sizes.end()) {
            const u8* bytes = static_cast<const u8*>(block);
            const u8* end = bytes + it->second;
            for (size_t k = 0; k + kRun <= m_key.size(); ++k) {
                const u8* found = std::search(bytes, end, m_key.begin() + k, m_key.begin() + k + kRun);
                if (found != end) {
                    places.push_back(std::to_string(it->second) + "-byte block at " + std::to_string(found - bytes));
                    break;
                }
            }
            memset(block, 0, it->second);
            m_sizes.erase(it);
        }
        TestAllocator::Free(block);
    }
    // Where key runs were found, one entry for each block.
    std::vector<std::string> places;

private:
    std::vector<u8> m_key;
    std::map<void*, u32> m_sizes;
};

TEST(Md5TempStoreKeys, NoKeyBytesStayInFreedMemory) {
    KeyWatchAllocator allocator(TestKey());
    ScopedAllocator scope(&allocator);
    StoreFolder folder;
    std::vector<u8> content = Random(4 * kBlock, 8);
    {
        StoreRig rig;
        ASSERT_TRUE(rig.Build());
        ASSERT_TRUE(rig.Fill(content));
        std::vector<u8> back;
        ASSERT_TRUE(ReadBack(rig.Store(), 0, content.size(), &back));
    }
    {
        // Over a host file: the reuse header is written and read back.
        for (int run = 0; run < 2; ++run) {
            StoreRig rig;
            testhost::ListingDirectory* directory = new testhost::ListingDirectory(&rig.host);
            DirectoryOpenParams params = {folder.path.c_str(), nullptr, 0};
            ASSERT_TRUE(directory->OpenDirectory(&params));
            IScanObject* file = nullptr;
            ASSERT_TRUE(directory->OpenEntry("store.db", 1, &file));
            directory->Release();
            ASSERT_TRUE(rig.Build(file));
            EXPECT_EQ(rig.manager->IsReused(), run == 1);
            if (run == 0) {
                ASSERT_TRUE(rig.Fill(content));
            } else {
                ASSERT_TRUE(rig.manager->FinalizeStorage());
            }
            rig.DropManager();
            file->Release();
        }
    }
    for (const std::string& where : allocator.places) ADD_FAILURE() << "key bytes in a freed " << where;
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}


// Opens (creating) a host backing file in the folder through the directory
// double, so that its path can be formed like any host file's.
IScanObject* OpenHostFile(StoreRig& rig, const std::string& folder, const char* name) {
    testhost::ListingDirectory* directory = new testhost::ListingDirectory(&rig.host);
    DirectoryOpenParams params = {folder.c_str(), nullptr, 0};
    IScanObject* file = nullptr;
    if (directory->OpenDirectory(&params)) directory->OpenEntry(name, 1, &file);
    directory->Release();
    return file;
}

class Md5HostFileStoreTest : public Md5TempStoreTest {
protected:
    std::string hostPath() { return folder.Path("store.db"); }

    // A first run writes `content` and the reuse header; the file's bytes.
    std::vector<u8> WriteStored(const std::vector<u8>& content) {
        IScanObject* file = OpenHostFile(*rig, folder.path, "store.db");
        EXPECT_NE(file, nullptr);
        EXPECT_TRUE(rig->Build(file));
        EXPECT_FALSE(rig->manager->IsReused());
        EXPECT_TRUE(rig->Fill(content));
        rig->DropManager();
        file->Release();
        rig.emplace();
        return FileBytes(hostPath());
    }

    // A second run over the file: whether it was taken over.
    bool Reopen(std::vector<u8>* back, std::vector<u8> fingerprint = TestFingerprint()) {
        IScanObject* file = OpenHostFile(*rig, folder.path, "store.db");
        EXPECT_NE(file, nullptr);
        bool built = rig->Build(file, nullptr, TestKey(), fingerprint);
        EXPECT_TRUE(built);
        bool reused = rig->manager->IsReused();
        u64 size = 0;
        if (reused && rig->Store()->GetSize(&size)) ReadBack(rig->Store(), 0, size, back);
        rig->DropManager();
        file->Release();
        return reused;
    }
};

TEST_F(Md5HostFileStoreTest, StoredDatabaseIsTakenOverUnchanged) {
    std::vector<u8> content = Random(3 * kBlock + 555, 9);
    std::vector<u8> stored = WriteStored(content);
    ASSERT_EQ(stored.size(), kBlock + 4u * kBlock + 12 + 4 * 24);

    std::vector<std::string> lines;
    ASSERT_EQ(RunReader(hostPath(), TestKey(), "--reuse", &lines), 0) << (lines.empty() ? "" : lines.back());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "header major 1 minor 0 size " + std::to_string(content.size()) + " store " +
                            std::to_string(5 * kBlock));
    std::vector<u8> state = rig->database.state;
    CMD5 stateDigest(state.data(), static_cast<u32>(state.size()));
    EXPECT_EQ(lines[1], "state " + Hex(stateDigest.GetDigest(), 16));
    EXPECT_EQ(lines[2], "fingerprint " + Hex(TestFingerprint().data(), 16));

    std::vector<u8> back;
    ASSERT_TRUE(Reopen(&back));
    EXPECT_EQ(back, content);
    EXPECT_EQ(rig->database.loaded, state);
    // Taken over and finalized again by a fresh store: not a byte written.
    rig.emplace();
    IScanObject* file = OpenHostFile(*rig, folder.path, "store.db");
    ASSERT_TRUE(rig->Build(file));
    ASSERT_TRUE(rig->manager->IsReused());
    ASSERT_TRUE(rig->manager->FinalizeStorage());
    rig->DropManager();
    file->Release();
    EXPECT_EQ(FileBytes(hostPath()), stored);
}

// A stored database that fails any check is emptied and built again; the
// database is given no state from it.
TEST_F(Md5HostFileStoreTest, StoredDatabaseFailingAnyCheckIsRebuilt) {
    std::vector<u8> content = Random(2 * kBlock + 10, 10);
    const size_t store = 4 * kBlock;  // the digest store's offset
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> change;
        bool otherVersion;
        bool otherFingerprint;
    };
    auto u32At = [](std::vector<u8>& raw, size_t at, u32 value) {
        std::vector<u8> key = TestKey();
        for (int i = 0; i < 4; ++i) raw[at + i] = static_cast<u8>((value >> (8 * i)) ^ key[(at + i) % key.size()]);
    };
    const Case cases[] = {
        {"other host version", [](std::vector<u8>&) {}, true, false},
        {"other fingerprint", [](std::vector<u8>&) {}, false, true},
        {"one digest short", [](std::vector<u8>& raw) { raw.resize(raw.size() - 24); }, false, false},
        {"one digest long", [](std::vector<u8>& raw) { raw.insert(raw.end(), 24, 0); }, false, false},
        {"digest store offset past the end", [&](std::vector<u8>& raw) { u32At(raw, 0, 0x7FFFFFF0); }, false, false},
        {"digest store inside the content", [&](std::vector<u8>& raw) { u32At(raw, 0, 2 * kBlock); }, false, false},
        {"content size overflowing", [&](std::vector<u8>& raw) { u32At(raw, 20, 0xFFFFFFFF); }, false, false},
        {"digest length 8", [&](std::vector<u8>& raw) { u32At(raw, store + 4, 8); }, false, false},
        {"block length 512", [&](std::vector<u8>& raw) { u32At(raw, store + 8, 512); }, false, false},
        {"count one more", [&](std::vector<u8>& raw) { u32At(raw, store, 4); }, false, false},
        {"a stored digest changed", [&](std::vector<u8>& raw) { raw[store + 12 + 8] ^= 1; }, false, false},
        {"a content byte changed", [&](std::vector<u8>& raw) { raw[kBlock + 3] ^= 1; }, false, false},
        {"header cut short", [](std::vector<u8>& raw) { raw.resize(20); }, false, false},
        {"empty file", [](std::vector<u8>& raw) { raw.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(hostPath().c_str());
        rig.emplace();
        std::vector<u8> raw = WriteStored(content);
        ASSERT_EQ(raw.size(), store + 12 + 3 * 24u);
        c.change(raw);
        WriteFileBytes(hostPath(), raw);
        if (c.otherVersion) rig->services.SetVersion(1, 1);
        std::vector<u8> back;
        std::vector<u8> fingerprint = TestFingerprint();
        if (c.otherFingerprint) fingerprint[15] ^= 1;
        EXPECT_FALSE(Reopen(&back, fingerprint));
        EXPECT_EQ(rig->database.loadCalls, 0);
        EXPECT_TRUE(FileBytes(hostPath()).empty());
    }
}

// A fixed run of writes, over the store's own temporary file and over a host
// file with its reuse header, leaves the same file bytes as the store always
// wrote: bucket runs of records out of order, a rewrite across a block edge,
// a write past the end, a cut, a session boundary and one long write.
TEST_F(Md5HostFileStoreTest, FixedWritesLeaveTheSameFileBytes) {
    struct Case {
        const char* name;
        bool hostFile;
        const char* digest;
    };
    const Case cases[] = {
        {"own temporary file", false, "a5ff430e12f7b0896402bf47dc233470"},
        {"host file", true, "cf518c202b4f81487c21c467ce2c7702"},
    };
    const std::vector<u8> content = Random(400000, 21);
    const u32 kRecord = 20, kBucket = 51 * kRecord, kBuckets = 60000 / kBucket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.emplace();
        IScanObject* file = c.hostFile ? OpenHostFile(*rig, folder.path, "store.db") : nullptr;
        ASSERT_EQ(c.hostFile, file != nullptr);
        ASSERT_TRUE(rig->Build(file));
        IScanObject* store = rig->Store();
        std::vector<u8> model;
        auto write = [&](u64 at, u64 count) {
            if (model.size() < at + count) model.resize(at + count, 0);
            std::copy(content.begin() + at, content.begin() + at + count, model.begin() + at);
            u64 done = 0;
            return store->Write(at, content.data() + at, count, &done) && done == count;
        };
        // Buckets in a stride order, each written one record a call.
        for (u32 i = 0; i < kBuckets; ++i) {
            u32 bucket = (i * 7) % kBuckets;
            for (u32 r = 0; r < kBucket; r += kRecord) ASSERT_TRUE(write(bucket * kBucket + r, kRecord));
        }
        ASSERT_TRUE(write(4090, kRecord));
        ASSERT_TRUE(write(100000, 5000));
        ASSERT_TRUE(store->SetSize(90000));
        model.resize(90000);
        ASSERT_TRUE(store->Commit());
        ASSERT_TRUE(store->CloseWrite());
        ASSERT_TRUE(store->OpenWrite());
        ASSERT_TRUE(write(90000, 300000));
        ASSERT_TRUE(write(50, kRecord));
        ASSERT_TRUE(rig->manager->FinalizeStorage());
        std::vector<u8> back;
        ASSERT_TRUE(ReadBack(store, 0, model.size(), &back));
        EXPECT_EQ(back, model);

        std::string path = c.hostFile ? hostPath() : OwnFilePath(rig->manager);
        std::vector<u8> raw = FileBytes(path);
        rig->DropManager();
        if (file) file->Release();
        if (c.hostFile) unlink(hostPath().c_str());
        CMD5 digest(raw.data(), static_cast<u32>(raw.size()));
        EXPECT_EQ(Hex(digest.GetDigest(), 16), c.digest) << raw.size();
    }
}

// The write buffer asks the size beneath once and keeps it while only its
// own run grows; what it writes beneath makes it ask again.
TEST_F(Md5TempStoreTest, WriteBufferKeepsTheSizeBeneathBetweenFlushes) {
    testhost::MemoryFileContent beneath(std::vector<u8>(1000, 1));
    CFileContentDecoratorWriteBuffer buffer(&beneath, kBlock, nullptr);
    u8 record[20] = {2};
    u64 done = 0;
    u64 size = 0;
    for (u64 at = 1000; at < 3000; at += sizeof(record)) {
        ASSERT_TRUE(buffer.Write(at, record, sizeof(record), &done));
        ASSERT_TRUE(buffer.GetSize(&size));
        ASSERT_EQ(size, at + sizeof(record));
    }
    EXPECT_EQ(beneath.CountCalls(testhost::MemoryFileContent::OP_GET_SIZE), 1u);
    ASSERT_TRUE(buffer.Flush());
    beneath.Content().resize(5000);  // as if the write beneath had padded
    ASSERT_TRUE(buffer.GetSize(&size));
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(beneath.CountCalls(testhost::MemoryFileContent::OP_GET_SIZE), 2u);
}

// After any failure beneath the kept size is asked again: the size beneath
// changed meanwhile (grown from 1000 to 3000 bytes) is the one answered.
TEST_F(Md5TempStoreTest, WriteBufferAsksTheSizeAgainAfterAFailureBeneath) {
    using testhost::MemoryFileContent;
    struct Case {
        const char* name;
        std::function<void(MemoryFileContent&)> fault;
        std::function<bool(CFileContentDecoratorWriteBuffer&)> step;
    };
    auto flushRun = [](CFileContentDecoratorWriteBuffer& buffer) {
        u8 bytes[10] = {3};
        u64 done = 0;
        return buffer.Write(500, bytes, sizeof(bytes), &done) && buffer.Flush();
    };
    const Case cases[] = {
        {"write refused", [](MemoryFileContent& m) { m.RefuseWriteAt(505); }, flushRun},
        {"write short", [](MemoryFileContent& m) { m.ShortWriteAt(505); }, flushRun},
        {"size refused after a flush", [](MemoryFileContent& m) { m.RefuseGetSize(true); },
         [&](CFileContentDecoratorWriteBuffer& buffer) {
             u64 size = 0;
             return flushRun(buffer) && buffer.GetSize(&size);
         }},
        {"resize refused", [](MemoryFileContent& m) { m.RefuseSetSize(true); },
         [](CFileContentDecoratorWriteBuffer& buffer) { return buffer.SetSize(100); }},
        {"commit refused", [](MemoryFileContent& m) { m.RefuseCommit(true); },
         [](CFileContentDecoratorWriteBuffer& buffer) { return buffer.Commit(); }},
        {"read refused", [](MemoryFileContent& m) { m.RefuseReadAt(10); },
         [](CFileContentDecoratorWriteBuffer& buffer) {
             u8 bytes[100];
             u64 done = 0;
             return buffer.Read(0, bytes, sizeof(bytes), &done);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileContent beneath(std::vector<u8>(1000, 1));
        CFileContentDecoratorWriteBuffer buffer(&beneath, kBlock, nullptr);
        u64 size = 0;
        ASSERT_TRUE(buffer.GetSize(&size));
        ASSERT_EQ(size, 1000u);
        c.fault(beneath);
        EXPECT_FALSE(c.step(buffer));
        beneath.ClearFaults();
        beneath.Content().resize(3000);
        size_t asked = beneath.CountCalls(MemoryFileContent::OP_GET_SIZE);
        ASSERT_TRUE(buffer.GetSize(&size));
        EXPECT_EQ(size, 3000u);
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_GET_SIZE), asked + 1);
    }
}

// Another handle appends to the file between two write sessions of the
// store's write buffer: the later session sees the new size and its write
// lands after the appended bytes.
TEST_F(Md5TempStoreTest, WriteBufferSeesAnAppendBetweenWriteSessions) {
    IScanObject* file = OpenHostFile(*rig, folder.path, "shared.db");
    ASSERT_NE(file, nullptr);
    CTempFileDecoratorStackSizeMetadata metadata;
    CIScanObjectDecoratorWriteBuffer* face = new CIScanObjectDecoratorWriteBuffer(&rig->services, file, &metadata);
    face->AddRef();
    IScanObject* object = face->ScanObjectInterface();
    const std::vector<u8> first = Random(100, 31), other = Random(50, 32), later = Random(20, 33);
    u64 size = 0;
    ASSERT_TRUE(object->OpenWrite());
    ASSERT_TRUE(WriteAll(object, 0, first));
    ASSERT_TRUE(object->GetSize(&size));
    EXPECT_EQ(size, 100u);
    ASSERT_TRUE(object->CloseWrite());
    ASSERT_TRUE(object->GetSize(&size));
    EXPECT_EQ(size, 100u);

    int fd = open(folder.Path("shared.db").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);

    ASSERT_TRUE(object->OpenWrite());
    ASSERT_TRUE(object->GetSize(&size));
    EXPECT_EQ(size, 150u);
    ASSERT_TRUE(WriteAll(object, size, later));
    ASSERT_TRUE(object->CloseWrite());
    std::vector<u8> expected = first;
    expected.insert(expected.end(), other.begin(), other.end());
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(FileBytes(folder.Path("shared.db")), expected);
    face->Release();
    file->Release();
}

}  // namespace

}  // namespace md5_temp_store_test
