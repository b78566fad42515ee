// The memory manager against glibc malloc on one realistic mix: blocks of
// 8 bytes to 64 KB (mostly small), allocated and freed in random order, with
// some blocks living through the whole run. Each benchmark replays the same
// trace, with trim:1 trimming after every replay (trim:0 is the steady state).
// "held_after_trim" is what the process heap holds for the allocator at the
// end, everything freed and trimmed once more.
//
//   build/release/bench/memory_manager_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "runtime/memory/memory_manager.h"
#include "runtime/memory/res_manager.h"

namespace {

struct Step {
    bool allocate;
    u32 slot;
    u32 size;
};

const u32 kSlots = 8192;

// 200000 steps over about 2400 live blocks.
const std::vector<Step>& Trace() {
    static std::vector<Step> trace = [] {
        std::vector<Step> steps;
        std::mt19937 random(12345);
        std::vector<u32> freeSlots;
        for (u32 i = kSlots; i-- > 0;) freeSlots.push_back(i);
        std::vector<u32> shortLived;
        std::vector<u32> longLived;
        auto size = [&random]() -> u32 {
            u32 kind = random() % 100;
            if (kind < 55) return 8 + random() % 57;           // 8..64
            if (kind < 80) return 65 + random() % 960;         // ..1 KB
            if (kind < 95) return 1025 + random() % 15360;     // ..16 KB
            return 16385 + random() % 49152;                   // ..64 KB
        };
        // Short-lived blocks hover around 2000 live; up to 400 long-lived
        // ones stay for a large part of the trace.
        while (steps.size() < 200000) {
            bool allocate = shortLived.empty() ||
                            (random() % 4096 < (shortLived.size() < 2000 ? 2200u : 1900u));
            if (allocate && !freeSlots.empty()) {
                u32 slot = freeSlots.back();
                freeSlots.pop_back();
                steps.push_back({true, slot, size()});
                if (longLived.size() < 400 && random() % 100 < 3)
                    longLived.push_back(slot);
                else
                    shortLived.push_back(slot);
                continue;
            }
            std::vector<u32>& from =
                !longLived.empty() && random() % 1000 == 0 ? longLived : shortLived;
            size_t at = random() % from.size();
            u32 slot = from[at];
            from[at] = from.back();
            from.pop_back();
            steps.push_back({false, slot, 0});
            freeSlots.push_back(slot);
        }
        for (u32 slot : shortLived) steps.push_back({false, slot, 0});
        for (u32 slot : longLived) steps.push_back({false, slot, 0});
        return steps;
    }();
    return trace;
}

template <typename Alloc, typename Release>
void Replay(Alloc alloc, Release release) {
    static void* blocks[kSlots];
    for (const Step& step : Trace()) {
        if (step.allocate) {
            u8* block = static_cast<u8*>(alloc(step.size));
            if (block) {
                block[0] = 1;
                block[step.size - 1] = 2;
            }
            blocks[step.slot] = block;
        } else {
            release(blocks[step.slot]);
        }
    }
    benchmark::ClobberMemory();
}

// Process-heap bytes in use, mapped chunks (the manager's regions) included.
size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void Report(benchmark::State& state, size_t heldBefore) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Trace().size()));
    state.counters["held_after_trim"] =
        static_cast<double>(HeapInUse()) - static_cast<double>(heldBefore);
}

void BM_GlibcMalloc(benchmark::State& state) {
    Trace();
    size_t before = HeapInUse();
    for (auto _ : state) {
        Replay([](u32 size) { return malloc(size); }, [](void* block) { free(block); });
        if (state.range(0)) malloc_trim(0);
    }
    malloc_trim(0);
    Report(state, before);
}
BENCHMARK(BM_GlibcMalloc)->ArgName("trim")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemoryManager(benchmark::State& state) {
    Trace();
    size_t before = HeapInUse();
    CMemoryManager* manager = new CMemoryManager(&kMemoryManagerConfig, nullptr);
    for (auto _ : state) {
        Replay([manager](u32 size) { return manager->Allocate(size); },
               [manager](void* block) { manager->Free(block); });
        if (state.range(0)) manager->Trim();
    }
    manager->Trim();
    Report(state, before);
    state.counters["usage_after_trim"] = manager->GetUsage();
    delete manager;
}
BENCHMARK(BM_MemoryManager)->ArgName("trim")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The path the library takes: IHostAllocator::Allocate and Free of the thread
// registry, the thread holding a manager of its own (kind 0) or the shared
// manager, whose mutex every allocation and release takes (kind 1).
void BM_ThreadRegistry(benchmark::State& state) {
    Trace();
    size_t before = HeapInUse();
    CResManager* registry = new CResManager;
    u32 kind = static_cast<u32>(state.range(1));
    IMemoryManager* manager = registry->AcquireManager(kind);
    for (auto _ : state) {
        Replay([registry](u32 size) { return registry->Allocate(size); },
               [registry](void* block) { registry->Free(block); });
        if (state.range(0)) registry->Trim();
    }
    registry->Trim();
    Report(state, before);
    registry->ReleaseManager(manager);
    delete registry;
}
BENCHMARK(BM_ThreadRegistry)
    ->ArgNames({"trim", "kind"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
