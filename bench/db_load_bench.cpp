// Loading a signature set through the database manager (class 7 from
// func_table): LoadDatabaseSets of a builder-made set whose find file has a
// 32 MiB stored body with 50,000 drivers and 200,000 MD5 digests, signed by
// route A (the wrappers' content signature) and by route B (the images'
// database signature), in MB/s of DAT body. The peer is one pass of OpenSSL
// SHA-1 plus OpenSSL Blowfish CBC decryption over the same bodies, as in the
// DAT reader benchmark. The manager deciphers each body once, for the file
// digest, and the content view reads the kept deciphered body. Route B
// digests the image once more for the database signature, and its peer
// adds one OpenSSL SHA-1 pass over each plain image.
//
// A driver record is its item, a unique id and code tokens up to about 570
// bytes; each driver has a detection record with four digests. The driver
// cache steps over every token of every driver (once, in one walk of each
// chunk, with the unique-id walk beside it), so the size of the code tokens
// weighs on the load: route A is also run with 30-byte tokens in place of
// 257-byte ones.
//
// Only the load call is timed, in processor time like the peer: the host, the
// streams and the manager are made before it and released after it, with the
// timer paused. The engine's blocks come from malloc, as a
// host would provide them; the host's SHA-1 is OpenSSL's, streamed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/digests/md5.h"
#include "database/db_manager_kit.h"
#include "database/query/query_interfaces.h"
#include "scanaccess/objects/file_type_mask.h"

