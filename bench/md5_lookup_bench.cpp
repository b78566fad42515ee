// MD5 lookups as the signature machine makes them (Query on table 24, Select
// of the id on a hit, Release of every answer) against std::unordered_set of
// the same digests, for digests that are filed and digests that are not. The
// database is kept in memory; the same lookups through the protected store
// (its own temporary file) are reported beside them.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codecs/digests/md5.h"
#include "database/md5/md5_database.h"
#include "host/objects/store_directory.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "host/temp_folder.h"

namespace {

// Digests filed in memory; the store holds fewer, as building it through
// the whole protected stack under an emulator takes long.
const u32 kDigests = 1000000;
const u32 kStoredDigests = 200000;
const u32 kProbes = 1 << 16;

struct Digest {
    u8 bytes[16];
};

// The digest of the text of `number`.
Digest DigestOf(u32 number) {
    char text[16];
    int length = snprintf(text, sizeof(text), "%u", number);
    Digest digest;
    CMD5 md5(reinterpret_cast<const u8*>(text), static_cast<u32>(length));
    md5.CopyDigest(digest.bytes);
    return digest;
}

const std::vector<Digest>& Filed() {
    static std::vector<Digest> digests = [] {
        std::vector<Digest> list(kDigests);
        for (u32 i = 0; i < kDigests; ++i) list[i] = DigestOf(i);
        return list;
    }();
    return digests;
}

// Probes: filed digests spread over the whole set, and digests never filed.
const std::vector<u32>& HitIndexes() {
    static std::vector<u32> indexes = [] {
        std::vector<u32> list(kProbes);
        for (u32 i = 0; i < kProbes; ++i) list[i] = (i * 2654435761u) % kDigests;
        return list;
    }();
    return indexes;
}

const std::vector<Digest>& Misses() {
    static std::vector<Digest> digests = [] {
        std::vector<Digest> list(kProbes);
        for (u32 i = 0; i < kProbes; ++i) list[i] = DigestOf(kDigests + i);
        return list;
    }();
    return digests;
}

// Plain malloc for the engine's allocations, as a host would give it.
class MallocAllocator : public testhost::TestAllocator {
public:
    void* Allocate(u32 size) override { return malloc(size ? size : 1); }
    void Free(void* block) override { free(block); }
};

MallocAllocator g_allocator;
testhost::ScopedAllocator g_scoped(&g_allocator);

// A private folder named by TMPDIR, where the store makes its file; removed
// at exit, after the store has deleted its file.
struct Folder {
    Folder() {
        std::string pattern = testhost::TempPath("md5lookupXXXXXX");
        if (mkdtemp(&pattern[0])) path = pattern;
        if (!path.empty()) setenv("TMPDIR", path.c_str(), 1);
    }
    ~Folder() {
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string path;
};

void MakeFolder() { static Folder folder; }

struct Database {
    explicit Database(bool persistent) : host(services) {
        MakeFolder();
        u32 count = persistent ? kStoredDigests : kDigests;
        TCheckedArray<u8> key;
        TCheckedArray<u8> fingerprint;
        for (u32 i = 0; i < 37; ++i) key.Append(static_cast<u8>(i * 7 + 1));
        for (u32 i = 0; i < 16; ++i) fingerprint.Append(static_cast<u8>(i));
        db.SetUp(&services, nullptr, 1, &key, nullptr, &fingerprint, count * 21);
        db.BeginPopulate(persistent);
        for (u32 i = 0; i < count; ++i) db.Add(Filed()[i].bytes, i + 1);
        ready = db.Finalize();
    }

    testhost::TestHostServices services;
    testhost::StoreHost host;
    CVMD5DB db;
    bool ready = false;
};

Database& InMemory() {
    static Database database(false);
    return database;
}

Database& Stored() {
    static Database database(true);
    return database;
}

// One lookup as the caller makes it; whether the id was found.
bool Lookup(IDatabase* database, const Digest& digest, addr_word id) {
    addr_word key = AddressWord(digest.bytes);
    IResultSet* answer = nullptr;
    database->Query(DB_TABLE_MD5_LOOKUP, 0, &key, &answer);
    if (!answer) return false;
    IResultSet* selected = nullptr;
    answer->Select(0, &id, &selected);
    bool found = selected != nullptr;
    if (selected) selected->Release();
    answer->Release();
    return found;
}

void RunLookups(benchmark::State& state, Database& database, bool hits, u32 filed) {
    if (!database.ready) {
        state.SkipWithError("the database was not built");
        return;
    }
    IDatabase* face = database.db.Database();
    u32 probe = 0;
    u32 found = 0;
    for (auto _ : state) {
        u32 i = probe++ & (kProbes - 1);
        if (hits) {
            u32 index = HitIndexes()[i] % filed;
            found += Lookup(face, Filed()[index], index + 1);
        } else {
            found += Lookup(face, Misses()[i], 1);
        }
    }
    benchmark::DoNotOptimize(found);
    if (found != (hits ? state.iterations() : 0)) state.SkipWithError("wrong answers");
    state.SetItemsProcessed(state.iterations());
}

void BM_Md5LookupMissMemory(benchmark::State& state) { RunLookups(state, InMemory(), false, kDigests); }
void BM_Md5LookupHitMemory(benchmark::State& state) { RunLookups(state, InMemory(), true, kDigests); }
void BM_Md5LookupMissStore(benchmark::State& state) { RunLookups(state, Stored(), false, kStoredDigests); }
void BM_Md5LookupHitStore(benchmark::State& state) { RunLookups(state, Stored(), true, kStoredDigests); }

// The peer: the same digests in a std::unordered_set keyed by their bytes.
const std::unordered_set<std::string_view>& PeerSet() {
    static std::unordered_set<std::string_view> set = [] {
        std::unordered_set<std::string_view> digests;
        digests.reserve(kDigests);
        for (const Digest& digest : Filed())
            digests.insert(std::string_view(reinterpret_cast<const char*>(digest.bytes), 16));
        return digests;
    }();
    return set;
}

void RunPeer(benchmark::State& state, bool hits) {
    const std::unordered_set<std::string_view>& set = PeerSet();
    u32 probe = 0;
    u32 found = 0;
    for (auto _ : state) {
        u32 i = probe++ & (kProbes - 1);
        const Digest& digest = hits ? Filed()[HitIndexes()[i]] : Misses()[i];
        found += set.count(std::string_view(reinterpret_cast<const char*>(digest.bytes), 16)) != 0;
    }
    benchmark::DoNotOptimize(found);
    if (found != (hits ? state.iterations() : 0)) state.SkipWithError("wrong answers");
    state.SetItemsProcessed(state.iterations());
}

void BM_PeerUnorderedSetMiss(benchmark::State& state) { RunPeer(state, false); }
void BM_PeerUnorderedSetHit(benchmark::State& state) { RunPeer(state, true); }

BENCHMARK(BM_Md5LookupMissMemory);
BENCHMARK(BM_PeerUnorderedSetMiss);
BENCHMARK(BM_Md5LookupHitMemory);
BENCHMARK(BM_PeerUnorderedSetHit);
BENCHMARK(BM_Md5LookupMissStore);
BENCHMARK(BM_Md5LookupHitStore);

}  // namespace

BENCHMARK_MAIN();
