// Pattern search against glibc memmem and std::boyer_moore_horspool_searcher
// on the same bytes and patterns: the search driver on a real 1023-byte file
// head with its byte index built; each in-buffer searcher over 8 MB of sample
// file bytes with patterns of 2-6, 7-32 and 33-64 bytes, present (once, at
// the end) and absent; backward searches against reverse iterators; case
// folding against a folding predicate; the scan for either of two bytes (a
// line's end) with SSE2 and through its plain path against glibc memchr of
// one of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "runtime/cpu_features.h"
#include "scanaccess/search/bndm_searcher.h"
#include "scanaccess/search/byte_finder.h"
#include "scanaccess/search/byte_scans.h"
#include "scanaccess/search/case_tables.h"
#include "scanaccess/search/find_short.h"
#include "scanaccess/search/horspool_searcher.h"
#include "scanaccess/search/search_strategy.h"

using namespace testhost;

namespace {

const size_t kHaystackSize = 8u << 20;

// Sample files repeated to 8 MB; seeded bytes when the corpus is absent.
const std::vector<u8>& Corpus() {
    // Built once on the heap and never freed, so the reference handed out stays valid until the
    // process ends.
    static std::vector<u8>* corpus = [] {
        auto* bytes = new std::vector<u8>;
        const char* files[] = {"rar/Rar.Audio_program.rar", "pe/clam-pespin.exe", "zip/Zip.bzip2.zip",
                               "swf/flashls_video-js.swf", "pe/yara_tiny.exe"};
        std::vector<unsigned char> file;
        // A file that cannot be read is passed over, so the corpus depends on which fixtures are
        // present.
        for (const char* name : files)
            if (ReadWholeFile(FixturePath(name), &file)) bytes->insert(bytes->end(), file.begin(), file.end());
        if (bytes->empty()) *bytes = PatternBytes(1 << 20);
        while (bytes->size() < kHaystackSize) bytes->insert(bytes->end(), bytes->begin(), bytes->end());
        // Repetition can overshoot, so the tail is cut: 5 MB of files would grow to 10 MB and come
        // back to 8.
        bytes->resize(kHaystackSize);
        return bytes;
    }();
    return *corpus;
}

// A pattern cut from the corpus with one inner byte changed so that it does
// not occur; "present" puts it once at the haystack's end.
struct Case {
    std::vector<u8> pattern;
    std::vector<u8> haystack;
};

// Returns the cached case for a length and presence, building it on first use. The slot is length
// * 2 + present, so length 48 present is slot 97, and the table's 130 slots allow lengths up to
// 64. Each case keeps its own 8 MB haystack until exit.
Case& CaseFor(u32 length, bool present) {
    static std::vector<Case*> cases(2 * 65);
    Case*& slot = cases[length * 2 + present];
    if (slot) return *slot;
    slot = new Case;
    const std::vector<u8>& corpus = Corpus();
    // Seeded by the length alone, so the present and absent rows of one length search for the same
    // pattern.
    std::mt19937 rng(length);
    for (;;) {
        size_t from = rng() % (corpus.size() - length);
        slot->pattern.assign(corpus.begin() + from, corpus.begin() + from + length);
        // The XOR value is 1 to 255, never 0, so the byte really changes. The new bytes may still
        // occur elsewhere, hence the memmem check and another try.
        slot->pattern[length / 2] ^= static_cast<u8>(1 + rng() % 255);
        if (!memmem(corpus.data(), corpus.size(), slot->pattern.data(), length)) break;
    }
    slot->haystack = corpus;
    // Overwrites the last bytes instead of appending, so both haystacks have the same size. With
    // 16 bytes the planted match starts at 8388592, and a forward search must cross nearly the
    // whole buffer to reach it.
    if (present) std::copy(slot->pattern.begin(), slot->pattern.end(), slot->haystack.end() - length);
    return *slot;
}

u32 LengthOf(benchmark::State& state) { return static_cast<u32>(state.range(0)); }

void Finish(benchmark::State& state, size_t bytes) {
    // Counts the full buffer for each iteration, which fits because the patterns are either absent
    // or planted at the far end.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- forward, whole buffer ----

void Memmem(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), state.range(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(c.haystack.data(), c.haystack.size(), c.pattern.data(), c.pattern.size()));
    Finish(state, c.haystack.size());
}

void StdHorspool(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), state.range(1));
    // Built outside the loop, so the skip table's cost is not timed; Ours likewise calls Prepare
    // before its loop.
    std::boyer_moore_horspool_searcher<const u8*> searcher(c.pattern.data(), c.pattern.data() + c.pattern.size());
    for (auto _ : state) {
        auto hit = std::search(c.haystack.data(), c.haystack.data() + c.haystack.size(), searcher);
        benchmark::DoNotOptimize(hit);
    }
    Finish(state, c.haystack.size());
}