namespace {

using dattest::Bytes;
using dattest::Route;
using mgrtest::HostSet;
using testhost::RawCall;

const u32 kDrivers = 50000;
const u32 kDigestsPerRecord = 4;  // 200,000 digests in all
const u32 kDriversPerChunk = 100;
const u32 kRecordsPerChunk = 600;
const size_t kTargetContent = 32u << 20;
const u16 kSetType = 3;

// The digest of the text of `number`: spread like real digests.
Bytes DigestOf(u32 number) {
    char text[16];
    const int length = snprintf(text, sizeof(text), "%u", number);
    u8 digest[16];
    CMD5 md5(reinterpret_cast<const u8*>(text), static_cast<u32>(length));
    md5.CopyDigest(digest);
    return Bytes(digest, digest + 16);
}

// Ordinary tokens (code 0xB0, up to `operandLimit` operand bytes) filling
// `length` bytes.
void AppendFiller(Bytes& out, size_t length, size_t operandLimit, u32 seed) {
    while (length >= 3) {
        const size_t operands = std::min<size_t>(operandLimit, length - 2);
        out.push_back(0xB0);
        out.push_back(static_cast<u8>(operands));
        for (size_t i = 0; i < operands; ++i) out.push_back(static_cast<u8>(seed * 31 + i * 7));
        length -= operands + 2;
    }
    for (; length > 0; --length) out.push_back(0x20);
}

// The flag word of driver `index`: one of the 15 low bits.
u32 DriverFlags(u32 index) { return 1u << (index % 15); }

// A driver record of `size` bytes: the item, a unique id, code tokens, the
// end token.
Bytes DriverRecord(u32 index, size_t size, size_t operandLimit) {
    Bytes record = storetest::Item(static_cast<u8>(1 + index % 4), static_cast<u16>(DriverFlags(index)));
    storetest::Append(record, storetest::UniqueId(0x100000 + index));
    AppendFiller(record, size - record.size() - 1, operandLimit, index);
    record.push_back(7);
    return record;
}

// A detection record with its driver's digests.
Bytes DetectionRecord(u32 index) {
    Bytes record = storetest::Item(5, 0, 0);
    record.push_back(0x20);
    for (u32 d = 0; d < kDigestsPerRecord; ++d) {
        storetest::Append(record, {0xFF, 0x13, 0x8C, 0x11, 0x00});
        storetest::Append(record, DigestOf(index * kDigestsPerRecord + d));
    }
    record.push_back(7);
    return record;
}

// Records 0 to `total` - 1 made by `make`, `perChunk` to a chunk, each chunk
// closed by a 0.
template <typename Make>
std::vector<dattest::ChunkDesc> Chunks(u16 kind, u16 word, u32 total, u32 perChunk, Make make) {
    std::vector<dattest::ChunkDesc> chunks;
    for (u32 first = 0; first < total; first += perChunk) {
        Bytes data;
        for (u32 i = first; i < std::min(total, first + perChunk); ++i) storetest::Append(data, make(i));
        data.push_back(0);
        chunks.push_back({kind, word, data});
    }
    return chunks;
}

// The loadable set of the manager tests with the drivers and digests in its
// find image; driver records are sized so the find content is near 32 MiB.
dattest::DatSetDesc LargeSet(Route route, size_t operandLimit) {
    dattest::DatSetDesc desc = mgrtest::LoadableSet(route, static_cast<u8>(kSetType));
    dattest::ImageDesc& find = desc.images[0];
    find.sections[1].raw = {2, 2, 0, 0, 0, 0};
    find.sections[4].chunks = Chunks(3, 0x44, kDrivers, kRecordsPerChunk, DetectionRecord);
    size_t detections = 0;
    for (const auto& chunk : find.sections[4].chunks) detections += chunk.data.size() + 6;
    const u32 driverChunks = (kDrivers + kDriversPerChunk - 1) / kDriversPerChunk;
    const size_t quickRecord = storetest::QuickRecord(0, 0).size() + 6;
    const size_t left = kTargetContent - 2048 - detections - driverChunks * (quickRecord + 7);
    const size_t driverSize = left / kDrivers;
    find.sections[2].chunks.assign(driverChunks, {0, 0, storetest::QuickRecord(0, 0)});
    find.sections[3].chunks = Chunks(1, 0, kDrivers, kDriversPerChunk,
                                     [=](u32 i) { return DriverRecord(i, driverSize, operandLimit); });
    return desc;
}

// The rows table 7 should have: one per driver and known file type whose
// mask shares a bit with the driver's flags.
u32 ExpectedNoQuickRows() {
    u32 rows = 0;
    for (u32 i = 0; i < kDrivers; ++i)
        for (u32 mask : kKnownFileTypes) rows += (mask & DriverFlags(i)) != 0;
    return rows;
}

enum class Shape { LongTokens, ShortTokens };

// One built set per route and driver shape, with its DAT bodies' byte count.
struct BuiltRoute {
    dattest::BuiltSet set;
    size_t bodyBytes = 0;
    size_t bodyStart[3] = {0, 0, 0};
    size_t findContent = 0;
};

const BuiltRoute& Built(Route route, Shape shape = Shape::LongTokens) {
    static std::unique_ptr<BuiltRoute> built[2][2];
    std::unique_ptr<BuiltRoute>& slot = built[route == Route::A ? 0 : 1][shape == Shape::LongTokens ? 0 : 1];
    if (!slot) {
        slot.reset(new BuiltRoute);
        slot->set = dattest::BuildSet(LargeSet(route, shape == Shape::LongTokens ? 255 : 28));
        slot->findContent = slot->set.images[0].size() - 48;
        testhost::TestCryptoProvider crypto;
        for (int f = 0; f < 3; ++f) {
            const dattest::DatCheck check = dattest::CheckDatFile(&crypto, slot->set.files[f]);
            if (!check.accepted) std::abort();
            slot->bodyStart[f] = kDatHeaderSize + check.sizeBlock.extHeaderLength;
            slot->bodyBytes += slot->set.files[f].size() - slot->bodyStart[f];
        }
    }
    return *slot;
}

// The host's crypto provider with a streamed OpenSSL SHA-1 (the test double
// keeps every hashed byte).
class StreamingCrypto : public testhost::TestCryptoProvider {
public:
    void HashReset() override { SHA1_Init(&m_context); }
    void HashUpdate(const u8* data, u32 length) override { SHA1_Update(&m_context, data, length); }
    const u8* HashFinal() override {
        SHA1_Final(m_digest, &m_context);
        return m_digest;
    }

private:
    SHA_CTX m_context;
    u8 m_digest[20];
};

class MallocAllocator : public testhost::TestAllocator {
public:
    void* Allocate(u32 size) override { return malloc(size ? size : 1); }
    void Free(void* block) override { free(block); }
};

// One allocator for the whole run: the builders and the host objects use the
// library too.
MallocAllocator g_allocator;
testhost::ScopedAllocator g_scoped(&g_allocator);

// The minor page faults of the process so far.
long MinorFaults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A host with one registered set and a manager from func_table.
class LoadRun {
public:
    explicit LoadRun(const BuiltRoute& built) {
        m_host.SetCryptoProvider(&m_crypto);
        m_host.Registry().Register(10, &m_bzip2);
        m_host.SetProductId(17).SetEngineVersion(5300);
        m_set = mgrtest::DatFiles(built.set);
        void* factory = nullptr;
        if (func_table.GetClassObject(7, 1, &factory) != 0) return;
        void* out = nullptr;
        const u32 made = RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 7u, static_cast<void*>(&m_host), &out);
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
        if (made != 0 || !out) return;
        m_manager = out;
        m_ready = RawCall<bool>(m_manager, mgrtest::SLOT_SET_MODE, 2u) &&
                  RawCall<bool>(m_manager, mgrtest::SLOT_REGISTER, kSetType, m_set->Descriptor());
    }
    ~LoadRun() {
        if (m_manager) RawCall<u32>(m_manager, testhost::SLOT_RELEASE);
        m_set.reset();
    }

