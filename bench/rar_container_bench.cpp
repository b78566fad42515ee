// Class 42 over RAR samples held in memory, as a host walks them: open, take
// every entry and read it whole in 32 KB pieces into one buffer (a scanning
// host looks at each piece and keeps none, so no copy of the members is
// made and grown here). Reported as bytes of member content per second, per
// method: the 1.5 and 2.0 samples, the 2.0 audio sample and one of stored
// members.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_host.h"
#include "host/fixtures.h"
#include "host/rar/rar_archive_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "runtime/memory/host_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

void WalkSamples(benchmark::State& state, const std::vector<const char*>& names) {
    static BenchHost host;
    std::vector<Bytes> archives;
    for (const char* name : names) {
        Bytes raw;
        if (testhost::ReadWholeFile(testhost::FixturePath(std::string("rar/") + name), &raw)) archives.push_back(raw);
    }
    if (archives.empty()) {
        state.SkipWithError("fixtures not found");
        return;
    }
    static uint8_t piece[32768];
    uint64_t total = 0;
    for (auto _ : state) {
        for (const Bytes& archive : archives) {
            testhost::RarArchiveHost rar;
            if (!rar.Open(archive)) {
                state.SkipWithError("not opened");
                return;
            }
            while (void* entry = rar.Next()) {
                uint64_t offset = 0;
                for (;;) {
                    uint64_t done = 0;
                    testhost::RarRead(entry, offset, piece, sizeof(piece), &done);
                    if (done == 0 || done > sizeof(piece)) break;
                    offset += done;
                }
                total += offset;
                testhost::RawCall<uint32_t>(entry, testhost::SLOT_RELEASE);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void Method15(benchmark::State& state) {
    WalkSamples(state, {"Rar15.rar", "junrar_BoatModernEnglish-regular-unpack15-dos.rar"});
}
void Method20(benchmark::State& state) { WalkSamples(state, {"Rar2.rar"}); }
void Method20Audio(benchmark::State& state) {
    WalkSamples(state, {"junrar_BoatModernEnglish-audio-text-unpack20.rar"});
}
void Stored(benchmark::State& state) { WalkSamples(state, {"Rar.none.rar"}); }

}  // namespace

BENCHMARK(Method15)->Unit(benchmark::kMillisecond);
BENCHMARK(Method20)->Unit(benchmark::kMillisecond);
BENCHMARK(Method20Audio)->Unit(benchmark::kMillisecond);
BENCHMARK(Stored)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
