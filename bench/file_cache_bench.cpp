// 4 KB reads over a 64 MB object through the page cache, against plain
// memcpy from the same bytes. Sequential and random offsets; the scanned-
// object set-up (256 KB, pages loaded as the reads move on) and a cache that
// holds the whole object (every read a hit after the first pass).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"

using namespace testhost;

namespace {

// Compares 4 KB copies taken straight from an object's bytes with the same reads made through
// CFileCache. The object and the list of random offsets are built once and shared, so the memcpy
// and cache runs visit identical positions. Each cache benchmark configures its own cache before
// its timed loop, in the set-up chosen by its argument.
const u64 kObjectSize = 64ull << 20;
const u64 kReadSize = 4096;

struct Bench {
    CacheHost host;
    MemoryScanObject* object;
    std::vector<u64> randomOffsets;

    Bench() : object(new MemoryScanObject(PatternBytes(kObjectSize))) {
        std::mt19937 random(7);
        randomOffsets.resize(1 << 16);
        // The largest offset is one short of kObjectSize - kReadSize, so a full read always fits.
        // Offsets are not aligned, so a read may straddle a page boundary.
        for (u64& offset : randomOffsets) offset = random() % (kObjectSize - kReadSize);
    }
    ~Bench() { object->Release(); }
};

Bench& Shared() {
    static Bench* bench = new Bench();
    return *bench;
}

enum Kind { SCAN_OBJECT, WHOLE_OBJECT };

bool Configure(CFileCache& cache, Bench& bench, Kind kind) {
    if (kind == SCAN_OBJECT) return cache.Attach(bench.object->Itf(), 2, 262144, 18, 13, 65536);
    if (!cache.Attach(bench.object->Itf(), 3, static_cast<u32>(kObjectSize), 20, 15, 65536)) return false;
    std::vector<u8> buffer(1 << 20);
    // The warming pass below makes 128 reads of 512 KB, which cover all 64 MB. It runs before the
    // timed loop, so loading the object is not counted.
    u64 got = 0;
    for (u64 offset = 0; offset < kObjectSize; offset += buffer.size() / 2)
        cache.Read(offset, buffer.data(), buffer.size() / 2, &got);
    return true;
}

void SequentialMemcpy(benchmark::State& state) {
    Bench& bench = Shared();
    std::vector<u8> dst(kReadSize);
    const u8* src = bench.object->Content().data();
    u64 offset = 0;
    for (auto _ : state) {
        memcpy(dst.data(), src + offset, kReadSize);
        benchmark::DoNotOptimize(dst.data());
        // The object is a whole number of reads long, so the last one starts at 67104768 and the
        // next wraps exactly to 0.
        offset = (offset + kReadSize) % kObjectSize;
    }
    state.SetBytesProcessed(state.iterations() * kReadSize);
}

void RandomMemcpy(benchmark::State& state) {
    Bench& bench = Shared();
    std::vector<u8> dst(kReadSize);
    const u8* src = bench.object->Content().data();
    size_t index = 0;
    for (auto _ : state) {
        memcpy(dst.data(), src + bench.randomOffsets[index], kReadSize);
        benchmark::DoNotOptimize(dst.data());
        // The mask works as a modulo because the list has 65536 entries, a power of two: 65535 + 1
        // gives 0. A change of its size must keep to powers of two.
        index = (index + 1) & (bench.randomOffsets.size() - 1);
    }
    state.SetBytesProcessed(state.iterations() * kReadSize);
}

void SequentialCache(benchmark::State& state) {
    Bench& bench = Shared();
    // Local to the call, so the pages one run has loaded do not carry over to another run or
    // set-up.
    CFileCache cache;
    if (!Configure(cache, bench, static_cast<Kind>(state.range(0)))) {
        state.SkipWithError("cache not configured");
        return;
    }
    std::vector<u8> dst(kReadSize);
    u64 offset = 0, got = 0;
    for (auto _ : state) {
        cache.Read(offset, dst.data(), kReadSize, &got);
        benchmark::DoNotOptimize(dst.data());
        offset = (offset + kReadSize) % kObjectSize;
    }
    state.SetBytesProcessed(state.iterations() * kReadSize);
}

void RandomCache(benchmark::State& state) {
    Bench& bench = Shared();
    CFileCache cache;
    if (!Configure(cache, bench, static_cast<Kind>(state.range(0)))) {
        state.SkipWithError("cache not configured");
        return;
    }
    std::vector<u8> dst(kReadSize);
    size_t index = 0;
    u64 got = 0;
    for (auto _ : state) {
        cache.Read(bench.randomOffsets[index], dst.data(), kReadSize, &got);
        benchmark::DoNotOptimize(dst.data());
        index = (index + 1) & (bench.randomOffsets.size() - 1);
    }
    state.SetBytesProcessed(state.iterations() * kReadSize);
}

}  // namespace

BENCHMARK(SequentialMemcpy);
BENCHMARK(SequentialCache)->Arg(SCAN_OBJECT)->Arg(WHOLE_OBJECT);
BENCHMARK(RandomMemcpy);
BENCHMARK(RandomCache)->Arg(SCAN_OBJECT)->Arg(WHOLE_OBJECT);

BENCHMARK_MAIN();
