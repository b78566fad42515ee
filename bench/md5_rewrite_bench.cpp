// The MD5 token rewrite of a detection chunk against memcpy of the same chunk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "database/md5/db_populate.h"
#include "database/md5/md5_token_rewrite.h"

namespace {

// A population that only hands out ids.
class CountingPopulate : public IDBPopulate {
public:
    virtual ~CountingPopulate() {}
    // Ids start at 1 and keep rising from pass to pass, because the population outlives the timing
    // loop.
    u32 NewId() override { return ++ids; }
    bool Add(const u8* digest, u32) override {
        // Reading one digest byte into a member makes the call touch its input at next to no cost,
        // so the timing stays that of the rewrite.
        sum += digest[0];
        return true;
    }
    bool Finalize() override { return true; }
    void BeginPopulate(bool) override {}
    bool IsReady() override { return true; }
    bool LoadState(const u8*, u32) override { return false; }
    void SaveState(TCheckedArray<u8>*) override {}
    u32 GetStateSize() override { return DB_POPULATE_STATE_SIZE; }
    u32 ids = 0;
    u32 sum = 0;
};

// About 64 KB of driver records: an item, ordinary and operand tokens, a
// block holding a run of digest tokens, and the end token.
const std::vector<u8>& Chunk() {
    // Built on the first call and shared by both benchmarks; each fetches it before its timing
    // loop, so the building is not timed.
    static std::vector<u8> chunk = [] {
        std::vector<u8> c;
        u32 n = 0;
        while (c.size() < 65000) {
            const u8 item[] = {0x81, 7, 1, 3, 0, 0, 0, 0, 0, 0x20, 0x90, 4, 1, 2, 3, 4, 0x33};
            c.insert(c.end(), item, item + sizeof(item));
            const u32 digests = 1 + n % 3;
            // The block's length covers the two bytes after it and 21 for each digest token, 5 of
            // head and 16 of digest. With n = 1 there are two digests, so count is 44, stored low
            // byte first as 44, 0.
            const u32 count = 2 + 21 * digests;
            const u8 block[] = {0xD6, 3, 0x55, static_cast<u8>(count), static_cast<u8>(count >> 8), 0x21, 0x22};
            c.insert(c.end(), block, block + sizeof(block));
            for (u32 d = 0; d < digests; ++d) {
                const u8 head[] = {0xFF, 0x13, 0x8C, 0x11, 0};
                c.insert(c.end(), head, head + 5);
                for (int i = 0; i < 16; ++i) c.push_back(static_cast<u8>(n * 31 + d * 7 + i));
            }
            c.push_back(7);
            // Records take 46, 67 and 88 bytes in turn, 201 for three. The loop stops after 971
            // records at 65036 bytes, and the end token makes it 65037.
            ++n;
        }
        c.push_back(0);
        return c;
    }();
    return chunk;
}

void Rewrite(benchmark::State& state) {
    const std::vector<u8>& chunk = Chunk();
    std::unique_ptr<Md5RewriteArea> area(new Md5RewriteArea);
    CountingPopulate populate;
    for (auto _ : state) {
        // The list is made anew over the same storage for each pass, so no pass starts with blocks
        // left open by the one before; the area itself is allocated once, outside the timing.
        OpenBlockList blocks(area->blocks, kOpenBlockLimit);
        u32 written = 0;
        RewriteMd5Tokens(chunk.data(), static_cast<u32>(chunk.size()), area->output, &written, &blocks, &populate);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    // The rate counts input bytes, not `written`, so it compares directly with the memcpy rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}

void Memcpy(benchmark::State& state) {
    const std::vector<u8>& chunk = Chunk();
    std::vector<u8> out(chunk.size());
    for (auto _ : state) {
        memcpy(out.data(), chunk.data(), chunk.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}

BENCHMARK(Rewrite);
BENCHMARK(Memcpy);

}  // namespace

BENCHMARK_MAIN();
