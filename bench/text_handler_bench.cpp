// TextHandler::ReadLine over a 32 MB text of mixed line lengths against
// glibc getline over fmemopen of the same bytes, in the same process. Both
// read every line once per iteration; bytes processed are the text's size.
// TextHandler::FindText of a word that only the text's last line holds
// against glibc memmem over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/text/text_handler.h"
#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"

using namespace testhost;

namespace {

const size_t kTextSize = 32u << 20;
// The random lines hold printable bytes only: the tab keeps the word out of them.
const char kLastWord[] = "needle\tword";

std::vector<u8> MixedText() {
    std::vector<u8> text;
    text.reserve(kTextSize + 1024);
    std::mt19937 random(11);
    while (text.size() < kTextSize) {
        // Mostly short lines, some long ones, now and then an empty one.
        u32 pick = random() % 100;
        u32 length = pick < 5 ? 0 : pick < 80 ? random() % 80 : pick < 97 ? 80 + random() % 300 : 400 + random() % 190;
        for (u32 i = 0; i < length; ++i) text.push_back(static_cast<u8>(' ' + random() % 95));
        text.push_back('\n');
    }
    const std::string last = std::string("the last line holds the ") + kLastWord + "\n";
    text.insert(text.end(), last.begin(), last.end());
    return text;
}

struct Bench {
    CacheHost host;
    TestEngineContext engine;
    EngineContext* context;
    std::vector<u8> text;
    MemoryScanObject* object;

    Bench() : context(engine.SetMemoryManager(&host.memory).Build()), text(MixedText()),
              object(new MemoryScanObject(text)) {}
    ~Bench() { object->Release(); }
};

Bench& Shared() {
    static Bench* bench = new Bench();
    return *bench;
}

void BM_TextHandlerReadLine(benchmark::State& state) {
    Bench& bench = Shared();
    TextHandler handler(bench.object->Itf(), bench.context, false, TextHandler::kDefaultProbeLength);
    if (!handler.IsReady()) {
        state.SkipWithError("handler not ready");
        return;
    }
    char line[TextHandler::kLineBufferSize];
    u64 total = 0;
    for (auto _ : state) {
        handler.FindText("", 0, 0, true, nullptr);  // back to the start
        u32 consumed = 0;
        for (;;) {
            u32 length = handler.ReadLine(line, sizeof(line), &consumed);
            if (consumed == 0) break;
            total += length;
        }
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bench.text.size()));
}

void BM_GetlineFmemopen(benchmark::State& state) {
    Bench& bench = Shared();
    char* line = nullptr;
    size_t capacity = 0;
    u64 total = 0;
    for (auto _ : state) {
        FILE* file = fmemopen(bench.text.data(), bench.text.size(), "r");
        if (!file) {
            state.SkipWithError("fmemopen failed");
            break;
        }
        ssize_t length;
        while ((length = getline(&line, &capacity, file)) >= 0) total += static_cast<u64>(length);
        fclose(file);
    }
    free(line);
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bench.text.size()));
}

void BM_TextHandlerFindText(benchmark::State& state) {
    Bench& bench = Shared();
    TextHandler handler(bench.object->Itf(), bench.context, false, TextHandler::kDefaultProbeLength);
    if (!handler.IsReady()) {
        state.SkipWithError("handler not ready");
        return;
    }
    u64 total = 0;
    for (auto _ : state) {
        u64 at = 0;
        if (!handler.FindText(kLastWord, 0xFFFFFFFFu, 0, true, &at)) {
            state.SkipWithError("word not found");
            break;
        }
        total += at;
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bench.text.size()));
}

void BM_Memmem(benchmark::State& state) {
    Bench& bench = Shared();
    const size_t length = strlen(kLastWord);
    u64 total = 0;
    for (auto _ : state) {
        // memmem is a pure function: the clobber keeps each run's call.
        benchmark::ClobberMemory();
        const void* found = memmem(bench.text.data(), bench.text.size(), kLastWord, length);
        benchmark::DoNotOptimize(found);
        if (!found) {
            state.SkipWithError("word not found");
            break;
        }
        total += static_cast<u64>(static_cast<const u8*>(found) - bench.text.data());
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bench.text.size()));
}

BENCHMARK(BM_TextHandlerReadLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineFmemopen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextHandlerFindText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