    bool Ready() const { return m_ready; }
    bool Load() { return RawCall<bool>(m_manager, mgrtest::SLOT_LOAD, static_cast<void*>(nullptr), false); }

    // Every file and the set loaded, and the MD5 database answers a filed
    // digest and refuses one never filed.
    bool Loaded() {
        if (m_set->SetStatus() != 0 || m_set->FileStatuses() != std::vector<u16>({0, 0, 0})) return false;
        void* md5 = nullptr;
        if (!RawCall<bool>(m_manager, mgrtest::SLOT_MD5_DATABASE, &md5) || !md5) return false;
        return Found(md5, DigestOf(kDrivers * kDigestsPerRecord - 1), kDrivers) &&
               !Found(md5, DigestOf(kDrivers * kDigestsPerRecord), kDrivers);
    }

    // The rows of table 7, the drivers the driver cache sorted by file type.
    u32 NoQuickRows() {
        u32 registration = 0;
        void* database = nullptr;
        if (!RawCall<bool>(m_manager, mgrtest::SLOT_NEWEST_SET, &database, &registration) || !database) return 0;
        void* rows = nullptr;
        if (!RawCall<bool>(database, mgrtest::DB_SLOT_QUERY, static_cast<u32>(DB_TABLE_NO_QUICK_SCAN),
                           static_cast<u32>(DB_COLUMN_ALL_ROWS), static_cast<const addr_word*>(nullptr), &rows) ||
            !rows)
            return 0;
        u32 count = 0;
        addr_word value = 0;
        for (bool more = RawCall<bool>(rows, mgrtest::RS_SLOT_FIRST, 4u, &value); more;
             more = RawCall<bool>(rows, mgrtest::RS_SLOT_NEXT, 4u, &value))
            ++count;
        RawCall<void>(rows, mgrtest::RS_SLOT_RELEASE);
        return count;
    }

private:
    static bool Found(void* md5, const Bytes& digest, u32 id) {
        const addr_word key = AddressWord(digest.data());
        void* answer = nullptr;
        RawCall<bool>(md5, mgrtest::DB_SLOT_QUERY, 24u, 0u, &key, &answer);
        if (!answer) return false;
        void* selected = nullptr;
        const addr_word idKey = id;
        RawCall<bool>(answer, mgrtest::RS_SLOT_SELECT, 0u, &idKey, &selected);
        if (selected) RawCall<void>(selected, mgrtest::RS_SLOT_RELEASE);
        RawCall<void>(answer, mgrtest::RS_SLOT_RELEASE);
        return selected != nullptr;
    }