// Times one searcher class through the Prepare and Search calls they share. A searcher that does
// not accept the pattern has its row skipped, not timed.
template <class Searcher>
void Ours(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), state.range(1));
    Searcher searcher;
    if (!searcher.Prepare(static_cast<u32>(c.pattern.size()), c.pattern.data(), 0)) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(searcher.Search(static_cast<u32>(c.haystack.size()), c.haystack.data()));
    Finish(state, c.haystack.size());
}

// ---- backward ----

void StdHorspoolBackward(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), false);
    // Searching reversed text for the reversed pattern finds the last occurrence first. The
    // searcher keeps iterators into this vector, so it must outlive the loop.
    std::vector<u8> reversed(c.pattern.rbegin(), c.pattern.rend());
    using Reverse = std::reverse_iterator<const u8*>;
    std::boyer_moore_horspool_searcher<std::vector<u8>::const_iterator> searcher(reversed.begin(), reversed.end());
    const u8* begin = c.haystack.data();
    const u8* end = begin + c.haystack.size();
    for (auto _ : state) {
        auto hit = std::search(Reverse(end), Reverse(begin), searcher);
        benchmark::DoNotOptimize(hit);
    }
    Finish(state, c.haystack.size());
}

void HorspoolBackward(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), false);
    HorspoolSearcher searcher;
    // The direction is set before Prepare, so that preparation already sees it.
    searcher.forward = 0;
    searcher.Prepare(static_cast<u32>(c.pattern.size()), c.pattern.data(), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(searcher.Search(static_cast<u32>(c.haystack.size()), c.haystack.data()));
    Finish(state, c.haystack.size());
}

// ---- case folding ----

struct FoldHash {
    // Bytes that FoldEqual treats as equal must hash alike, or the searcher would look up the
    // wrong skip distance for a letter in the other case. Hashing the folded byte ensures that.
    size_t operator()(u8 c) const { return FoldCase(c); }
};
struct FoldEqual {
    bool operator()(u8 a, u8 b) const { return FoldCase(a) == FoldCase(b); }
};

void StdHorspoolFolding(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), false);
    std::boyer_moore_horspool_searcher<const u8*, FoldHash, FoldEqual> searcher(
        c.pattern.data(), c.pattern.data() + c.pattern.size());
    for (auto _ : state) {
        auto hit = std::search(c.haystack.data(), c.haystack.data() + c.haystack.size(), searcher);
        benchmark::DoNotOptimize(hit);
    }
    Finish(state, c.haystack.size());
}

template <class Searcher>
void OursFolding(benchmark::State& state) {
    Case& c = CaseFor(LengthOf(state), false);
    Searcher searcher;
    // Set before Prepare for the same reason as the direction in HorspoolBackward: the pattern is
    // prepared under this setting.
    searcher.caseSensitive = 0;
    if (!searcher.Prepare(static_cast<u32>(c.pattern.size()), c.pattern.data(), 0)) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(searcher.Search(static_cast<u32>(c.haystack.size()), c.haystack.data()));
    Finish(state, c.haystack.size());
}

// ---- the driver on a real file head ----

struct HeadBench {
    CacheHost host;
    TestMemoryManager memory;
    TestEngineContext engine;
    MemoryScanObject* object;
    CSearchStrategy* strategy;
    std::vector<std::vector<u8>> patterns;  // cut from the head, some spoiled

    HeadBench() {
        std::vector<unsigned char> file;
        // The fallback guarantees more than the 1023 bytes that the three head rows search.
        if (!ReadWholeFile(FixturePath("pe/clam-pespin.exe"), &file) || file.size() < 2048)
            file.assign(Corpus().begin(), Corpus().begin() + 4096);
        object = new MemoryScanObject(std::vector<u8>(file.begin(), file.end()));
        // The memory manager goes in before Build, whose result the strategy is constructed with.
        engine.SetMemoryManager(&memory);
        strategy = new CSearchStrategy(engine.Build(), object->GetFileCache(), 0);
        // The fixed seed gives the same 64 patterns in every run, and the three head rows share
        // them through Head().
        std::mt19937 rng(3);
        for (int i = 0; i < 64; ++i) {
            // Lengths run from 2 to 16, and the start stays below 1023 - length, so a pattern lies
            // wholly inside the head: at length 16 the last start is 1006 and the pattern ends at
            // byte 1021.
            u32 length = 2 + rng() % 15;
            size_t from = rng() % (1023 - length);
            std::vector<u8> p(file.begin() + from, file.begin() + from + length);
            // Every second pattern has an inner byte altered, so the rows mix hits with likely
            // misses. Unlike CaseFor, nothing checks that the altered pattern is absent.
            if (i & 1) p[length / 2] ^= 0x5A;
            patterns.push_back(p);
        }
    }
};

HeadBench& Head() {
    static HeadBench* bench = new HeadBench();
    return *bench;
}

