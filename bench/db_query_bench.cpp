// Keyed lookups of the query engine against std::lower_bound: a sorted-index
// table of 1,000,000 rows with distinct keys, each lookup a query, the first
// row of its answer and the answer's release, against std::lower_bound over a
// sorted std::vector of the same (key, row) pairs. Allocation goes to a
// malloc-backed host allocator, as a host would provide.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "database/query/db_engine.h"
#include "database/query/db_result_set.h"
#include "database/tables/db_table_driver.h"

namespace {

// Times the same keyed lookups through the engine's query path and through a binary search, and
// separately the bare allocation of an answer object. One shared fixture, built on first use,
// installs the host allocator, then makes the sorted pairs and the lookup keys, and last an engine
// with one table over those pairs. The benchmarks only read the fixture, so both lookup runs see
// the same keys and rows.
const u32 kRows = 1000000;
const u32 kLookups = 4096;

class MallocAllocator : public IHostAllocator {
public:
    IMemoryManager* AcquireManager(u32) override { return nullptr; }
    void ReleaseManager(IMemoryManager*) override {}
    bool RegisterThreadManager(IMemoryManager*) override { return false; }
    IMemoryManager* UnregisterThreadManager() override { return nullptr; }
    void* Allocate(u32 size) override { return std::malloc(size); }
    void Free(void* block) override { std::free(block); }
    IMemoryManager* GetMemoryManager() override { return nullptr; }
    void Trim() override {}
};

// Column 2 keys (sorted, one index item per row), column 4 the row's value.
class KeyedTable : public CDBTableDriver {
public:
    // Only the pointer is kept, so the vector has to stay alive and unchanged for as long as
    // GetIndexCount or Build may run.
    explicit KeyedTable(const std::vector<std::pair<i32, u32>>* pairs)
        : CDBTableDriver(DB_INDEX_SORTED, nullptr, nullptr, nullptr), m_pairs(pairs) {
        m_tableId = 300;
        Open(2, kColumns, 2);
    }
    u32 GetIndexCount() override { return static_cast<u32>(m_pairs->size()); }
    void Build() override {
        for (u32 r = 0; r < m_pairs->size(); ++r) {
            m_records->BeginRow(r);
            m_records->Write(2, static_cast<u32>((*m_pairs)[r].first));
            m_records->Write(4, (*m_pairs)[r].second);
            // Index item r points at row r; the pairs are already in key order, so the items come
            // out sorted without a sort here.
            m_items[r] = {(*m_pairs)[r].first, r};
        }
        m_records->Seal();
    }

private:
    static const u32 kColumns[2];
    const std::vector<std::pair<i32, u32>>* m_pairs;
};
const u32 KeyedTable::kColumns[2] = {2, 4};

struct Fixture {
    MallocAllocator allocator;
    std::vector<std::pair<i32, u32>> pairs;  // (key, row), sorted by key
    std::vector<i32> lookups;
    CDB5000* engine = nullptr;

    Fixture() {
        SetHostAllocator(&allocator);
        std::mt19937 random(18);
        std::vector<i32> keys(kRows);
        // The multiplier is odd, so products modulo 2^32 differ for each i and the keys are
        // distinct; i = 1 gives 2654435761, which as an i32 is -1640531535.
        for (u32 i = 0; i < kRows; ++i) keys[i] = static_cast<i32>(i * 2654435761u);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (u32 r = 0; r < keys.size(); ++r) pairs.emplace_back(keys[r], r);
        // Drawn from the stored keys, so each lookup has a match; the fixed seed repeats the same
        // sequence on each run.
        for (u32 i = 0; i < kLookups; ++i) lookups.push_back(keys[random() % keys.size()]);
        engine = new CDB5000(nullptr, nullptr, nullptr, false);
        if (!engine || !engine->AddGenericTable(new KeyedTable(&pairs))) std::abort();
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture;
    return *fixture;
}

void BM_EngineKeyedQuery(benchmark::State& state) {
    Fixture& f = Shared();
    u32 sum = 0;
    for (auto _ : state) {
        for (i32 key : f.lookups) {
            // Through u32 a negative key widens with zeros: -1 becomes 0xFFFFFFFF even if
            // addr_word has 64 bits, in line with the u32 that Build writes to column 2.
            addr_word word = static_cast<u32>(key);
            IResultSet* cursor = nullptr;
            if (!f.engine->Query(300, 2, &word, &cursor)) std::abort();
            addr_word value = 0;
            cursor->First(4, &value);
            sum += value;
            cursor->Release();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_EngineKeyedQuery);

void BM_LowerBound(benchmark::State& state) {
    Fixture& f = Shared();
    u32 sum = 0;
    for (auto _ : state) {
        for (i32 key : f.lookups) {
            auto it = std::lower_bound(f.pairs.begin(), f.pairs.end(), key,
                                       [](const std::pair<i32, u32>& p, i32 k) { return p.first < k; });
            // For an absent key lower_bound would stop at a larger key or at the end, so both
            // cases are ruled out before the row is added.
            if (it == f.pairs.end() || it->first != key) std::abort();
            sum += it->second;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_LowerBound);

// The allocation each query makes: one answer object, made and released.
void BM_AnswerAllocation(benchmark::State& state) {
    // Called for its side effect: the fixture installs the allocator, which has to happen before
    // EngineAlloc even when this benchmark runs alone.
    Shared();
    for (auto _ : state) {
        for (u32 i = 0; i < kLookups; ++i) {
            void* block = EngineAlloc(sizeof(CDBResultSet));
            benchmark::DoNotOptimize(block);
            EngineFree(block);
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_AnswerAllocation);

}  // namespace

BENCHMARK_MAIN();