    StreamingCrypto m_crypto;
    testhost::Bzip2ContainerFactory m_bzip2;
    testhost::TestHostServices m_host;
    std::unique_ptr<HostSet> m_set;
    void* m_manager = nullptr;
    bool m_ready = false;
};

void RunLoad(benchmark::State& state, Route route, Shape shape) {
    const BuiltRoute& built = Built(route, shape);
    bool checked = false;
    long faults = 0;
    std::unique_ptr<LoadRun> run;
    for (auto _ : state) {
        state.PauseTiming();
        run.reset();
        run.reset(new LoadRun(built));
        if (!run->Ready()) {
            state.SkipWithError("the set could not be registered");
            break;
        }
        const long before = MinorFaults();
        state.ResumeTiming();
        const bool loaded = run->Load();
        state.PauseTiming();
        faults += MinorFaults() - before;
        if (!loaded || !run->Loaded()) {
            state.SkipWithError("the set did not load");
            break;
        }
        if (!checked && run->NoQuickRows() != ExpectedNoQuickRows()) {
            state.SkipWithError("the drivers were not all sorted by file type");
            break;
        }
        checked = true;
        state.ResumeTiming();
    }
    run.reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * built.bodyBytes));
    state.counters["find_MiB"] = static_cast<double>(built.findContent) / (1 << 20);
    state.counters["minflt_per_load"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_LoadRouteA(benchmark::State& state) { RunLoad(state, Route::A, Shape::LongTokens); }
void BM_LoadRouteB(benchmark::State& state) { RunLoad(state, Route::B, Shape::LongTokens); }
void BM_LoadRouteAShortTokens(benchmark::State& state) { RunLoad(state, Route::A, Shape::ShortTokens); }

// The peer: SHA-1 and Blowfish CBC decryption over the bodies of the set's
// three files, piece by piece; for route B also SHA-1 over each plain image.
const size_t kImagePrefix = 48;
void RunPeer(benchmark::State& state, Route route) {
    const BuiltRoute& built = Built(route);
    BF_KEY key;
    const u8 raw[20] = {1, 2, 3};
    BF_set_key(&key, 20, raw);
    std::vector<u8> piece(4096);
    const long before = MinorFaults();
    for (auto _ : state) {
        for (int f = 0; f < 3; ++f) {
            const Bytes& file = built.set.files[f];
            SHA_CTX context;
            SHA1_Init(&context);
            for (size_t offset = built.bodyStart[f]; offset < file.size(); offset += 4096) {
                const size_t length = std::min<size_t>(4096, file.size() - offset);
                u8 iv[8] = {0};
                BF_cbc_encrypt(file.data() + offset, piece.data(), static_cast<long>(length), &key, iv, BF_DECRYPT);
                SHA1_Update(&context, piece.data(), length);
            }
            u8 digest[20];
            SHA1_Final(digest, &context);
            benchmark::DoNotOptimize(digest);
        }
        // Route B's database signature covers each plain image: the manager
        // digests it once more, and so does the peer.
        for (int f = 0; route == Route::B && f < 3; ++f) {
            const Bytes& image = built.set.images[f];
            SHA_CTX context;
            SHA1_Init(&context);
            SHA1_Update(&context, image.data() + kImagePrefix, image.size() - kImagePrefix);
            u8 digest[20];
            SHA1_Final(digest, &context);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * built.bodyBytes));
    state.counters["minflt_per_load"] =
        benchmark::Counter(static_cast<double>(MinorFaults() - before), benchmark::Counter::kAvgIterations);
}

void BM_PeerSha1AndBlowfishRouteA(benchmark::State& state) { RunPeer(state, Route::A); }
void BM_PeerSha1AndBlowfishRouteB(benchmark::State& state) { RunPeer(state, Route::B); }

BENCHMARK(BM_LoadRouteA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSha1AndBlowfishRouteA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRouteB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSha1AndBlowfishRouteB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRouteAShortTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