void HeadStrategy(benchmark::State& state) {
    HeadBench& h = Head();
    CSearchStrategy& s = *h.strategy;
    size_t i = 0;
    for (auto _ : state) {
        // The mask cycles through the 64 patterns, and works because 64 is a power of two;
        // changing the pattern count means changing the mask in all three head rows.
        const std::vector<u8>& p = h.patterns[i++ & 63];
        // Cleared because each iteration brings another pattern than the one before.
        s.prepared = 0;
        benchmark::DoNotOptimize(s.Find(0, 1023, p.data(), p.size()));
    }
}

void HeadMemmem(benchmark::State& state) {
    HeadBench& h = Head();
    const u8* head = h.object->Content().data();
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<u8>& p = h.patterns[i++ & 63];
        benchmark::DoNotOptimize(memmem(head, 1023, p.data(), p.size()));
    }
}

void HeadStdHorspool(benchmark::State& state) {
    HeadBench& h = Head();
    const u8* head = h.object->Content().data();
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<u8>& p = h.patterns[i++ & 63];
        // Built inside the loop, unlike in StdHorspool: each search here has a new pattern, so the
        // set-up cost belongs to the measured time.
        std::boyer_moore_horspool_searcher<const u8*> searcher(p.data(), p.data() + p.size());
        benchmark::DoNotOptimize(std::search(head, head + 1023, searcher));
    }
}

// Pattern lengths of the three classes; present and absent.
void Lengths(benchmark::internal::Benchmark* b, u32 low, u32 high) {
    // Registers only the lengths within low and high, each absent and then present. With limits 1
    // and 32 that gives 4 and 16, so four rows.
    for (u32 length : {4u, 16u, 48u})
        if (length >= low && length <= high)
            for (int present : {0, 1}) b->Args({length, present});
}

}  // namespace

BENCHMARK(HeadStrategy);
BENCHMARK(HeadMemmem);
BENCHMARK(HeadStdHorspool);

BENCHMARK(Memmem)->Apply([](benchmark::internal::Benchmark* b) { Lengths(b, 1, 64); });
BENCHMARK(StdHorspool)->Apply([](benchmark::internal::Benchmark* b) { Lengths(b, 1, 64); });
BENCHMARK_TEMPLATE(Ours, CFindShort)->Apply([](benchmark::internal::Benchmark* b) { Lengths(b, 1, 64); });
BENCHMARK_TEMPLATE(Ours, ExtBNDMSearcher)->Apply([](benchmark::internal::Benchmark* b) { Lengths(b, 1, 32); });
BENCHMARK_TEMPLATE(Ours, HorspoolSearcher)->Apply([](benchmark::internal::Benchmark* b) { Lengths(b, 1, 64); });

// One argument is enough here, since the backward rows always take the absent case and never read
// range(1).
BENCHMARK(StdHorspoolBackward)->Arg(4)->Arg(16)->Arg(48);
BENCHMARK(HorspoolBackward)->Arg(4)->Arg(16)->Arg(48);

BENCHMARK(StdHorspoolFolding)->Arg(4)->Arg(16)->Arg(48);
BENCHMARK_TEMPLATE(OursFolding, CFindShort)->Arg(4)->Arg(16)->Arg(48);
// Length 48 is left out, in line with the limit of 32 given for this searcher's forward rows.
BENCHMARK_TEMPLATE(OursFolding, ExtBNDMSearcher)->Arg(4)->Arg(16);
BENCHMARK_TEMPLATE(OursFolding, HorspoolSearcher)->Arg(4)->Arg(16)->Arg(48);

// 8 MB of printable bytes with a CR and an LF at the end.
const std::vector<u8>& LineText() {
    static std::vector<u8>* text = [] {
        auto* bytes = new std::vector<u8>(kHaystackSize);
        std::mt19937 random(3);
        // Yields codes 32 to 126, so neither CR nor LF can occur before the two placed at the end.
        for (auto& b : *bytes) b = static_cast<u8>(' ' + random() % 95);
        (*bytes)[kHaystackSize - 2] = '\r';
        (*bytes)[kHaystackSize - 1] = '\n';
        return bytes;
    }();
    return *text;
}

// Argument: 1 with the SSE2 path where the processor has it, 0 the plain one.
void EitherByte(benchmark::State& state) {
    const std::vector<u8>& text = LineText();
    // The switch outlives this call, so it is turned back on after the loop; otherwise the plain
    // row would affect whatever runs next.
    CpuUseExtensions(state.range(0) != 0);
    for (auto _ : state) {
        // Makes the compiler assume the text may have changed, so it cannot compute the search
        // once and reuse the result.
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(FindEitherByte(text.data(), static_cast<u32>(text.size()), '\r', '\n'));
    }
    CpuUseExtensions(true);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void MemchrOne(benchmark::State& state) {
    const std::vector<u8>& text = LineText();
    for (auto _ : state) {
        benchmark::ClobberMemory();
        // The only CR is at offset 8388606, where the either-byte scan stops too, so both rows
        // cover the same distance.
        benchmark::DoNotOptimize(memchr(text.data(), '\r', text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(EitherByte)->Arg(1)->Arg(0);
BENCHMARK(MemchrOne);

BENCHMARK_MAIN();
